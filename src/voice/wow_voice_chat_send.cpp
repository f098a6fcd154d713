// Routing: sending one line (what is typed, in which key sequence, with which waits) and
// its dry run for test turns.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <cstdio>
#include <exception>

namespace nim {

// One recognised line becomes either a fixed action or a chat line, which is then typed with the
// keys that open and send the chat. The text is checked for actions first, then parsed for a
// channel, built to fit the line size and typed, and after a success it may be journalled. A
// preview takes the same path with _preview_result set: steps that would press keys or show a
// toast ask _previewing first and leave a note instead. routing_mutex is held for the whole send
// and taken again inside, so it has to be re-entrant.
std::string channel_label(const std::string& key);

namespace {

const key_events BACKSPACE_TAP = {{KEY_BACKSPACE_CODE, 1}, {KEY_BACKSPACE_CODE, 0}};

// Gives an empty string for a blank key, and at most 20 characters otherwise.
std::string first_word_lower(const std::string& key) {
    const auto words = py_split(key);
    const std::string w = words.empty() ? std::string() : py_lower(words[0]);
    return std::string(utf8_prefix_chars(w, 20));
}

// Letters, digits, underscore, space and hyphen are ordinary: Anna-Lee is not odd, Anna! is. No
// target at all is not odd either.
bool target_is_odd(const std::optional<std::string>& target) {
    if (!target) return false;
    for (char32_t c : decode_utf8(*target))
        if (!(py_isalnum(c) || c == U'_' || c == U' ' || c == U'-')) return true;
    return false;
}

// The result never exceeds 40 characters: a text of 41 keeps its first 39 and gets the ellipsis.
std::string forgotten_body(const std::string& text) {
    if (utf8_length(text) <= 40) return text;
    return std::string(utf8_prefix_chars(text, 39)) + "…";
}

}  // namespace

void RoutingMixin::wait(double seconds) { clock().sleep(seconds); }

// Both the question and the recorder: false means a real send, and the caller must then do the
// work itself. A later note replaces an earlier one, and an argument left empty keeps what was
// there.
bool RoutingMixin::_previewing(std::optional<std::string> note, std::optional<std::string> message) {
    std::lock_guard lock(routing_mutex);
    if (!_preview_result) return false;
    if (note) _preview_result->note = *note;
    if (message) _preview_result->message = *message;
    return true;
}

// Runs the real routing and then puts the channel memory back, so trying a line out doesn't change
// where the next one goes. The lock is held throughout, so no other send can see the temporary
// state.
RoutingMixin::Preview RoutingMixin::preview_wow_message(const std::string& text) {
    std::lock_guard lock(routing_mutex);
    const auto saved_channel = last_channel;
    const auto saved_target = last_whisper_target;
    const auto saved_used = last_channel_used_at;
    const auto saved_forgotten = whisper_forgotten;
    // Taken out for the dry run, so that a channel spoken in a preview isn't passed on to it. A
    // moved-from callable has no defined content, hence the explicit null.
    auto saved_rememberer = std::move(channel_rememberer);
    channel_rememberer = nullptr;
    _preview_result = Preview{};
    try {
        send_locked(text, std::nullopt, false);
    } catch (...) {
        // Restored on an exception too. If _preview_result stayed set, later real sends would be
        // treated as previews and type nothing.
        _preview_result.reset();
        last_channel = saved_channel;
        last_whisper_target = saved_target;
        last_channel_used_at = saved_used;
        whisper_forgotten = saved_forgotten;
        channel_rememberer = std::move(saved_rememberer);
        throw;
    }
    Preview out = *_preview_result;
    _preview_result.reset();
    last_channel = saved_channel;
    last_whisper_target = saved_target;
    last_channel_used_at = saved_used;
    whisper_forgotten = saved_forgotten;
    channel_rememberer = std::move(saved_rememberer);
    return out;
}

// The lock covers the waits and key presses too, so two lines sent through here can't mix their
// keys.
bool RoutingMixin::send_to_wow_chat(const std::string& text, std::optional<std::string> channel, bool social_internal) {
    std::lock_guard lock(routing_mutex);
    return send_locked(text, std::move(channel), social_internal);
}

// The caller must hold routing_mutex. True means the line was dealt with, which includes lines
// deliberately not typed, such as a channel switch; false means it was empty, blocked, too long or
// failed.
bool RoutingMixin::send_locked(const std::string& text, std::optional<std::string> channel, bool social_internal) {
    if (text.empty()) return false;
    const bool previewing = _preview_result.has_value();
    // a preview shows no toast: the toast's title becomes its note
    auto toast = [&](const std::string& title, const std::string& body) {
        if (!_previewing(title)) _show_voice_toast(title, body);
    };
    // A line held for pairing counts as dealt with, so the caller doesn't see a failure.
    if (!channel && !social_internal && !previewing && _hold_for_companion_pairing(text)) return true;
    if (!social_internal && !previewing && _wow_only_blocks()) return false;

    std::optional<social_intent> intent;
    if (!social_internal) {
        // The intent only serves the journal and the chat log after the send, so a failure here
        // must not stop the message.
        try {
            intent = _classify_social_intent(text);
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext intent warning: ") + e.what());
        }
    }

    std::string line;
    std::string chan;
    std::string mode;
    std::optional<std::string> whisper_target;
    std::string journal_message;
    bool typed_line = false;  // "type": no Enter around it

    // With a channel given, the text is taken literally: a message that happens to match an action
    // phrase is sent, not carried out.
    if (!channel) {
        if (_is_companion_pair_action(text)) {
            if (!_previewing("Pairs the Windows companion")) _start_companion_pairing();
            return true;
        }
        if (_is_companion_unpair_action(text)) {
            if (!_previewing("Unpairs the Windows companion")) _unpair_companion();
            return true;
        }
        if (_is_exact_clipboard_action(text)) {
            if (!_previewing("Pastes your Deck clipboard")) _paste_deck_clipboard(routing_logger);
            return true;
        }
        if (auto key = _get_exact_key_action(text)) {
            if (_previewing("Presses " + *key)) return true;
            const bool ok = _send_voice_key(*key, routing_logger);
            if (!ok) {
                char buf[256];
                std::snprintf(buf, sizeof buf, "Voice key action %s was recognized, but could not be pressed",
                              key->c_str());
                routing_logger.warning(buf);
            }
            return ok;
        }
    }

    bool route_done = false;
    // A raw command skips parsing, word fixes and the size check, and goes out exactly as given.
    if (channel == RAW_COMMAND_CHANNEL) {
        line = text;
        chan = "raw_command";
        route_done = true;
    }
    if (!route_done && !channel) {
        if (auto action = _get_exact_voice_action(text)) {
            line = *action;
            chan = "voice_action";
            route_done = true;
        }
    }
    std::string message;
    if (!route_done) {
        bool spoken = false;
        if (!channel) {
            const ChannelParse parse = _parse_channel_and_text(text);
            chan = parse.channel;
            message = parse.message;
            spoken = parse.spoken;
        } else {
            chan = *channel;
            message = text;
        }
        if (chan == UNROUTED_CHANNEL) {
            log_line("Voice message not sent: whisper forgotten, no channel spoken: " + py_repr(text));
            toast("Not sent: whisper ended", forgotten_body(text));
            // Returns true although nothing was sent, since the toast has already told the person.
            return true;
        }
        // Only a spoken type channel gets a mode. Otherwise mode stays empty, and
        // _erase_previous_try then erases nothing.
        if (chan == "type" && spoken) {
            auto [m, t] = _type_line_text(message);
            mode = m;
            message = t;
        }
        if (chan == "whisper") {
            // Used only for the log line below; the payload is prepared from the untouched
            // message.
            const std::string cleaned_before = _sanitize_whisper_target_punctuation(message, _wow_one_word_names());
            const WhisperPayload payload = _prepare_whisper_payload(message, spoken);
            if (spoken && cleaned_before != py_strip(message))
                log_line("Whisper target punctuation cleanup: " + py_repr(py_strip(message)) + " -> " +
                         py_repr(cleaned_before));
            if (payload.status == "ignore") {
                _previewing("Not sent: say who to whisper");
                log_line(spoken ? "Voice whisper ignored: a two-part target is required"
                                : "Voice whisper ignored: no remembered whisper target is available");
                return true;
            }
            if (payload.status == "switch") {
                // Only a target was said, so there is nothing to type.
                if (_previewing("Whispers " + *payload.target + " from now on")) return true;
                log_line("Voice whisper target switched to: " + *payload.target);
                return true;
            }
            const std::string heard_body =
                spoken ? _split_whisper_target_message(message, _wow_one_word_names()).body : py_strip(message);
            if (payload.message != heard_body)
                log_line("Whisper message capitalization: " + py_repr(heard_body) + " -> " + py_repr(payload.message));
            whisper_target = payload.target;
            message = payload.message;
        } else if (!channel) {
            const bool remembered = _remembers(chan);
            // Done before the check for an empty message, so saying just the channel word is
            // enough to switch to it.
            if (spoken && remember_last_channel && remembered) _remember_spoken(chan);
            // A line without a channel word that goes to the remembered channel doesn't choose it
            // anew, it only touches it.
            if (!spoken && remember_last_channel && last_channel == chan) _touch_remembered_channel();
            if (spoken && message.empty()) {
                if (remembered) {
                    if (_previewing("Switches to " + chan)) return true;
                    log_line("Voice channel switched to: " + chan);
                    return true;
                }
                const std::string label = channel_label(chan);
                log_line("Voice message not sent: only the channel word " + py_repr(chan));
                toast("Not sent", "Say your message after " + label);
                // In a preview the toast above has just set the note to its short title, and this
                // replaces it with the fuller text. In a real send it does nothing.
                _previewing("Not sent: say your message after " + label);
                return true;
            }
        }
    }

    if (!route_done) {
        const std::string* prefix_ptr = channel_commands.find(chan);
        // A channel with no command of its own falls back to /s.
        const std::string prefix = prefix_ptr ? *prefix_ptr : "/s ";
        // A whisper body was already prepared with its payload, and typed text and emotes keep
        // their capitals as they are.
        if (!whisper_target && chan != "type" && chan != "emote") {
            const std::string fixed = _fix_wow_words(message);
            const std::string capital = _capitalize_whisper_body(fixed);
            if (capital != fixed)
                log_line("Message capitalization (" + chan + "): " + py_repr(fixed) + " -> " + py_repr(capital));
            message = capital;
        }
        if (chan == "type") {
            // Closing punctuation is removed from typed text, so 12. is typed as 12. The pattern
            // is static, so it is built only once.
            static const Regex trailing("[.!?,;:]+$");
            line = prefix + trailing.sub_literal(message, "");
            journal_message = message;
            typed_line = true;
        } else {
            const ChatLine built = _build_chat_message(prefix, message, whisper_target,
                                                       whisper_target ? std::optional<std::string>(message) : std::nullopt);
            if (!built.fits) {
                // no line may go out over the chat line's size
                _previewing("Not sent: the whisper target is too long");
                log_line(CHAT_LINE_NO_ROOM);
                return false;
            }
            line = built.line;
            journal_message = whisper_target ? *whisper_target + " " + message : message;
            if (!built.cut_off.empty()) {
                // After a cut, the journal gets what really goes out, without the prefix, rather
                // than the whole message.
                journal_message = line.substr(prefix.size());
                const std::size_t n = whisper_target ? (*whisper_target + " " + message).size() : message.size();
                log_line("WoW chat line too long: " + std::to_string(n) + " text bytes, sending the first " +
                         std::to_string(WOW_CHAT_CHUNK_MAX_BYTES) + " bytes including channel prefix; cut off: " +
                         py_repr(built.cut_off));
                toast("Message too long", "The end was cut off");
            }
        }
    } else {
        journal_message = line;
    }

    // The dry run ends here with the finished line. Everything below changes lasting state or
    // presses keys.
    if (_previewing(std::nullopt, line)) return true;

    if (chan == "voice_action") {
        const auto words = py_split(line);
        if (words.size() >= 2 && (words[0] == "/invite" || words[0] == "/friend")) {
            const std::string target = py_strip(line.substr(words[0].size()));
            // One word is expected with one-word names, otherwise two. With one-word names,
            // /invite Anna Lee has two and brings the toast Invite: Anna Lee? The line is still
            // sent; the toast only asks for the name again.
            const std::size_t expected = _wow_one_word_names() ? 1 : 2;
            if (py_split(target).size() != expected) {
                std::string verb = words[0].substr(1);
                verb[0] = static_cast<char>(verb[0] - 'a' + 'A');
                _show_voice_toast(verb + ": " + target + "?", "Say the name again");
            }
        }
    }

    _last_sent_channel = first_word_lower(chan);
    _last_target_odd = target_is_odd(whisper_target);

    // With an active companion the local keyboard isn't needed, so it isn't checked.
    if (!_companion_active() && !_keyboard_available(routing_logger)) {
        routing_logger.error("No key injection available: built-in keyboard failed");
        _report_diagnostic("text_injection.failed");
        return false;
    }

    bool result = true;
    bool delivered = false;
    try {
        if (typed_line) {
            // Must come before the typing, because the backspaces remove the characters just
            // before the cursor.
            _erase_previous_try(mode);
            delivered = _inject_text(line, routing_logger, 0.005, 0.005, 0.005).has_value();
            result = delivered;
        } else {
            const std::string open_key = json_string(preset, "chat_open_key", "enter");
            const std::string send_key = json_string(preset, "chat_send_key", "enter");
            // Worked out before the first key is pressed. The extra closing line is left out after
            // /reload and /logout, and when the send key isn't Enter.
            const bool close_step = send_key == "enter" && _is_wow_preset(preset) && line != "/reload" &&
                                    line != "/logout" && _wow_needs_chat_close_step();
            if (open_key == "enter") {
                if (!_press_keys(ENTER, routing_logger, "Enter")) {
                    result = false;
                    _report_diagnostic("text_injection.failed");
                }
                // Gives the chat box time to open before the text arrives; streaming to a PC has
                // its own wait.
                wait(_streaming_to_pc() ? ENTER_WAIT_STREAMING_SECONDS : ENTER_WAIT_SECONDS);
            }
            delivered = _inject_text(line, routing_logger, 0.005, 0.005, 0.005).has_value();
            if (!delivered) result = false;
            if (send_key == "enter") {
                if (!_press_keys(ENTER, routing_logger, "Enter")) {
                    result = false;
                    _report_diagnostic("text_injection.failed");
                }
                if (delivered && close_step) {
                    wait(CLOSE_WAIT_SECONDS);
                    _inject_text(CHAT_CLOSE_LINE, routing_logger, 0.005, 0.005, 0.005);
                    // A failure here is logged and reported but leaves the result alone, since the
                    // message itself has already been typed.
                    if (!_press_keys(ENTER, routing_logger, "PAD2 Enter")) {
                        routing_logger.error("PAD2 command send failed");
                        _report_diagnostic("text_injection.failed");
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        result = false;
        routing_logger.error(std::string("text injection error: ") + e.what());
        _report_diagnostic("text_injection.failed", std::string(e.what()));
    }

    // Only a successful name or number try can be erased later. Another line clears the memory, so
    // backspaces aren't aimed at text that is no longer last. Raw commands and internal sends
    // leave it alone.
    if (!social_internal) {
        if (result && chan == "type" && (mode == "name" || mode == "number"))
            _last_typed_try = TypedTry{mode, line, clock().wall()};
        else if (!channel || *channel != RAW_COMMAND_CHANNEL)
            _last_typed_try.reset();
    }

    auto service = learning();
    if (result && !social_internal && service && _social_context_can_journal()) {
        try {
            if (intent && intent->kind == "chat" && chan != "type" && chan != "raw_command" && !journal_message.empty())
                service->record_sent_message(chan, journal_message, intent->explicit_);
            // The logging command is sent only after a message that qualifies, and only when the
            // preset sends with Enter, as otherwise the command would be left unsent in the chat
            // box.
            if (intent && intent->qualifies_logging && json_string(preset, "chat_send_key", "enter") == "enter" &&
                service->should_assert_logging()) {
                // Calls send_locked directly, as the lock is already held. The internal flag keeps
                // the inner call from journalling or asserting again, so this goes one level deep
                // at most.
                const bool sent = send_locked(WOW_CHAT_LOG_ENABLE_COMMAND, std::string(RAW_COMMAND_CHANNEL), true);
                service->note_logging_assertion(sent);
                log_line(std::string("SocialContext: LoggingChat assertion ") + (sent ? "sent" : "failed"));
                if (sent) _announce_chat_log_on();
            }
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext post-send warning: ") + e.what());
        }
    }
    return result;
}

// Erases the last typed try when the same kind is said again soon enough, so a correction replaces
// it instead of being added to it.
void RoutingMixin::_erase_previous_try(const std::string& mode) {
    const auto last = _last_typed_try;
    // Forgotten before any check, so a try is erased at most once, even when the mode differs or
    // the time has run out.
    _last_typed_try.reset();
    if (!last || (mode != "name" && mode != "number") || last->mode != mode) return;
    // Counts from the press rather than from now, so slow speech recognition doesn't use up the
    // time. Zero means no press is known, and the current time stands in.
    double pressed = _turn_pressed_at.load();
    if (pressed == 0.0) pressed = clock().wall();
    // Stays at 5 seconds when there is no service or it throws.
    double timer = 5.0;
    if (auto service = learning()) {
        try {
            timer = service->retry_timer_seconds();
        } catch (const std::exception&) {
        }
    }
    // With the default timer, a try sent at 100 is erased for a press at 104 and left alone for
    // one at 106.
    if (pressed - last->sent_at > timer) return;
    // Counted in characters, not bytes: é takes two bytes in UTF-8 but needs one backspace.
    const std::size_t count = utf8_length(last->text);
    if (count == 0) return;
    if (_companion_active()) {
        // The last try went to the PC's WoW: it is erased there, one key at a time.
        for (std::size_t i = 0; i < count; ++i) {
            const auto [ok, error] = _press_key_via_companion("BACKSPACE");
            // Stops at the first key that fails instead of sending more to a companion that isn't
            // answering.
            if (!ok) {
                routing_logger.warning("Erase before retry stopped: Windows companion: " + error.value_or("None"));
                return;
            }
        }
    } else {
        key_events taps;
        // A press and a release for each character, sent as one batch: three characters make six
        // events.
        for (std::size_t i = 0; i < count; ++i) taps.insert(taps.end(), BACKSPACE_TAP.begin(), BACKSPACE_TAP.end());
        if (!_press_keys(taps, routing_logger, "Backspace")) return;
    }
    log_line("Erased the last try before typing again (" + std::to_string(count) + " characters)");
}

void RoutingMixin::_announce_chat_log_on() {
    try {
        // The toast shows only when the mark call returns true. An exception costs just the toast,
        // as the logging command has already been sent.
        if (mark_chat_log_announced.call_or(false)) _show_voice_toast(CHAT_LOG_ON_TOAST_TITLE, CHAT_LOG_ON_TOAST_BODY);
    } catch (const std::exception& e) {
        log_line(std::string("Chat log toast skipped: ") + e.what());
    }
}

}  // namespace nim
