/*
 * Builds Whisper models that decode only the speech in a recording. The library loads the
 * voice-activity weights once, on the first build, and shares them with each model it makes. A
 * model cuts the samples down to speech, merges the call's options into its own copy of the engine
 * settings and reduces the engine's segments to text and two scores.
 */
#include "vad_whisper_library.hpp"

#include "speech_engine.hpp"
#include "nim_paths.hpp"
#include "vad_speech.hpp"

namespace nim::speech {
namespace {

class FilteredWhisperModel : public nim::SpeechModel {
public:
    FilteredWhisperModel(std::unique_ptr<speech::SpeechModel> whisper, std::shared_ptr<const SileroVad> vad,
                         TranscribeOptions engine)
        : whisper_(std::move(whisper)), vad_(std::move(vad)), engine_(std::move(engine)) {}

    std::vector<nim::SpeechSegment> transcribe(const std::vector<float>& samples,
                                               const nim::SpeechOptions& options) override {
        // Declared outside the block because audio may point into it until the decoding ends.
        std::vector<float> speech;
        std::span<const float> audio(samples);
        if (options.vad_filter) {
            auto chunks = speech_chunks(*vad_, samples);
            if (chunks.empty()) return {};  // nothing but silence: no segment
            speech = join_chunks(samples, chunks);
            audio = speech;
        }
        // A fresh copy for each call, so one call's prompt, language or task does not carry over
        // into the next.
        TranscribeOptions engine = engine_;
        engine.beam_size = options.beam_size;
        engine.initial_prompt = options.initial_prompt;
        engine.hotwords = options.hotwords;
        engine.language = options.language;
        engine.task = options.task;
        // Off in both cases: the audio is either cut already or the caller asked for no filter.
        engine.vad_filter = false;  // done above
        engine.condition_on_previous_text = options.condition_on_previous_text;
        std::vector<nim::SpeechSegment> out;
        for (const auto& s : whisper_->transcribe(audio, engine)) out.push_back({s.text, s.no_speech_prob, s.avg_logprob});
        return out;
    }

private:
    std::unique_ptr<speech::SpeechModel> whisper_;
    std::shared_ptr<const SileroVad> vad_;
    TranscribeOptions engine_;
};

}  // namespace

WhisperLibrary::WhisperLibrary(std::filesystem::path vad_weights, TranscribeOptions engine)
    : vad_weights_(std::move(vad_weights)), engine_(std::move(engine)) {}

std::filesystem::path WhisperLibrary::default_vad_weights_path() { return default_vad_weights(); }

std::shared_ptr<const SileroVad> WhisperLibrary::filter() const {
    std::lock_guard lock(mutex_);
    // If loading throws, vad_ stays empty and the next build tries again. The mutex keeps two
    // builds from loading the weights twice.
    if (!vad_) vad_ = SileroVad::load(vad_weights_);
    return vad_;
}

std::shared_ptr<nim::SpeechModel> WhisperLibrary::build(const std::string& location, const std::string& device,
                                                        const std::string& compute_type) const {
    // Loaded first, so bad filter weights end the build before the Whisper model is constructed.
    auto vad = filter();
    auto whisper = std::make_unique<speech::SpeechModel>(utf8_path(location), device, compute_type);
    return std::make_shared<FilteredWhisperModel>(std::move(whisper), std::move(vad), engine_);
}

}  // namespace nim::speech
