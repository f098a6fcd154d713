/*
 * Holds the build's version and decides whether one version text is on an older major.minor line
 * than another. older_line parses both through version_line, which hands each part to
 * whole_number; an unreadable text gives false, not an error. The server keeps what it is given,
 * and its start and stop do nothing.
 */
#include "companion_core.hpp"

#if __has_include("build_info.hpp")
#include "build_info.hpp"
#endif

#include <charconv>

namespace nim {

#ifdef NIM_BUILD_VERSION
const std::string VERSION = NIM_BUILD_VERSION;
const long long BUILD = NIM_BUILD_NUMBER;
#else
const std::string VERSION = "development copy";
const long long BUILD = 0;
#endif

namespace {

std::optional<long long> whole_number(std::string_view s) {
    // Python's int() of a part: optional blanks and sign around decimal digits.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // from_chars takes a minus sign but rejects a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow or leftover characters, as in "4b", reject the whole part.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::pair<long long, long long>> version_line(std::string_view version) {
    const auto dot = version.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view rest = version.substr(dot + 1);
    // "1.4.2" gives "4"; without a second dot, npos takes all the rest.
    const std::string_view minor = rest.substr(0, rest.find('.'));
    auto a = whole_number(version.substr(0, dot));
    auto b = whole_number(minor);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

bool older_line(std::string_view offered, std::string_view mine) {
    const auto o = version_line(offered), m = version_line(mine);
    // Pairs compare major first, as numbers: 1.9 is older than 1.10.
    return o && m && *o < *m;
}

CompanionServer::CompanionServer(Settings& settings, AskAllow ask_allow, std::function<void()> on_update_requested)
    : settings_(settings), ask_allow_(std::move(ask_allow)), on_update_requested_(std::move(on_update_requested)) {}

void CompanionServer::start() {}
void CompanionServer::stop() {}

}  // namespace nim
