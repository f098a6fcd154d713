/*
 * Builds the one-line text of a learned pair, measuring in code points rather than bytes. The
 * heard side gives way first, and the target is cut only if the pair is still too long.
 */
#include "social_mapping_text.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>

namespace nim {

namespace {

constexpr std::string_view ARROW = " \u2192 ";
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr long long ARROW_CHARS = 3;
constexpr long long MIN_HEARD_CHARS = 6;

long long chars(std::string_view s) { return static_cast<long long>(utf8_length(s)); }

std::string cut(std::string_view text, long long keep) {
    return py_rstrip(utf8_prefix_chars(text, static_cast<std::size_t>(std::max(0LL, keep)))) + std::string(ELLIPSIS);
}

}  // namespace

std::string short_mapping_text(std::string_view source, std::string_view target, std::size_t max_chars) {
    const long long room = static_cast<long long>(max_chars) - ARROW_CHARS;
    std::string heard(source);
    std::string fixed(target);
    if (chars(heard) + chars(fixed) > room) {
        // With 36 allowed, room is 33: a heard side of 30 beside a target of 20 may keep 13, so 12
        // characters plus the ellipsis.
        const long long allowed = std::max(room - chars(fixed), MIN_HEARD_CHARS);
        if (chars(heard) > allowed) heard = cut(heard, allowed - 1);
        if (chars(heard) + chars(fixed) > room) fixed = cut(fixed, std::max(room - chars(heard) - 1, 1LL));
    }
    return heard + std::string(ARROW) + fixed;
}

}  // namespace nim
