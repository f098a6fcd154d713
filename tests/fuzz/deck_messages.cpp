// libFuzzer entry: see deck_harness.hpp.
#include "fuzz/deck_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::deck_messages(data, size);
    return 0;
}
