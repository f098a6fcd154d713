// Keyboard and controller reading under Windows: a key held through SendInput, the pads and
// the layout's key names.
#include "win_input.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

void send_key(WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(INPUT));
}

TEST(WinInputWin32, AKeyHeldThroughSendInputReadsAsHeld) {
    test::TempDir dir;
    test::TargetWindow target(dir.path());
    ASSERT_TRUE(target.focus());
    send_key(VK_LCONTROL, false);
    const bool seen = test::wait_until([] { return held_keys({17, 162, 65}) == KeySet{17, 162}; },
                                       std::chrono::seconds(3));
    const bool any = keys_down(std::vector<KeyCode>{65, 17});
    send_key(VK_LCONTROL, true);
    if (!seen) NIM_SKIP_UNDER_WINE("GetAsyncKeyState of injected keys");
    EXPECT_TRUE(seen);
    EXPECT_TRUE(any);
    EXPECT_TRUE(test::wait_until([] { return held_keys({17, 162}).empty(); }));
}

TEST(WinInputWin32, NoPadReadsAsNothingHeld) {
    EXPECT_EQ(gamepad_state(), 0u);
    EXPECT_EQ(gamepad_nav_state(), 0u);
}

TEST(WinInputWin32, LettersAreNamedUpperCase) {
    EXPECT_EQ(key_name(20), "Caps Lock");
    const std::string a = key_name('A');
    if (a == "Key 65") NIM_SKIP_UNDER_WINE("GetKeyNameTextW");
    EXPECT_EQ(a, "A");
    EXPECT_EQ(key_name('Q').size(), 1u);
}

}  // namespace
}  // namespace nim
