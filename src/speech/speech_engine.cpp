/*
 * Joins the Whisper network to the decoding loop. The constructor loads a model, runs it once on
 * silence and derives the token lists that decoding needs; transcribe turns samples into log-Mel
 * features and passes them on with a backend that encodes a window and opens a session over the
 * result. A session keeps the encoder output and the decoder's caches, which prefill resets and
 * step reorders and extends, so prefill comes before the first step. Backends and sessions hold
 * the model by reference and must not outlive it.
 */
#include "speech_engine.hpp"

#include "speech_model_file.hpp"

namespace nim::speech {

int cuda_device_count() { return 0; }

// The state is built from the member encoded_, not from the parameter, which has been moved from
// by then. This relies on encoded_ being declared before state_ in the class.
WhisperSession::WhisperSession(const WhisperModel& model, std::vector<float> encoded)
    : model_(model), encoded_(std::move(encoded)), state_(model.start(encoded_, 1)) {}

std::size_t WhisperSession::vocabulary() const { return model_.shape().vocabulary; }

std::vector<std::vector<float>> WhisperSession::prefill(const std::vector<int>& prompt,
                                                        const std::vector<std::size_t>& positions) {
    // Fresh caches for the same window: the cross keys and values stay.
    state_.batch = 1;
    state_.length = 0;
    // Earlier steps may have left several rows, such as five beams, so each layer goes back to one
    // empty row.
    for (auto& layer : state_.self_k) layer.assign(1, {});
    for (auto& layer : state_.self_v) layer.assign(1, {});
    // Logits are wanted for the whole prompt, not just its end: position p sits at [p * v, (p + 1)
    // * v), so position 2 starts after two full vocabularies.
    const std::vector<float> logits = model_.decode(state_, prompt, prompt.size(), true);
    const std::size_t v = vocabulary();
    std::vector<std::vector<float>> out;
    for (std::size_t p : positions) {
        if (p >= prompt.size()) throw SpeechError("prompt position out of range");
        out.emplace_back(logits.begin() + static_cast<std::ptrdiff_t>(p * v),
                         logits.begin() + static_cast<std::ptrdiff_t>((p + 1) * v));
    }
    return out;
}

std::vector<float> WhisperSession::step(const std::vector<std::size_t>& parents, const std::vector<int>& tokens) {
    // Reordering comes first so that each token extends its own parent's history. Parents {0, 0,
    // 0} turn one row into three before three tokens are fed.
    model_.reorder(state_, parents);
    return model_.decode(state_, tokens, 1, false);
}

namespace {

class WhisperBackend : public WindowBackend {
public:
    explicit WhisperBackend(const WhisperModel& model) : model_(model) {}
    std::unique_ptr<DecoderSession> open_window(const std::vector<float>& mel) override {
        // Only a pointer reaches the encoder, so mel must already have the full size of a window.
        return std::make_unique<WhisperSession>(model_, model_.encode(mel.data()));
    }

private:
    const WhisperModel& model_;
};

// The first pass of a fresh process costs two to three times a steady one (the products' code and
// work areas are made and first touched then). Paying it here, on the loading thread, keeps it off
// the player's first line: one silent window through the encoder and a beam's first steps.
void warm_up(const WhisperModel& model) {
    constexpr std::size_t BEAM = 5;
    const std::vector<float> silence(static_cast<std::size_t>(SAMPLE_RATE_HZ));
    const Features features = log_mel(silence.data(), silence.size(), static_cast<int>(model.shape().n_mels));
    // One second gives 16000 / 160 + 1 = 101 frames; the first 100 are taken and window() fills
    // the rest up to 3000 with zeros.
    const std::vector<float> mel = features.window(0, features.frames - 1);
    WhisperSession session(model, model.encode(mel.data()));
    const int sot = model.special().sot;
    session.prefill({sot}, {0});
    // The first step spreads one row over five, the second maps five rows onto themselves, as a
    // beam search does. The literal parent list must stay as long as BEAM.
    session.step(std::vector<std::size_t>(BEAM, 0), std::vector<int>(BEAM, model.special().timestamp_begin));
    session.step({0, 1, 2, 3, 4}, std::vector<int>(BEAM, model.special().timestamp_begin));
}

}  // namespace

SpeechModel::SpeechModel(const std::filesystem::path& folder, const std::string& device,
                         const std::string& compute_type) {
    if (device != "cpu" && device != "auto") {
        throw SpeechError("device " + device + " is not available: this engine runs on the processor only");
    }
    model_ = WhisperModel::load(folder, parse_compute_type(compute_type));
    prepare_log_mel(static_cast<int>(model_->shape().n_mels));
    warm_up(*model_);
    release_matmul_threads();
    vocab_.special = model_->special();
    const Json& cfg = model_->config();
    // Returns false only when the key is absent, which sends the caller to its fallback; a list
    // that is present but empty counts as an answer. Ids are range-checked as long long before
    // they are narrowed to int.
    auto ids_from = [&](const char* key, std::vector<int>& out) {
        if (!cfg.contains(key)) return false;
        if (!cfg[key].is_array()) throw SpeechError(std::string("config.json ") + key + " is not a list");
        for (const Json& v : cfg[key]) {
            if (!v.is_number_integer() || v.get<long long>() < 0 ||
                v.get<long long>() >= static_cast<long long>(model_->shape().vocabulary)) {
                throw SpeechError(std::string("config.json ") + key + " holds a bad token id");
            }
            out.push_back(v.get<int>());
        }
        return true;
    };
    if (!ids_from("suppress_ids_begin", vocab_.suppress_begin)) {
        auto blank = model_->tokenizer().encode(" ");
        if (!blank.empty()) vocab_.suppress_begin.push_back(blank[0]);
        vocab_.suppress_begin.push_back(vocab_.special.eot);
    }
    if (vocab_.special.multilingual) {
        std::vector<int> lang;
        if (!ids_from("lang_ids", lang)) {
            // Without a list, the ids strictly between sot and translate are tried: 10 and 14
            // would give 11, 12 and 13.
            for (int id = vocab_.special.sot + 1; id < vocab_.special.translate; ++id) lang.push_back(id);
        }
        for (int id : lang) {
            const std::string& tok = model_->vocabulary_token(id);
            // At least one character must stand between the markers: "<|en|>" gives "en". Both
            // lists grow together, so their entries match by index.
            if (tok.size() > 4 && tok.starts_with("<|") && tok.ends_with("|>")) {
                vocab_.languages.emplace_back(tok.substr(2, tok.size() - 4), id);
                vocab_.language_ids.push_back(id);
            }
        }
        if (vocab_.languages.empty()) throw SpeechError("the multilingual vocabulary has no language tokens");
    }
}

std::vector<Segment> SpeechModel::transcribe(std::span<const float> samples, const TranscribeOptions& options,
                                             TranscriptionInfo* info) const {
    // The voice-activity filter's slot: the whole recording passes until the filter is wired in here.
    const std::vector<float> audio(samples.begin(), samples.end());
    // Returns early because log_mel would still make one frame from no samples.
    if (audio.empty()) {
        if (info) *info = TranscriptionInfo{};
        return {};
    }
    // Between calls no worker thread is left to spin or wait beside the game.
    struct Release {
        // A destructor does this so that the threads are also released when an exception leaves
        // the call.
        ~Release() { release_matmul_threads(); }
    } release;
    const Features features = log_mel(audio.data(), audio.size(), static_cast<int>(model_->shape().n_mels));
    WhisperBackend backend(*model_);
    return transcribe_features(features, options, backend, model_->tokenizer(), vocab_, info);
}

}  // namespace nim::speech
