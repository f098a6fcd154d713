// The bit rules and key names of keyboard and controller reading, over fake readings.
#include "win_input.hpp"

#include <gtest/gtest.h>

#include <map>

namespace nim {
namespace {

TEST(WinInput, PadReadingsBecomePadBits) {
    struct Case {
        PadReading pad;
        bool with_stick;
        PadBits bits;
    };
    const Case cases[] = {
        {{}, false, 0},
        {{0, 128, 0, 0, 0}, false, PAD_LT},
        {{0, 127, 255, 0, 0}, false, PAD_RT},
        {{4096, 0, 0, 0, 0}, false, PAD_A},
        {{0, 0, 0, 16001, 0}, false, 0},  // the stick moves pages only
        {{0, 0, 0, 16001, 0}, true, PAD_RIGHT},
        {{0, 0, 0, 16000, -16001}, true, PAD_DOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(pad_reading_bits(c.pad, c.with_stick), c.bits);
}

TEST(WinInput, ValvePadsJoinTheStateAndAnswerTheAskPopUp) {
    pretend_valve_pad_bits(PAD_A | PAD_B);
    EXPECT_EQ(gamepad_state() & (PAD_A | PAD_B), PAD_A | PAD_B);
    EXPECT_EQ(answer_keys(), std::make_pair(true, true));
    pretend_valve_pad_bits(0);
}

TEST(WinInput, KeyNames) {
    const std::map<KeyCode, unsigned> scans = {{65, 30}, {163, 29}, {124, 100}, {186, 39}};
    std::vector<long> asked;
    const auto scan_of = [&](KeyCode vk) { return scans.count(vk) ? scans.at(vk) : 0u; };
    const auto name_text = [&](long argument) -> std::string {
        asked.push_back(argument);
        if (argument == (30L << 16)) return "a";
        if (argument == ((29L << 16) | (1L << 24))) return "Right Control";
        if (argument == (39L << 16)) return "\xC3\xB6";  // the keyboard's own letter
        return "";
    };
    EXPECT_EQ(key_name_from(65, scan_of, name_text), "A");
    EXPECT_EQ(key_name_from(163, scan_of, name_text), "Right Control");
    EXPECT_EQ(key_name_from(124, scan_of, name_text), "F13");  // no name: the fallback
    EXPECT_EQ(key_name_from(200, scan_of, name_text), "Key 200");  // no scan code
    EXPECT_EQ(key_name_from(186, scan_of, name_text), "\xC3\xB6");
    asked.clear();
    EXPECT_EQ(key_name_from(5, scan_of, name_text), "Mouse button 4");
    EXPECT_EQ(key_name_from(20, scan_of, name_text), "Caps Lock");
    EXPECT_EQ(key_name_from(1, scan_of, name_text), "Key 1");
    EXPECT_TRUE(asked.empty());  // fixed names never ask the layout
}

}  // namespace
}  // namespace nim
