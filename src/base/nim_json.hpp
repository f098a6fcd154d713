#pragma once
// JSON with the output forms of the stored files and messages: key order kept,
// Python's separators and escaping, shortest round-trip floats.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nim {

using Json = nlohmann::ordered_json;

struct JsonStyle {
    int indent = -1;                        // < 0: one line
    bool ensure_ascii = true;               // non-ASCII as \u escapes (surrogate pairs past U+FFFF)
    std::optional<std::string> item_sep;    // default ", " on one line, "," with indent
    std::string key_sep = ": ";
};

// Python's json.dumps forms. Compact wire form: JsonStyle{.item_sep = ",", .key_sep = ":"}.
std::string dump_json(const Json& value, const JsonStyle& style = {});

// File form used by most state files: indent 2, non-ASCII as itself.
std::string dump_json_file(const Json& value, int indent = 2);

// Python's repr() of a float: shortest text that reads back to the same value.
std::string format_float(double value);

// Python's format(value, ".Nf"): digits decimals, rounded from the exact binary value.
std::string format_fixed(double value, int digits);

// Parses UTF-8 JSON text; nullopt for anything that is not valid JSON.
std::optional<Json> parse_json(std::string_view text) noexcept;

// Small typed readers that answer the default for a missing key or a value of another type.
bool json_bool(const Json& obj, std::string_view key, bool def);
long long json_int(const Json& obj, std::string_view key, long long def);
std::string json_string(const Json& obj, std::string_view key, std::string_view def = "");

}  // namespace nim
