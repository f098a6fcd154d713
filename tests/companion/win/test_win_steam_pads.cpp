// Valve controller reports as pad bits: each layout's buttons, triggers and lengths.
#include "win_steam_pads.hpp"

#include "win_hid.hpp"
#include "win_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace nim {
namespace {

// A report of size bytes, zero but for the (index, value) pairs given.
HidReport report(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    HidReport out(size, 0);
    for (const auto& [at, value] : bytes) out.at(at) = value;
    return out;
}

HidReport deck(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    HidReport out = report(64, bytes);
    out[0] = 1;
    out[2] = 9;
    return out;
}

HidReport controller(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    HidReport out = report(64, bytes);
    out[0] = 1;
    out[2] = 1;
    return out;
}

TEST(SteamPads, ReportsDecodeToPadBits) {
    struct Case {
        std::string what;
        HidReport data;
        std::optional<PadBits> bits;
    };
    HidReport numbered = deck({{8, 0x80}});
    numbered.insert(numbered.begin(), 0);  // 65 bytes read, an unnumbered report
    HidReport numbered_bad = numbered;
    numbered_bad[0] = 7;
    const std::vector<Case> cases = {
        {"deck idle", deck({}), 0},
        {"deck A and B", deck({{8, 0xA0}}), PAD_A | PAD_B},
        {"deck back buttons", deck({{9, 0x80}, {10, 0x01}, {13, 0x06}}), PAD_L5 | PAD_R5 | PAD_L4 | PAD_R4},
        {"deck D-pad, View, Menu, stick clicks", deck({{9, 0x5F}, {10, 0x40}, {11, 0x04}}),
         PAD_UP | PAD_RIGHT | PAD_LEFT | PAD_DOWN | PAD_VIEW | PAD_MENU | 64 | 128},
        {"deck analog LT at 16384", deck({{44, 0x00}, {45, 0x40}}), PAD_LT},
        {"deck analog RT at 16383", deck({{46, 0xFF}, {47, 0x3F}}), 0},
        {"deck digital triggers, shoulders", deck({{8, 0x0F}}), PAD_RT | PAD_LT | PAD_RB | PAD_LB},
        {"deck of 65 bytes from 0", numbered, PAD_A},
        {"65 bytes not from 0", numbered_bad, std::nullopt},
        {"controller X and Y", controller({{8, 0x50}}), PAD_X | PAD_Y},
        {"controller has no back buttons L4 R4", controller({{13, 0x06}, {11, 0x04}}), 0},
        {"controller trigger bytes", controller({{11, 128}, {12, 127}}), PAD_LT},
        {"unknown layout", report(64, {{0, 1}, {2, 5}}), std::nullopt},
        {"byte 1 set", report(64, {{0, 1}, {1, 1}, {2, 9}}), std::nullopt},
        {"63 bytes", report(63, {{0, 1}, {2, 9}}), std::nullopt},
        {"new layout 66 of 54", report(54, {{0, 66}, {2, 0x81}, {3, 0x21}, {4, 0x86}}),
         PAD_A | PAD_R4 | PAD_R5 | PAD_UP | PAD_L4 | PAD_L5 | PAD_RT},
        {"new layout triggers", report(54, {{0, 66}, {7, 0x40}, {5, 0x08}}), PAD_LT},
        {"new layout 66 of 53", report(53, {{0, 66}, {2, 1}}), std::nullopt},
        {"new layout 66 of 55", report(55, {{0, 66}, {2, 1}}), std::nullopt},
        {"new layout 69 of 46", report(46, {{0, 69}, {2, 0x02}, {9, 0x40}}), PAD_B | PAD_RT},
        {"wireless event 121", report(64, {{0, 121}}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.data), c.bits) << c.what;
}

TEST(SteamPads, EveryLengthIsDecodedOrRefusedWithoutFault) {
    for (std::size_t n = 0; n <= 100; ++n) {
        for (std::uint8_t first : {0, 1, 66, 69, 121}) {
            HidReport data(n, 0xFF);
            if (n) data[0] = first;
            if (n > 2) data[1] = 0;
            (void)decode(data);
            (void)normalise(data);
        }
    }
}

}  // namespace
}  // namespace nim

namespace nim {
namespace {

struct Lines {
    std::vector<std::string> lines;
    ChangeLog::LogFn fn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(SteamPads, ChangeLogShowsANewKindOnceThenItsChangedBytes) {
    Lines log;
    ChangeLog changes("Pad (product 1205, part 2)", log.fn());
    HidReport data = report(6, {{0, 1}, {2, 5}});
    changes.feed(data, 1.0);
    changes.feed(data, 1.1);  // nothing changed
    data[4] = 0x80;
    data[5] = 0x01;
    changes.feed(data, 1.2);
    data[4] = 0;
    changes.feed(data, 1.21);  // too soon after the last line
    changes.feed(report(3, {{0, 7}}), 2.0);
    changes.feed(report(2, {{0, 7}}), 2.0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Steam controller: Pad (product 1205, part 2): new report kind (6, 1, 5): 01 00 05 00 00 00",
                             "Steam controller: Pad (product 1205, part 2): changed byte 4 00000000->10000000, "
                             "byte 5 00000000->00000001",
                             "Steam controller: Pad (product 1205, part 2): new report kind (3, 7, 0): 07 00 00",
                             "Steam controller: Pad (product 1205, part 2): new report kind (2, 7, -1): 07 00",
                         }));
}

TEST(SteamPads, ChangeLogLeavesOutBytesThatChangeAllTheTime) {
    Lines log;
    ChangeLog changes("Pad", log.fn());
    HidReport data = report(64, {{0, 1}, {2, 5}});
    changes.feed(data, 0.0);
    for (int i = 1; i <= 400; ++i) {
        data[20] = static_cast<std::uint8_t>(i);        // a stick
        if (i % 10 == 0) data[9] = data[9] ? 0 : 0x80;  // a button now and then
        changes.feed(data, i * 1.0);
    }
    const auto has = [&](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };
    ASSERT_GE(log.lines.size(), 20u);
    for (std::size_t i = 1; i < log.lines.size(); ++i) {
        EXPECT_EQ(has(log.lines[i], "byte 20 "), i <= 19) << i << ": " << log.lines[i];
        if (i > 19) {
            EXPECT_TRUE(has(log.lines[i], "byte 9 ")) << log.lines[i];
        }
    }
    EXPECT_EQ(log.lines.size(), 1u + 19u + 39u);  // the kind, 19 lines with the stick, then 39 button changes
}

TEST(SteamPads, ChangeLogStopsAfter400Lines) {
    Lines log;
    ChangeLog changes("Pad", log.fn());
    for (int i = 0; i < 500; ++i) changes.feed(HidReport(static_cast<std::size_t>(i + 1), 3), 0.0);
    ASSERT_EQ(log.lines.size(), 401u);
    EXPECT_EQ(log.lines.back(), "Steam controller: enough logged for now");
}

}  // namespace
}  // namespace nim

namespace nim {
namespace {

// Devices that send one report over and over until unplugged.
class FakeHid : public HidLibrary {
public:
    struct Pad {
        HidReport report;
        bool plugged = true;
        bool opens = true;
    };
    bool init() override { return true; }
    std::vector<Device> enumerate(unsigned short vendor_id) override {
        std::lock_guard lock(mutex);
        std::vector<Device> out;
        if (vendor_id != VALVE_VENDOR_ID) return out;
        for (const auto& [path, pad] : pads)
            if (pad.plugged) out.push_back({path, vendor_id, 0x1205, 0xFF00, 1, 2, "Steam Deck"});
        out.push_back({"keyboard-part", vendor_id, 0x1205, 1, 6, 0, "Steam Deck"});  // not a vendor page
        return out;
    }
    std::unique_ptr<HidDevice> open(const std::string& path) override {
        std::lock_guard lock(mutex);
        ++opens[path];
        if (!pads.at(path).opens) throw std::runtime_error("access denied");
        return std::make_unique<Reader>(*this, path);
    }
    void unplug(const std::string& path) {
        std::lock_guard lock(mutex);
        pads.at(path).plugged = false;
    }
    int open_count(const std::string& path) {
        std::lock_guard lock(mutex);
        return opens[path];
    }
    std::mutex mutex;
    std::map<std::string, Pad> pads;
    std::map<std::string, int> opens;

private:
    struct Reader : HidDevice {
        Reader(FakeHid& hid, std::string path) : hid_(hid), path_(std::move(path)) {}
        std::vector<unsigned char> read(std::size_t, int) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(hid_.mutex);
            const Pad& pad = hid_.pads.at(path_);
            if (!pad.plugged) throw std::runtime_error("device gone");
            return pad.report;
        }
        FakeHid& hid_;
        std::string path_;
    };
};

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(SteamPads, TwoControllersHoldTogetherAndAnUnpluggedOneDropsItsBits) {
    auto hid = std::make_shared<FakeHid>();
    hid->pads["deck-a"] = {deck({{8, 0x80}})};
    hid->pads["deck-b"] = {deck({{8, 0x20}})};
    hid->pads["locked"] = {deck({}), true, false};
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    {
        SteamPads pads(hid, [&](const std::string& line) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        });
        pads.scan();
        EXPECT_TRUE(eventually([&] { return pads.state() == 12288; })) << pads.state();
        hid->unplug("deck-b");
        EXPECT_TRUE(eventually([&] { return pads.state() == PAD_A; })) << pads.state();
        pads.scan();
        pads.scan();
        EXPECT_EQ(hid->open_count("locked"), 1);  // never tried again
        EXPECT_EQ(hid->open_count("deck-a"), 1);  // still open
        EXPECT_EQ(hid->open_count("keyboard-part"), 0);
    }
    std::lock_guard lock(lines_mutex);
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Steam controller found: Steam Deck (product 1205, part 2)"));
    EXPECT_TRUE(has("Steam controller found but can't be read: Steam Deck (product 1205, part 2): access denied"));
    EXPECT_TRUE(has("Steam controller gone: Steam Deck (product 1205, part 2) (device gone)"));
}

// The system's road from a report to what the input layer reads, with a fake standing in for
// the HID library (hid.dll under Wine, hidraw here).
TEST(SteamPads, TheProcessReaderFeedsValvePadState) {
    auto hid = std::make_shared<FakeHid>();
    hid->pads["deck-a"] = {deck({{8, 0x80}})};
    use_steam_pads_hid(hid);
    EXPECT_TRUE(eventually([&] { return valve_pad_state() == PAD_A; })) << valve_pad_state();
    hid->unplug("deck-a");
    EXPECT_TRUE(eventually([&] { return valve_pad_state() == 0; })) << valve_pad_state();
    use_steam_pads_hid(nullptr);
}

TEST(SteamPads, TheScanThreadStartsOnceAndStops) {
    auto hid = std::make_shared<FakeHid>();
    hid->pads["deck-a"] = {deck({{8, 0x80}})};
    SteamPads pads(hid, [](const std::string&) {});
    EXPECT_TRUE(pads.start());
    EXPECT_TRUE(pads.start());
    EXPECT_TRUE(eventually([&] { return pads.state() == PAD_A; }));
    pads.stop();
}

}  // namespace
}  // namespace nim

namespace nim {
namespace {

}  // namespace
}  // namespace nim
