// libFuzzer entry for the Deck updater's zip reader: the central directory and the unpack.
#include "fuzz/deck_update_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::deck_zip_directory(data, size);
    return 0;
}
