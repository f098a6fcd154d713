#pragma once
// The speech library of the transcription step: this engine's Whisper models with the
// voice-activity filter in front, so only the speech chunks of a recording are decoded.
#include <filesystem>
#include <memory>
#include <mutex>

#include "nim_local.hpp"
#include "silero_vad.hpp"
#include "speech_transcribe.hpp"

namespace nim::speech {

class WhisperLibrary : public nim::SpeechLibrary {
public:
    // engine: the engine's settings that the transcription call leaves alone (temperatures,
    // length limit, ...); the call's own fields are set on each call.
    explicit WhisperLibrary(std::filesystem::path vad_weights = default_vad_weights_path(),
                            TranscribeOptions engine = {});

    // location: a model folder. A model id that is no folder here cannot be fetched, and fails
    // like a broken folder. Throws SpeechError or VadError with the reason.
    std::shared_ptr<nim::SpeechModel> build(const std::string& location, const std::string& device,
                                            const std::string& compute_type) const override;

    static std::filesystem::path default_vad_weights_path();

private:
    std::shared_ptr<const SileroVad> filter() const;

    std::filesystem::path vad_weights_;
    TranscribeOptions engine_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const SileroVad> vad_;  // read once, shared by every model
};

}  // namespace nim::speech
