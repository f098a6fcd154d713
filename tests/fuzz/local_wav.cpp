// The transcription step's WAV reader on arbitrary bytes: samples or a LocalWhisperError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nim_local.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto samples = nim::decode_wav(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.wav");
        for (float s : samples) {
            if (!(s >= -1.0f && s <= 1.0f)) __builtin_trap();
        }
    } catch (const nim::LocalWhisperError&) {
    }
    return 0;
}
