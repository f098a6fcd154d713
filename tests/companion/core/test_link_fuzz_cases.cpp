// The fuzz targets' seed inputs and every crash input they found, replayed through the
// same code as the targets, so the ordinary test run keeps them fixed.
#include "fuzz/link_harness.hpp"
#include "fuzz/replay.hpp"

#include <gtest/gtest.h>

#include <map>

namespace nim {
namespace {

TEST(LinkFuzzCases, SeedsAndRegressionsRunClean) {
    const std::map<std::string, fuzz::Target> targets = {
        {"frame_reader", fuzz::frame_reader}, {"secure_receive", fuzz::secure_receive},
        {"discovery", fuzz::discovery},       {"handshake", fuzz::handshake},
        {"pc_messages", fuzz::pc_messages},
    };
    for (const auto& [name, run] : targets) EXPECT_GT(fuzz::replay_inputs(name, run), 0u) << name;
}

// Inputs the fuzzers are likely to make first, kept here as plain cases too.
TEST(LinkFuzzCases, EdgeInputs) {
    const std::string cases[] = {"", std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                                 std::string("\0\x10\0\x01", 4), "NIMB1 DISCOVER ", "NIMB1 HERE null",
                                 std::string(1, '\x01'), std::string(100, '['),
                                 std::string("{\"t\":\"type\",\"id\":") + std::string(5000, '['),
                                 std::string("{}\0{\"t\":\"bye\"}\0{\"t\":\"ping\"}", 27)};
    for (const std::string& c : cases) {
        const auto* d = reinterpret_cast<const std::uint8_t*>(c.data());
        fuzz::frame_reader(d, c.size());
        fuzz::secure_receive(d, c.size());
        fuzz::discovery(d, c.size());
        fuzz::handshake(d, c.size());
        fuzz::pc_messages(d, c.size());
    }
}

}  // namespace
}  // namespace nim
