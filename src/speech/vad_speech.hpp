#pragma once
// Speech chunks from the voice-activity probabilities, and the recording cut down to them: what
// the transcription decodes when the filter is on.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "silero_vad.hpp"

namespace nim::speech {

struct VadOptions {
    float threshold = 0.5f;                // a window at least this likely starts speech
    std::optional<float> neg_threshold;    // speech ends below this; unset: threshold - 0.15, at least 0.01
    int min_speech_duration_ms = 0;        // shorter chunks are dropped
    int min_silence_duration_ms = 2000;    // a quieter stretch this long ends a chunk
    int speech_pad_ms = 400;               // added around each chunk (half the gap when chunks are close)
};

// Samples [start, end) of the recording.
struct SpeechChunk {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const SpeechChunk&) const = default;
};

// Chunks of a recording of audio_samples samples from its per-window probabilities.
std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, std::size_t audio_samples,
                                       const VadOptions& options = {});
// The same from the audio itself (16 kHz).
std::vector<SpeechChunk> speech_chunks(const SileroVad& vad, std::span<const float> audio,
                                       const VadOptions& options = {});
// The chunks' samples joined, in order; empty when there are none.
std::vector<float> join_chunks(std::span<const float> audio, const std::vector<SpeechChunk>& chunks);

// The weights' file name; the program ships it in its resource folder.
inline constexpr const char* VAD_WEIGHTS_FILE = "silero_vad_16k_op15.onnx";
// The folder a program keeps its shipped files in, where the weights are looked for; until it is
// set, the folder of the running program's own file.
void set_vad_weights_folder(std::filesystem::path folder);
// Where the weights file is looked for: $NIM_VAD_WEIGHTS when set (an override for development),
// else VAD_WEIGHTS_FILE in the weights folder.
std::filesystem::path default_vad_weights();

}  // namespace nim::speech
