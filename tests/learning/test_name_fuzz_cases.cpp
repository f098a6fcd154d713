// The name-matching fuzz target's seeds and any crash inputs it found, replayed through the
// same code as the target.
#include "fuzz/name_harness.hpp"
#include "fuzz/replay.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(NameFuzzCases, SeedsAndRegressionsRunClean) {
    EXPECT_GT(fuzz::replay_inputs("name_matching", fuzz::name_matching), 0u);
    const std::string edges[] = {"", "\n", "\n\n\n", std::string("a\0b\nA\0B", 7), "\xff\xfe\n\xff", "'\n'",
                                 "- - -\n-", std::string(300, 'a') + "\n" + std::string(300, 'a'),
                                 "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\nOne Two"};
    for (const std::string& c : edges) fuzz::name_matching(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace
}  // namespace nim
