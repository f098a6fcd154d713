// Fuzz target: see social_harness.hpp.
#include "social_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nim::fuzz::social_journal_line(data, size);
    return 0;
}
