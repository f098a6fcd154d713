// The learning readers' fuzz seeds and crash inputs, replayed in the ordinary test run.
#include "fuzz/replay.hpp"
#include "fuzz/social_harness.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(SocialFuzzCases, SeedsAndRegressionsRunClean) {
    // A result of zero fails the test, so a run that finds nothing to replay can't pass unnoticed.
    EXPECT_GT(fuzz::replay_inputs("social_journal_line", fuzz::social_journal_line), 0u);
    EXPECT_GT(fuzz::replay_inputs("social_runtime_file", fuzz::social_runtime_file), 0u);
}

TEST(SocialFuzzCases, EdgeInputs) {
    // The explicit lengths matter: the last case is 9 bytes, and a plain literal would stop at its
    // NUL after 7. 1e400 overflows a double and -9.3e18 lies below the 64-bit integer range.
    const std::string cases[] = {"", "null", "[]", "\"x\"", std::string("\xff\xfe", 2), std::string(200, '['),
                                 std::string(200, '{'), "{\"session_uuid\": null}", "{\"pid\": 1e400}",
                                 "{\"pid\": -9.3e18, \"started_at\": \"NaN\"}", std::string("{\"a\":1}\0x", 9)};
    for (const std::string& c : cases) {
        const auto* d = reinterpret_cast<const std::uint8_t*>(c.data());
        // No result is checked: the case passes when both readers return without a crash or an
        // exception.
        fuzz::social_journal_line(d, c.size());
        fuzz::social_runtime_file(d, c.size());
    }
}

}  // namespace
}  // namespace nim
