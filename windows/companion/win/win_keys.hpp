#pragma once
// The keyboard records the desktop sends, worked out without Windows so they can be tested
// on any machine: the WoW file-name rule, the records of a typed text and of a named key,
// and the sending that always releases a key it pressed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

inline constexpr std::uint16_t VK_RETURN_KEY = 13;
inline constexpr std::uint16_t VK_BACK_KEY = 8;
inline constexpr std::uint16_t VK_CONTROL_KEY = 17;
inline constexpr std::uint16_t VK_MENU_KEY = 18;
inline constexpr std::uint16_t VK_CAPITAL_KEY = 20;
inline constexpr std::uint32_t KEY_UP_FLAG = 2;       // KEYEVENTF_KEYUP
inline constexpr std::uint32_t KEY_UNICODE_FLAG = 4;  // KEYEVENTF_UNICODE
inline constexpr std::size_t UNICODE_BATCH_UNITS = 32;

// "wow", optionally "classic", at most three letters, digits or hyphens, ".exe"; any case.
bool wow_exe_name(std::string_view file_name);

// One keyboard INPUT record's fields.
struct KeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;  // the scan code, or the UTF-16 unit of a Unicode record
    std::uint32_t flags = 0;
    bool operator==(const KeyRecord&) const = default;
};

// CR and LF each become one space; text that is not UTF-8 gets one U+FFFD per maximal
// invalid sequence.
std::u16string typing_units(std::string_view text);
// Batches of at most UNICODE_BATCH_UNITS units, a down and a Unicode up (flags 4 and 6) per
// unit. A batch never ends between the two units of a surrogate pair (it then holds 31).
std::vector<std::vector<KeyRecord>> unicode_batches(std::u16string_view units);

// A tap of vk with the modifiers held around it, their scan codes from scan_of.
std::vector<KeyRecord> vk_tap(std::uint16_t vk, const std::vector<std::uint16_t>& modifiers,
                              const std::function<std::uint16_t(std::uint16_t)>& scan_of);

// Trimmed of white space and upper-cased, as press_key reads a name.
std::string normal_key_name(std::string_view name);
// The records of "ENTER", "BACKSPACE" or "CTRL+" and a letter (a normal name); nullopt otherwise.
std::optional<std::vector<KeyRecord>> named_key_records(const std::string& normal_name,
                                                        const std::function<std::uint16_t(std::uint16_t)>& scan_of);
// "unknown key 'X'", quoted as the link server quotes text.
std::string unknown_key_error(const std::string& normal_name);

// What SendInput did with one call: the records it accepted and the thread's last error.
struct SendOutcome {
    std::size_t accepted = 0;
    unsigned long error = 0;
};
using SendRecords = std::function<SendOutcome(const std::vector<KeyRecord>&)>;

// One call; on a short count, the ups of every key whose down went in are sent in one more
// call, in reverse order. Empty on success, else "Windows blocked the input (...)".
std::optional<std::string> send_records(const std::vector<KeyRecord>& records, const SendRecords& send);
// Each batch in one call, pause() between batches; stops at the first refusal.
std::optional<std::string> send_text(std::string_view text, const SendRecords& send,
                                     const std::function<void()>& pause);

}  // namespace nim
