// The Deck updater fuzz targets' seeds and crash inputs, replayed through the same code.
#include "fuzz/deck_update_harness.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(DeckUpdateFuzzCases, SeedsAndRegressionsRunClean) {
    const fs::path root = test::test_data() / "fuzz";
    for (const auto& [name, run] : {std::pair{"deck_zip_directory", &fuzz::deck_zip_directory},
                                    std::pair{"deck_version_file", &fuzz::deck_version_file}}) {
        // Counted for each target over both folder kinds, so the check after the loops fails when
        // a target has no input at all, while one missing folder is accepted.
        std::size_t ran = 0;
        for (const char* kind : {"corpus", "regressions"}) {
            const fs::path folder = root / kind / name;
            if (!fs::is_directory(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                // An unreadable file is replayed as an empty input and still counts.
                const std::string data = read_file(entry.path()).value_or("");
                SCOPED_TRACE(entry.path().string());
                // Nothing is compared here: an input passes when the call returns without a crash
                // or an exception.
                run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                ++ran;
            }
        }
        EXPECT_GT(ran, 0u) << name;
    }
}

}  // namespace
}  // namespace nim
