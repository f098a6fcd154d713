/*
 * Treats the whole recording as one speech chunk, and empty audio as none.
 */
#include "speech/speech_vad.hpp"

namespace nim::speech {

std::vector<SpeechChunk> find_speech(std::span<const float> samples) {
    if (samples.empty()) return {};
    return {SpeechChunk{0, samples.size()}};
}

}  // namespace nim::speech
