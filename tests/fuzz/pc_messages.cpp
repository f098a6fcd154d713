// libFuzzer entry: see link_harness.hpp.
#include "fuzz/link_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::pc_messages(data, size);
    return 0;
}
