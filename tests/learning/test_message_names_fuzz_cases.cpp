// The names-in-messages fuzz seeds and crash inputs, replayed in the ordinary test run.
#include "fuzz/message_names_harness.hpp"
#include "fuzz/replay.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(MessageNamesFuzzCases, SeedsAndEdgeInputsRunClean) {
    EXPECT_GT(fuzz::replay_inputs("message_names_file", fuzz::message_names_file), 0u);
    const std::string cases[] = {"", "null", "[]", std::string("\xff\xfe", 2), std::string(300, '['),
                                 std::string(300, '{'), "{\"on\": 1e400}", std::string("{\"on\":false}\0x", 14),
                                 "tavi\x01 fern holt", "w tavi fern | holt's 12"};
    for (const std::string& c : cases) fuzz::message_names_file(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace
}  // namespace nim
