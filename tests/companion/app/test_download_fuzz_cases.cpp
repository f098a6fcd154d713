// The download-list fuzz target's seeds and any crash inputs it found, replayed through
// the same code as the target.
#include "fuzz/download_harness.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(DownloadFuzzCases, SeedsAndRegressionsRunClean) {
    const fs::path root = nim::test::test_data() / "fuzz";
    std::size_t ran = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = root / kind / "download_lists";
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string data = nim::read_file(entry.path()).value_or("");
            SCOPED_TRACE(entry.path().string());
            nim::fuzz::download_lists(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u);
}

}  // namespace
