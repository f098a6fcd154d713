#pragma once
// Common English words (10,902 of them, from the SCOWL lists of sizes 10 and 20, English
// and American spellings, a to z only). A name made only of such words would change
// ordinary sentences, so names in messages treats it as risky. Looked up by exact
// lowercase word.
#include <iterator>
#include <string_view>
#include <unordered_set>

namespace nim {

extern const std::unordered_set<std::string_view> COMMON_WORDS;

}  // namespace nim
