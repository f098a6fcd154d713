#pragma once
// The one parser for JSON from outside: a peer's frame, a datagram, a file others can write.
#include "nim_json.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace nim {

// Deep nesting would recurse in every later copy and dump of the value; an object with very
// many members takes quadratic time to build (ordered_json inserts in linear time).
inline constexpr int JSON_MAX_DEPTH = 64;
inline constexpr std::size_t JSON_MAX_MEMBERS = 4096;  // per object

// parse_json with those bounds: nullopt also for a document nested deeper than max_depth
// or holding an object of more than max_members members.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth = JSON_MAX_DEPTH,
                                       std::size_t max_members = JSON_MAX_MEMBERS) noexcept;

}  // namespace nim
