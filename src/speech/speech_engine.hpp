#pragma once
// The engine's front door: a model built from a folder, a device and a compute type, and the
// transcription call on 16 kHz float samples.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech_transcribe.hpp"
#include "speech_whisper.hpp"

namespace nim::speech {

// This engine has no graphics-card path.
int cuda_device_count();

class SpeechModel {
public:
    // device: "cpu" (or "auto"); compute_type: "int8" or "float32". Throws SpeechError.
    SpeechModel(const std::filesystem::path& folder, const std::string& device = "cpu",
                const std::string& compute_type = "int8");

    // Samples: mono float32 at 16 kHz. Read-only on the model: calls may run side by side.
    std::vector<Segment> transcribe(std::span<const float> samples, const TranscribeOptions& options = {},
                                    TranscriptionInfo* info = nullptr) const;

    const WhisperModel& whisper() const { return *model_; }
    const DecodingVocabulary& decoding_vocabulary() const { return vocab_; }

private:
    std::shared_ptr<const WhisperModel> model_;
    DecodingVocabulary vocab_;
};

// A decoder session over the real network for one window.
class WhisperSession : public DecoderSession {
public:
    WhisperSession(const WhisperModel& model, std::vector<float> encoded);
    std::size_t vocabulary() const override;
    std::vector<std::vector<float>> prefill(const std::vector<int>& prompt,
                                            const std::vector<std::size_t>& positions) override;
    std::vector<float> step(const std::vector<std::size_t>& parents, const std::vector<int>& tokens) override;

private:
    const WhisperModel& model_;
    std::vector<float> encoded_;
    DecoderState state_;
};

}  // namespace nim::speech
