/*
 * Sends text and key actions from the Deck to the place where the player is typing. An active
 * Windows companion is asked first and its answer is final; otherwise the Moonlight socket is
 * tried, and after it the local clipboard paste for text or the built-in keyboard for voice keys.
 * The senders report failure as false or an empty optional and log the reason, so the caller can
 * move to the next route. The routes share the companion pointer, the socket and the keyboard
 * supplied through the options. Pasting the Deck clipboard first reads it with a helper process,
 * one X display after another, then uses the same routes.
 */
#include "nim_delivery_deck.hpp"
#include "nim_log.hpp"
#include "nim_process.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nim {
namespace {

void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

}  // namespace

// The base is initialised first, while `options` is still whole, and only then is `options` moved
// into the member. `socket_` therefore reads `options_`, not the emptied parameter, which requires
// `options_` to be declared before `socket_` in the class.
DeckDelivery::DeckDelivery(DeckDeliveryOptions options)
    : deck::LocalPasteMixin(options.places),
      options_(std::move(options)),
      socket_(options_.places.socket_path, options_.places.account) {
    // Opened ahead, so the first line does not wait for the new device to settle; without it
    // the first use tries again.
    try {
        // Both an unset callback and one that returns null mean there is no keyboard, and the
        // prewarm is skipped without a log line.
        VirtualKeyboard* keyboard = options_.keyboard ? options_.keyboard() : nullptr;
        if (keyboard && !keyboard->open())
            log_line("Built-in keyboard prewarm warning: " + or_none(keyboard->last_error()));
    } catch (const std::exception& e) {
        log_line(std::string("Built-in keyboard prewarm warning: ") + e.what());
    }
}

// Serves calls that receive no logger of their own, such as the socket check in
// `_streaming_to_pc`.
LeveledLogger& DeckDelivery::own_logger() { return options_.logger ? *options_.logger : default_logger_; }

void DeckDelivery::report(const std::string& name) {
    if (!options_.report_diagnostic) return;
    try {
        options_.report_diagnostic(name);
    } catch (...) {
        // a reporter's failure must not turn a failed line into a crash
    }
}

// A missing client and one that throws both count as inactive, so callers go on to the other
// routes.
bool DeckDelivery::_companion_active() {
    // The pointer is loaded once, so the null check and the call below see the same client even if
    // `companion` changes in between.
    CompanionClient* client = companion.load();
    if (!client) return false;
    try {
        return client->is_active();
    } catch (...) {
        return false;
    }
}

// The socket is checked only when the companion is not active.
bool DeckDelivery::_streaming_to_pc() { return _companion_active() || socket_.present(&own_logger()); }

// Empty text succeeds without contacting the client. The result starts as a failure, so a missing
// client reaches the same error line as a refused or throwing one.
bool DeckDelivery::_send_text_via_companion(const std::string& text, LeveledLogger& logger) {
    if (text.empty()) return true;
    CompanionClient* client = companion.load();
    std::pair<bool, std::optional<std::string>> result{false, "no Deck link"};
    if (client) {
        try {
            result = client->type_text(text);
        } catch (const std::exception& e) {
            result = {false, e.what()};
        }
    }
    if (result.first) {
        logger.info("Sent " + std::to_string(text.size()) + " UTF-8 bytes to the Windows companion");
        return true;
    }
    logger.error("Windows companion did not type the text: " + (result.second ? repr_cut(*result.second) : "None"));
    return false;
}

// With the companion active, its failure ends the attempt and no other route is tried. Without it,
// a failed Moonlight send falls through to the built-in keyboard, and an action with no matching
// key events gives false.
bool DeckDelivery::_send_voice_key(const std::string& key_action, LeveledLogger& logger) {
    if (_companion_active()) {
        std::pair<bool, std::optional<std::string>> result{false, "no Deck link"};
        try {
            result = companion.load()->press_key(key_action);
        } catch (const std::exception& e) {
            result = {false, e.what()};
        }
        if (result.first) {
            logger.info("Sent voice key action to the Windows companion: " + key_action);
            return true;
        }
        logger.error("Windows companion did not press " + key_action + ": " + or_none(result.second));
        return false;
    }
    if (_send_voice_key_via_moonlight(key_action, logger)) return true;
    const auto events = _ctrl_key_events(key_action);
    if (!events) return false;
    if (!_press_keys(*events, logger, key_action)) return false;
    logger.info("Pressed voice key action on the built-in keyboard: " + key_action);
    return true;
}

bool DeckDelivery::_send_text_via_moonlight(const std::string& text, LeveledLogger& logger) {
    if (text.empty()) return true;
    if (!socket_.present(&logger)) return false;
    const std::string payload = sanitize_utf8(text);
    // The limit is compared with the sanitised bytes, since those are what gets sent. A payload of
    // exactly the limit still goes out; a longer one is refused whole, never cut, so that the
    // caller can use another route.
    if (payload.size() > MOONLIGHT_TEXT_MAX_BYTES) {
        logger.warning("Moonlight IPC payload is too large (" + std::to_string(payload.size()) +
                       " bytes); using local fallback");
        return false;
    }
    const StreamSendResult r = socket_.send(payload);
    if (r.status == StreamSendResult::sent) {
        logger.info("Sent " + std::to_string(payload.size()) + " UTF-8 bytes through Moonlight IPC");
        return true;
    }
    if (r.status == StreamSendResult::refused)
        logger.warning("Moonlight IPC socket ignored: " + r.error);
    else
        logger.warning("Moonlight IPC unavailable; using local fallback: " + r.error);
    return false;
}

// The first display whose reader exits with 0 wins, even if its output is empty. An empty string
// thus means an empty clipboard, while nullopt means that nothing could be read.
std::optional<std::string> DeckDelivery::_read_deck_clipboard_text(LeveledLogger& logger) {
    const auto [reader, checked] = places.find_helper(DECK_CLIPBOARD_READER);
    if (!reader) {
        logger.warning("Deck clipboard read failed: X11 reader helper not found");
        return std::nullopt;
    }
    std::vector<std::string> displays;
    // Keeps the order of first appearance and drops names that do not start with a colon. With
    // DISPLAY set to ":0", the list begins ":1", ":0", and a later ":1" is ignored.
    auto add = [&](const std::string& d) {
        if (d.empty() || d[0] != ':') return;
        for (const auto& seen : displays)
            if (seen == d) return;
        displays.push_back(d);
    };
    add(":1");
    if (const char* own = std::getenv("DISPLAY")) add(own);
    // A failure while collecting displays is ignored, because ":1" is already in the list and can
    // still be tried.
    try {
        for (const auto& c : _local_x11_candidates()) add(c.display);
    } catch (...) {
    }
    try {
        for (const auto& d : x_socket_displays(places.x11_socket_dir)) add(d);
    } catch (...) {
    }

    ProcessAccount account;
    try {
        account = lookup_account(places.account);
    } catch (const std::exception& e) {
        logger.warning(std::string("Deck clipboard read failed: cannot resolve deck user: ") + e.what());
        return std::nullopt;
    }
    // The reader runs under another account, so the inherited environment is adjusted to it. A
    // leftover XAUTHORITY could point the reader at the wrong X credentials, and LD_PRELOAD would
    // load this process's extra libraries into it.
    Environment base = current_environment();
    env_set(base, "HOME", "/home/" + places.account);
    env_set(base, "USER", places.account);
    env_set(base, "LOGNAME", places.account);
    env_unset(base, "XAUTHORITY");
    env_unset(base, "LD_PRELOAD");
    for (const auto& display : displays) {
        ProcessOptions options;
        options.argv = {reader->string()};
        options.account = account;
        options.env = base;
        // DISPLAY is set in this round's copy, so `base` stays the same for the next display.
        env_set(*options.env, "DISPLAY", display);
        try {
            // The timeout applies to each display separately: three displays that all hang cost
            // about three timeouts before the read gives up.
            const ProcessResult r = run_process(options, "", options_.reader_timeout_seconds);
            if (r.timed_out) {
                logger.debug("Deck clipboard reader timed out on " + display);
                continue;
            }
            if (r.exit_code != 0) continue;
            logger.info("Read " + std::to_string(r.out.size()) + " UTF-8 bytes from Deck clipboard on " + display);
            return r.out;
        } catch (const std::exception& e) {
            logger.debug("Deck clipboard reader failed on " + display + ": " + e.what());
        }
    }
    logger.warning("Deck clipboard read failed on all Gaming Mode X11 displays");
    return std::nullopt;
}

bool DeckDelivery::_paste_deck_clipboard(LeveledLogger& logger) {
    const auto text = _read_deck_clipboard_text(logger);
    if (!text) {
        logger.warning("Deck clipboard paste aborted: clipboard could not be read");
        return false;
    }
    // The senders treat empty text as success, so without this check an empty clipboard would be
    // reported as pasted.
    if (text->empty()) {
        logger.info("Deck clipboard paste aborted: clipboard is empty");
        return false;
    }
    if (_companion_active()) return _send_text_via_companion(*text, logger);
    const std::string bytes = std::to_string(text->size());
    if (_send_text_via_moonlight(*text, logger)) {
        logger.info("Deck clipboard pasted through Moonlight IPC: " + bytes + " UTF-8 bytes");
        return true;
    }
    if (_send_text_via_local_clipboard(*text, logger, 0.03)) {
        logger.info("Deck clipboard pasted through local Proton/XWayland clipboard: " + bytes + " UTF-8 bytes");
        return true;
    }
    logger.warning("Deck clipboard paste failed; slow per-character typing fallback was NOT used");
    return false;
}

// Unlike empty text, an empty action is a failure here, as is an absent socket.
bool DeckDelivery::_send_voice_key_via_moonlight(const std::string& key_action, LeveledLogger& logger) {
    if (key_action.empty() || !socket_.present(&logger)) return false;
    const StreamSendResult r = socket_.send(stream_key_message(key_action));
    if (r.status == StreamSendResult::sent) {
        logger.info("Sent voice key action through Moonlight IPC: " + key_action);
        return true;
    }
    if (r.status == StreamSendResult::refused)
        logger.warning("Moonlight IPC socket ignored: " + r.error);
    else
        logger.warning("Moonlight voice key IPC unavailable: " + r.error);
    return false;
}

// Turns a missing client or an exception into the same pair of success flag and reason that the
// client returns.
std::pair<bool, std::optional<std::string>> DeckDelivery::_press_key_via_companion(const std::string& key) {
    CompanionClient* client = companion.load();
    if (!client) return {false, "no Deck link"};
    try {
        return client->press_key(key);
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// Opens the device as part of the check. A missing keyboard gives false silently; a failed open is
// logged.
bool DeckDelivery::_keyboard_available(LeveledLogger& logger) {
    VirtualKeyboard* keyboard = options_.keyboard ? options_.keyboard() : nullptr;
    if (!keyboard) return false;
    if (keyboard->open()) return true;
    logger.warning("Built-in keyboard unavailable: " + or_none(keyboard->last_error()));
    return false;
}

bool DeckDelivery::_press_keys(const key_events& events, LeveledLogger& logger, std::string_view label_view) {
    const std::string label(label_view);
    // Only a plain Enter goes to the PC: the other sequences are the Deck's own edits.
    if (events == ENTER && _companion_active()) {
        // A failed Enter is not retried on the built-in keyboard, since that would press it on the
        // Deck instead of the PC.
        const auto result = _press_key_via_companion("ENTER");
        if (!result.first) logger.error(label + " not sent: Windows companion: " + or_none(result.second));
        return result.first;
    }
    VirtualKeyboard* keyboard = options_.keyboard ? options_.keyboard() : nullptr;
    if (!keyboard) {
        logger.error(label + " not sent: built-in keyboard unavailable");
        return false;
    }
    if (keyboard->press(events)) return true;
    logger.error("Built-in keyboard " + label + " failed: " + or_none(keyboard->last_error()));
    return false;
}

// Returns the name of the route that took the text, or nullopt after reporting the failure. The
// wait follows a successful send only, and the companion shares Moonlight's delay. Empty text
// without a companion returns "moonlight", because that sender accepts it before looking at the
// socket.
std::optional<std::string> DeckDelivery::_inject_text(const std::string& text, LeveledLogger& logger,
                                                      double moonlight_post_delay, double local_post_delay,
                                                      double local_ready_delay) {
    if (_companion_active()) {
        if (_send_text_via_companion(text, logger)) {
            sleep_seconds(moonlight_post_delay);
            return "companion";
        }
        report(TEXT_INJECTION_FAILED);
        return std::nullopt;
    }
    if (_send_text_via_moonlight(text, logger)) {
        sleep_seconds(moonlight_post_delay);
        return "moonlight";
    }
    if (_send_text_via_local_clipboard(text, logger, local_ready_delay)) {
        sleep_seconds(local_post_delay);
        return "local_clipboard";
    }
    logger.error("Text injection failed: no Moonlight IPC and no local clipboard paste");
    report(TEXT_INJECTION_FAILED);
    return std::nullopt;
}

bool DeckDelivery::_send_text_via_local_clipboard(const std::string& text, LeveledLogger& logger,
                                                  double ready_delay) {
    // The base class name is required: an unqualified call would pick this method again and
    // recurse without end.
    return deck::LocalPasteMixin::_send_text_via_local_clipboard(text, logger, ready_delay);
}

}  // namespace nim
