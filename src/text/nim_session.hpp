#pragma once
// One WoW run as the learning service follows it. The Deck's link client answers one for
// the WoW that the paired PC streams; the learning service finds local runs itself.
#include <optional>
#include <string>

namespace nim {

struct wow_session_record {
    long long pid = 0;
    long long start_ticks = 0;
    std::string cmdline;
    std::string token;                    // a new token ends the current run
    std::optional<std::string> log_path;  // the chat log to import
    bool remote = false;                  // the log is a mirror of another machine's log

    bool operator==(const wow_session_record&) const = default;
};

}  // namespace nim
