#pragma once
// The Deck's bodies of the delivery operations. A chat line reaches WoW by the first of
// three paths that is there: the paired PC over the link, the game-stream client's text
// socket, or a paste into WoW on the Deck itself. A refusal on the link is final. Keys go
// to the Deck's virtual keyboard, except a plain Enter while the PC's WoW is the target.
#include "nim_companion.hpp"
#include "nim_delivery.hpp"
#include "nim_keyboard.hpp"
#include "nim_stream_socket.hpp"
#include "nim_x11.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace nim {

inline constexpr const char* DECK_CLIPBOARD_READER = "voice-x11-clipboard-read";
inline constexpr double DECK_CLIPBOARD_READ_SECONDS = 0.3;  // per display
inline constexpr const char* TEXT_INJECTION_FAILED = "text_injection.failed";

struct DeckDeliveryOptions {
    DeckPlaces places;
    // The process-wide keyboard; a function answering none counts as no keyboard.
    std::function<VirtualKeyboard*()> keyboard = [] { return &get_keyboard(); };
    std::function<void(const std::string&)> report_diagnostic;
    // Lines of operations that get no logger of their own.
    LeveledLogger* logger = nullptr;
    double reader_timeout_seconds = DECK_CLIPBOARD_READ_SECONDS;  // per display
};

class DeckDelivery : public DeliveryMixin, public deck::LocalPasteMixin {
public:
    explicit DeckDelivery(DeckDeliveryOptions options = {});

    // The link client, or none while the service has none.
    std::atomic<CompanionClient*> companion{nullptr};

    bool _companion_active() override;
    bool _streaming_to_pc() override;
    bool _send_text_via_companion(const std::string& text, LeveledLogger& logger) override;
    bool _send_voice_key(const std::string& key_action, LeveledLogger& logger) override;
    bool _send_text_via_moonlight(const std::string& text, LeveledLogger& logger) override;
    std::optional<std::string> _read_deck_clipboard_text(LeveledLogger& logger) override;
    bool _paste_deck_clipboard(LeveledLogger& logger) override;
    bool _send_voice_key_via_moonlight(const std::string& key_action, LeveledLogger& logger) override;
    std::pair<bool, std::optional<std::string>> _press_key_via_companion(const std::string& key) override;
    bool _keyboard_available(LeveledLogger& logger) override;
    bool _press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) override;
    std::optional<std::string> _inject_text(const std::string& text, LeveledLogger& logger,
                                            double moonlight_post_delay = 0.005, double local_post_delay = 0.005,
                                            double local_ready_delay = 0.005) override;
    bool _send_text_via_local_clipboard(const std::string& text, LeveledLogger& logger,
                                        double ready_delay = 0.03) override;

    // The one check of the game-stream socket (its owner; the peer is checked on connect).
    const GameStreamSocket& stream_socket() const { return socket_; }

private:
    void report(const std::string& name);
    LeveledLogger& own_logger();

    DeckDeliveryOptions options_;
    GameStreamSocket socket_;
    LeveledLogger default_logger_;
};

}  // namespace nim
