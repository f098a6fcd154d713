/*
 * Turns one chat-log line into an Event or into nothing. parse_event chooses bytes or code points
 * and hands the line to parse_line, which reads the stamp, dates it against the reference moment,
 * then tries the body forms in a fixed order until one fits. The name found there is normalised
 * and checked before an Event is built. No state is kept between calls except in the StampCache a
 * caller may pass in.
 */
#include "social_chat_log.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <ctime>
#include <type_traits>

namespace nim {

namespace {

using U = std::u32string;
using UV = std::u32string_view;

// Two days, 172800 seconds. A stamp up to this far ahead of the reference keeps the reference's
// year; only one further ahead is moved back.
constexpr double NEW_YEAR_SLACK = 2 * 86400.0;

// Deliberately narrower than py_isdecimal: digits() subtracts U'0' from what passes here, which
// gives a right value only for 0 to 9.
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The parser runs on code points, or straight on the bytes of a line that is all ASCII
// (most lines): there a byte is its code point, so both give the same result.
template <class C>
using SV = std::basic_string_view<C>;
template <class C>
using S = std::basic_string<C>;

// The cast goes through unsigned char because char may be signed: byte 0xE9 would otherwise become
// a huge code point instead of 0xE9.
char32_t cp(char c) { return static_cast<unsigned char>(c); }
char32_t cp(char32_t c) { return c; }

// Literals are ASCII, compared code point by code point.
template <class C>
bool same_at(SV<C> s, std::size_t at, std::string_view lit) {
    // Testing at against the size first keeps the subtraction from wrapping round to a huge
    // number.
    if (s.size() < at || s.size() - at < lit.size()) return false;
    for (std::size_t i = 0; i < lit.size(); ++i)
        if (cp(s[at + i]) != cp(lit[i])) return false;
    return true;
}
template <class C>
bool starts_with(SV<C> s, std::string_view prefix) { return same_at(s, 0, prefix); }
template <class C>
bool ends_with(SV<C> s, std::string_view suffix) {
    // The size test comes first, as the start position would wrap round for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && same_at(s, s.size() - suffix.size(), suffix);
}
template <class C>
std::size_t find_lit(SV<C> s, std::string_view lit, std::size_t from) {
    if constexpr (std::is_same_v<C, char>) {
        return s.find(lit, from);
    } else {
        // The bound is written as an addition so that a text shorter than the literal ends the
        // loop at once.
        for (std::size_t i = from; i + lit.size() <= s.size(); ++i)
            if (same_at(s, i, lit)) return i;
        return SV<C>::npos;
    }
}

// Both overloads give UTF-8, so the templates can turn either kind of text into a std::string with
// the same call.
std::string enc(UV s) { return encode_utf8(s); }
std::string enc(std::string_view s) { return std::string(s); }

// Reads 1 or 2 (min..max) ASCII digits at pos; none when fewer than min.
template <class C>
std::optional<int> digits(SV<C> s, std::size_t& pos, std::size_t min, std::size_t max) {
    // pos moves only on success. With min 1 and max 2, "7/" gives 7 and "12/" gives 12; from "123"
    // it takes 12 and leaves the 3, which the expect() that follows then refuses.
    std::size_t n = 0;
    int value = 0;
    while (n < max && pos + n < s.size() && ascii_digit(cp(s[pos + n]))) {
        value = value * 10 + static_cast<int>(cp(s[pos + n]) - U'0');
        ++n;
    }
    if (n < min) return std::nullopt;
    pos += n;
    return value;
}

template <class C>
bool expect(SV<C> s, std::size_t& pos, char32_t c) {
    // Like digits(), this moves pos only on a match, and the end of the text counts as no match.
    if (pos >= s.size() || cp(s[pos]) != c) return false;
    ++pos;
    return true;
}

// The numbers as read, not yet checked: 13/45 still makes a Stamp, and stamp_in_year is what
// refuses it.
struct Stamp {
    int month, day, hour, minute, second, millis;
};

// The stamp at the start of s; end is where it stops.
template <class C>
std::optional<Stamp> read_stamp(SV<C> s, std::size_t& end) {
    // A local cursor is used so that end is written only when the whole stamp fits. "3/7
    // 21:04:05.123" gives end = 16; month and day may have one digit, the other parts have a fixed
    // width.
    std::size_t p = 0;
    Stamp st{};
    auto mo = digits(s, p, 1, 2);
    if (!mo || !expect(s, p, U'/')) return std::nullopt;
    auto d = digits(s, p, 1, 2);
    if (!d || !expect(s, p, U' ')) return std::nullopt;
    auto h = digits(s, p, 2, 2);
    if (!h || !expect(s, p, U':')) return std::nullopt;
    auto mi = digits(s, p, 2, 2);
    if (!mi || !expect(s, p, U':')) return std::nullopt;
    auto se = digits(s, p, 2, 2);
    if (!se || !expect(s, p, U'.')) return std::nullopt;
    auto ms = digits(s, p, 3, 3);
    if (!ms) return std::nullopt;
    st = Stamp{*mo, *d, *h, *mi, *se, *ms};
    end = p;
    return st;
}

// The Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

std::optional<double> stamp_in_year(const Stamp& st, int year, const Clock& clock) {
    // The month is tested before days_in_month is called, which keeps its table index in range.
    if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > days_in_month(year, st.month)) return std::nullopt;
    // Only upper bounds are needed, as digits() cannot give a negative number.
    if (st.hour > 23 || st.minute > 59 || st.second > 59) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    auto t = clock.from_local(tm);
    if (!t) return std::nullopt;
    // std::tm holds whole seconds only, so the milliseconds are added afterwards: 123 adds 0.123.
    return *t + st.millis / 1000.0;
}

// The log carries no year, so the reference's local year is tried first. With a reference of 1
// January 2025, a 12/31 stamp first lands on 31 December 2025, far more than two days ahead, and
// is then dated 2024.
std::optional<double> stamp_epoch(const Stamp& st, std::optional<double> reference, const Clock& clock) {
    const double ref = reference ? *reference : clock.wall();
    const int year = clock.local(ref).tm_year + 1900;
    auto t = stamp_in_year(st, year, clock);
    // Lines written just before New Year and read just after belong to the old year.
    if (t && *t > ref + NEW_YEAR_SLACK) return stamp_in_year(st, year - 1, clock);
    return t;
}

// The same stamp's second, read again with the same reference, is taken from the last
// answer: a log holds many lines a second, and a local-time conversion is dear. Gives
// exactly what stamp_epoch gives.
std::optional<double> cached_stamp_epoch(const Stamp& st, std::optional<double> reference, const Clock& clock,
                                         StampCache* cache) {
    // Without a given reference each call would use a new "now", so nothing could be reused.
    if (!cache || !reference) return stamp_epoch(st, reference, clock);
    const std::array<int, 5> key{st.month, st.day, st.hour, st.minute, st.second};
    Stamp whole = st;
    // The milliseconds are left out of both the key and the stored times, so one conversion serves
    // all lines of that second.
    whole.millis = 0;
    // A change of clock, reference or second refills the entry. The clock is compared by address,
    // not by what it reads.
    if (!cache->filled || cache->clock != &clock || cache->reference != *reference || cache->key != key) {
        cache->filled = true;
        cache->clock = &clock;
        cache->reference = *reference;
        cache->key = key;
        cache->year = clock.local(*reference).tm_year + 1900;
        cache->this_year = stamp_in_year(whole, cache->year, clock);
        // The year before is converted only when a line needs it, which is rare, so it is just
        // marked as not done here.
        cache->last_year_done = false;
    }
    // A second that names no real moment is remembered as well, so further lines with it are
    // refused without another conversion.
    if (!cache->this_year) return std::nullopt;
    const double t = *cache->this_year + st.millis / 1000.0;
    // The milliseconds are added before this comparison, as in stamp_epoch, so both functions
    // switch years at the same instant.
    if (!(t > *reference + NEW_YEAR_SLACK)) return t;
    if (!cache->last_year_done) {
        cache->last_year = stamp_in_year(whole, cache->year - 1, clock);
        cache->last_year_done = true;
    }
    if (!cache->last_year) return std::nullopt;
    return *cache->last_year + st.millis / 1000.0;
}

// True for the control ranges 0x00 to 0x1F and 0x7F to 0x9F; tabs and line ends count too.
template <class C>
bool has_control(SV<C> s) {
    for (C ch : s) {
        const char32_t c = cp(ch);
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    }
    return false;
}

// The text after a name's ":" (end, or one blank then the message); none when it fits neither.
template <class C>
std::optional<S<C>> after_colon(SV<C> body, std::size_t colon) {
    // colon must be an index inside body. The end is tested first so that the next line can read
    // one further. An empty message is a match and differs from none, which means the form does
    // not fit.
    if (colon + 1 == body.size()) return S<C>();
    if (cp(body[colon + 1]) != U' ') return std::nullopt;
    return S<C>(body.substr(colon + 2));
}

// What a form takes from the body, with the name still unchecked; parse_line makes an Event of it
// or drops it.
template <class C>
struct Found {
    S<C> name;
    std::string kind;
    std::optional<std::string> channel;
    S<C> message;
    // whisper_out sets this to false: there the name is the receiver, and it is not matched
    // against the player's own characters.
    bool own_allowed = true;
};

// NAME keyword ":" where NAME holds no ":" and is not empty.
template <class C>
std::optional<Found<C>> name_then_keyword(SV<C> body, std::string_view keyword, const char* kind, const char* channel) {
    // The first ":" decides, so later ones belong to the message: "Bob says: a: b" gives the name
    // "Bob" and the message "a: b".
    const std::size_t colon = body.find(C(':'));
    if (colon == SV<C>::npos) return std::nullopt;
    const SV<C> head = body.substr(0, colon);
    // With "<=" a body that is only the keyword is refused, since its name would be empty.
    if (head.size() <= keyword.size() || !ends_with(head, keyword)) return std::nullopt;
    auto message = after_colon(body, colon);
    if (!message) return std::nullopt;
    return Found<C>{S<C>(head.substr(0, head.size() - keyword.size())), kind, channel, *message};
}

template <class C>
std::optional<Found<C>> whisper_out(SV<C> body) {
    // The search starts at 4, one past the first character of the name, so the name cannot be
    // empty. In "To Bob:x: hi" the first ":" is followed by "x" and is passed over, giving the
    // name "Bob:x" and the message "hi".
    if (!starts_with(body, "To ")) return std::nullopt;
    // The shortest name: the first ":" followed by a blank or the end.
    for (std::size_t colon = body.find(C(':'), 4); colon != SV<C>::npos; colon = body.find(C(':'), colon + 1)) {
        if (auto message = after_colon(body, colon))
            return Found<C>{S<C>(body.substr(3, colon - 3)), "whisper_out", "whisper", *message, false};
    }
    return std::nullopt;
}

template <class C>
bool numbered_channel(SV<C> body) {
    // Recognises lines such as "[2. Trade] Bob: hi", for parse_line to drop. Nothing is extracted,
    // only the shape is checked.
    std::size_t p = 0;
    if (!expect(body, p, U'[')) return false;
    std::size_t n = 0;
    while (p < body.size() && py_isdecimal(cp(body[p]))) ++p, ++n;
    if (n == 0 || !expect(body, p, U'.')) return false;
    if (p >= body.size() || !py_isspace(cp(body[p]))) return false;
    const std::size_t close = body.find(C(']'), p);
    // p stands on the blank after the ".", so a distance of 2 means that blank plus at least one
    // character of channel name. The ":" below is tested in the same way.
    if (close == SV<C>::npos || close - p < 2) return false;
    p = close + 1;
    if (p >= body.size() || !py_isspace(cp(body[p]))) return false;
    const std::size_t colon = body.find(C(':'), p);
    return colon != SV<C>::npos && colon - p >= 2;
}

template <class C>
std::optional<std::optional<Found<C>>> channel_link(SV<C> body) {
    // The result has two levels: an outer none means this is no channel link and the other forms
    // may try, an inner none means it is one but of a kind that is not wanted. A fitting body
    // looks like "|Hchannel:PARTY|h[Party]|h Bob: hi".
    constexpr std::string_view lead = "|Hchannel:";
    if (!starts_with(body, lead)) return std::nullopt;
    std::size_t p = lead.size();
    const std::size_t code_start = p;
    while (p < body.size() && ((cp(body[p]) >= U'A' && cp(body[p]) <= U'Z') || cp(body[p]) == U'_')) ++p;
    if (p == code_start) return std::nullopt;
    const SV<C> code = body.substr(code_start, p - code_start);
    if (!same_at(body, p, "|h[")) return std::nullopt;
    p += 3;
    const std::size_t close = body.find(C(']'), p);
    if (close == SV<C>::npos || close == p) return std::nullopt;
    p = close + 1;
    if (!same_at(body, p, "|h ")) return std::nullopt;
    p += 3;
    const std::size_t colon = body.find(C(':'), p);
    if (colon == SV<C>::npos || colon == p) return std::nullopt;
    auto message = after_colon(body, colon);
    if (!message) return std::nullopt;
    // Equal sizes turn the prefix test into full equality, so "RAID_WARNING" does not pass as
    // "RAID".
    const auto is = [&](std::string_view name) { return code.size() == name.size() && starts_with(code, name); };
    const char* kind = nullptr;
    // Officer chat counts as guild and instance chat as raid; the kind also serves as the channel
    // name.
    if (is("GUILD") || is("OFFICER")) kind = "guild";
    else if (is("PARTY")) kind = "party";
    else if (is("RAID") || is("INSTANCE_CHAT")) kind = "raid";
    if (!kind) return std::optional<Found<C>>();  // the form fits and decides: nothing
    return std::optional<Found<C>>(Found<C>{S<C>(body.substr(p, colon - p)), kind, kind, *message});
}

template <class C>
std::optional<Found<C>> ends_with_form(SV<C> body, std::string_view ending, const char* kind) {
    // "<=" refuses a body that is only the ending, which would leave no name.
    if (body.size() <= ending.size() || !ends_with(body, ending)) return std::nullopt;
    return Found<C>{S<C>(body.substr(0, body.size() - ending.size())), kind, std::nullopt, S<C>()};
}

template <class C>
std::optional<Found<C>> targeted_emote(SV<C> body) {
    // In "You wave at Bob." the " at " is found at 8, the name starts at 12 and the final "." is
    // cut off, giving "Bob". Searching from 5 demands at least one character between "You " and "
    // at ".
    if (!starts_with(body, "You ") || !ends_with(body, ".")) return std::nullopt;
    constexpr std::string_view at = " at ";
    for (std::size_t i = find_lit(body, at, 5); i != SV<C>::npos; i = find_lit(body, at, i + 1)) {
        const std::size_t start = i + at.size();
        if (start + 1 < body.size())
            return Found<C>{S<C>(body.substr(start, body.size() - 1 - start)), "targeted_emote", std::nullopt, S<C>()};
    }
    return std::nullopt;
}

template <class C>
std::optional<Found<C>> invites(SV<C> body) {
    // The search starts at 1 so that the name is not empty, and something must stand between the
    // middle part and the final ".".
    if (!ends_with(body, ".")) return std::nullopt;
    constexpr std::string_view mid = " invites you to join ";
    for (std::size_t i = find_lit(body, mid, 1); i != SV<C>::npos; i = find_lit(body, mid, i + 1)) {
        if (i + mid.size() + 1 < body.size()) return Found<C>{S<C>(body.substr(0, i)), "party_event", std::nullopt, S<C>()};
    }
    return std::nullopt;
}

// U+2019 is the typographic apostrophe, accepted beside the plain one.
bool name_char(char32_t c) { return py_isalpha(c) || c == U'\'' || c == U'-' || c == U'\u2019'; }

// A friends-list name: a player link's display text, then one or two words of letters,
// apostrophes and hyphens, each beginning and ending with a letter.
std::optional<U> friend_name(const U& raw) {
    U name = raw;
    constexpr std::string_view lead = "|Hplayer:";
    if (starts_with(UV(name), lead)) {
        const std::size_t bar = name.find(U'|', lead.size());
        if (bar != U::npos && bar > lead.size() && starts_with(UV(name).substr(bar), "|h[")) {
            const std::size_t close = name.find(U']', bar + 3);
            // The link must be the whole text: "|Hplayer:Bob|h[Bob]|h" becomes "Bob". With
            // anything after it the name stays as it is, and the "|" is refused by the letter
            // checks below.
            if (close != U::npos && close > bar + 3 && close + 3 == name.size() &&
                UV(name).substr(close) == U"]|h")
                name = decode_utf8(normalize_name(enc(UV(name).substr(bar + 3, close - bar - 3))));
        }
    }
    const auto words = py_split(enc(name));
    if (words.empty() || words.size() > 2) return std::nullopt;
    for (const auto& w : words) {
        const U word = decode_utf8(w);
        // "O'Neil" passes; "-Bob" and "Bob-" do not.
        if (!py_isalpha(word.front()) || !py_isalpha(word.back())) return std::nullopt;
        for (char32_t c : word)
            if (!name_char(c)) return std::nullopt;
    }
    return name;
}

}  // namespace

bool is_social_channel(std::string_view channel) {
    for (const char* c : SOCIAL_CHANNELS)
        if (channel == c) return true;
    return false;
}

std::string normalize_name(std::string_view name) { return collapse_whitespace(sanitize_utf8(name)); }

// Spellings that differ only in case or white space share one key. parse_line looks up own
// characters by the case-folded normalised name, so own_keys must hold keys in this form.
std::string player_key(std::string_view name) { return casefold(normalize_name(name)); }

std::string normalize_message(const std::optional<std::string>& text) {
    // No text is treated as empty text. "Hello  there!?" ends up as "hello there".
    std::string s = collapse_whitespace(sanitize_utf8(text.value_or("")));
    while (!s.empty() && std::string_view(".!?,;:").find(s.back()) != std::string_view::npos) s.pop_back();
    return casefold(s);
}

std::optional<double> parse_timestamp(std::string_view stamp, std::optional<double> reference, const Clock& clock) {
    const U s = decode_utf8(stamp);
    std::size_t end = 0;
    auto st = read_stamp(UV(s), end);
    // The stamp must fill the whole text; anything after it gives none.
    if (!st || end != s.size()) return std::nullopt;
    return stamp_epoch(*st, reference, clock);
}

std::pair<std::optional<double>, std::string> split_log_line(std::string_view line, std::optional<double> reference,
                                                             const Clock& clock) {
    U s = decode_utf8(line);
    while (!s.empty() && (s.back() == U'\r' || s.back() == U'\n')) s.pop_back();
    std::size_t end = 0;
    auto st = read_stamp(UV(s), end);
    // Exactly two white-space characters are removed after the stamp, and further ones stay in the
    // body. A well-formed stamp with an impossible date, such as 13/40, gives no time, yet the
    // body is still cut off behind it.
    if (st && end + 2 <= s.size() && py_isspace(s[end]) && py_isspace(s[end + 1]))
        return {stamp_epoch(*st, reference, clock), enc(UV(s).substr(end + 2))};
    return {std::nullopt, py_strip(enc(s))};
}

namespace {

template <class C>
std::optional<Event> parse_line(SV<C> s, const std::set<std::string, std::less<>>& own_keys,
                                std::optional<double> reference, const Clock& clock, StampCache* cache) {
    while (!s.empty() && (cp(s.back()) == U'\r' || cp(s.back()) == U'\n')) s.remove_suffix(1);
    std::size_t end = 0;
    auto st = read_stamp(s, end);
    // The length is tested before the two characters are read, so a line that stops right after
    // its stamp is refused without reading past the end.
    if (!st || end + 2 > s.size() || !py_isspace(cp(s[end])) || !py_isspace(cp(s[end + 1]))) return std::nullopt;
    const SV<C> body = s.substr(end + 2);
    if (body.empty()) return std::nullopt;
    const auto when = cached_stamp_epoch(*st, reference, clock, cache);
    if (!when) return std::nullopt;

    // The order below is part of the grammar, since the first form that fits wins: "To Ann says:
    // hi" is an outgoing whisper to "Ann says" because whisper_out comes before the " says" form.
    std::optional<Found<C>> found;
    bool friends = false;
    // Numbered channels go first so that their text cannot be taken for another form, as "[2.
    // Trade] Bob says: hi" otherwise would be.
    if (numbered_channel(body)) return std::nullopt;
    if (auto link = channel_link(body)) {
        if (!*link) return std::nullopt;
        found = std::move(*link);
    } else if ((found = name_then_keyword(body, " whispers", "whisper_in", "whisper"))) {
    } else if ((found = whisper_out(body))) {
    } else if ((found = name_then_keyword(body, " says", "say", "say"))) {
    } else if ((found = name_then_keyword(body, " yells", "yell", "yell"))) {
    } else if ((found = targeted_emote(body))) {
    } else if ((found = ends_with_form(body, " joins the party.", "party_join"))) {
    } else if ((found = invites(body))) {
    } else if ((found = ends_with_form(body, " has joined the guild.", "guild_event"))) {
    } else if ((found = ends_with_form(body, " added to friends.", "friend_added"))) {
        friends = true;
    } else if ((found = ends_with_form(body, " removed from friends list.", "friend_removed"))) {
        friends = true;
    }
    if (!found) return std::nullopt;
    std::string name = normalize_name(enc(SV<C>(found->name)));
    // The endings of the friends-list forms are loose, so the text before them must also look like
    // a name.
    if (friends) {
        auto checked = friend_name(decode_utf8(name));
        if (!checked) return std::nullopt;
        name = enc(*checked);
    }
    // A link left unresolved, a control character or no name at all is no player.
    if (name.empty() || name.find('|') != std::string::npos || has_control(UV(decode_utf8(name)))) return std::nullopt;
    Event ev;
    ev.when = *when;
    ev.name = std::move(name);
    ev.kind = found->kind;
    ev.channel = found->channel;
    ev.message = enc(SV<C>(found->message));
    // ev.name is already normalised, so folding its case is enough to form the key.
    ev.own = found->own_allowed && own_keys.count(casefold(ev.name)) > 0;
    return ev;
}

bool ascii_only(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::optional<Event> parse_event(std::string_view line, const std::set<std::string, std::less<>>& own_keys,
                                 std::optional<double> reference, const Clock& clock, StampCache* cache) {
    // Avoids decoding for plain lines. A byte of 0x80 or more sends the whole line through code
    // points, where one character is one element.
    if (ascii_only(line)) return parse_line(line, own_keys, reference, clock, cache);
    const U s = decode_utf8(line);
    return parse_line(UV(s), own_keys, reference, clock, cache);
}

}  // namespace nim
