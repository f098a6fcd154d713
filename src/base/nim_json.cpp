#include "nim_json.hpp"
#include "nim_json_bounded.hpp"

#include "nim_utf8.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nim {
namespace {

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
                    const unsigned v = static_cast<unsigned>(cp) - 0x10000u;
                    append_hex4(out, 0xD800u + (v >> 10));
                    append_hex4(out, 0xDC00u + (v & 0x3FFu));
                }
            }
        }
    }
    out += '"';
}

struct Dumper {
    const JsonStyle& style;
    std::string item_sep;
    std::string out;

    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(style.indent) * static_cast<size_t>(depth), ' ');
    }

    void value(const Json& v, int depth) {
        switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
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
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(digits, 0, 30), value);
    return buf;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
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
    Dumper d{style, style.item_sep ? *style.item_sep : (style.indent >= 0 ? "," : ", "), {}};
    d.value(value, 0);
    return std::move(d.out);
}

std::string dump_json_file(const Json& value, int indent) {
    return dump_json(value, JsonStyle{.indent = indent, .ensure_ascii = false});
}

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
struct TooLarge {};
}  // namespace

std::optional<Json> parse_json_bounded(std::string_view text, int max_depth, std::size_t max_members) noexcept {
    try {
        // One count per open container; only objects' members are counted.
        std::vector<std::size_t> members;
        const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json&) {
            switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // depth counts the containers around this one.
                if (depth >= max_depth) throw TooLarge{};
                members.push_back(0);
                break;
            case Json::parse_event_t::key:
                if (members.empty() || ++members.back() > max_members) throw TooLarge{};
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!members.empty()) members.pop_back();
                break;
            case Json::parse_event_t::value:
                break;
            }
            return true;
        };
        Json j = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

bool json_bool(const Json& obj, std::string_view key, bool def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(std::string(key));
    return (it != obj.end() && it->is_boolean()) ? it->get<bool>() : def;
}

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

std::string json_string(const Json& obj, std::string_view key, std::string_view def) {
    if (!obj.is_object()) return std::string(def);
    auto it = obj.find(std::string(key));
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string(def);
}

}  // namespace nim
