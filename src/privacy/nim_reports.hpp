#pragma once
// Bug reports leave the device without player names: every name a report would carry is
// swapped for a placeholder ("Player1", "Own1", "Heard1", "[name]"), the same one in every
// part of one report. Names are matched on folded text (case, accents, apostrophes and
// dashes folded) and, in the player's own report text, by their sound.
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "nim_regex.hpp"
#include "nim_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim::reports {

using sql_value = sql::Value;

// Words that are never a name (compared case-folded).
extern const std::vector<std::string> _FILLER;
extern const std::u32string _APOSTROPHES;  // all read as "'"
extern const std::u32string _DASHES;       // all read as "-"
// Letters that decomposition alone does not fold.
extern const std::vector<std::pair<char32_t, std::string>> _TRANSLIT;

// A folded text and, for each of its code points, the byte span [start, end) of the
// character of the written text it came from. Text that is not valid UTF-8 is read with
// replacement characters first; the spans then refer to sanitize_utf8(text).
struct Folded {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};
Folded fold_text(std::string_view text);
std::string name_key(std::string_view text);
// {"letters", "words", "accents", "sound_key"}: what a name bug can depend on, without the name.
Json name_features(std::string_view name);

// The pattern of one name over folded text, and the whole-word pattern over several names
// (the alternatives in the order given; the name in group "name", an ending in "suffix").
std::string _name_pattern(std::string_view name);
// A compiled pattern has a size limit, so many names are spread over several patterns that
// together match as one alternation: the leftmost match wins, and at one place the first
// pattern, as the first alternative would.
class NamePattern {
public:
    explicit NamePattern(std::vector<Regex> parts) : parts_(std::move(parts)) {}
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    std::size_t size() const { return parts_.size(); }

private:
    std::vector<Regex> parts_;
};
std::optional<NamePattern> _full_pattern(const std::vector<std::string>& names);
// Runs pattern over the folded text and replaces the written stretch behind each match's
// name; repl answering none keeps the name as written. The suffix always stays as written.
std::string _replace_folded(std::string_view text, const NamePattern& pattern,
                            const std::function<std::optional<std::string>(const RegexMatch&)>& repl);

// One report build's names and placeholders.
class NameScrubber {
public:
    NameScrubber(const std::vector<std::pair<std::string, bool>>& players,
                 const std::vector<std::pair<std::string, std::string>>& aliases = {},
                 const std::vector<std::pair<std::string, std::string>>& shown = {});

    std::optional<std::string> canonical(std::string_view text) const;
    std::string placeholder(const std::string& canonical_name);
    std::string text(std::string_view text);
    std::string sound_text(std::string_view text);
    std::string unknown_text(std::string_view text);
    std::string name_part(std::string_view phrase, const std::optional<std::string>& canonical_name = std::nullopt) const;
    std::string field(std::string_view value, bool heard);
    std::optional<std::size_t> heard_as(std::string_view value) const;
    std::string heard_name(std::string_view value) const;

    // canonical name -> placeholder, in the order of assignment.
    const std::vector<std::pair<std::string, std::string>>& placeholders() const { return placeholders_; }
    // unknown name -> its "Heard" placeholder, in the order of assignment.
    const std::vector<std::pair<std::string, std::string>>& unknown_heard() const { return unknown_heard_; }
    // canonical name -> the misheard spellings the report used, in the order of first use.
    const std::vector<std::pair<std::string, std::vector<std::string>>>& heard_used() const { return heard_used_; }

    struct SoundMatch {
        double ratio = 0.0;
        std::string player;
    };
    std::optional<SoundMatch> _sound_match(std::string_view heard) const;

private:
    struct Target {
        std::u32string key;
        std::string player;
    };
    const std::string* find_placeholder(const std::string& name) const;
    std::optional<std::string> heard_player(std::string_view value) const;
    std::string name_part_unknown(std::string_view phrase) const;
    std::string replace_halves(std::string_view text);
    const std::map<std::size_t, std::vector<Target>>& sound_targets() const;

    std::vector<std::string> own_;
    std::map<std::string, std::string> name_index_;      // name key -> display name
    std::vector<std::string> index_order_;               // display names, in insertion order
    std::vector<std::pair<std::string, std::string>> heard_of_;  // heard spelling -> canonical
    std::map<std::string, std::string> heard_index_;     // key of a heard spelling -> canonical
    std::map<std::string, std::optional<std::string>> halves_;  // none: ambiguous
    std::vector<std::pair<std::string, std::string>> placeholders_;
    std::vector<std::pair<std::string, std::string>> unknown_heard_;
    std::uint64_t players_ = 0, owns_ = 0, heards_ = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> heard_used_;
    std::optional<NamePattern> pattern_;
    std::optional<NamePattern> unknown_pattern_;
    std::map<std::string, std::string> unknown_by_key_;
    std::optional<std::size_t> unknown_built_for_;
    mutable std::unique_ptr<std::map<std::size_t, std::vector<Target>>> targets_;
};

// ---- log lines and settings ----

using NameSet = std::set<std::string>;

// The setting keys a report may carry.
extern const std::vector<std::string> SAFE_SETTINGS;
// User names that never count as a person's name (compared case-folded).
extern const std::vector<std::string> _PLAIN_USERS;
// Host names that never count as a PC name (compared case-folded).
extern const std::vector<std::string> _IGNORED_HOSTS;

// The allowlisted keys of settings (an object; anything else gives {}), in their own order.
Json safe_settings(const Json& settings);
// "whisper:Aelric" -> "whisper"; none for none, empty or a value without a kind.
std::optional<std::string> _channel_kind(const Json& channel);
// The user names to take out of the logs, from the environment and the raw log lines.
NameSet _user_names(const std::vector<std::string>& lines, const std::vector<std::string>& more = {});
// The names of this PC, of the paired PC and of the paired Decks.
NameSet pc_names(const std::filesystem::path& settings_folder);

// PC names, user names, file paths and network addresses out of one log line.
std::string scrub_line(std::string_view line, const NameSet& user_names, const NameSet& pc_names);
// What the player said out of one log line.
std::string redact_log_line(std::string_view line);
// "Player1" for a text that is one placeholder, else "[N words]".
std::string _words_placeholder(std::string_view text);
// A whisper target in a sending line that is not a placeholder becomes "[name]".
std::string _whisper_target(std::string_view line);
// Every step one log line passes before the clock times: scrub_line, the names, the said
// text, the whisper target. scrubber may be null.
std::string scrub_log_line(std::string_view line, const NameSet& user_names, const NameSet& pc_names,
                           NameScrubber* scrubber);

struct SessionSpan {
    std::string label;
    double start = 0.0;
    std::optional<double> end;
    bool operator==(const SessionSpan&) const = default;
};
struct Sessions {
    // session id (its JSON text; "" for entries without one) -> "S1", "S2", ... in order of appearance
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<SessionSpan> timeline;  // sorted by start
};
// Decision-log entries, oldest first.
Sessions _sessions(const Json& entries);
// A clock time's first 19 characters as local epoch seconds; none when not a valid date and time.
std::optional<double> _stamp(std::string_view text, const Clock& clock);
std::string _session_label(const std::vector<SessionSpan>& timeline, double at);
using LogLines = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Every clock time of every log replaced by a time within the sessions, or since the
// earliest clock time of all logs when there are none.
LogLines _clock_offsets(const LogLines& logs, const std::vector<SessionSpan>& timeline,
                        const Clock& clock = system_clock());

// ---- the report document, the outbox and the report ids ----

namespace fs = std::filesystem;

inline constexpr int REPORT_FORMAT = 2;
inline constexpr std::size_t MAX_PENDING_REPORTS = 20;
inline constexpr std::size_t MAX_LOG_FILES = 3;
inline constexpr std::size_t MAX_LOG_BYTES = 200000;
inline constexpr std::size_t TOP_RANKED = 20;
inline constexpr long long REPORT_IDS_DAYS = 90;
inline constexpr std::size_t SHORT_ID_LENGTH = 12;
inline constexpr const char* DB_NAME = "social_context.sqlite3";
inline constexpr const char* REPORT_IDS_NAME = "report_ids.json";

// reports/outbox in the settings folder in force.
fs::path OUTBOX_DIR();

// A correction the player ticked on the report page.
struct picked_correction {
    std::string kind, source, target;
};

struct remembered_channel {
    std::string channel;
    std::optional<std::string> target;
};

using ShownNames = std::vector<std::pair<std::string, std::string>>;  // (placeholder, name)

struct ReportInputs {
    bool include_data = false;
    std::optional<fs::path> config_dir;  // none: the settings folder
    std::optional<fs::path> log_dir;     // none: no logs
    Json settings = Json::object();
    std::optional<std::string> version;
    std::string data_choice = "declined";
    Json rankings = Json::array();  // ranking rows, best first, each with "name"
    std::optional<remembered_channel> remembered;
    std::vector<picked_correction> picked;
    std::optional<fs::path> decisions_path;  // none: the decision log's own file
    std::optional<double> now;               // none: the clock's wall time
    Json environment = Json::object();
    std::optional<ShownNames> shown;
    const Clock* clock = nullptr;  // none: the system clock
};

struct collected_report {
    Json report;                          // without id, names and counts
    Json names = Json::array();           // report_name entries, unticking not applied
    Json counts = Json::object();
    std::shared_ptr<NameScrubber> scrub;  // the scrubber used
};

// What the learning database says about names and mappings.
struct NamesRead {
    struct Player {
        std::string name;
        bool own = false;
        sql_value first_seen, last_seen;
    };
    struct Alias {
        std::string heard, canonical;
        sql_value confidence;
        bool active = false;
        sql_value first_seen, last_seen;
    };
    struct Word {
        std::string type, source, target, status;
        sql_value confidence;
        std::optional<std::string> flag;
        sql_value first_seen, last_seen;
    };
    std::vector<Player> players;
    std::vector<Alias> aliases;
    std::vector<Word> words;
};
// Read-only, over a connection of its own; a missing database reads as empty, a read error
// keeps what was read before it.
NamesRead _read_names(const fs::path& config_dir);
// Whole days from a stored time to now, at least 0; null for a missing, non-numeric or
// non-positive time.
Json _days_ago(const sql_value& stored, double now);
// The last max_bytes of a file; a cut first line is dropped. Throws std::system_error.
std::string _tail_bytes(const fs::path& file, std::size_t max_bytes = MAX_LOG_BYTES);
// The newest "*.log" regular files directly in folder, newest first.
std::vector<fs::path> _newest(const fs::path& folder, std::size_t count = MAX_LOG_FILES);

// Gathers everything a report holds, scrubbed; writes nothing.
collected_report collect_report(const Json& parts, const ReportInputs& inputs);
// The document to save, without id: the unticked names taken out.
Json finish_report(const collected_report& collected, const std::vector<std::string>& unticked,
                   const std::optional<ShownNames>& shown);
// Gathers, finishes and saves a report into outbox (none: OUTBOX_DIR()); answers its id.
// Throws on any failure while gathering or saving.
std::string build_report(const Json& parts, const ReportInputs& inputs, const std::optional<fs::path>& outbox = std::nullopt,
                         const std::vector<std::string>& unticked = {});

std::string short_id(std::string_view id);
fs::path _ids_path(const fs::path& outbox);
Json _read_ids(const fs::path& outbox);
void _write_ids(const fs::path& outbox, const Json& entries) noexcept;
void remember_report_id(const std::string& id, const fs::path& outbox, std::optional<double> now = std::nullopt);
void mark_report_sent(const std::string& id, const fs::path& outbox, std::optional<double> now = std::nullopt);
// Rows {"id" (short), "saved", "state"}, newest first; rewrites report_ids.json when entries drop.
Json recent_reports(const fs::path& outbox, std::optional<double> now = std::nullopt);
std::size_t pending_reports(const fs::path& outbox);
std::size_t remove_old_format(const fs::path& outbox, const fs::path& config_dir);
// Keeps at most MAX_PENDING_REPORTS - 1 documents beside keep.
void _trim_outbox(const fs::path& outbox, const fs::path& keep);

}  // namespace nim::reports
