/*
 * Loads a Whisper model folder and runs its encoder and decoder on the processor. load checks the
 * files and builds the layers through Loader while a second thread reads the vocabulary. encode
 * turns one window's mel bands into encoder output, start turns that into a DecoderState holding
 * each layer's cross-attention keys and values, and decode advances the state by n positions per
 * row and returns logits, with reorder in between when rows change parents. The weights stay fixed
 * after load; changing buffers live in a mutex-guarded pool of EncoderWork or in the caller's
 * DecoderState.
 */
#include "speech_whisper.hpp"
#include "speech_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

#include <omp.h>

#include "nim_files.hpp"
#include "speech_model_file.hpp"
#include "speech_parallel.hpp"

namespace nim::speech {

// The generic names default and auto mean int8 here. An unknown name throws instead of quietly
// falling back to a type the caller did not ask for.
ComputeType parse_compute_type(const std::string& name) {
    if (name == "int8" || name == "int8_float32" || name == "default" || name == "auto") return ComputeType::Int8;
    if (name == "float32") return ComputeType::Float32;
    throw SpeechError("compute type " + name + " is not supported on the processor (use int8 or float32)");
}

namespace {

// Cross-attention products of a step (rows x frames x width) from which the heads go over the team.
constexpr std::size_t CROSS_TEAM_MACS = std::size_t{1} << 18;

Json read_json_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) throw SpeechError("cannot read " + path.filename().string());
    auto doc = parse_json(*text);
    if (!doc) throw SpeechError(path.filename().string() + " is not valid JSON");
    return *doc;
}

// Builds layers from the variables of model.bin and checks their sizes first. It keeps a reference
// to the file, which must outlive it. linear ends by releasing its weight, so treat that
// variable's bytes as gone afterwards and build each layer once.
class Loader {
public:
    Loader(const ModelFile& file, bool int8) : file_(file), int8_(int8) {}

    const Variable& var(const std::string& name) const { return file_.get(name); }
    bool has(const std::string& name) const { return file_.find(name) != nullptr; }

    std::vector<float> floats(const std::string& name, std::size_t expected) const {
        const Variable& v = var(name);
        if (v.elements() != expected) {
            throw SpeechError("model.bin variable " + name + " has " + std::to_string(v.elements()) +
                              " values, expected " + std::to_string(expected));
        }
        // An int8 value means nothing without its row's scale, which linear alone reads.
        if (v.dtype == DType::Int8) throw SpeechError("model.bin variable " + name + " is int8 without a scale");
        return v.to_float();
    }

    LayerNorm norm(const std::string& prefix, std::size_t d) const {
        return LayerNorm{floats(prefix + "/gamma", d), floats(prefix + "/beta", d)};
    }

    // keep_rows: the layer's rows are also read one by one (the token embeddings).
    Linear linear(const std::string& prefix, std::size_t out, std::size_t in, bool bias, bool keep_rows = false) const {
        const std::string wname = prefix + "/weight";
        const Variable& w = var(wname);
        // Only the row count and the total are checked, so a convolution weight of shape [out,
        // channels, 3] passes as a matrix with in = channels * 3.
        if (w.elements() != out * in || w.shape.empty() || w.shape[0] != out) {
            throw SpeechError("model.bin variable " + wname + " has the wrong shape");
        }
        Linear l;
        l.out = out;
        l.in = in;
        // A bias that is asked for but not in the file leaves l.bias empty; it is not an error.
        if (bias && has(prefix + "/bias")) l.bias = floats(prefix + "/bias", out);
        const long long rows = static_cast<long long>(out);
        if (w.dtype == DType::Int8) {
            std::vector<float> scale = floats(wname + "_scale", out);
            for (float s : scale) {
                // Written as a negated test so that NaN fails too. The scales are divided by, and
                // a zero would turn a whole row into infinities.
                if (!(s > 0.0f) || !std::isfinite(s)) throw SpeechError("model.bin variable " + wname + "_scale is not positive");
            }
            const auto* q = reinterpret_cast<const std::int8_t*>(w.bytes.data());
            if (int8_) {
                l.quantized = true;
                l.qweight.resize(out * in);
#pragma omp parallel for schedule(static)
                for (long long r = 0; r < rows; ++r) std::memcpy(l.qweight.data() + r * in, q + r * in, in);
                l.scale = std::move(scale);
                // Needs the final scales, so it follows the move; pack comes last, when weights
                // and scales are both in place.
                l.set_inverse_scale();
                l.pack(keep_rows);
            } else {
                l.weight.resize(out * in);
#pragma omp parallel for schedule(static)
                for (long long r = 0; r < rows; ++r) {
                    // The file stores weight * scale rounded to int8, so dividing gives the weight
                    // back: 64 with scale 128 becomes 0.5.
                    const float inv = 1.0f / scale[static_cast<std::size_t>(r)];
                    for (std::size_t c = 0; c < in; ++c) l.weight[r * in + c] = static_cast<float>(q[r * in + c]) * inv;
                }
                l.pack(keep_rows);
            }
            file_.release(w);
            return l;
        }
        if (w.dtype != DType::Float32 && w.dtype != DType::Float16 && w.dtype != DType::BFloat16) {
            throw SpeechError("model.bin variable " + wname + " has type " + dtype_name(w.dtype));
        }
        // Row by row over the threads, straight from the file's bytes to the layer's storage.
        if (int8_) {
            l.quantized = true;
            l.qweight.resize(out * in);
            l.scale.resize(out);
#pragma omp parallel
            {
                // Each thread converts into its own single row, so the full matrix is never held
                // as floats on the way to int8.
                std::vector<float> row(in);
#pragma omp for schedule(static)
                for (long long r = 0; r < rows; ++r) {
                    w.to_float(static_cast<std::size_t>(r) * in, in, row.data());
                    quantize_one_row(row.data(), in, l.qweight.data() + r * in, l.scale.data() + r);
                }
            }
            l.set_inverse_scale();
            l.pack(keep_rows);
        } else {
            l.weight.resize(out * in);
#pragma omp parallel for schedule(static)
            for (long long r = 0; r < rows; ++r) w.to_float(static_cast<std::size_t>(r) * in, in, l.weight.data() + r * in);
            l.pack(keep_rows);
        }
        file_.release(w);
        return l;
    }

private:
    const ModelFile& file_;
    bool int8_;
};

// Counts up from layer_0 until a layer's first FFN weight is missing. Layers must be numbered
// without gaps, since those after a gap would not be counted.
std::size_t count_layers(const ModelFile& file, const std::string& prefix) {
    std::size_t n = 0;
    while (file.find(prefix + "/layer_" + std::to_string(n) + "/ffn/linear_0/weight")) ++n;
    return n;
}

// Reads the head count if it is stored as a scalar, and otherwise assumes 64 values per head, so a
// width of 1280 gives 20 heads. Both ways the heads must divide the width evenly, because the
// attention code cuts rows into d / heads pieces.
std::size_t heads_of(const ModelFile& file, const std::string& name, std::size_t d) {
    if (const Variable* v = file.find(name); v && v->shape.empty()) {
        const long long h = v->scalar_int();
        if (h <= 0 || d % static_cast<std::size_t>(h) != 0) throw SpeechError("model.bin has a bad " + name);
        return static_cast<std::size_t>(h);
    }
    if (d % 64 != 0) throw SpeechError("model.bin has no " + name);
    return d / 64;
}

}  // namespace

void LayerNorm::apply(const float* x, std::size_t rows, std::size_t width, float* y) const {
    // Small inputs stay on the calling thread: 5 decoder rows of width 1280 are 6400 values, while
    // 1500 encoder rows of width 384 are 576000 and go over the team.
    for_each_index(rows * width > 65536, rows,
                   [&](std::size_t r) { layer_norm_row(x + r * width, width, gamma.data(), beta.data(), y + r * width); });
}

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::filesystem::path& folder, ComputeType type) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw SpeechError("model folder " + folder.string() + " does not exist");
    // Missing files are reported here, before the large weight file is read.
    for (const char* required : {"model.bin", "config.json", "tokenizer.json"}) {
        if (!fs::is_regular_file(folder / required, ec)) {
            throw SpeechError(std::string("model folder is incomplete: ") + required + " is missing");
        }
    }
    std::shared_ptr<WhisperModel> m(new WhisperModel());
    m->compute_type_ = type;
    m->config_ = read_json_file(folder / "config.json");
    if (!m->config_.is_object()) throw SpeechError("config.json is not a JSON object");

    const ModelFile file = read_model_bin(folder / "model.bin");
    // The vocabulary and tokenizer are read on another thread while the weights are converted.
    struct Texts {
        std::vector<std::string> vocabulary;
        std::unordered_map<std::string, int> ids;
        std::unique_ptr<Tokenizer> tokenizer;
    };
    // The task works on its own copy of folder and its own error code, so it shares nothing with
    // the code below. If that code throws, the future's destructor waits for the task, and an
    // exception inside the task comes out at texts.get().
    auto texts = std::async(std::launch::async, [folder] {
        namespace fs = std::filesystem;
        std::error_code missing;
        Texts t;
        // Vocabulary: token by id.
        if (fs::is_regular_file(folder / "vocabulary.json", missing)) {
            Json v = read_json_file(folder / "vocabulary.json");
            if (!v.is_array()) throw SpeechError("vocabulary.json is not a JSON array");
            for (const Json& token : v) {
                if (!token.is_string()) throw SpeechError("vocabulary.json holds a value that is not a token");
                t.vocabulary.push_back(token.get<std::string>());
            }
        } else if (fs::is_regular_file(folder / "vocabulary.txt", missing)) {
            auto text = read_file(folder / "vocabulary.txt");
            if (!text) throw SpeechError("cannot read vocabulary.txt");
            std::size_t pos = 0;
            while (pos < text->size()) {
                std::size_t end = text->find('\n', pos);
                if (end == std::string::npos) end = text->size();
                std::string line = text->substr(pos, end - pos);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The line number is the token's id, so an empty line must be kept or later ids
                // would shift. A final newline adds no token: "a\nb\n" gives two.
                t.vocabulary.push_back(std::move(line));
                pos = end + 1;
            }
        } else {
            throw SpeechError("model folder is incomplete: vocabulary.json is missing");
        }
        // emplace keeps the first id when a token text occurs twice.
        for (std::size_t i = 0; i < t.vocabulary.size(); ++i) t.ids.emplace(t.vocabulary[i], static_cast<int>(i));
        t.tokenizer = std::make_unique<Tokenizer>(Tokenizer::load(folder / "tokenizer.json"));
        return t;
    });

    const Variable& c1 = file.get("encoder/conv1/weight");
    // The weight's shape is [width, mel bands, 3], and the model's width and band count are taken
    // from it rather than from config.json.
    if (c1.shape.size() != 3 || c1.shape[2] != 3 || c1.shape[0] == 0 || c1.shape[1] == 0) {
        throw SpeechError("model.bin variable encoder/conv1/weight has the wrong shape");
    }
    WhisperShape& s = m->shape_;
    s.width = c1.shape[0];
    s.n_mels = c1.shape[1];
    const std::size_t d = s.width;
    // Only an integer feature_size in an existing file is compared; without one, loading goes on
    // unchecked.
    if (fs::is_regular_file(folder / "preprocessor_config.json", ec)) {
        Json pre = read_json_file(folder / "preprocessor_config.json");
        if (pre.is_object() && pre.contains("feature_size") && pre["feature_size"].is_number_integer() &&
            pre["feature_size"].get<long long>() != static_cast<long long>(s.n_mels)) {
            throw SpeechError("preprocessor_config.json feature_size does not match the model's " +
                              std::to_string(s.n_mels) + " mel bands");
        }
    }
    const Variable& emb = file.get("decoder/embeddings/weight");
    if (emb.shape.size() != 2 || emb.shape[1] != d) throw SpeechError("model.bin variable decoder/embeddings/weight has the wrong shape");
    s.vocabulary = emb.shape[0];
    const Variable& f0 = file.get("encoder/layer_0/ffn/linear_0/weight");
    if (f0.shape.size() != 2 || f0.shape[1] != d) throw SpeechError("model.bin variable encoder/layer_0/ffn/linear_0/weight has the wrong shape");
    s.ffn = f0.shape[0];
    s.encoder_layers = count_layers(file, "encoder");
    s.decoder_layers = count_layers(file, "decoder");
    if (s.decoder_layers == 0) throw SpeechError("model.bin has no decoder layers");
    s.encoder_heads = heads_of(file, "encoder/num_heads", d);
    s.decoder_heads = heads_of(file, "decoder/num_heads", d);
    const Variable& dpos = file.get("decoder/position_encodings/encodings");
    if (dpos.shape.size() != 2 || dpos.shape[1] != d || dpos.shape[0] == 0) throw SpeechError("model.bin variable decoder/position_encodings/encodings has the wrong shape");
    // Caps a longer table at MAX_DECODER_POSITIONS. decode refuses input past this length, and the
    // position table is cut to it below.
    s.decoder_positions = std::min<std::size_t>(dpos.shape[0], MAX_DECODER_POSITIONS);
    init_matmul_threads();
    Loader L(file, type == ComputeType::Int8);
    // The convolutions are stored as plain matrix products: one input row is the three
    // neighbouring frames of each channel, laid out as encode_into builds them.
    m->conv1 = L.linear("encoder/conv1", d, s.n_mels * 3, true);
    m->conv2 = L.linear("encoder/conv2", d, d * 3, true);
    m->enc_positions = L.floats("encoder/position_encodings/encodings", ENCODER_POSITIONS * d);
    for (std::size_t i = 0; i < s.encoder_layers; ++i) {
        const std::string p = "encoder/layer_" + std::to_string(i);
        EncoderLayer layer;
        layer.attn_norm = L.norm(p + "/self_attention/layer_norm", d);
        // One product makes queries, keys and values together, so an output row holds them side by
        // side at offsets 0, d and 2 * d.
        layer.qkv = L.linear(p + "/self_attention/linear_0", 3 * d, d, true);
        layer.out = L.linear(p + "/self_attention/linear_1", d, d, true);
        layer.ffn_norm = L.norm(p + "/ffn/layer_norm", d);
        layer.ffn1 = L.linear(p + "/ffn/linear_0", s.ffn, d, true);
        layer.ffn2 = L.linear(p + "/ffn/linear_1", d, s.ffn, true);
        m->enc_layers.push_back(std::move(layer));
    }
    m->enc_norm = L.norm("encoder/layer_norm", d);
    // keep_rows is needed because decode looks up single rows by token id. When the projection is
    // tied, the same layer also computes the logits.
    m->embeddings = L.linear("decoder/embeddings", s.vocabulary, d, false, true);
    // The projection shares the embeddings if it is absent or an alias of them. It then stays
    // unset and decode uses embeddings, which spares a second vocabulary-sized matrix.
    const bool tied = !file.variables.contains("decoder/projection/weight") ||
                      (file.aliases.contains("decoder/projection/weight") &&
                       file.aliases.at("decoder/projection/weight") == "decoder/embeddings/weight");
    if (!tied) m->projection = L.linear("decoder/projection", s.vocabulary, d, false);
    {
        std::vector<float> pos = dpos.to_float();
        pos.resize(s.decoder_positions * d);
        m->dec_positions = std::move(pos);
    }
    for (std::size_t i = 0; i < s.decoder_layers; ++i) {
        const std::string p = "decoder/layer_" + std::to_string(i);
        DecoderLayer layer;
        layer.self_norm = L.norm(p + "/self_attention/layer_norm", d);
        layer.self_qkv = L.linear(p + "/self_attention/linear_0", 3 * d, d, true);
        layer.self_out = L.linear(p + "/self_attention/linear_1", d, d, true);
        layer.cross_norm = L.norm(p + "/attention/layer_norm", d);
        layer.cross_q = L.linear(p + "/attention/linear_0", d, d, true);
        // Keys and values are separate from the query layer because they depend only on the audio:
        // start computes them once, while decode computes new queries at each step.
        layer.cross_kv = L.linear(p + "/attention/linear_1", 2 * d, d, true);
        layer.cross_out = L.linear(p + "/attention/linear_2", d, d, true);
        layer.ffn_norm = L.norm(p + "/ffn/layer_norm", d);
        layer.ffn1 = L.linear(p + "/ffn/linear_0", s.ffn, d, true);
        layer.ffn2 = L.linear(p + "/ffn/linear_1", d, s.ffn, true);
        m->dec_layers.push_back(std::move(layer));
    }
    m->dec_norm = L.norm("decoder/layer_norm", d);

    // Waits for the reading thread and rethrows what it threw. The checks below need the
    // vocabulary, so they cannot move above this.
    Texts t = texts.get();
    m->vocabulary_ = std::move(t.vocabulary);
    m->vocabulary_ids_ = std::move(t.ids);
    m->tokenizer_ = std::move(t.tokenizer);
    // Rows of logits are indexed by token id, so both sides must agree on the number of tokens.
    if (m->vocabulary_.size() != s.vocabulary) {
        throw SpeechError("the vocabulary has " + std::to_string(m->vocabulary_.size()) + " tokens but the model " +
                          std::to_string(s.vocabulary));
    }

    // Special tokens, by name.
    SpecialTokens& sp = m->special_;
    // A token the vocabulary lacks becomes -1, which callers must test before using it as an id.
    auto id = [&m](const char* name) { auto v = m->vocabulary_id(name); return v ? *v : -1; };
    sp.eot = id("<|endoftext|>");
    sp.sot = id("<|startoftranscript|>");
    sp.sot_prev = id("<|startofprev|>");
    sp.sot_lm = id("<|startoflm|>");
    sp.no_timestamps = id("<|notimestamps|>");
    sp.no_speech = id("<|nospeech|>");
    // Vocabularies differ in the name of this token; it stays -1 when neither name is present, and
    // loading still succeeds.
    if (sp.no_speech < 0) sp.no_speech = id("<|nocaptions|>");
    sp.transcribe = id("<|transcribe|>");
    sp.translate = id("<|translate|>");
    // Only these three are required of each model. The previous-text token, for one, may be
    // missing until a prompt needs it, and transcribe_features throws then.
    if (sp.eot < 0 || sp.sot < 0 || sp.no_timestamps < 0) {
        throw SpeechError("the vocabulary lacks Whisper's special tokens");
    }
    // Timestamp ids are not looked up by name but taken as the run right after no_timestamps. The
    // check below makes sure the whole run lies inside the vocabulary, so rules based on
    // timestamp_begin cannot index past the logits.
    sp.timestamp_begin = sp.no_timestamps + 1;
    if (static_cast<std::size_t>(sp.timestamp_begin) + TIMESTAMP_COUNT > s.vocabulary) {
        throw SpeechError("the vocabulary has no room for the timestamp tokens");
    }
    // Decided by vocabulary size alone; the task and language tokens are then checked to agree
    // with it.
    sp.multilingual = s.vocabulary >= MULTILINGUAL_VOCABULARY;
    if (sp.multilingual && (sp.transcribe < 0 || !m->vocabulary_id("<|en|>"))) {
        throw SpeechError("the multilingual vocabulary lacks its task or language tokens");
    }

    return m;
}

std::optional<int> WhisperModel::vocabulary_id(const std::string& token) const {
    auto it = vocabulary_ids_.find(token);
    if (it == vocabulary_ids_.end()) return std::nullopt;
    return it->second;
}

const std::string& WhisperModel::vocabulary_token(int id) const {
    // Gives an id out of range something lasting to refer to, as the function returns a reference.
    static const std::string none;
    if (id < 0 || static_cast<std::size_t>(id) >= vocabulary_.size()) return none;
    return vocabulary_[static_cast<std::size_t>(id)];
}

// Counts the linear layers and leaves out the norms and position tables. A tied projection adds
// nothing, because the embeddings are already in the sum.
std::size_t WhisperModel::weight_bytes() const {
    std::size_t n = conv1.bytes() + conv2.bytes() + embeddings.bytes() + (projection ? projection->bytes() : 0);
    for (const auto& l : enc_layers) n += l.qkv.bytes() + l.out.bytes() + l.ffn1.bytes() + l.ffn2.bytes();
    for (const auto& l : dec_layers) {
        n += l.self_qkv.bytes() + l.self_out.bytes() + l.cross_q.bytes() + l.cross_kv.bytes() + l.cross_out.bytes() +
             l.ffn1.bytes() + l.ffn2.bytes();
    }
    return n;
}

namespace {

// x += y over n values.
void add_into(float* x, const float* y, std::size_t n) {
    // More than four blocks go over the team: 1500 rows of width 384 are 576000 values, or 9
    // blocks, the last one cut short by the min below.
    constexpr std::size_t BLOCK = 65536;
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
#pragma omp parallel for if (blocks > 4)
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t end = std::min(n, (b + 1) * BLOCK);
        add_row(x + b * BLOCK, y + b * BLOCK, end - b * BLOCK);
    }
}

// Sizes a kept vector without clearing it: every element is written before it is read.
template <typename Vector>
void fit(Vector& v, std::size_t n) {
    // Never shrinks, so size() may be larger than the current need and callers must carry their
    // own counts.
    if (v.size() < n) v.resize(n);
}

// task(i, scores) for each of the decoder's attention tasks (a head, or a beam row's head), each
// with its thread's score rows of at least `floats`: over the team when `team`, else here without
// a parallel construct (see for_each_index).
template <typename Task>
void over_heads(std::size_t tasks, bool team, std::size_t floats, std::vector<std::vector<float>>& scores, Task&& task) {
    // The serial path uses scores[0], so the caller must have sized scores to the thread count,
    // and to at least one entry, beforehand.
    if (!team || tasks < 2) {
        fit(scores[0], floats);
        for (std::size_t i = 0; i < tasks; ++i) task(i, scores[0]);
        return;
    }
#pragma omp parallel
    {
        // Each thread takes the entry of its own number and grows only that one, so no lock is
        // needed.
        std::vector<float>& sc = scores[static_cast<std::size_t>(omp_get_thread_num())];
        fit(sc, floats);
#pragma omp for
        for (std::size_t i = 0; i < tasks; ++i) task(i, sc);
    }
}

}  // namespace

// Reads w.qkv and writes the heads' joined results to w.att, with w.f and w.scores as scratch.
// Keys and values are first arranged per head; then each task, one head with up to 64 queries,
// computes scores, softmax and weighted sum. A task writes only its own rows and columns of w.att,
// so tasks need no locking.
void WhisperModel::attention_encoder(EncoderWork& w, std::size_t t) const {
    const std::size_t d = shape_.width;
    const std::size_t heads = shape_.encoder_heads;
    const std::size_t hd = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
    // Grown before the parallel region, since resizing inside it would move the entries other
    // threads hold.
    if (w.scores.size() < threads) w.scores.resize(threads);
    // One task per head and block of queries: its score rows stay in cache, and each product runs
    // on one thread inside the parallel loop.
    constexpr std::size_t BLOCK = 64;
    // Rounds up: 1500 positions make 24 blocks, 23 full ones and a last one of 28 queries.
    const std::size_t blocks = (t + BLOCK - 1) / BLOCK;
    // Each head's keys [hd, t] (transposed) and values [t, hd], in the FFN's vector, which is free
    // until the FFN: in our body's panels, which its products would otherwise make again for
    // every block of queries, or else plain.
    const std::size_t key_floats = packed_operand_floats(t, hd), value_floats = packed_operand_floats(hd, t);
    // A size of 0 means there is no panel format to use, and the plain layouts and sgemm take over
    // in each branch below.
    const bool packed = key_floats > 0;
    const std::size_t key_stride = packed ? key_floats : hd * t, value_stride = packed ? value_floats : t * hd;
    // The keys of all heads come first and the values after them. This may grow w.f and move it,
    // so pointers into it from before this call are no longer valid.
    fit(w.f, heads * (key_stride + value_stride));
    float* const keys = w.f.data();
    float* const values = keys + heads * key_stride;
#pragma omp parallel
    {
        std::vector<float>& sc = w.scores[static_cast<std::size_t>(omp_get_thread_num())];
        if (sc.size() < BLOCK * t) sc.resize(BLOCK * t);
        if (packed) {
#pragma omp for schedule(static)
            // Even tasks pack keys and odd tasks values, so task 5 packs the values of head 2.
            for (std::size_t task = 0; task < 2 * heads; ++task) {
                const std::size_t h = task / 2;
                if (task % 2 == 0) {
                    // In a row of 3 * d the keys of head h start at d + h * hd and its values at 2
                    // * d + h * hd: with d = 384 and hd = 64, head 1 has them at 448 and 832.
                    pack_operand(w.qkv.data() + d + h * hd, 3 * d, true, t, hd, keys + h * key_stride);
                } else {
                    pack_operand(w.qkv.data() + 2 * d + h * hd, 3 * d, false, hd, t, values + h * value_stride);
                }
            }
        } else {
            // Each head's keys transposed and values gathered once: products over contiguous operands
            // run about a quarter faster than over the strided, transposed ones, 24 times per head.
#pragma omp for collapse(2) schedule(static)
            for (std::size_t h = 0; h < heads; ++h) {
                for (std::size_t blk = 0; blk < blocks; ++blk) {
                    const std::size_t first = blk * BLOCK;
                    const std::size_t last = std::min(t, first + BLOCK);
                    float* kt = keys + h * key_stride;
                    // Component c of position j goes to c * t + j, so one row of kt runs over the
                    // positions. Each task fills only its own range of j, which lets blocks of one
                    // head run side by side.
                    for (std::size_t c = 0; c < hd; ++c)
                        for (std::size_t j = first; j < last; ++j) kt[c * t + j] = w.qkv[j * 3 * d + d + h * hd + c];
                    for (std::size_t j = first; j < last; ++j)
                        std::copy_n(w.qkv.data() + j * 3 * d + 2 * d + h * hd, hd, values + h * value_stride + j * hd);
                }
            }
        }
#pragma omp for collapse(2) schedule(dynamic)
        // The loop before ends with an implied barrier, so each head's keys and values are
        // complete here. Adding nowait to it would let these products read half-filled operands.
        for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                const std::size_t first = blk * BLOCK;
                const std::size_t rows = std::min(BLOCK, t - first);
                // Queries come first in each row of qkv, so only the head's offset is added.
                const float* q = w.qkv.data() + first * 3 * d + h * hd;
                const float* kt = keys + h * key_stride;
                const float* v = values + h * value_stride;
                // Rows first onwards, columns h * hd onwards; the stride d leaves the other heads'
                // columns alone.
                float* out = w.att.data() + first * d + h * hd;
                if (packed) {
                    sgemm_packed(rows, t, hd, q, 3 * d, kt, sc.data(), t);
                } else {
                    sgemm(rows, t, hd, q, 3 * d, kt, t, false, sc.data(), t);
                }
                // Each output row is scaled once instead of each of its t weights.
                float inverse_sums[BLOCK];
                // The weights are left unnormalized and the factor is applied to the output, which
                // gives the same result: weights 1 and 3 on values 2 and 6 sum to 20, and 20 *
                // 0.25 = 5, as with 0.25 and 0.75.
                for (std::size_t i = 0; i < rows; ++i) inverse_sums[i] = softmax_exp_row(sc.data() + i * t, t, scale);
                if (packed) {
                    sgemm_packed(rows, hd, t, sc.data(), t, v, out, d);
                } else {
                    sgemm(rows, hd, t, sc.data(), t, v, hd, false, out, d);
                }
                for (std::size_t i = 0; i < rows; ++i)
                    for (std::size_t c = 0; c < hd; ++c) out[i * d + c] *= inverse_sums[i];
            }
        }
    }
}

// Takes an idle set of buffers from the pool or makes a new one. The lock covers only the taking
// and the giving back, so several threads can encode at once, each with its own buffers, and the
// pool grows to the largest number that ran together.
std::vector<float> WhisperModel::encode(const float* mel) const {
    std::unique_ptr<EncoderWork> work;
    {
        std::lock_guard lock(work_mutex_);
        if (!idle_work_.empty()) {
            work = std::move(idle_work_.back());
            idle_work_.pop_back();
        }
    }
    if (!work) work = std::make_unique<EncoderWork>();
    std::vector<float> out(ENCODER_POSITIONS * shape_.width);
    try {
        encode_into(mel, *work, out.data());
    } catch (...) {
        // The buffers go back even after a failure; encode_into writes what it reads, so leftovers
        // from a broken run do no harm.
        std::lock_guard lock(work_mutex_);
        idle_work_.push_back(std::move(work));
        throw;
    }
    std::lock_guard lock(work_mutex_);
    idle_work_.push_back(std::move(work));
    return out;
}

// Expects mel as n_mels rows of 3000 frames and fills out with 1500 rows of the model's width. Two
// convolutions, the second of which halves the frame count, produce x; positions are added, the
// layers add to x in turn, and the last norm writes out.
void WhisperModel::encode_into(const float* mel, EncoderWork& w, float* out) const {
    const std::size_t d = shape_.width;
    const std::size_t nm = shape_.n_mels;
    const std::size_t frames = 2 * ENCODER_POSITIONS;
    const std::size_t t2 = ENCODER_POSITIONS;
    // The convolutions' columns and first output borrow the layers' FFN and QKV vectors, which
    // are free until the first layer.
    fit(w.f, std::max({t2 * shape_.ffn, frames * nm * 3, t2 * d * 3, 2 * t2 * d}));
    // Holds either the layers' queries, keys and values or the first convolution's output of 3000
    // rows, whichever is larger.
    fit(w.qkv, std::max(t2 * 3 * d, frames * d));
    fit(w.x, t2 * d);
    fit(w.n, t2 * d);
    fit(w.att, t2 * d);
    float* col = w.f.data();
    // conv1 (stride 1, pad 1) as a product over [frames, n_mels * 3] columns.
#pragma omp parallel for
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t c = 0; c < nm; ++c) {
            for (std::size_t k = 0; k < 3; ++k) {
                // Kernel step k reads frame t + k - 1. Frame 0 would read -1 and frame 2999 would
                // read 3000; both count as zero, which is the padding.
                const long long src = static_cast<long long>(t) + static_cast<long long>(k) - 1;
                col[t * nm * 3 + c * 3 + k] =
                    (src < 0 || src >= static_cast<long long>(frames)) ? 0.0f : mel[c * frames + static_cast<std::size_t>(src)];
            }
        }
    }
    float* h1 = w.qkv.data();
    // Input and output must lie in different vectors, and col is free to be refilled from h1 once
    // this returns.
    conv1.apply(col, frames, h1, Epilogue::Gelu);
    // conv2 (stride 2, pad 1).
#pragma omp parallel for
    for (std::size_t t = 0; t < t2; ++t) {
        for (std::size_t k = 0; k < 3; ++k) {
            // With stride 2, row 1 reads frames 1 to 3 and row 1499 reads 2997 to 2999, so the
            // only padded entry is step 0 of row 0.
            const long long src = 2 * static_cast<long long>(t) + static_cast<long long>(k) - 1;
            float* dst = col + t * d * 3 + k;
            if (src < 0 || src >= static_cast<long long>(frames)) {
                for (std::size_t c = 0; c < d; ++c) dst[c * 3] = 0.0f;
                continue;
            }
            const float* row = h1 + static_cast<std::size_t>(src) * d;
            // The three kernel steps of a channel lie next to each other, as in the weight, so
            // channels are 3 apart.
            for (std::size_t c = 0; c < d; ++c) dst[c * 3] = row[c];
        }
    }
    float* x = w.x.data();
    float* n = w.n.data();
    const std::size_t size = t2 * d;
    conv2.apply(col, t2, x, Epilogue::Gelu);
    // Must come after conv2 and before the layers, because attention itself does not see the order
    // of positions.
    add_into(x, enc_positions.data(), size);

    for (const EncoderLayer& layer : enc_layers) {
        // Each half of a layer works on a normalized copy in n and adds its result to x. The FFN
        // norm must therefore run after the attention output has been added.
        layer.attn_norm.apply(x, t2, d, n);
        layer.qkv.apply(n, t2, w.qkv.data());
        attention_encoder(w, t2);
        layer.out.apply(w.att.data(), t2, x, Epilogue::Accumulate);
        layer.ffn_norm.apply(x, t2, d, n);
        // Fetch w.f.data() again here instead of reusing col, since attention_encoder may have
        // grown the vector. Its keys and values are no longer needed and get overwritten.
        layer.ffn1.apply(n, t2, w.f.data(), Epilogue::Gelu);
        layer.ffn2.apply(w.f.data(), t2, x, Epilogue::Accumulate);
    }
    enc_norm.apply(x, t2, d, out);
}

// Prepares the decoding of one window. Cross-attention keys and values depend only on the audio,
// so they are computed once per layer and shared by all batch rows, while each row gets its own
// empty self-attention cache.
DecoderState WhisperModel::start(const std::vector<float>& encoded, std::size_t batch) const {
    const std::size_t d = shape_.width;
    // The frame count is derived from the size, so the size must be a whole number of rows.
    if (encoded.empty() || encoded.size() % d != 0) throw SpeechError("encoder output has the wrong size");
    DecoderState st;
    st.batch = batch;
    st.frames = encoded.size() / d;
    const std::size_t heads = shape_.decoder_heads;
    const std::size_t hd = d / heads;
    // Keys as op(B) = K_h^T [hd, frames], values as V_h [frames, hd].
    const std::size_t key_floats = st.key_floats = packed_operand_floats(st.frames, hd);
    const std::size_t value_floats = st.value_floats = packed_operand_floats(hd, st.frames);
    for (const DecoderLayer& layer : dec_layers) {
        Buffer<float> kv(st.frames * 2 * d);
        layer.cross_kv.apply(encoded.data(), st.frames, kv.data());
        if (key_floats > 0) {
            Buffer<float> packed(heads * (key_floats + value_floats));
            float* const keys = packed.data();
            float* const values = keys + heads * key_floats;
#pragma omp parallel for schedule(static) if (heads > 1)
            // Even tasks pack a head's keys and odd ones its values. A row of kv is 2 * d wide,
            // with the keys in the first half and the values in the second.
            for (std::size_t t = 0; t < 2 * heads; ++t) {
                const std::size_t h = t / 2;
                if (t % 2 == 0) {
                    pack_operand(kv.data() + h * hd, 2 * d, true, st.frames, hd, keys + h * key_floats);
                } else {
                    pack_operand(kv.data() + d + h * hd, 2 * d, false, hd, st.frames, values + h * value_floats);
                }
            }
            st.cross_packed.push_back(std::move(packed));
            // Frees the plain copy, which the panels replace. The empty buffer is still pushed
            // below, so cross_kv keeps one entry per layer in both layouts.
            kv = Buffer<float>();
        }
        st.cross_kv.push_back(std::move(kv));
    }
    st.self_k.assign(dec_layers.size(), std::vector<std::vector<float>>(batch));
    st.self_v.assign(dec_layers.size(), std::vector<std::vector<float>>(batch));
    return st;
}

// Makes row i continue old row parents[i]. The list may be longer or shorter than the batch, which
// then takes its length; a parent named several times is copied and one not named is dropped.
void WhisperModel::reorder(DecoderState& state, const std::vector<std::size_t>& parents) const {
    // When each row keeps its place there is nothing to move, which spares the caches any work.
    bool identity = parents.size() == state.batch;
    for (std::size_t i = 0; identity && i < parents.size(); ++i) identity = parents[i] == i;
    if (identity) return;
    for (std::size_t p : parents) {
        // Checked before the first move, so a bad list leaves the state as it was.
        if (p >= state.batch) throw SpeechError("beam parent out of range");
    }
    // A parent's first child takes its cache over; later children copy it from there.
    std::vector<std::size_t> first_child(state.batch, parents.size());
    // parents.size() marks a parent without a child. For parents {1, 1, 0}, rows 0 and 2 take over
    // the caches of old rows 1 and 0, and row 1 copies new row 0.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (first_child[parents[i]] == parents.size()) first_child[parents[i]] = i;
    }
    auto regroup = [&](std::vector<std::vector<float>>& rows) {
        std::vector<std::vector<float>> next(parents.size());
        for (std::size_t i = 0; i < parents.size(); ++i) {
            if (first_child[parents[i]] == i) next[i] = std::move(rows[parents[i]]);
        }
        for (std::size_t i = 0; i < parents.size(); ++i) {
            if (first_child[parents[i]] != i) next[i] = next[first_child[parents[i]]];
        }
        rows = std::move(next);
    };
    // Cross-attention keys and values are the same for all rows and need no regrouping.
    for (std::size_t l = 0; l < dec_layers.size(); ++l) {
        regroup(state.self_k[l]);
        regroup(state.self_v[l]);
    }
    state.batch = parents.size();
}

// Feeds n new tokens to each batch row, given row by row, so row bi's token i is tokens[bi * n +
// i]. The new keys and values are appended to the state's caches, so each call continues where the
// last one ended. Returns one set of logits per row for the last position, or one per token when
// all_positions is set.
std::vector<float> WhisperModel::decode(DecoderState& state, const std::vector<int>& tokens, std::size_t n,
                                        bool all_positions) const {
    const std::size_t d = shape_.width;
    const std::size_t b = state.batch;
    const std::size_t rows = b * n;
    if (n == 0 || tokens.size() != rows) throw SpeechError("decoder input has the wrong size");
    // The position table has no entries beyond this, and the caches would otherwise outgrow it.
    if (state.length + n > shape_.decoder_positions) throw SpeechError("decoder input is longer than the model allows");
    const std::size_t heads = shape_.decoder_heads;
    const std::size_t hd = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    // The state's work vectors, kept between steps.
    std::vector<float>& x = state.x;
    std::vector<float>& nrm = state.nrm;
    std::vector<float>& qkv = state.qkv;
    std::vector<float>& att = state.att;
    std::vector<float>& tmp = state.tmp;
    std::vector<float>& f = state.f;
    x.resize(rows * d);
    fit(nrm, rows * d);
    fit(qkv, rows * 3 * d);
    fit(att, rows * d);
    fit(tmp, rows * d);
    fit(f, rows * shape_.ffn);
    const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
    if (state.scores.size() < threads) state.scores.resize(threads);
    for (std::size_t r = 0; r < rows; ++r) {
        const int tok = tokens[r];
        // Thrown before any layer has run, so the caches and the length still match after a bad
        // token.
        if (tok < 0 || static_cast<std::size_t>(tok) >= shape_.vocabulary) throw SpeechError("token id out of range");
        embeddings.row(static_cast<std::size_t>(tok), x.data() + r * d);
        // r % n is the token's place within its row: with 10 positions done and n = 3, r = 4 is
        // the second token of row 1 and gets position 11.
        const float* pos = dec_positions.data() + (state.length + r % n) * d;
        for (std::size_t i = 0; i < d; ++i) x[r * d + i] += pos[i];
    }
    for (std::size_t l = 0; l < dec_layers.size(); ++l) {
        const DecoderLayer& layer = dec_layers[l];
        // Causal self-attention over the cache plus the new positions.
        layer.self_norm.apply(x.data(), rows, d, nrm.data());
        layer.self_qkv.apply(nrm.data(), rows, qkv.data());
        for (std::size_t bi = 0; bi < b; ++bi) {
            auto& kc = state.self_k[l][bi];
            auto& vc = state.self_v[l][bi];
            for (std::size_t i = 0; i < n; ++i) {
                const float* row = qkv.data() + (bi * n + i) * 3 * d;
                // A cached position holds d values with the heads side by side, so one cache
                // serves all heads through the offset h * hd.
                kc.insert(kc.end(), row + d, row + 2 * d);
                vc.insert(vc.end(), row + 2 * d, row + 3 * d);
            }
        }
        // One task per beam row and head; each product runs on one thread inside the parallel loop.
        const std::size_t total = state.length + n;
        const auto self_head = [&](std::size_t task, std::vector<float>& sc) {
            const std::size_t bi = task / heads, h = task % heads;
            const float* q = qkv.data() + bi * n * 3 * d + h * hd;
            const float* kc = state.self_k[l][bi].data() + h * hd;
            const float* vc = state.self_v[l][bi].data() + h * hd;
            sgemm(n, total, hd, q, 3 * d, kc, d, true, sc.data(), total);
            for (std::size_t i = 0; i < n; ++i) {
                // Causal: position i sees the cache and the new positions up to itself.
                float* row = sc.data() + i * total;
                // With 10 cached positions and n = 3, the first new token sees 11 scores and the
                // last sees all 13. A step of one token masks nothing. Minus infinity becomes a
                // weight of 0 in the softmax.
                const std::size_t visible = state.length + i + 1;
                std::fill(row + visible, row + total, -INFINITY);
                softmax_row(row, total, scale);
            }
            sgemm(n, hd, total, sc.data(), total, vc, d, false, att.data() + bi * n * d + h * hd, d);
        };
        // For width 384 and one new token, the team is used from 43 positions on (43 * 384 =
        // 16512, just above 16384); shorter steps would lose more to waking threads than they
        // gain.
        over_heads(b * heads, total * n * d > (1u << 14), n * total, state.scores, self_head);
        layer.self_out.apply(att.data(), rows, x.data(), Epilogue::Accumulate);

        // Cross-attention over the window's encoder keys and values.
        layer.cross_norm.apply(x.data(), rows, d, nrm.data());
        // The batch rows share their keys, so their queries form a single matrix here and the
        // tasks are split by head alone.
        layer.cross_q.apply(nrm.data(), rows, tmp.data());
        const float* kx = state.cross_kv[l].data();  // keys, then values, in each row
        const float* vx = kx + d;
        const std::size_t frames = state.frames;
        // start fills cross_packed for each layer or for none, so testing for empty settles the
        // layout.
        const bool packed = !state.cross_packed.empty();
        const float* const keys = packed ? state.cross_packed[l].data() : nullptr;
        const float* const values = packed ? keys + heads * state.key_floats : nullptr;
        // One head per task: a layer reads the window's 6 MB of keys and values, more than one
        // thread's share of the memory bandwidth brings in the time a wake-up costs.
        const auto cross_head = [&](std::size_t h, std::vector<float>& sc) {
            if (packed) {
                sgemm_packed(rows, frames, hd, tmp.data() + h * hd, d, keys + h * state.key_floats, sc.data(), frames);
            } else {
                sgemm(rows, frames, hd, tmp.data() + h * hd, d, kx + h * hd, 2 * d, true, sc.data(), frames);
            }
            // No mask is needed, as each token may look at the whole window.
            for (std::size_t r = 0; r < rows; ++r) softmax_row(sc.data() + r * frames, frames, scale);
            if (packed) {
                sgemm_packed(rows, hd, frames, sc.data(), frames, values + h * state.value_floats, att.data() + h * hd, d);
            } else {
                sgemm(rows, hd, frames, sc.data(), frames, vx + h * hd, 2 * d, false, att.data() + h * hd, d);
            }
        };
        // With 1500 frames and width 384, a single row already makes 576000 products, above the
        // limit of 262144, so even a step of one token is spread over the team.
        over_heads(heads, rows * frames * d >= CROSS_TEAM_MACS, rows * frames, state.scores, cross_head);
        layer.cross_out.apply(att.data(), rows, x.data(), Epilogue::Accumulate);

        layer.ffn_norm.apply(x.data(), rows, d, nrm.data());
        layer.ffn1.apply(nrm.data(), rows, f.data(), Epilogue::Gelu);
        layer.ffn2.apply(f.data(), rows, x.data(), Epilogue::Accumulate);
    }
    // Moved on only after the last layer, because each layer uses the old length to place its new
    // positions and its mask.
    state.length += n;

    std::vector<float>& last = state.last;
    std::size_t out_rows = rows;
    if (all_positions) {
        dec_norm.apply(x.data(), rows, d, nrm.data());
    } else {
        out_rows = b;
        fit(last, b * d);
        // Picks the last new position of each row: with 2 rows and n = 3 these are rows 2 and 5.
        // Dropping the rest before the projection saves a vocabulary-sized product for each.
        for (std::size_t bi = 0; bi < b; ++bi) std::copy_n(x.data() + (bi * n + n - 1) * d, d, last.data() + bi * d);
        dec_norm.apply(last.data(), b, d, nrm.data());
    }
    std::vector<float> logits(out_rows * shape_.vocabulary);
    // projection is unset when it is tied to the embeddings.
    const Linear& proj = projection ? *projection : embeddings;
    proj.apply(nrm.data(), out_rows, logits.data());
    return logits;
}

}  // namespace nim::speech
