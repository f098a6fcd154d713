// The Deck fuzz target's seed inputs and any crash inputs it found, replayed through the
// same code as the target.
#include "fuzz/deck_harness.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

namespace fs = std::filesystem;

TEST(DeckFuzzCases, SeedsAndRegressionsRunClean) {
    const fs::path root = nim::test::test_data() / "fuzz";
    std::size_t ran = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = root / kind / "deck_input";
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string data = read_file(entry.path()).value_or("");
            SCOPED_TRACE(entry.path().string());
            fuzz::deck_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u);
    const std::string edges[] = {"", std::string(1, '\0'), std::string(1, '\1'), std::string(1, '\2'),
                                 std::string("\0NIMB1 HERE null", 16), "\x01" "99/99 99:99:99.999  x",
                                 "\x02" "0001-01-01T00:00:00", "\x02" "9999-12-31T23:59:59.999999"};
    for (const std::string& c : edges) fuzz::deck_input(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace
}  // namespace nim
