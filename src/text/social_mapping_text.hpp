#pragma once
// The short "heard → target" text of a learned mapping that the toasts and the spoken
// reject show; the learning service's lists use the same helper.
#include <cstddef>
#include <string>
#include <string_view>

namespace nim {

inline constexpr std::size_t SHORT_MAPPING_MAX_CHARS = 36;

// At most max_chars code points (for max_chars of 9 or more): the heard side is shortened
// first, to no fewer than 6 characters, then the target; each cut side ends in "…".
std::string short_mapping_text(std::string_view source, std::string_view target,
                               std::size_t max_chars = SHORT_MAPPING_MAX_CHARS);

}  // namespace nim
