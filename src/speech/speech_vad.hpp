#pragma once
// The voice-activity filter's slot: which stretches of the audio hold speech.
#include <cstddef>
#include <span>
#include <vector>

namespace nim::speech {

struct SpeechChunk {
    std::size_t start = 0;  // samples
    std::size_t end = 0;    // samples, past the last
};

// The stretches to transcribe. For now the whole recording (no filtering yet).
std::vector<SpeechChunk> find_speech(std::span<const float> samples);

}  // namespace nim::speech
