#pragma once
// The one parser for JSON from outside: a peer's frame, a datagram, a file others can write.
#include "nim_json.hpp"

#include <cstddef>
#include <optional>
#include <string_view>


namespace nim {

// Deep nesting would recurse in every later copy and dump of the value; very wide objects
// make every later lookup slow. Reading costs time in proportion to the text either way.
inline constexpr int JSON_MAX_DEPTH = 64;
inline constexpr std::size_t JSON_MAX_MEMBERS = 4096;  // per object

// parse_json with those bounds: nullopt also for a document nested deeper than max_depth
// or holding an object of more than max_members members.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth = JSON_MAX_DEPTH,
                                       std::size_t max_members = JSON_MAX_MEMBERS) noexcept;

// The text of a top-level member's value exactly as written (the last one when the key comes
// twice, as the parsed value holds), so a value can be echoed unchanged: a number keeps
// digits that no double holds. object_text must be an object parse_json_bounded accepted.
std::optional<std::string_view> json_member_text(std::string_view object_text, std::string_view key) noexcept;

}  // namespace nim
