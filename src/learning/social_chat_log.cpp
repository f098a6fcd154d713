#include "social_chat_log.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <ctime>

namespace nim {

namespace {

using U = std::u32string;
using UV = std::u32string_view;

constexpr double NEW_YEAR_SLACK = 2 * 86400.0;

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool starts_with(UV s, UV prefix) { return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix; }
bool ends_with(UV s, UV suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string enc(UV s) { return encode_utf8(s); }

// Reads 1 or 2 (min..max) ASCII digits at pos; none when fewer than min.
std::optional<int> digits(UV s, std::size_t& pos, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && pos + n < s.size() && ascii_digit(s[pos + n])) {
        value = value * 10 + static_cast<int>(s[pos + n] - U'0');
        ++n;
    }
    if (n < min) return std::nullopt;
    pos += n;
    return value;
}

bool expect(UV s, std::size_t& pos, char32_t c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

struct Stamp {
    int month, day, hour, minute, second, millis;
};

// The stamp at the start of s; end is where it stops.
std::optional<Stamp> read_stamp(UV s, std::size_t& end) {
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

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

std::optional<double> stamp_in_year(const Stamp& st, int year, const Clock& clock) {
    if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > days_in_month(year, st.month)) return std::nullopt;
    if (st.hour > 23 || st.minute > 59 || st.second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    auto t = clock.from_local(tm);
    if (!t) return std::nullopt;
    return *t + st.millis / 1000.0;
}

std::optional<double> stamp_epoch(const Stamp& st, std::optional<double> reference, const Clock& clock) {
    const double ref = reference ? *reference : clock.wall();
    const int year = clock.local(ref).tm_year + 1900;
    auto t = stamp_in_year(st, year, clock);
    // Lines written just before New Year and read just after belong to the old year.
    if (t && *t > ref + NEW_YEAR_SLACK) return stamp_in_year(st, year - 1, clock);
    return t;
}

bool has_control(UV s) {
    for (char32_t c : s)
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    return false;
}

// The text after a name's ":" (end, or one blank then the message); none when it fits neither.
std::optional<U> after_colon(UV body, std::size_t colon) {
    if (colon + 1 == body.size()) return U();
    if (body[colon + 1] != U' ') return std::nullopt;
    return U(body.substr(colon + 2));
}

struct Found {
    U name;
    std::string kind;
    std::optional<std::string> channel;
    U message;
    bool own_allowed = true;
};

// NAME keyword ":" where NAME holds no ":" and is not empty.
std::optional<Found> name_then_keyword(UV body, UV keyword, const char* kind, const char* channel) {
    const std::size_t colon = body.find(U':');
    if (colon == UV::npos) return std::nullopt;
    const UV head = body.substr(0, colon);
    if (head.size() <= keyword.size() || !ends_with(head, keyword)) return std::nullopt;
    auto message = after_colon(body, colon);
    if (!message) return std::nullopt;
    return Found{U(head.substr(0, head.size() - keyword.size())), kind, channel, *message};
}

std::optional<Found> whisper_out(UV body) {
    if (!starts_with(body, U"To ")) return std::nullopt;
    // The shortest name: the first ":" followed by a blank or the end.
    for (std::size_t colon = body.find(U':', 4); colon != UV::npos; colon = body.find(U':', colon + 1)) {
        if (auto message = after_colon(body, colon))
            return Found{U(body.substr(3, colon - 3)), "whisper_out", "whisper", *message, false};
    }
    return std::nullopt;
}

bool numbered_channel(UV body) {
    std::size_t p = 0;
    if (!expect(body, p, U'[')) return false;
    std::size_t n = 0;
    while (p < body.size() && py_isdecimal(body[p])) ++p, ++n;
    if (n == 0 || !expect(body, p, U'.')) return false;
    if (p >= body.size() || !py_isspace(body[p])) return false;
    const std::size_t close = body.find(U']', p);
    if (close == UV::npos || close - p < 2) return false;
    p = close + 1;
    if (p >= body.size() || !py_isspace(body[p])) return false;
    const std::size_t colon = body.find(U':', p);
    return colon != UV::npos && colon - p >= 2;
}

std::optional<std::optional<Found>> channel_link(UV body) {
    constexpr UV lead = U"|Hchannel:";
    if (!starts_with(body, lead)) return std::nullopt;
    std::size_t p = lead.size();
    const std::size_t code_start = p;
    while (p < body.size() && ((body[p] >= U'A' && body[p] <= U'Z') || body[p] == U'_')) ++p;
    if (p == code_start) return std::nullopt;
    const U code(body.substr(code_start, p - code_start));
    if (!starts_with(body.substr(p), U"|h[")) return std::nullopt;
    p += 3;
    const std::size_t close = body.find(U']', p);
    if (close == UV::npos || close == p) return std::nullopt;
    p = close + 1;
    if (!starts_with(body.substr(p), U"|h ")) return std::nullopt;
    p += 3;
    const std::size_t colon = body.find(U':', p);
    if (colon == UV::npos || colon == p) return std::nullopt;
    auto message = after_colon(body, colon);
    if (!message) return std::nullopt;
    const char* kind = nullptr;
    if (code == U"GUILD" || code == U"OFFICER") kind = "guild";
    else if (code == U"PARTY") kind = "party";
    else if (code == U"RAID" || code == U"INSTANCE_CHAT") kind = "raid";
    if (!kind) return std::optional<Found>();  // the form fits and decides: nothing
    return std::optional<Found>(Found{U(body.substr(p, colon - p)), kind, kind, *message});
}

std::optional<Found> ends_with_form(UV body, UV ending, const char* kind) {
    if (body.size() <= ending.size() || !ends_with(body, ending)) return std::nullopt;
    return Found{U(body.substr(0, body.size() - ending.size())), kind, std::nullopt, U()};
}

std::optional<Found> targeted_emote(UV body) {
    if (!starts_with(body, U"You ") || !ends_with(body, U".")) return std::nullopt;
    constexpr UV at = U" at ";
    for (std::size_t i = body.find(at, 5); i != UV::npos; i = body.find(at, i + 1)) {
        const std::size_t start = i + at.size();
        if (start + 1 < body.size())
            return Found{U(body.substr(start, body.size() - 1 - start)), "targeted_emote", std::nullopt, U()};
    }
    return std::nullopt;
}

std::optional<Found> invites(UV body) {
    if (!ends_with(body, U".")) return std::nullopt;
    constexpr UV mid = U" invites you to join ";
    for (std::size_t i = body.find(mid, 1); i != UV::npos; i = body.find(mid, i + 1)) {
        if (i + mid.size() + 1 < body.size()) return Found{U(body.substr(0, i)), "party_event", std::nullopt, U()};
    }
    return std::nullopt;
}

bool name_char(char32_t c) { return py_isalpha(c) || c == U'\'' || c == U'-' || c == U'\u2019'; }

// A friends-list name: a player link's display text, then one or two words of letters,
// apostrophes and hyphens, each beginning and ending with a letter.
std::optional<U> friend_name(const U& raw) {
    U name = raw;
    constexpr UV lead = U"|Hplayer:";
    if (starts_with(name, lead)) {
        const std::size_t bar = name.find(U'|', lead.size());
        if (bar != U::npos && bar > lead.size() && starts_with(UV(name).substr(bar), U"|h[")) {
            const std::size_t close = name.find(U']', bar + 3);
            if (close != U::npos && close > bar + 3 && close + 3 == name.size() &&
                UV(name).substr(close) == U"]|h")
                name = decode_utf8(normalize_name(enc(UV(name).substr(bar + 3, close - bar - 3))));
        }
    }
    const auto words = py_split(enc(name));
    if (words.empty() || words.size() > 2) return std::nullopt;
    for (const auto& w : words) {
        const U word = decode_utf8(w);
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

std::string player_key(std::string_view name) { return casefold(normalize_name(name)); }

std::string normalize_message(const std::optional<std::string>& text) {
    std::string s = collapse_whitespace(sanitize_utf8(text.value_or("")));
    while (!s.empty() && std::string_view(".!?,;:").find(s.back()) != std::string_view::npos) s.pop_back();
    return casefold(s);
}

std::optional<double> parse_timestamp(std::string_view stamp, std::optional<double> reference, const Clock& clock) {
    const U s = decode_utf8(stamp);
    std::size_t end = 0;
    auto st = read_stamp(s, end);
    if (!st || end != s.size()) return std::nullopt;
    return stamp_epoch(*st, reference, clock);
}

std::pair<std::optional<double>, std::string> split_log_line(std::string_view line, std::optional<double> reference,
                                                             const Clock& clock) {
    U s = decode_utf8(line);
    while (!s.empty() && (s.back() == U'\r' || s.back() == U'\n')) s.pop_back();
    std::size_t end = 0;
    auto st = read_stamp(s, end);
    if (st && end + 2 <= s.size() && py_isspace(s[end]) && py_isspace(s[end + 1]))
        return {stamp_epoch(*st, reference, clock), enc(UV(s).substr(end + 2))};
    return {std::nullopt, py_strip(enc(s))};
}

std::optional<Event> parse_event(std::string_view line, const std::set<std::string, std::less<>>& own_keys,
                                 std::optional<double> reference, const Clock& clock) {
    U s = decode_utf8(line);
    while (!s.empty() && (s.back() == U'\r' || s.back() == U'\n')) s.pop_back();
    std::size_t end = 0;
    auto st = read_stamp(s, end);
    if (!st || end + 2 > s.size() || !py_isspace(s[end]) || !py_isspace(s[end + 1])) return std::nullopt;
    const UV body = UV(s).substr(end + 2);
    if (body.empty()) return std::nullopt;
    const auto when = stamp_epoch(*st, reference, clock);
    if (!when) return std::nullopt;

    std::optional<Found> found;
    bool friends = false;
    if (numbered_channel(body)) return std::nullopt;
    if (auto link = channel_link(body)) {
        if (!*link) return std::nullopt;
        found = std::move(*link);
    } else if ((found = name_then_keyword(body, U" whispers", "whisper_in", "whisper"))) {
    } else if ((found = whisper_out(body))) {
    } else if ((found = name_then_keyword(body, U" says", "say", "say"))) {
    } else if ((found = name_then_keyword(body, U" yells", "yell", "yell"))) {
    } else if ((found = targeted_emote(body))) {
    } else if ((found = ends_with_form(body, U" joins the party.", "party_join"))) {
    } else if ((found = invites(body))) {
    } else if ((found = ends_with_form(body, U" has joined the guild.", "guild_event"))) {
    } else if ((found = ends_with_form(body, U" added to friends.", "friend_added"))) {
        friends = true;
    } else if ((found = ends_with_form(body, U" removed from friends list.", "friend_removed"))) {
        friends = true;
    }
    if (!found) return std::nullopt;
    std::string name = normalize_name(enc(found->name));
    if (friends) {
        auto checked = friend_name(decode_utf8(name));
        if (!checked) return std::nullopt;
        name = enc(*checked);
    }
    // A link left unresolved, a control character or no name at all is no player.
    const U uname = decode_utf8(name);
    if (name.empty() || name.find('|') != std::string::npos || has_control(uname)) return std::nullopt;
    Event ev;
    ev.when = *when;
    ev.name = name;
    ev.kind = found->kind;
    ev.channel = found->channel;
    ev.message = enc(found->message);
    ev.own = found->own_allowed && own_keys.count(casefold(name)) > 0;
    return ev;
}

}  // namespace nim
