/*
 * Turns Json values into text and text into Json values, and picks single members out of either.
 * Writing goes through one Dumper, which walks the value recursively and appends to a single
 * string, with dump_string and format_float supplying the leaves. Reading has three routes: the
 * library's own parser, the same parser feeding events to a BoundedBuilder that stops at a depth
 * or width limit, and a scan of the raw text that returns one member's slice. The reading routes
 * report failure as an empty optional, so no exception leaves them; the typed getters at the end
 * fall back to the caller's default.
 */
#include "nim_json.hpp"
#include "nim_json_bounded.hpp"

#include "nim_utf8.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace nim {
namespace {

// The mask keeps the number to four hex digits, so the escape is six characters and fits the
// buffer with its terminator.
void append_hex4(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out += buf;
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    if (!ensure_ascii) {
        // Only the quote, the backslash and control characters are escaped; the rest stays
        // raw, but text that is not valid UTF-8 is repaired so the output always is.
        const std::string text = valid_utf8(s) ? s : sanitize_utf8(s);
        // Taken as unsigned char so that the bytes of multi-byte UTF-8 sequences, 0x80 and up, do
        // not compare below 0x20 and get escaped as controls.
        for (unsigned char c : text) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) append_hex4(out, c);
                else out += static_cast<char>(c);
            }
        }
    } else {
        for (char32_t cp : decode_utf8(s)) {
            switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    append_hex4(out, static_cast<unsigned>(cp));
                } else {
                    // Code points beyond 0xFFFF need a surrogate pair: U+1F600 less 0x10000 is
                    // 0xF600, whose top bits 0x3D give d83d and whose low ten bits 0x200 give
                    // de00.
                    const unsigned v = static_cast<unsigned>(cp) - 0x10000u;
                    append_hex4(out, 0xD800u + (v >> 10));
                    append_hex4(out, 0xDC00u + (v & 0x3FFu));
                }
            }
        }
    }
    out += '"';
}

// Holds the state of one dump. The style is kept by reference, so it must outlive the Dumper;
// item_sep is already resolved to the separator in use.
struct Dumper {
    const JsonStyle& style;
    std::string item_sep;
    std::string out;

    // Call only with indent >= 0, as value() does: a negative one would turn into a huge size_t.
    // Indent 2 at depth 3 gives six spaces, and indent 0 gives bare line breaks.
    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(style.indent) * static_cast<size_t>(depth), ' ');
    }

    void value(const Json& v, int depth) {
        switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
        // Kept apart from the signed case so that numbers above LLONG_MAX, such as
        // 18446744073709551615, are printed in full.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // Handled before format_float, which spells these in lower case as nan and inf. JSON
            // has no such numbers, so parse_json refuses text that contains them.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += format_float(d);
            break;
        }
        case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), style.ensure_ascii); break;
        case Json::value_t::array: {
            if (v.empty()) { out += "[]"; break; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                if (style.indent >= 0) newline(depth + 1);
                value(item, depth + 1);
            }
            // The closing bracket lines up with the line that opened the container, hence depth
            // and not depth + 1. Empty containers have left above and stay on one line as [] or
            // {}.
            if (style.indent >= 0) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; break; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                if (style.indent >= 0) newline(depth + 1);
                dump_string(out, it.key(), style.ensure_ascii);
                out += style.key_sep;
                value(it.value(), depth + 1);
            }
            if (style.indent >= 0) newline(depth);
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; break;
        }
    }
};

}  // namespace

std::string format_fixed(double value, int digits) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Large enough for the longest result: a sign, the 309 integer digits of the largest double,
    // the point, 30 decimals and the terminator. The clamp on digits is what keeps that true.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(digits, 0, 30), value);
    return buf;
}

// Gives the fewest digits that read back as the same double, then lays them out itself: plain
// notation for exponents -4 to 15, scientific outside that. So 1234.5 stays 1234.5, while 1e16
// becomes 1e+16 and 1.5e-7 becomes 1.5e-07.
std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument to_chars picks the shortest digits that round-trip. The
    // scientific form puts exactly one digit before the point, which the layout below relies on.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') { neg = true; mant.erase(0, 1); }
    std::string digits;
    for (char c : mant) if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        // Three cases follow. 1.2e-04 has point -3, so three zeros go between "0." and "12":
        // 0.00012. 1e+03 has point 4 but one digit, so it is padded to 1000 and given ".0", which
        // keeps it a float when read again. 1.2345e+03 has point 4 and five digits, so it is split
        // into 1234.5.
        const int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) { out += '.'; out += digits.substr(1); }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    }
    return out;
}

std::string dump_json(const Json& value, const JsonStyle& style) {
    // An item separator set by the caller wins. Otherwise indented output takes a bare comma,
    // since a space before the line break would trail on each line.
    Dumper d{style, style.item_sep ? *style.item_sep : (style.indent >= 0 ? "," : ", "), {}};
    d.value(value, 0);
    // A member is not moved out by a plain return, so without the move the whole text would be
    // copied.
    return std::move(d.out);
}

std::string dump_json_file(const Json& value, int indent) {
    return dump_json(value, JsonStyle{.indent = indent, .ensure_ascii = false});
}

// Text that is the literal null yields an optional holding a null value, which differs from the
// empty optional of a failure. The catch also covers running out of memory, which would otherwise
// end the program because of noexcept.
std::optional<Json> parse_json(std::string_view text) noexcept {
    try {
        Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Builds the value from the parser's events. Members go straight to the end of their object;
// a key seen before in the same object is found through an index that is made only once the
// object is wide enough to need one, so a frame costs in proportion to its size.
class BoundedBuilder {
public:
    BoundedBuilder(int max_depth, std::size_t max_members) : max_depth_(max_depth), max_members_(max_members) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
    bool string(std::string& v) { return add(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    // The key waits in its object's frame until add() gets the finished value. If that value is a
    // container, it is built in a frame above and this key stays untouched meanwhile.
    bool key(std::string& k) {
        Open& o = stack_.back();
        if (++o.keys > max_members_) return false;  // duplicates count too, as written
        o.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<Json> take() { return done_ ? std::optional<Json>(std::move(root_)) : std::nullopt; }

private:
    using Members = Json::object_t::Container;
    // Below this many members a duplicate is looked for along the object itself.
    static constexpr std::size_t INDEX_FROM = 16;

    // One container still being filled. keys counts the keys as written, so it can exceed the
    // number of members in value when some repeat.
    struct Open {
        Json value;
        std::string key;
        std::size_t keys = 0;
        std::unordered_map<std::string_view, std::size_t> index;  // views into the members' keys
    };

    // The stack's size is the current nesting, so max_depth 1 accepts [1] and refuses [[1]], and 0
    // accepts scalars only. Returning false makes the parser stop.
    bool open(Json value) {
        if (static_cast<int>(stack_.size()) >= max_depth_) return false;
        stack_.push_back(Open{std::move(value), {}, 0, {}});
        return true;
    }

    // The frame is popped before add(), so that the finished container lands in its parent, or
    // becomes the root when no frame is left.
    bool close() {
        Json value = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(value));
    }

    bool add(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            done_ = true;
            return true;
        }
        Open& o = stack_.back();
        if (o.value.is_array()) {
            o.value.get_ref<Json::array_t&>().push_back(std::move(value));
            return true;
        }
        // The base vector, not the map: its own insert would look for the key again.
        Members& members = o.value.get_ref<Json::object_t&>();
        // {"a":1,"b":2,"a":3} therefore ends as a = 3, b = 2, with a still first.
        if (auto at = find(o, members); at != members.size()) {
            members[at].second = std::move(value);  // the last one wins, in the first one's place
            return true;
        }
        // A reallocation moves the keys and would leave the index's views dangling.
        const bool moves = members.size() == members.capacity();
        members.emplace_back(std::move(o.key), std::move(value));
        // The index is either empty or covers every member; find() trusts it alone once it has
        // entries. The 17th distinct member builds it in full, later ones add just themselves, and
        // a reallocation rebuilds it from the new key addresses.
        if (moves && !o.index.empty()) {
            o.index.clear();
            for (std::size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
        } else if (members.size() > INDEX_FROM) {
            if (o.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
            else
                o.index.emplace(members.back().first, members.size() - 1);
        }
        return true;
    }

    // Returns members.size() when the pending key is new.
    static std::size_t find(const Open& o, const Members& members) {
        if (!o.index.empty()) {
            const auto it = o.index.find(o.key);
            return it == o.index.end() ? members.size() : it->second;
        }
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].first == o.key) return i;
        return members.size();
    }

    int max_depth_;
    std::size_t max_members_;
    std::vector<Open> stack_;
    Json root_;
    // Needed because root_ starts as null, which is also what a document of just null produces.
    bool done_ = false;
};

}  // namespace

// A syntax error, a limit that was passed and text after the value all give the same empty result.
// max_members applies to each object separately; array lengths are not limited by it.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth, std::size_t max_members) noexcept {
    try {
        BoundedBuilder builder(max_depth, max_members);
        if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true))
            return std::nullopt;
        return builder.take();
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that starts at i (at its quote).
std::size_t string_end(std::string_view t, std::size_t i) {
    // A backslash skips the character after it, so an escaped quote does not end the token.
    // Without a closing quote the end of the text is returned.
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// The end of the value that starts at i; the text is known to be valid JSON.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return t.size();
    if (t[i] == '"') return string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        // Braces and brackets share one counter, which is enough because valid text pairs them
        // properly. Strings are jumped over whole, so the brace inside {"a":"}"} is not counted.
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = string_end(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return t.size();
    }
    while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

}  // namespace

// The result is a view into t, valid only as long as its buffer, and holds the value as written:
// for key a, {"a": [1, 2]} gives [1, 2], and a string keeps its quotes and escapes. The text must
// already be valid JSON, since the scan checks little beyond what it needs to move on.
std::optional<std::string_view> json_member_text(std::string_view t, std::string_view key) noexcept {
    try {
        std::optional<std::string_view> found;
        std::size_t i = 0;
        const auto skip = [&] {
            while (i < t.size() && json_space(t[i])) ++i;
        };
        skip();
        if (i >= t.size() || t[i] != '{') return std::nullopt;
        ++i;
        for (;;) {
            skip();
            // Also the way out for an empty object, where the closing brace stands in place of a
            // key.
            if (i >= t.size() || t[i] != '"') return found;
            const std::size_t key_end = string_end(t, i);
            const std::string_view token = t.substr(i, key_end - i);
            // Keys are compared as text, escapes and all resolved.
            const bool match = token.find('\\') == std::string_view::npos
                                   ? token.substr(1, token.size() - 2) == key
                                   : Json::parse(token).get_ref<const std::string&>() == key;
            i = key_end;
            skip();
            if (i >= t.size() || t[i] != ':') return std::nullopt;
            ++i;
            skip();
            const std::size_t end = value_end(t, i);
            // The scan goes on after a match, so a repeated key gives its last value, as in
            // BoundedBuilder.
            if (match) found = t.substr(i, end - i);
            i = end;
            skip();
            if (i >= t.size() || t[i] != ',') return found;
            ++i;
        }
    } catch (...) {
        return std::nullopt;
    }
}

// Only a real true or false counts: 1, "true" and null all give the default.
bool json_bool(const Json& obj, std::string_view key, bool def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(std::string(key));
    return (it != obj.end() && it->is_boolean()) ? it->get<bool>() : def;
}

// Numbers written as floats give the default even when whole, so 3.0 is not taken as 3.
long long json_int(const Json& obj, std::string_view key, long long def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return def;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<unsigned long long>();
        return u > static_cast<unsigned long long>(LLONG_MAX) ? def : static_cast<long long>(u);
    }
    return def;
}

// Returns a copy, so the result does not depend on obj or def staying alive. Values of other types
// are not converted to text.
std::string json_string(const Json& obj, std::string_view key, std::string_view def) {
    if (!obj.is_object()) return std::string(def);
    auto it = obj.find(std::string(key));
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string(def);
}

}  // namespace nim
