// The fuzz targets' seed inputs and every crash input they found, replayed through the
// same code as the targets, so the ordinary test run keeps them fixed.
#include "fuzz/link_harness.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace nim {
namespace {

namespace fs = std::filesystem;

TEST(LinkFuzzCases, SeedsAndRegressionsRunClean) {
    const std::map<std::string, std::function<void(const std::uint8_t*, std::size_t)>> targets = {
        {"frame_reader", fuzz::frame_reader},
        {"secure_receive", fuzz::secure_receive},
        {"discovery", fuzz::discovery},
        {"handshake", fuzz::handshake},
    };
    const fs::path root = nim::test::test_data() / "fuzz";
    std::size_t ran = 0;
    for (const auto& [name, run] : targets) {
        for (const char* kind : {"corpus", "regressions"}) {
            const fs::path folder = root / kind / name;
            if (!fs::is_directory(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string data = read_file(entry.path()).value_or("");
                SCOPED_TRACE(entry.path().string());
                run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                ++ran;
            }
        }
    }
    EXPECT_GT(ran, 0u);
}

// Inputs the fuzzers are likely to make first, kept here as plain cases too.
TEST(LinkFuzzCases, EdgeInputs) {
    const std::string cases[] = {"", std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                                 std::string("\0\x10\0\x01", 4), "NIMB1 DISCOVER ", "NIMB1 HERE null",
                                 std::string(1, '\x01'), std::string(100, '[')};
    for (const std::string& c : cases) {
        const auto* d = reinterpret_cast<const std::uint8_t*>(c.data());
        fuzz::frame_reader(d, c.size());
        fuzz::secure_receive(d, c.size());
        fuzz::discovery(d, c.size());
        fuzz::handshake(d, c.size());
    }
}

}  // namespace
}  // namespace nim
