#pragma once
// The decision entry and log line of each learned or switched typed mapping. The rules
// themselves are pure and live in social_adaptive; this part writes to the decision log.
#include "social_adaptive.hpp"

#include <vector>

namespace nim {

// One decision entry "mapping" and one log line per update, in order. Never throws.
void print_adaptive_updates(const std::vector<adaptive_update>& updates) noexcept;

}  // namespace nim
