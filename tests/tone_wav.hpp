#pragma once
// The WAV file the speech self-test is fed: one second of a 440 Hz tone, mono at 16 kHz.
#include <string>

namespace nim::test {

// 16-bit PCM, or 32-bit float (format 3) when float_samples.
std::string tone_wav(bool float_samples = false);

}  // namespace nim::test
