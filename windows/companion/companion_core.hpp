#pragma once
// The core of the PC app: the build's version and the version-line rule every update
// path uses, and the link server.
#include "companion_settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nim {

// "development copy" and 0 without build data.
extern const std::string VERSION;
extern const long long BUILD;

// (major, minor) of a version text; nullopt when it has no such line.
std::optional<std::pair<long long, long long>> version_line(std::string_view version);
// True only when both lines exist and offered's is smaller.
bool older_line(std::string_view offered, std::string_view mine = VERSION);

// The pairing question: true allow, false decline, nullopt no answer.
using AskAllow = std::function<std::optional<bool>(const std::string& deck_label, const std::string& code)>;

// Stand-in for the link server until the Deck link is built: it holds the collaborators
// the start-up hands it and listens on nothing.
class CompanionServer {
public:
    CompanionServer(Settings& settings, AskAllow ask_allow, std::function<void()> on_update_requested);
    void start();
    void stop();
    std::string last_error() const { return {}; }
    Settings& settings() { return settings_; }

private:
    Settings& settings_;
    AskAllow ask_allow_;
    std::function<void()> on_update_requested_;
};

}  // namespace nim
