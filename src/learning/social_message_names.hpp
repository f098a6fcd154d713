#pragma once
// Names in messages: chosen players' names written correctly inside a chat message's
// body, and the places of every known player's name handed back so the WoW word fixes
// leave them alone. The settings live in message_names.json in the settings folder; the
// list and the fix itself are pure and work on snapshots. Positions count code points.
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "social_chat_log.hpp"
#include "social_db.hpp"
#include "social_names.hpp"

namespace nim {

inline constexpr std::string_view MESSAGE_NAMES_FILE = "message_names.json";
inline constexpr double MESSAGE_NAME_MIN_SCORE = 2.0;
inline constexpr std::size_t _MAX_NAME_WORDS = 6;
inline constexpr bool SKIP_ONE_WORD_GAMES = false;

// player key -> ticked (or first-name icon on)
using PlayerFlags = std::map<std::string, bool>;

// The Names in messages settings over one file. Read once at construction; every setter
// changes memory and writes the whole file. A setter whose write fails answers false and
// keeps the old value, so memory never claims what the disk does not hold.
class MessageNameSettings {
public:
    explicit MessageNameSettings(std::filesystem::path path);

    bool on() const;
    bool first_names_only() const;
    PlayerFlags chosen() const;
    PlayerFlags first_chosen() const;

    [[nodiscard]] bool set_on(bool value);
    [[nodiscard]] bool set_first_names_only(bool value);
    [[nodiscard]] bool set_player(std::string_view name, bool on);
    [[nodiscard]] bool set_first(std::string_view name, bool on);
    [[nodiscard]] bool set_players(const PlayerFlags& players);
    [[nodiscard]] bool set_firsts(const PlayerFlags& firsts);

    const std::filesystem::path& path() const { return path_; }

private:
    struct Values {
        bool on = true;
        bool first_names_only = true;
        PlayerFlags players;
        PlayerFlags first;
    };
    bool commit(const Values& next);

    std::filesystem::path path_;
    mutable std::recursive_mutex lock_;
    Values values_;
};

// What the file holds, read by the rules above (exposed for the fuzz target).
struct MessageNameFile {
    bool on = true;
    bool first_names_only = true;
    PlayerFlags players;
    PlayerFlags first;
};
MessageNameFile read_message_names(std::string_view text);

struct message_name_row {
    std::string key;
    std::string name;
    bool on = false;
    bool risky = false;
    bool own = false;
    bool guild = false;
    bool shared_first = false;
    bool first = false;
};

// player_key (case-folded, white space collapsed) is the chat log's: social_chat_log.hpp.
std::vector<std::string> name_parts(std::string_view name);
std::string first_name_key(std::string_view name);
bool is_two_word_name(std::string_view name);
bool is_everyday_name(std::string_view name);
bool starts_on(const ranking_row& row);
std::vector<message_name_row> player_rows(const std::vector<ranking_row>& rankings, const PlayerFlags& players,
                                          const PlayerFlags* first = nullptr, bool first_default = true);
std::set<std::string> enabled_names(const std::vector<message_name_row>& rows);
std::set<std::string> first_name_players(const std::vector<message_name_row>& rows);

struct MessageNameFix {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // in text, end exclusive
};
MessageNameFix fix_names_in_message(std::string_view body, const NameIndex& known, const NameIndex& learned,
                                    const std::set<std::string>& enabled, const std::set<std::string>& first_players);

}  // namespace nim
