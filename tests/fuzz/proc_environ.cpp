// libFuzzer entry: see proc_harness.hpp.
#include "fuzz/proc_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::proc_environ(data, size);
    return 0;
}
