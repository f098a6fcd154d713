// libFuzzer entry for the Deck updater's check: a version file and a state file of any shape.
#include "fuzz/deck_update_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::deck_version_file(data, size);
    return 0;
}
