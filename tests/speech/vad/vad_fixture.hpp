#pragma once
// The voice-activity fixtures: a 16 kHz mono 16-bit recording and the reference numbers computed
// from it by an independent runtime (tests/speech/vad/reference).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vad_speech.hpp"
#include "test_support.hpp"

namespace nim::test {

inline std::filesystem::path vad_fixture(const std::string& name) {
    return nim::test::test_data() / "speech" / "vad" / "fixtures" / name;
}

// The fixture's samples as float32 (sample / 32768).
std::vector<float> read_fixture_wav(const std::filesystem::path& path);

struct VadReference {
    std::size_t samples = 0;
    std::vector<float> probabilities;
    std::vector<speech::SpeechChunk> speech;
};
VadReference read_vad_reference(const std::filesystem::path& path);

// The filter's weights, loaded once for the test binary.
const speech::SileroVad& test_vad();

}  // namespace nim::test
