#pragma once
// Getting a line into WoW on any platform: the key sequences the voice service speaks in,
// the rule that fits one spoken message into one WoW chat line, and the hooks each
// platform implements to type a line and press keys.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// (Linux input-event key code, 1 press / 0 release)
using key_events = std::vector<std::pair<int, int>>;

inline constexpr int KEY_ENTER_CODE = 28;
inline constexpr int KEY_LEFTCTRL_CODE = 29;
inline constexpr int KEY_BACKSPACE_CODE = 14;

// One Enter tap, and Ctrl+V.
extern const key_events ENTER;
extern const key_events CTRL_V;
// The Ctrl+letter keys: A C V X Y Z.
extern const std::vector<std::pair<char, int>> CTRL_LETTER_KEYS;

inline constexpr std::size_t WOW_CHAT_CHUNK_MAX_BYTES = 255;  // one chat line, channel prefix included
inline constexpr const char* MOONLIGHT_TEXT_SOCKET = "/tmp/quorvel-moonlight.sock";
inline constexpr std::size_t MOONLIGHT_TEXT_MAX_BYTES = 65536;

// "CTRL+" and one letter of CTRL_LETTER_KEYS, in capitals: Ctrl down, letter down, letter
// up, Ctrl up. Anything else: none.
std::optional<key_events> _ctrl_key_events(std::string_view key_action);

// The routing step's leveled logger: debug and informational lines are not written,
// warnings and errors go to the error stream as the bare message.
class LeveledLogger {
public:
    virtual ~LeveledLogger() = default;
    virtual void debug(std::string_view) {}
    virtual void info(std::string_view) {}
    virtual void warning(std::string_view message);
    virtual void error(std::string_view message);
};

struct ChatLine {
    std::string line;     // the prefix and the first chunk
    std::string cut_off;  // what did not fit, the other chunks joined by single blanks
    // false when the prefix leaves no room for even one character: nothing may be sent,
    // since no line may go out over WOW_CHAT_CHUNK_MAX_BYTES.
    bool fits = true;
};
// The log line of a turn whose message could not be sent for want of room.
inline constexpr const char* CHAT_LINE_NO_ROOM =
    "Message not sent: the whisper target leaves no room in the chat line";

class DeliveryMixin {
public:
    virtual ~DeliveryMixin() = default;

    virtual bool _companion_active() { return false; }
    virtual bool _streaming_to_pc() { return false; }
    virtual bool _send_text_via_companion(const std::string& /*text*/, LeveledLogger& /*logger*/) { return false; }
    virtual bool _send_voice_key(const std::string& /*key_action*/, LeveledLogger& /*logger*/) { return false; }
    virtual bool _send_text_via_moonlight(const std::string& /*text*/, LeveledLogger& /*logger*/) { return false; }
    virtual std::optional<std::string> _read_deck_clipboard_text(LeveledLogger& /*logger*/) { return std::nullopt; }
    virtual bool _paste_deck_clipboard(LeveledLogger& /*logger*/) { return false; }
    virtual bool _send_voice_key_via_moonlight(const std::string& /*key_action*/, LeveledLogger& /*logger*/) {
        return false;
    }
    // channel prefix, text, whisper target or none, whisper body or none
    static ChatLine _build_chat_message(std::string_view channel_prefix, std::string_view text,
                                        const std::optional<std::string>& whisper_target = std::nullopt,
                                        const std::optional<std::string>& whisper_body = std::nullopt);
    static std::vector<std::string> _split_utf8_word_chunks(std::string_view text, long long limit);
    // One named key ("BACKSPACE", "ENTER", ...) pressed on the paired PC: whether it was,
    // and the refusal's text when not. Only a platform with a link to a PC has one.
    virtual std::pair<bool, std::optional<std::string>> _press_key_via_companion(const std::string& /*key*/) {
        return {false, "no Deck link"};
    }
    virtual bool _keyboard_available(LeveledLogger& /*logger*/) { return false; }
    virtual bool _press_keys(const key_events& /*events*/, LeveledLogger& /*logger*/, std::string_view /*label*/) {
        return false;
    }
    // The route used ("companion", "moonlight", "local_clipboard", "pc") or none.
    virtual std::optional<std::string> _inject_text(const std::string& /*text*/, LeveledLogger& /*logger*/,
                                                    double /*wait_after_remote_s*/ = 0.005,
                                                    double /*wait_after_local_s*/ = 0.005,
                                                    double /*wait_before_local_s*/ = 0.005) {
        return std::nullopt;
    }
    virtual bool _send_text_via_local_clipboard(const std::string& /*text*/, LeveledLogger& /*logger*/,
                                                double /*wait_before_paste_s*/ = 0.005) {
        return false;
    }
};

}  // namespace nim
