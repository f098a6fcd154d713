// Any bytes as a heard line and known players through the player-name rules.
#include "fuzz/name_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::name_matching(data, size);
    return 0;
}
