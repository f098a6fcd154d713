// Player names on the push-to-talk path, the name hints, and the Names in messages page.
// Each lookup takes the current snapshot under one short lock and works on it without.
#include "social_context.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"

#include <algorithm>
#include <system_error>

namespace nim {

namespace {

// The text with the code-point span [start, end) replaced.
std::string replace_span(std::string_view text, std::size_t start, std::size_t end, std::string_view with) {
    // Offsets are code points, not bytes, so the text is decoded before cutting. In "Zoë hi" the
    // span 0 to 3 covers the whole name, though it takes four bytes in UTF-8.
    std::u32string cps = decode_utf8(text);
    start = std::min(start, cps.size());
    // start is capped first because std::clamp needs its lower bound no greater than its upper
    // one. An end before start becomes an empty span, so the new text is then inserted at start.
    end = std::clamp(end, start, cps.size());
    return encode_utf8(cps.substr(0, start)) + std::string(with) + encode_utf8(cps.substr(end));
}

std::string trim_target(std::string_view text) {
    // Outer whitespace goes first so that closing punctuation is really last: " Bob?! " becomes
    // "Bob". Punctuation inside or in front of the name stays.
    std::string out = py_strip(text);
    while (!out.empty() && std::string_view(".!?,;:").find(out.back()) != std::string_view::npos) out.pop_back();
    return out;
}

}  // namespace

bool SocialContextManager::name_hints_paused() const {
    // The error_code overload keeps exists() from throwing. A failed check counts as not paused,
    // so hints stop only when the file is known to be there.
    std::error_code ec;
    const bool there = fs::exists(config_dir / NAME_HINTS_OFF_FILE, ec);
    return !ec && there;
}

std::vector<std::string> SocialContextManager::get_ranked_names(std::optional<long long> limit) const {
    if (name_hints_paused()) return {};
    const auto l = lookups();
    std::size_t n = l->keyword_names.size();
    // A negative limit is raised to 0 before the cast; otherwise -1 would turn into a huge
    // unsigned number and return the whole list. No limit, or one beyond the list, gives every
    // name.
    if (limit) n = std::min(n, static_cast<std::size_t>(std::max<long long>(*limit, 0)));
    return {l->keyword_names.begin(), l->keyword_names.begin() + static_cast<std::ptrdiff_t>(n)};
}

void SocialContextManager::set_one_word_names_provider(std::function<bool()> provider) {
    // Taken because one_word_names() copies the provider under the same lock, possibly on another
    // thread.
    std::lock_guard lock(_lock);
    one_word_names_provider_ = std::move(provider);
}

bool SocialContextManager::one_word_names() const {
    // The provider is copied under the lock and called after it is released, so outside code never
    // runs while this function holds _lock. Replacing the provider meanwhile does not disturb the
    // running copy.
    std::function<bool()> provider;
    {
        std::lock_guard lock(_lock);
        provider = one_word_names_provider_;
    }
    if (!provider) return false;
    try {
        return provider();
    } catch (...) {
        return false;  // a failing provider counts as a two-word game
    }
}

std::string SocialContextManager::canonicalize_transcript_names(std::string_view text, bool only_first) const {
    if (text.empty()) return std::string(text);
    const auto l = lookups();
    // One-word names are tried only for a first-name request. The cheap tests come first, so the
    // provider is not asked when the index is empty. With no span found, the structural pass below
    // still runs.
    if (only_first && !l->one_word_name_index.empty() && one_word_names()) {
        if (const auto span = one_word_name_span(text, l->one_word_name_index))
            return replace_span(text, span->start, span->end, span->name);
    }
    return canonicalize_structural_names(text, l->structural_name_index, false, nullptr, only_first);
}

std::optional<std::string> SocialContextManager::known_name_at_start(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    const auto l = lookups();
    // Same preference as canonicalize_transcript_names, a one-word name before a structural one,
    // but the name is returned and the text left alone.
    if (!l->one_word_name_index.empty() && one_word_names()) {
        if (const auto span = one_word_name_span(text, l->one_word_name_index)) return span->name;
    }
    // The nim:: prefix is needed: inside the class the member of the same name hides the free
    // function.
    return nim::known_name_at_start(text, l->structural_name_index);
}

std::optional<std::string> SocialContextManager::resolve_player_target(std::string_view text) {
    const std::string key = structural_name_key(trim_target(text));
    // Text made only of spaces and punctuation can leave no key, and no lookup is tried with an
    // empty one.
    if (key.empty()) return std::nullopt;
    const bool one_word = one_word_names();
    const auto l = lookups();
    // Known names win over learned aliases: structural index first, then one-word names if the
    // provider allows them, then aliases. Only an alias hit is noted as a use of a correction.
    if (const auto it = l->structural_name_index.find(key); it != l->structural_name_index.end()) return it->second;
    if (one_word) {
        if (const auto it = l->one_word_name_index.find(key); it != l->one_word_name_index.end()) return it->second;
    }
    const auto alias = l->learned_alias_index.find(key);
    if (alias == l->learned_alias_index.end()) return std::nullopt;
    // The use is noted under the wording stored for this key, falling back to the text as passed
    // in, untrimmed. The view into the stored string stays valid because l holds the snapshot
    // until return.
    const auto heard = l->learned_alias_heard.find(key);
    note_correction_use("name", heard != l->learned_alias_heard.end() ? std::string_view(heard->second) : text,
                        alias->second);
    return alias->second;
}

std::string SocialContextManager::apply_learned_corrections(std::string_view text, bool only_first) {
    if (text.empty()) return std::string(text);
    const auto l = lookups();
    // Filled by the call below with each replacement made, so uses are noted per applied name and
    // not guessed by comparing the texts.
    std::vector<AppliedName> applied;
    std::string out = canonicalize_structural_names(text, l->learned_alias_index, true, &applied, only_first);
    for (const AppliedName& a : applied) {
        const auto heard = l->learned_alias_heard.find(a.key);
        note_correction_use("name", heard != l->learned_alias_heard.end() ? heard->second : a.heard, a.name);
    }
    if (out != text)
        log_line("SocialContext learned correction: " + py_repr(text) + " -> " + py_repr(out));
    return out;
}

std::vector<message_name_row> SocialContextManager::message_name_players() const {
    const auto l = lookups();
    // Kept in a local because player_rows takes its address, so it must outlive the call.
    const PlayerFlags firsts = message_names.first_chosen();
    return player_rows(l->rankings, message_names.chosen(), &firsts, message_names.first_names_only());
}

MessageNamesState SocialContextManager::message_names_state() {
    // The four setters below return this too, so a successful change answers with the state read
    // afresh after it.
    MessageNamesState state;
    state.on = message_names.on();
    state.first_names_only = message_names.first_names_only();
    state.one_word_names = one_word_names();
    state.players = message_name_players();
    state.chat_log = chat_log_allowed();
    return state;
}

std::optional<MessageNamesState> SocialContextManager::set_message_names_on(bool on) {
    // When the store returns false no state is built, and the caller gets nullopt in place of a
    // state.
    if (!message_names.set_on(on)) return std::nullopt;
    return message_names_state();
}

std::optional<MessageNamesState> SocialContextManager::set_message_names_first_only(bool on) {
    if (!message_names.set_first_names_only(on)) return std::nullopt;
    return message_names_state();
}

std::optional<MessageNamesState> SocialContextManager::set_message_name_player(std::string_view name, bool on) {
    if (!message_names.set_player(name, on)) return std::nullopt;
    return message_names_state();
}

std::optional<MessageNamesState> SocialContextManager::set_message_name_first(std::string_view name, bool on) {
    if (!message_names.set_first(name, on)) return std::nullopt;
    return message_names_state();
}

MessageNameFix SocialContextManager::fix_names_in_message(std::string_view body) {
    if (body.empty()) return {std::string(body), {}};
    const auto l = lookups();
    // Stays empty unless the feature is on and the chat log is allowed. The fix still runs then,
    // with the two indexes but with name lists built from no rows.
    std::vector<message_name_row> rows;
    if (message_names.on() && chat_log_allowed()) {
        const PlayerFlags firsts = message_names.first_chosen();
        rows = player_rows(l->rankings, message_names.chosen(), &firsts, message_names.first_names_only());
    }
    // The two indexes are read in place: a snapshot never changes.
    MessageNameFix fixed = nim::fix_names_in_message(body, l->structural_name_index, l->learned_alias_index,
                                                     enabled_names(rows),
                                                     first_name_players(rows));
    if (fixed.text != body) log_line("Names in message: " + py_repr(body) + " -> " + py_repr(fixed.text));
    return fixed;
}

}  // namespace nim
