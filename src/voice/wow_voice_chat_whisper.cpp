// Routing: whisper targets, WoW word fixes, "type" lines and the running client's rules.
#include "wow_voice_chat.hpp"

#include "nim_cleanup.hpp"
#include "nim_log.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "social_wow_client.hpp"

#include <exception>
#include <filesystem>

namespace nim {

// Returns the action, the target, the body and the full text. A spoken message has to name its own
// target, while one with spoken false goes to the last target used. routing_mutex is held for the
// whole call, and _wow_client_folder and _item_brackets_on lock it again on the same thread, so it
// has to stay a recursive mutex.
WhisperPayload RoutingMixin::_prepare_whisper_payload(const std::string& message, bool spoken) {
    std::lock_guard lock(routing_mutex);
    const bool one_word = _wow_one_word_names();
    std::optional<std::string> target;
    std::string body;
    if (spoken) {
        const WhisperSplit split = _split_whisper_target_message(message, one_word);
        // Leaves before last_whisper_target is touched, so a message without a name does not lose
        // the remembered target.
        if (!split.target) return {"ignore", std::nullopt, "", split.cleaned};
        target = split.target;
        // Stored before the body is looked at: a name spoken alone yields "switch" and still sets
        // the target for the messages that follow.
        last_whisper_target = target;
        if (remember_last_channel) _remember_spoken("whisper");
        if (split.body.empty()) return {"switch", target, "", *target};
        body = split.body;
    } else {
        // The old target counts only while whisper is the last channel; otherwise target stays
        // empty and the message is ignored.
        if (last_channel == "whisper") target = last_whisper_target;
        if (!target) return {"ignore", std::nullopt, "", message};
        body = py_strip(message);
        if (body.empty()) return {"ignore", target, "", message};
        _touch_remembered_channel();
    }
    // Words are fixed first, so capitalizing works on the text that is sent. With target "Anna"
    // and body "Hi" the full text is "Anna Hi".
    body = _capitalize_whisper_body(_fix_wow_words(body));
    const std::string whole = body.empty() ? *target : *target + " " + body;
    return {"send", target, body, whole};
}

// Works in two passes: the learning service corrects names, then fix_message_body corrects words
// and is handed the spans the first pass returned. A std::exception in either pass is logged and
// the text from before that pass is used, so a failing fix does not stop the message.
std::string RoutingMixin::_fix_wow_words(const std::string& body_in) {
    if (body_in.empty() || !_is_wow_preset(preset)) return body_in;
    std::string body = body_in;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    auto service = learning();
    if (service) {
        try {
            if (auto r = service->fix_names_in_message(body)) {
                // Text and spans come from the same result and have to be replaced together, since
                // the next pass gets them as a pair.
                body = r->first;
                spans = r->second;
            }
        } catch (const std::exception& e) {
            log_line(std::string("Names in message warning: ") + e.what());
            spans.clear();
        }
    }
    if (!fix_message_body) return body;
    std::string fixed = body;
    std::vector<std::pair<std::string, std::string>> applied;
    try {
        auto r = fix_message_body(body, spans, _item_brackets_on());
        fixed = r.first;
        applied = r.second;
    } catch (const std::exception& e) {
        log_line(std::string("WoW word fix warning: ") + e.what());
        // Only the word fixes are given up here; body still carries the name fixes of the first
        // pass.
        return body;
    }
    if (fixed != body) log_line("WoW word fixes: " + py_repr(body) + " -> " + py_repr(fixed));
    if (service) {
        for (const auto& [heard, right] : applied) {
            // The try sits inside the loop so that one failed note neither skips the remaining
            // pairs nor loses the fixed text.
            try {
                service->note_correction_use("vocab", heard, right);
            } catch (const std::exception& e) {
                log_line(std::string("Vocab fix use warning: ") + e.what());
            }
        }
    }
    return fixed;
}

void RoutingMixin::set_item_brackets(const std::string& mode) {
    std::lock_guard lock(routing_mutex);
    // A mode other than the three known ones is stored as "auto", so _item_brackets_on has just
    // three cases to tell apart.
    item_brackets = mode == "on" || mode == "off" || mode == "auto" ? mode : "auto";
}

// Copies the mode under the lock and lets go of it before _wow_link_addon, which may have to look
// for the running client. "on" and "off" answer without that look.
bool RoutingMixin::_item_brackets_on() {
    std::string mode;
    {
        std::lock_guard lock(routing_mutex);
        mode = item_brackets;
    }
    if (mode == "on") return true;
    if (mode == "off") return false;
    return _wow_link_addon();
}

std::pair<std::string, std::string> RoutingMixin::_type_line_text(const std::string& words) {
    // The word "type" is put back in front because type_line_body expects the whole line. If it
    // finds no mode, the stripped words are returned as "raw".
    auto [mode, body] = type_line_body("type " + words);
    if (!mode) return {"raw", py_strip(words)};
    if (*mode == "number") {
        if (auto n = _resolve_type_number(body)) return {"number", *n};
        // A number that cannot be resolved keeps the "number" mode and passes on the words as they
        // were heard.
        return {"number", body};
    }
    return {*mode, body};
}

namespace {

// Strips outer whitespace, then a run of closing punctuation, then collapses inner whitespace: "
// 12?! " becomes "12".
std::string number_candidate(const std::string& text) {
    static const Regex trailing("[.!?,;:]+$");
    return collapse_whitespace(trailing.sub_literal(py_strip(text), ""));
}

std::optional<std::string> one_or_two_digits(const std::string& text) {
    const std::string c = number_candidate(text);
    if (c.empty() || c.size() > 2) return std::nullopt;
    for (char ch : c)
        if (ch < '0' || ch > '9') return std::nullopt;
    // At most two ASCII digits get here, so stoi can neither throw nor overflow. The round trip
    // drops a leading zero: "07" becomes "7".
    return std::to_string(std::stoi(c));
}

}  // namespace

// Tries three sources in order and takes the first answer: the spoken number rules, the learned
// aliases, then the service's one-shot lookup. The first two accept only one or two digits; the
// one-shot answer is returned as it comes.
std::optional<std::string> RoutingMixin::_resolve_type_number(const std::string& words) {
    const std::string candidate = number_candidate(words);
    if (candidate.empty()) return std::nullopt;
    if (auto n = one_or_two_digits(_normalize_spoken_numbers(candidate))) return n;
    if (auto n = _resolve_adaptive_numeric_input(candidate)) return n;
    if (auto service = learning()) {
        try {
            if (auto r = service->type_number_one_shot(candidate)) return r;
        } catch (const std::exception& e) {
            log_line(std::string("Number one-shot warning: ") + e.what());
        }
    }
    return std::nullopt;
}

// Looks the words up among the learned "number" aliases. An answer that is not itself one or two
// digits is dropped, and it is then neither logged nor counted as a use.
std::optional<std::string> RoutingMixin::_resolve_adaptive_numeric_input(const std::string& text) {
    auto service = learning();
    if (text.empty() || !is_wow_named() || !service) return std::nullopt;
    const std::string candidate = number_candidate(text);
    if (candidate.empty()) return std::nullopt;
    std::optional<std::string> answer;
    try {
        auto r = service->resolve_adaptive_alias("number", candidate);
        // The result holds an optional inside an optional, so both levels are checked before the
        // value is read.
        if (r && *r) answer = **r;
    } catch (const std::exception& e) {
        log_line(std::string("Adaptive numeric lookup warning: ") + e.what());
        return std::nullopt;
    }
    if (!answer) return std::nullopt;
    auto n = one_or_two_digits(*answer);
    if (!n) return std::nullopt;
    log_line("Adaptive numeric correction: " + py_repr(text) + " -> " + py_repr(*answer));
    service->note_correction_use("number", candidate, *answer);
    return n;
}

std::optional<wow_session_record> RoutingMixin::_local_wow_process() { return find_local_wow_process(); }

// Both checks keep their answer 10 s; the look itself runs outside the routing lock.
std::string RoutingMixin::_wow_client_folder() {
    // Taken before the look, so the age of the cached answer counts from when the look began.
    const double now = clock().monotonic();
    {
        std::lock_guard lock(routing_mutex);
        if (_wow_folder_cache && now - _wow_folder_cache->first < CLIENT_CHECK_SECONDS) return _wow_folder_cache->second;
    }
    std::string folder;
    try {
        // With an error code exists() does not throw; if the check itself fails, the socket counts
        // as absent.
        std::error_code ec;
        // An active companion asks the paired PC and never falls back to a local process. Without
        // one, the local look runs only when the socket is absent; in the remaining case the
        // folder stays empty.
        if (_companion_active()) {
            if (const auto pc = _paired_pc_wow(); pc && pc->is_object()) {
                const std::string named = json_string(*pc, "folder");
                folder = wow_client_folder({named.empty() ? std::nullopt : std::optional<std::string>(named)});
            }
        } else if (!std::filesystem::exists(MOONLIGHT_TEXT_SOCKET, ec)) {
            if (const auto run = _local_wow_process()) folder = wow_client_folder({run->log_path, run->cmdline});
        }
    } catch (const std::exception& e) {
        log_line(std::string("WoW version check failed: ") + e.what());
        folder.clear();
    }
    std::lock_guard lock(routing_mutex);
    // An empty folder is cached too, including after an exception, so a client that is not running
    // is not searched for at each call.
    _wow_folder_cache = std::make_pair(now, folder);
    return folder;
}

// Follows the same steps and cache rules as _wow_client_folder. No client, an empty log path or an
// exception all give false, and that answer is kept for CLIENT_CHECK_SECONDS as well.
bool RoutingMixin::_wow_link_addon() {
    const double now = clock().monotonic();
    {
        std::lock_guard lock(routing_mutex);
        if (_link_addon_cache && now - _link_addon_cache->first < CLIENT_CHECK_SECONDS) return _link_addon_cache->second;
    }
    bool addon = false;
    try {
        std::error_code ec;
        if (_companion_active()) {
            if (const auto pc = _paired_pc_wow(); pc && pc->is_object()) addon = json_bool(*pc, "link_addon", false);
        } else if (!std::filesystem::exists(MOONLIGHT_TEXT_SOCKET, ec)) {
            // the client folder is two levels above its Logs/WoWChatLog.txt
            if (const auto run = _local_wow_process(); run && run->log_path && !run->log_path->empty())
                addon = link_addon_installed(std::filesystem::path(*run->log_path).parent_path().parent_path());
        }
    } catch (const std::exception& e) {
        log_line(std::string("Link addon check failed: ") + e.what());
        addon = false;
    }
    std::lock_guard lock(routing_mutex);
    _link_addon_cache = std::make_pair(now, addon);
    return addon;
}

// Rests on the cached folder, so a switch to another client can go unnoticed until the cache entry
// runs out.
bool RoutingMixin::_wow_one_word_names() { return wow_one_word_names(_wow_client_folder()); }

bool RoutingMixin::_wow_needs_chat_close_step() { return !wow_chat_closes_itself(_wow_client_folder()); }

// Needs the learning service. An active companion settles the answer before the socket is looked
// at; otherwise an existing socket means no.
bool RoutingMixin::_social_context_can_journal() {
    if (!learning()) return false;
    if (_companion_active()) return true;
    std::error_code ec;
    return !std::filesystem::exists(MOONLIGHT_TEXT_SOCKET, ec);
}

}  // namespace nim
