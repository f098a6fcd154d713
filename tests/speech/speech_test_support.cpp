#include "speech_test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "test_support.hpp"

namespace nim::speech::testing {

namespace fs = std::filesystem;

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_str(std::vector<std::uint8_t>& out, const std::string& s) {
    const std::uint16_t n = static_cast<std::uint16_t>(s.size() + 1);
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

const char* LANGS[] = {"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
                       "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
                       "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
                       "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
                       "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
                       "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
                       "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

std::vector<std::string> byte_tokens() {
    std::vector<int> order;
    for (int b = 33; b <= 126; ++b) order.push_back(b);
    for (int b = 161; b <= 172; ++b) order.push_back(b);
    for (int b = 174; b <= 255; ++b) order.push_back(b);
    std::vector<std::string> chars(256);
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool keep = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        char32_t cp = keep ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
        std::string s;
        if (cp < 0x80) s.push_back(static_cast<char>(cp));
        else {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        chars[static_cast<std::size_t>(b)] = s;
        if (!keep) order.push_back(b);
    }
    std::vector<std::string> out;
    for (int b : order) out.push_back(chars[static_cast<std::size_t>(b)]);
    return out;
}

// Merges of the tiny tokenizer (GPT-2 writes a leading blank as "Ġ").
const char* MERGES[][2] = {{"Ġ", "t"}, {"h", "e"}, {"Ġt", "he"}, {"i", "n"}, {"Ġ", "w"}, {"o", "r"},
                           {"Ġw", "or"}, {"l", "d"}, {"Ġwor", "ld"}, {"Ġ", "a"}, {"l", "l"}, {"e", "l"}};

std::vector<std::string> vocabulary_tokens(VocabularyKind kind) {
    const TinyLayout l = tiny_layout(kind);
    std::vector<std::string> v = byte_tokens();
    for (const auto& m : MERGES) v.push_back(std::string(m[0]) + m[1]);
    while (static_cast<int>(v.size()) < l.eot) v.push_back("<unused" + std::to_string(v.size()) + ">");
    v.push_back("<|endoftext|>");
    v.push_back("<|startoftranscript|>");
    std::size_t langs = sizeof(LANGS) / sizeof(LANGS[0]);
    for (std::size_t i = 0; i < langs; ++i) v.push_back(std::string("<|") + LANGS[i] + "|>");
    if (kind == VocabularyKind::LargeV3) v.push_back("<|yue|>");
    for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>"}) v.push_back(s);
    v.push_back(kind == VocabularyKind::LargeV3 ? "<|nospeech|>" : "<|nocaptions|>");
    v.push_back("<|notimestamps|>");
    for (int i = 0; i < 1501; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        v.push_back(buf);
    }
    return v;
}

}  // namespace

void ModelBinWriter::add(const std::string& name, std::vector<std::size_t> shape, DType type,
                         std::vector<std::uint8_t> bytes) {
    entries_.push_back(Entry{name, std::move(shape), type, std::move(bytes)});
}

void ModelBinWriter::add_float(const std::string& name, std::vector<std::size_t> shape,
                               const std::vector<float>& values, DType type) {
    std::vector<std::uint8_t> b;
    if (type == DType::Float16) {
        for (float f : values) {
            const std::uint16_t h = float_to_half(f);
            b.push_back(static_cast<std::uint8_t>(h & 0xff));
            b.push_back(static_cast<std::uint8_t>(h >> 8));
        }
    } else {
        b.resize(values.size() * 4);
        std::memcpy(b.data(), values.data(), b.size());
    }
    add(name, std::move(shape), type, std::move(b));
}

void ModelBinWriter::add_alias(const std::string& alias, const std::string& target) {
    aliases_.emplace_back(alias, target);
}

std::vector<std::uint8_t> ModelBinWriter::bytes(std::uint32_t version, const std::string& spec,
                                                std::uint32_t revision) const {
    std::vector<std::uint8_t> out;
    put_u32(out, version);
    put_str(out, spec);
    put_u32(out, revision);
    put_u32(out, static_cast<std::uint32_t>(entries_.size()));
    for (const Entry& e : entries_) {
        put_str(out, e.name);
        out.push_back(static_cast<std::uint8_t>(e.shape.size()));
        for (std::size_t d : e.shape) put_u32(out, static_cast<std::uint32_t>(d));
        out.push_back(static_cast<std::uint8_t>(e.type));
        put_u32(out, static_cast<std::uint32_t>(e.bytes.size()));
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    put_u32(out, static_cast<std::uint32_t>(aliases_.size()));
    for (const auto& [a, t] : aliases_) {
        put_str(out, a);
        put_str(out, t);
    }
    return out;
}

TinyLayout tiny_layout(VocabularyKind kind) {
    TinyLayout l{};
    const int shift = kind == VocabularyKind::English ? 0 : 1;
    const int extra = kind == VocabularyKind::LargeV3 ? 1 : 0;
    l.eot = 50256 + shift;
    l.sot = l.eot + 1;
    l.en = l.sot + 1;
    l.translate = l.sot + 100 + extra;
    l.transcribe = l.translate + 1;
    l.sot_prev = l.translate + 3;
    l.no_speech = l.translate + 4;
    l.no_timestamps = l.translate + 5;
    l.timestamp_begin = l.no_timestamps + 1;
    l.vocabulary = static_cast<std::size_t>(l.timestamp_begin) + 1501;
    return l;
}

std::string tiny_tokenizer_json(VocabularyKind kind) {
    const TinyLayout l = tiny_layout(kind);
    const std::vector<std::string> tokens = vocabulary_tokens(kind);
    Json vocab = Json::object();
    const std::size_t base = 256 + sizeof(MERGES) / sizeof(MERGES[0]);
    for (std::size_t i = 0; i < base; ++i) vocab[tokens[i]] = i;
    Json merges = Json::array();
    for (const auto& m : MERGES) merges.push_back(std::string(m[0]) + " " + m[1]);
    Json added = Json::array();
    for (std::size_t i = static_cast<std::size_t>(l.eot); i < tokens.size(); ++i) {
        added.push_back(Json{{"id", i}, {"content", tokens[i]}, {"special", true}});
    }
    Json doc = {{"version", "1.0"},
                {"added_tokens", added},
                {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
                {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    return doc.dump();
}

void write_tiny_model(const fs::path& folder, const TinySpec& spec) {
    fs::create_directories(folder);
    const TinyLayout lay = tiny_layout(spec.vocabulary);
    const std::size_t d = spec.width, f = spec.ffn, V = lay.vocabulary;
    std::mt19937 rng(spec.seed);
    auto random = [&](std::size_t n, float sd) {
        std::normal_distribution<float> dist(0.0f, sd);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    };
    ModelBinWriter w;
    const DType ft = spec.int8 ? DType::Float32 : DType::Float16;
    auto weight = [&](const std::string& name, std::vector<std::size_t> shape, float sd) {
        std::size_t rows = shape[0], n = 1;
        for (std::size_t s : shape) n *= s;
        std::vector<float> v = random(n, sd);
        if (!spec.int8) {
            w.add_float(name, shape, v, DType::Float16);
            return;
        }
        const std::size_t cols = n / rows;
        std::vector<std::uint8_t> q(n);
        std::vector<float> scale(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            float amax = 0;
            for (std::size_t c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(v[r * cols + c]));
            scale[r] = amax == 0 ? 127.0f : 127.0f / amax;
            for (std::size_t c = 0; c < cols; ++c) {
                q[r * cols + c] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::nearbyint(v[r * cols + c] * scale[r])));
            }
        }
        w.add(name, shape, DType::Int8, std::move(q));
        w.add_float(name + "_scale", {rows}, scale, DType::Float32);
    };
    auto vec = [&](const std::string& name, std::size_t n, float mean, float sd) {
        std::vector<float> v = random(n, sd);
        for (float& x : v) x += mean;
        w.add_float(name, {n}, v, ft);
    };
    auto norm = [&](const std::string& p) {
        vec(p + "/gamma", d, 1.0f, 0.1f);
        vec(p + "/beta", d, 0.0f, 0.1f);
    };
    auto linear = [&](const std::string& p, std::size_t out, std::size_t in, bool zero_k_bias = false) {
        weight(p + "/weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        std::vector<float> b = random(out, 0.1f);
        if (zero_k_bias) std::fill(b.begin() + static_cast<std::ptrdiff_t>(out / 3), b.begin() + static_cast<std::ptrdiff_t>(2 * out / 3), 0.0f);
        w.add_float(p + "/bias", {out}, b, ft);
    };
    std::vector<std::uint8_t> heads(2);
    heads[0] = static_cast<std::uint8_t>(spec.heads);
    w.add("encoder/num_heads", {}, DType::Int16, heads);
    weight("encoder/conv1/weight", {d, spec.n_mels, 3}, 1.0f / std::sqrt(3.0f * spec.n_mels));
    w.add_float("encoder/conv1/bias", {d}, random(d, 0.1f), ft);
    weight("encoder/conv2/weight", {d, d, 3}, 1.0f / std::sqrt(3.0f * d));
    w.add_float("encoder/conv2/bias", {d}, random(d, 0.1f), ft);
    w.add_float("encoder/position_encodings/encodings", {1500, d}, random(1500 * d, 0.5f), ft);
    for (std::size_t i = 0; i < spec.encoder_layers; ++i) {
        const std::string p = "encoder/layer_" + std::to_string(i);
        norm(p + "/self_attention/layer_norm");
        linear(p + "/self_attention/linear_0", 3 * d, d, true);
        linear(p + "/self_attention/linear_1", d, d);
        norm(p + "/ffn/layer_norm");
        linear(p + "/ffn/linear_0", f, d);
        linear(p + "/ffn/linear_1", d, f);
    }
    norm("encoder/layer_norm");
    w.add("decoder/num_heads", {}, DType::Int16, heads);
    weight("decoder/embeddings/weight", {V, d}, 1.0f);
    w.add_float("decoder/position_encodings/encodings", {448, d}, random(448 * d, 0.5f), ft);
    for (std::size_t i = 0; i < spec.decoder_layers; ++i) {
        const std::string p = "decoder/layer_" + std::to_string(i);
        norm(p + "/self_attention/layer_norm");
        linear(p + "/self_attention/linear_0", 3 * d, d, true);
        linear(p + "/self_attention/linear_1", d, d);
        norm(p + "/attention/layer_norm");
        linear(p + "/attention/linear_0", d, d);
        linear(p + "/attention/linear_1", 2 * d, d);
        linear(p + "/attention/linear_2", d, d);
        norm(p + "/ffn/layer_norm");
        linear(p + "/ffn/linear_0", f, d);
        linear(p + "/ffn/linear_1", d, f);
    }
    norm("decoder/layer_norm");
    std::vector<std::uint8_t> flag{1};
    w.add("decoder/scale_embeddings", {}, DType::Int8, flag);  // an unknown scalar: ignored
    w.add_alias("decoder/projection/weight", "decoder/embeddings/weight");
    const auto bin = w.bytes();
    std::ofstream(folder / "model.bin", std::ios::binary).write(reinterpret_cast<const char*>(bin.data()),
                                                                 static_cast<std::streamsize>(bin.size()));

    Json config = {{"suppress_ids", Json::array({1, 2, 7})},
                   {"suppress_ids_begin", Json::array({220, lay.eot})},
                   {"alignment_heads", Json::array({Json::array({1, 0})})}};
    if (spec.vocabulary != VocabularyKind::English) {
        Json lang = Json::array();
        const int count = spec.vocabulary == VocabularyKind::LargeV3 ? 100 : 99;
        for (int i = 0; i < count; ++i) lang.push_back(lay.en + i);
        config["lang_ids"] = lang;
    }
    std::ofstream(folder / "config.json") << config.dump();
    std::ofstream(folder / "vocabulary.json") << Json(vocabulary_tokens(spec.vocabulary)).dump();
    std::ofstream(folder / "tokenizer.json") << tiny_tokenizer_json(spec.vocabulary);
    std::ofstream(folder / "preprocessor_config.json") << Json{{"feature_size", spec.n_mels}, {"sampling_rate", 16000}}.dump();
}

fs::path test_dir(const std::string& name) {
    const char* root = std::getenv("NIM_TEST_ROOT");
    fs::path p = fs::path(root ? root : fs::temp_directory_path().string()) / ("speech-" + name);
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
}

void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

std::vector<double> read_doubles(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> v;
    double x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
}

bool reference_available() {
    return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

bool run_reference(const std::vector<std::string>& args) {
    std::string cmd = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 '" +
                      (nim::test::test_data() / "speech" / "whisper_reference.py").string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return std::system(cmd.c_str()) == 0;
}

std::vector<MatmulCase> matmul_cases(bool all_kernels) {
    std::vector<MatmulCase> cases;
    for (MatmulBody body : matmul_bodies()) {
        if (body != MatmulBody::Own) {
            cases.push_back({body, matmul_isa(), matmul_body_name(body)});
            continue;
        }
        const MatmulIsa best = matmul_isa_from_environment();
        for (MatmulIsa isa : {MatmulIsa::Avx512, MatmulIsa::Avx2, MatmulIsa::Plain}) {
            if (isa > best || (!all_kernels && isa != best)) continue;
            cases.push_back({body, isa, std::string("own_") + matmul_isa_name(isa)});
        }
    }
    return cases;
}

ScopedMatmul::ScopedMatmul(const MatmulCase& c) : body_(matmul_body()), isa_(matmul_isa()) {
    set_matmul_body(c.body);
    if (c.body == MatmulBody::Own) {
        {
            const nim::test::ScopedEnv isa("NIM_SPEECH_ISA", std::string(matmul_isa_name(c.isa)));
            set_matmul_isa(matmul_isa_from_environment());
        }
    }
}

ScopedMatmul::~ScopedMatmul() {
    set_matmul_body(body_);
    set_matmul_isa(isa_);
}

}  // namespace nim::speech::testing
