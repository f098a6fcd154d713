/*
 * Keeps the choices of which players' names are corrected in chat messages, and applies such
 * choices to one message body. Settings are read once from JSON; each setter then copies the
 * values, changes the copy and hands it to commit, which writes the file before it touches memory.
 * player_rows joins a ranking with the choices, enabled_names and first_name_players reduce its
 * rows to sets of display names, and fix_names_in_message works from those sets and two name
 * indexes. The list and the fix see only their arguments, so a changed setting shows once the rows
 * and sets are built again.
 */
#include "social_message_names.hpp"

#include <algorithm>
#include <system_error>

#include "nim_common_words.hpp"
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "nim_write_via.hpp"
#include "social_chat_log.hpp"
#include "social_name_commands.hpp"

namespace nim {
namespace {

// A value's truth as the paired device and hand edits mean it: false, 0, "", null and an
// empty array or object are false.
bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Keys are taken as the file spells them, without player_key, so an entry takes effect only if it
// is already in that form. A missing or non-object value gives no flags.
PlayerFlags flags_of(const Json& obj, std::string_view key) {
    PlayerFlags out;
    const auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_object()) return out;
    for (const auto& [k, v] : it->items()) out[k] = truth(v);
    return out;
}

// Unlike truth, only a literal false switches off: a missing key, null, 0 or "" leaves the setting
// on.
bool off_only_when_false(const Json& obj, std::string_view key) {
    const auto it = obj.find(std::string(key));
    return !(it != obj.end() && it->is_boolean() && !it->get<bool>());
}

Json flags_json(const PlayerFlags& flags) {
    Json out = Json::object();
    for (const auto& [k, v] : flags) out[k] = v;  // std::map order: code point order
    return out;
}

}  // namespace

// Text that is not UTF-8, not JSON or not an object gives the defaults. Within an object each key
// is judged alone, so a broken "players" does not lose "on".
MessageNameFile read_message_names(std::string_view text) {
    MessageNameFile out;
    if (!valid_utf8(text)) return out;
    const std::optional<Json> parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    out.on = off_only_when_false(*parsed, "on");
    out.first_names_only = off_only_when_false(*parsed, "first_names_only");
    out.players = flags_of(*parsed, "players");
    out.first = flags_of(*parsed, "first");
    return out;
}

MessageNameSettings::MessageNameSettings(std::filesystem::path path) : path_(std::move(path)) {
    if (const auto text = read_file(path_)) {
        const MessageNameFile file = read_message_names(*text);
        // Filled by position: the order must stay that of Values, where two neighbouring bools
        // could be swapped without a compile error.
        values_ = {file.on, file.first_names_only, file.players, file.first};
    }
}

bool MessageNameSettings::on() const {
    std::lock_guard guard(lock_);
    return values_.on;
}

bool MessageNameSettings::first_names_only() const {
    std::lock_guard guard(lock_);
    return values_.first_names_only;
}

// The copy is made under the lock, so the caller can walk it while a setter runs.
PlayerFlags MessageNameSettings::chosen() const {
    std::lock_guard guard(lock_);
    return values_.players;
}

PlayerFlags MessageNameSettings::first_chosen() const {
    std::lock_guard guard(lock_);
    return values_.first;
}

bool MessageNameSettings::commit(const Values& next) {
    std::lock_guard guard(lock_);
    Json doc = Json::object();  // keys in sorted order
    doc["first"] = flags_json(next.first);
    doc["first_names_only"] = next.first_names_only;
    doc["on"] = next.on;
    doc["players"] = flags_json(next.players);
    const std::string text = dump_json(doc, JsonStyle{.indent = 1, .ensure_ascii = true, .item_sep = {}, .key_sep = ": "});
    try {
        // The error code is not looked at: whether the save worked is decided by the write alone.
        std::error_code ec;
        if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
        std::filesystem::path temp = path_;
        temp += ".tmp";
        write_via_temp(path_, temp, text);
    } catch (const std::exception&) {
        return false;
    }
    // Reached only when the write did not throw; moving this up would let memory run ahead of the
    // disk.
    values_ = next;
    return true;
}

// The lock spans copy, change and commit, so two setters cannot start from the same values and
// lose one change. commit locks again, which is why the mutex is recursive.
bool MessageNameSettings::set_on(bool value) {
    std::lock_guard guard(lock_);
    Values next = values_;
    next.on = value;
    return commit(next);
}

bool MessageNameSettings::set_first_names_only(bool value) {
    std::lock_guard guard(lock_);
    Values next = values_;
    next.first_names_only = value;
    return commit(next);
}

// Ticking or unticking also forgets the player's first-name choice, so player_rows falls back to
// its default for that name.
bool MessageNameSettings::set_player(std::string_view name, bool on) {
    std::lock_guard guard(lock_);
    Values next = values_;
    const std::string key = player_key(name);
    next.players[key] = on;
    next.first.erase(key);
    return commit(next);
}

// Switching the first name on ticks the player too, because player_rows ignores the choice for an
// unticked row. Switching it off leaves the tick alone.
bool MessageNameSettings::set_first(std::string_view name, bool on) {
    std::lock_guard guard(lock_);
    Values next = values_;
    const std::string key = player_key(name);
    next.first[key] = on;
    if (on) next.players[key] = true;
    return commit(next);
}

// Replaces the whole map with keys as given; unlike set_player, it leaves the first-name choices
// standing.
bool MessageNameSettings::set_players(const PlayerFlags& players) {
    std::lock_guard guard(lock_);
    Values next = values_;
    next.players = players;
    return commit(next);
}

bool MessageNameSettings::set_firsts(const PlayerFlags& firsts) {
    std::lock_guard guard(lock_);
    Values next = values_;
    next.first = firsts;
    return commit(next);
}

std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> out;
    for (auto& t : _name_token_matches(name)) out.push_back(std::move(t.text));
    return out;
}

std::string first_name_key(std::string_view name) {
    const auto parts = name_parts(name);
    return parts.empty() ? std::string() : casefold(parts[0]);
}

bool is_two_word_name(std::string_view name) {
    if (name.empty() || name.find('|') != std::string_view::npos || name.find('-') != std::string_view::npos)
        return false;
    return py_split(name).size() == 2;
}

bool is_everyday_name(std::string_view name) {
    const auto parts = name_parts(name);
    // all_of is true for an empty list, so a name without parts has to be answered here.
    if (parts.empty()) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        const std::string word = casefold(part);
        return is_non_name_word(word) || COMMON_WORDS.count(word) > 0;
    });
}

bool starts_on(const ranking_row& row) {
    if (is_everyday_name(row.name)) return false;
    return row.is_own || row.guild > 0 || row.guild_event > 0;
}

std::vector<message_name_row> player_rows(const std::vector<ranking_row>& rankings, const PlayerFlags& players,
                                          const PlayerFlags* first, bool first_default) {
    std::vector<message_name_row> own, others;
    std::set<std::string> listed;
    for (const auto& r : rankings) {
        if (!is_two_word_name(r.name)) continue;
        const std::string key = player_key(r.name);
        if (listed.count(key)) continue;
        // Tested before the key is marked as listed, so a low-scored row does not block a later
        // row with the same key. The player's own names need no score.
        if (!r.is_own && r.score < MESSAGE_NAME_MIN_SCORE) continue;
        listed.insert(key);
        message_name_row row;
        row.key = key;
        row.name = r.name;
        const auto hand = players.find(key);
        // A choice made by hand wins both ways, even for an everyday name that starts_on would
        // leave off.
        row.on = hand != players.end() ? hand->second : starts_on(r);
        row.risky = is_everyday_name(r.name);
        row.own = r.is_own;
        row.guild = r.guild > 0 || r.guild_event > 0;
        (r.is_own ? own : others).push_back(std::move(row));
    }
    std::vector<message_name_row> rows = std::move(own);
    rows.insert(rows.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    std::map<std::string, int> firsts;
    // Counted over the finished list, unticked rows included: with "Ann Lee" on and "Ann Ray" off,
    // both share "Ann", and "Ann Lee" defaults to the full name.
    for (const auto& row : rows) ++firsts[first_name_key(row.name)];
    for (auto& row : rows) {
        row.shared_first = firsts[first_name_key(row.name)] > 1;
        if (!row.on) {
            row.first = false;
            continue;
        }
        const auto hand = first ? first->find(row.key) : PlayerFlags::const_iterator{};
        if (first && hand != first->end())
            row.first = hand->second;
        else
            row.first = row.shared_first ? false : first_default;
    }
    return rows;
}

// Display names, not keys: fix_names_in_message compares them with the names its indexes hold, so
// the spelling must be the same in both.
std::set<std::string> enabled_names(const std::vector<message_name_row>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows)
        if (row.on) out.insert(row.name);
    return out;
}

std::set<std::string> first_name_players(const std::vector<message_name_row>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows)
        if (row.on && row.first) out.insert(row.name);
    return out;
}

// Scans left to right and takes the widest match at each token. Known names get a span even when
// not enabled; learned ones count only when enabled.
MessageNameFix fix_names_in_message(std::string_view body, const NameIndex& known, const NameIndex& learned,
                                    const std::set<std::string>& enabled, const std::set<std::string>& first_players) {
    const std::u32string text = decode_utf8(body);
    const std::vector<NameToken> tokens = _name_token_matches(body);
    MessageNameFix out{std::string(body), {}};
    if (tokens.size() < 2) return out;

    struct Found {
        std::size_t start, end;
        std::optional<std::string> replacement;
    };
    std::vector<Found> found;
    auto lookup = [](const NameIndex& index, const std::string& key) -> const std::string* {
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &it->second;
    };
    std::size_t i = 0;
    while (i < tokens.size()) {
        std::optional<std::pair<std::size_t, std::string>> match;  // (last token, display name)
        const std::size_t widest = std::min(_MAX_NAME_WORDS, tokens.size() - i);
        // With 8 tokens and i = 5, widest is 3, so tokens 5 to 7 are tried, then 5 to 6. At the
        // last token widest is 1 and the loop does not run.
        for (std::size_t w = widest; w >= 2 && !match; --w) {
            const std::size_t last = i + w - 1;
            const std::string key = structural_name_key(
                encode_utf8(std::u32string_view(text).substr(tokens[i].start, tokens[last].end - tokens[i].start)));
            // At equal width a known name goes before a learned one, but a wider learned match
            // beats a narrower known one.
            if (const std::string* name = lookup(known, key); name && is_two_word_name(*name)) {
                match.emplace(last, *name);
            } else if (const std::string* alias = lookup(learned, key);
                       alias && is_two_word_name(*alias) && enabled.count(*alias)) {
                // The token answered here becomes the end of the match, so whatever the span was
                // extended over is replaced as well.
                match.emplace(extend_name_span(body, tokens, i, last, *alias), *alias);
            }
        }
        if (!match) {
            ++i;
            continue;
        }
        const auto& [last, name] = *match;
        // Left empty for a known name that is not enabled: its text stays as typed, yet its place
        // is still reported.
        std::optional<std::string> replacement;
        if (enabled.count(name)) {
            const auto parts = name_parts(name);
            replacement = first_players.count(name) && !parts.empty() ? parts[0] : name;
        }
        found.push_back({tokens[i].start, tokens[last].end, std::move(replacement)});
        // Resuming after the match keeps the finds ascending and free of overlap, which the
        // rebuild below relies on.
        i = last + 1;
    }
    if (found.empty()) return out;

    std::u32string result;
    std::size_t at = 0;
    for (const auto& f : found) {
        result.append(text, at, f.start - at);
        // Measured in the result, since earlier replacements shift later places. If "red fox" in
        // "hi red fox" becomes "Red", the find 3 to 10 gives the span 3 to 6.
        const std::size_t start = result.size();
        if (f.replacement)
            result += decode_utf8(*f.replacement);
        else
            result.append(text, f.start, f.end - f.start);
        out.spans.emplace_back(start, result.size());
        at = f.end;
    }
    result.append(text, at, std::u32string::npos);
    out.text = encode_utf8(result);
    return out;
}

}  // namespace nim
