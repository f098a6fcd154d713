// Any bytes as message_names.json and as a message body: no crash, spans inside the text.
#include "message_names_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::message_names_file(data, size);
    return 0;
}
