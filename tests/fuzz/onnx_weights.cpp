// The voice-activity weights reader on arbitrary bytes: a VadError or a loaded filter, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "silero_onnx.hpp"
#include "silero_vad.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto all = nim::speech::read_onnx_initializers(bytes);
        (void)all;
        nim::speech::SileroVad::from_bytes(bytes);
    } catch (const nim::speech::VadError&) {
    }
    return 0;
}
