#pragma once
// Key codes and controller bits as every reader reports them: Windows virtual-key codes, and
// XInput's button bits plus LT, RT and the back buttons only Valve controllers have, so a
// combination recorded on one kind of controller matches on another.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace nim {

using KeyCode = std::int64_t;       // a Windows virtual-key code (any 64-bit value from a file)
using KeySet = std::set<KeyCode>;   // sorted, so texts and the stored form come out in order
using PadBits = std::uint64_t;      // controller bits in the PAD_NAMES layout

inline constexpr PadBits PAD_UP = 1;
inline constexpr PadBits PAD_DOWN = 2;
inline constexpr PadBits PAD_LEFT = 4;
inline constexpr PadBits PAD_RIGHT = 8;
inline constexpr PadBits PAD_MENU = 16;
inline constexpr PadBits PAD_VIEW = 32;
inline constexpr PadBits PAD_LB = 256;
inline constexpr PadBits PAD_RB = 512;
inline constexpr PadBits PAD_A = 4096;
inline constexpr PadBits PAD_B = 8192;
inline constexpr PadBits PAD_X = 16384;
inline constexpr PadBits PAD_Y = 32768;
inline constexpr PadBits PAD_LT = 65536;
inline constexpr PadBits PAD_RT = 131072;
inline constexpr PadBits PAD_L4 = 262144;
inline constexpr PadBits PAD_R4 = 524288;
inline constexpr PadBits PAD_L5 = 1048576;
inline constexpr PadBits PAD_R5 = 2097152;

// Every button in the order texts list them (XInput's bits first; 1024 and 2048 unused).
inline constexpr std::array<std::pair<PadBits, std::string_view>, 20> PAD_NAMES = {{
    {1, "D-pad up"},          {2, "D-pad down"},         {4, "D-pad left"}, {8, "D-pad right"},
    {16, "Menu"},             {32, "View"},              {64, "Left stick click"},
    {128, "Right stick click"}, {256, "LB"},             {512, "RB"},
    {4096, "A"},              {8192, "B"},               {16384, "X"},      {32768, "Y"},
    {PAD_LT, "LT"},           {PAD_RT, "RT"},            {PAD_L4, "L4"},    {PAD_R4, "R4"},
    {PAD_L5, "L5"},           {PAD_R5, "R5"},
}};

constexpr PadBits all_pad_bits() {
    PadBits all = 0;
    for (const auto& row : PAD_NAMES) all |= row.first;
    return all;
}
inline constexpr PadBits PAD_ALL = all_pad_bits();

inline constexpr auto KEY_NAMES = std::to_array<std::pair<KeyCode, std::string_view>>({
    {4, "Middle mouse"}, {5, "Mouse button 4"}, {6, "Mouse button 5"}, {8, "Backspace"},
    {9, "Tab"},          {13, "Enter"},         {16, "Shift"},          {17, "Ctrl"},
    {18, "Alt"},         {19, "Pause"},         {20, "Caps Lock"},      {27, "Esc"},
    {32, "Space"},       {33, "Page Up"},       {34, "Page Down"},      {35, "End"},
    {36, "Home"},        {37, "Left"},          {38, "Up"},             {39, "Right"},
    {40, "Down"},        {45, "Insert"},        {46, "Delete"},         {145, "Scroll Lock"},
    {192, "`"},
});

// The key's name without the keyboard layout.
std::string default_key_name(KeyCode code);

inline constexpr int STICK_THRESHOLD = 16000;       // of 32767
// The left stick as D-pad bits (positive y is up).
PadBits stick_directions(int x, int y);

}  // namespace nim
