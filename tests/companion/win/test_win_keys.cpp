// The records the desktop sends for a text and for a named key, through a SendInput that
// may accept fewer records than it is given.
#include "win_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nim {
namespace {

TEST(WinDesktop, TheWowFileNameRule) {
    for (const char* name : {"Wow.exe", "WowT.exe", "WowClassic.exe", "wowclassicptr.exe", "WOW-64.EXE", "Wow64.exe",
                             "wowB.exe", "WOWCLASSIC.EXE"})
        EXPECT_TRUE(wow_exe_name(name)) << name;
    for (const char* name : {"WowClassicBeta.exe", "Wowzers.exe", "Wow.exe.bak", "MyWow.exe", "Wow.ex", "wow",
                             "Wow_1.exe", "Wow .exe", ""})
        EXPECT_FALSE(wow_exe_name(name)) << name;
}

// Records what each SendInput call was given and accepts only as many as told.
struct FakeSend {
    std::vector<std::vector<KeyRecord>> calls;
    std::vector<std::size_t> accept;  // per call; missing: all
    std::vector<KeyRecord> taken;     // what went in
    int pauses = 0;
    SendRecords seam() {
        return [this](const std::vector<KeyRecord>& records) {
            const std::size_t n = calls.size() < accept.size() ? accept[calls.size()] : records.size();
            calls.push_back(records);
            taken.insert(taken.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
            return SendOutcome{n, n == records.size() ? 0UL : 5UL};
        };
    }
    std::function<void()> pause() {
        return [this] { ++pauses; };
    }
    std::u16string typed_units() const {
        std::u16string out;
        for (const KeyRecord& r : taken)
            if (r.flags == (KEY_UNICODE_FLAG | KEY_UP_FLAG)) out.push_back(static_cast<char16_t>(r.scan));
        return out;
    }
};

TEST(WinDesktop, TextGoesInBatchesOf32UnitsWithAPauseBetween) {
    struct Case {
        std::string text;
        std::vector<std::size_t> records;  // per call
        int pauses;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // two units
    const std::vector<Case> cases = {
        {"", {}, 0},
        {"a\r\nb", {8}, 0},
        {std::string(32, 'x'), {64}, 0},
        {std::string(33, 'x'), {64, 2}, 1},
        // The emoji at unit 32 stays whole: the first batch holds 31 units.
        {std::string(31, 'x') + emoji + "y", {62, 6}, 1},
        {std::string(30, 'x') + emoji + "y", {64, 2}, 1},
        {std::string(255, 'x'), {64, 64, 64, 64, 64, 64, 64, 62}, 7},
    };
    for (const Case& c : cases) {
        FakeSend fake;
        EXPECT_EQ(send_text(c.text, fake.seam(), fake.pause()), std::nullopt);
        std::vector<std::size_t> sizes;
        for (const auto& call : fake.calls) sizes.push_back(call.size());
        EXPECT_EQ(sizes, c.records) << c.text.size();
        EXPECT_EQ(fake.pauses, c.pauses) << c.text.size();
        std::u16string expected = typing_units(c.text);
        EXPECT_EQ(fake.typed_units(), expected);
    }
}

TEST(WinDesktop, EachUnitIsADownAndAUnicodeUp) {
    FakeSend fake;
    ASSERT_EQ(send_text("a\r\nb", fake.seam(), fake.pause()), std::nullopt);
    const std::vector<KeyRecord> expected = {{0, 'a', 4}, {0, 'a', 6}, {0, ' ', 4}, {0, ' ', 6},
                                             {0, ' ', 4}, {0, ' ', 6}, {0, 'b', 4}, {0, 'b', 6}};
    EXPECT_EQ(fake.calls.at(0), expected);
}

TEST(WinDesktop, TextThatIsNotUtf8GetsOneReplacementPerBadSequence) {
    EXPECT_EQ(typing_units("a\xFF\xFE" "b\xE2\x9C"), (std::u16string{u'a', 0xFFFD, 0xFFFD, u'b', 0xFFFD}));
    EXPECT_EQ(typing_units(std::string(10000, 'z')).size(), 10000u);
}

TEST(WinDesktop, ARefusedBatchStopsTheTextAndLeavesEarlierBatchesTyped) {
    FakeSend fake;
    fake.accept = {64, 0};
    const auto error = send_text(std::string(40, 'x'), fake.seam(), fake.pause());
    EXPECT_EQ(error, "Windows blocked the input (SendInput sent 0 of 16, error 5)");
    EXPECT_EQ(fake.calls.size(), 2u);  // nothing went down, so nothing to release
    EXPECT_EQ(fake.typed_units(), std::u16string(32, u'x'));

    FakeSend full;
    full.accept = {0};
    EXPECT_EQ(send_text(std::string(64, 'x'), full.seam(), full.pause()),
              "Windows blocked the input (SendInput sent 0 of 64, error 5)");
}

TEST(WinDesktop, AKeyThatWentDownIsReleasedWhenTheCallIsCutShort) {
    const auto scan = [](std::uint16_t vk) { return static_cast<std::uint16_t>(vk + 100); };
    FakeSend fake;
    fake.accept = {2};  // Ctrl and V down, nothing more
    const auto records = named_key_records("CTRL+V", scan);
    ASSERT_TRUE(records);
    EXPECT_EQ(send_records(*records, fake.seam()), "Windows blocked the input (SendInput sent 2 of 4, error 5)");
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], (std::vector<KeyRecord>{{'V', 'V' + 100, 2}, {17, 117, 2}}));

    FakeSend text;
    text.accept = {3};  // a down, a up, b down
    EXPECT_TRUE(send_records(unicode_batches(u"bc").at(0), text.seam()).has_value());
    ASSERT_EQ(text.calls.size(), 2u);
    EXPECT_EQ(text.calls[1], (std::vector<KeyRecord>{{0, 'c', 6}}));
}

TEST(WinDesktop, NamedKeys) {
    const auto scan = [](std::uint16_t vk) { return static_cast<std::uint16_t>(vk + 100); };
    EXPECT_EQ(named_key_records(normal_key_name(" ctrl+v \t"), scan),
              (std::vector<KeyRecord>{{17, 117, 0}, {86, 186, 0}, {86, 186, 2}, {17, 117, 2}}));
    EXPECT_EQ(named_key_records(normal_key_name("Enter"), scan), (std::vector<KeyRecord>{{13, 113, 0}, {13, 113, 2}}));
    EXPECT_EQ(named_key_records("BACKSPACE", scan), (std::vector<KeyRecord>{{8, 108, 0}, {8, 108, 2}}));
    EXPECT_EQ(vk_tap(VK_CAPITAL_KEY, {}, scan), (std::vector<KeyRecord>{{20, 120, 0}, {20, 120, 2}}));
    for (const char* name : {"CTRL+1", "CTRL+AB", "F5", "", "   ", "CTRL+"})
        EXPECT_EQ(named_key_records(normal_key_name(name), scan), std::nullopt) << name;
    EXPECT_EQ(unknown_key_error(normal_key_name("  ctrl+ab ")), "unknown key 'CTRL+AB'");
    EXPECT_EQ(unknown_key_error(normal_key_name("")), "unknown key ''");
    EXPECT_EQ(unknown_key_error("IT'S"), "unknown key \"IT'S\"");
}

}  // namespace
}  // namespace nim
