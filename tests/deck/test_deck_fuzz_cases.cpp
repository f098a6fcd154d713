// The Deck fuzz targets' seed inputs and any crash inputs they found, replayed through the
// same code as the targets.
#include "fuzz/deck_harness.hpp"
#include "fuzz/replay.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(DeckFuzzCases, SeedsAndRegressionsRunClean) {
    EXPECT_GT(fuzz::replay_inputs("deck_input", fuzz::deck_input), 0u);
    EXPECT_GT(fuzz::replay_inputs("deck_messages", fuzz::deck_messages), 0u);
    const std::string edges[] = {"", std::string(1, '\0'), std::string(1, '\1'), std::string(1, '\2'),
                                 std::string("\0NIMB1 HERE null", 16), "\x01" "99/99 99:99:99.999  x",
                                 "\x02" "0001-01-01T00:00:00", "\x02" "9999-12-31T23:59:59.999999"};
    for (const std::string& c : edges) fuzz::deck_input(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    const std::string messages[] = {"", "{}", std::string("{\"t\":\"log\"}\0{\"t\":\"update_get\"}", 30),
                                    std::string("{\"t\":\"update_now_ack\",\"state\":") + std::string(5000, '[')};
    for (const std::string& c : messages)
        fuzz::deck_messages(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace
}  // namespace nim
