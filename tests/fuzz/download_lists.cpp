// libFuzzer entry for the lists behind the model and graphics card pack downloads.
#include "download_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::download_lists(data, size);
    return 0;
}
