// SendInput of Unicode text into another process's edit control, read back from what the
// target window recorded.
#include "nim_utf8.hpp"
#include "win_test_support_win32.hpp"
#include "win_wide.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

// One key down and up per UTF-16 unit, as KEYEVENTF_UNICODE input.
UINT send_units(std::wstring_view units) {
    std::vector<INPUT> inputs;
    for (wchar_t unit : units) {
        for (DWORD flags : {DWORD{KEYEVENTF_UNICODE}, DWORD{KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = unit;
            input.ki.dwFlags = flags;
            inputs.push_back(input);
        }
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

class Typing : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TargetWindow target{dir.path()};
};

TEST_F(Typing, ALineWithAnEmojiArrivesWhole) {
    ASSERT_TRUE(target.focus());
    const std::string line = "gg \xF0\x9F\x91\x8B w\xC3\xBC\xC3\x9F \xE2\x9C\x94 wp";  // wave, u-umlaut, eszett, check
    const std::wstring units = wide(line);
    EXPECT_EQ(send_units(units), units.size() * 2);
    EXPECT_TRUE(test::wait_until([&] { return target.typed() == line; })) << target.typed();
}

TEST_F(Typing, ASurrogatePairSplitAcrossTwoBatchesStaysOneCharacter) {
    ASSERT_TRUE(target.focus());
    const std::wstring units = wide("a\xF0\x9F\x98\x80" "b");  // a, grinning face, b
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(send_units(units.substr(0, 2)), 4u);  // "a" and the high surrogate
    EXPECT_EQ(send_units(units.substr(2)), 4u);     // the low surrogate and "b"
    EXPECT_TRUE(test::wait_until([&] { return target.typed() == "a\xF0\x9F\x98\x80" "b"; })) << target.typed();
    // Each unit came as a VK_PACKET key down before its character.
    int packets = 0;
    for (const std::string& event : target.events()) packets += event == "down " + std::to_string(VK_PACKET);
    EXPECT_EQ(packets, 4);
}

}  // namespace
}  // namespace nim
