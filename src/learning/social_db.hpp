#pragma once
// The learning database social_context.sqlite3: players seen in WoW's chat log, imported
// sessions, learned mappings with their evidence, the player's flags, the retry timer and
// bookkeeping values. SocialContextDB opens the file, brings its schema up to date (never
// dropping anything) and offers the operations on meta values, players and sessions; the
// learners' operations come from its bases and share its one connection.
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "nim_sqlite.hpp"
#include "social_adaptive.hpp"
#include "social_chat_log.hpp"
#include "social_review.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 14> COUNT_COLUMNS = {
    "whisper_in", "whisper_out", "whisper_reciprocal", "guild",        "party",
    "raid",       "say",         "yell",               "targeted_emote", "party_event",
    "guild_event", "direct_name_entry", "own_name_reference", "party_join"};

// The fields of one WoW session that an import writes into its sessions row.
struct SessionFields {
    std::optional<std::string> session_uuid;
    std::optional<std::string> device_id;
    std::optional<long long> process_pid;
    std::optional<long long> process_start_ticks;
    std::optional<double> started_at;
    std::optional<double> ended_at;
    std::string source = "manual";
    bool completed = true;
};

// One kept line of a push-to-talk journal; index counts the kept lines from 0.
struct journal_record {
    std::size_t index = 0;
    Json line;
};

struct ImportOptions : SessionFields {
    std::optional<fs::path> journal_path;
};

struct import_result {
    long long bytes = 0;
    long long events = 0;
    std::optional<long long> session_id;
    long long offset = 0;
    std::vector<std::string> own_learned;  // sorted keys
    long long journal_events = 0;
    std::vector<Json> correction_updates;  // the name learner's update records
    std::vector<adaptive_update> adaptive_updates;
};

// The chat log is read in blocks of at most this many bytes.
inline constexpr std::size_t IMPORT_BLOCK_BYTES = 8u << 20;
inline constexpr double OWN_MATCH_SECONDS = 10.0;
inline constexpr double ADJACENCY_SECONDS = 20.0;
inline constexpr double RECIPROCAL_SECONDS = 120.0;

// What the line-time functions read of a push-to-talk line.
struct LineTimes {
    std::optional<double> time;
    std::optional<double> pressed_at;
    std::optional<double> sent_at;
};
double line_sent_at(const LineTimes& line);
double line_pressed_at(const LineTimes& line);
// The later line's press minus the earlier line's send; 0 when negative.
double gap_between(const LineTimes& earlier, const LineTimes& later);

// Rankings.
inline constexpr double FRIEND_MINIMUM_BONUS = 100.0;
inline constexpr int RECENCY_GRACE_DAYS = 3;
inline constexpr double RECENCY_DECAY = 0.94;
inline constexpr double RECENCY_FLOOR = 0.2;
inline constexpr int RECENT_PLAYED_DAYS = 8;
struct ChannelWeight {
    const char* count;
    double weight;
};
inline constexpr std::array<ChannelWeight, 15> CHANNEL_WEIGHTS = {{
    {"whisper_out", 10.0}, {"whisper_in", 4.5}, {"whisper_reciprocal", 14.0}, {"adjacency", 12.0},
    {"direct_name_entry", 16.0}, {"own_name_reference", 6.0}, {"party", 6.0}, {"raid", 5.0},
    {"guild", 3.0}, {"say", 2.0}, {"yell", 1.5}, {"targeted_emote", 7.0}, {"party_event", 3.0},
    {"party_join", 6.0}, {"guild_event", 1.0},
}};

struct ranking_row {
    std::string name;
    double score = 0.0;
    double base_score = 0.0;
    bool is_friend = false;
    double friend_bonus = 0.0;
    bool is_own = false;
    long long sessions = 0;
    long long recent_sessions = 0;
    long long sessions_ago = 0;
    long long whisper_in = 0, whisper_out = 0, reciprocal = 0;
    long long guild = 0, guild_event = 0, party = 0, raid = 0, say = 0, yell = 0;
    long long direct_name_entry = 0, own_name_reference = 0, party_join = 0;
    double adjacency = 0.0;
};

// The state every base works on: the one connection, the file path, the clock.
class SocialDBState {
public:
    virtual ~SocialDBState() = default;
    fs::path path;
    std::unique_ptr<sql::Connection> db;
    const Clock* clock = &system_clock();
    // Bumped by every change to the players table on this connection and by every rollback,
    // so what is built from the players is kept while the number holds still.
    std::uint64_t players_generation = 0;
    // Bumped by every change to what the rankings are read from (players, their sessions and
    // relationships, the sessions) on this connection and by every rollback.
    std::uint64_t rankings_generation = 0;

    virtual std::optional<std::string> get_meta(std::string_view key) = 0;
    virtual void set_meta(std::string_view key, std::string_view value) = 0;
};

// ---- name learning (social_name_learning.cpp, social_name_one_shot.cpp) ----
// Learned aliases: a misheard player name mapped to one known player. The learner runs
// inside every import and never commits; the one-shot store commits each change at once.
inline constexpr double CORRECTION_CANDIDATE_CONFIDENCE = 0.75;
inline constexpr double CORRECTION_ACTIVE_CONFIDENCE = 0.9;
inline constexpr double CORRECTION_IMMEDIATE_CONFIDENCE = 0.97;
inline constexpr double VOICE_RETRY_WINDOW_SECONDS = 60.0;
inline constexpr double MANUAL_RECOVERY_WINDOW_SECONDS = 180.0;
inline constexpr double SOCIAL_EVIDENCE_WINDOW_SECONDS = 180.0;
inline constexpr double NAME_SOUND_QUICK_SECONDS = 20.0;
inline constexpr std::array<std::string_view, 7> NAME_SOUND_SWITCH_KINDS = {
    "say", "party", "party_join", "whisper_in", "party_event", "whisper_out", "friend_added"};
inline constexpr const char* NAME_USES_COUNTED_META = "name_uses_counted_upto";
inline constexpr const char* NAME_CONFLICT_REASON = "disabled-known-name-conflict";

struct learned_alias_row {
    std::string heard_text;
    std::string canonical_name;
    double confidence = 0.0;
    long long evidence_count = 0;
    bool active = false;
    std::optional<double> first_seen, last_seen;
    std::optional<std::string> reasons_json, last_session_uuid;
};

// One piece of name learning, before it is stored.
struct name_observation {
    std::string heard;
    std::string canonical_key;
    std::string canonical_name;
    double confidence = 0.0;
    std::vector<std::string> reasons;
    double when = 0.0;
    bool strong_evidence = false;
    bool ambiguous = false;
};

// What the one-shot run may do with one heard name.
struct name_one_shot_state_t {
    bool active = false;
    std::set<std::string> blocked;  // target keys and player keys
};

struct NameCandidate;
struct NameLearningTables;

// What the lookups' rebuild reads of the known players, kept while they stay as they were.
struct KnownNameIndexes {
    // every known player: structural key -> player keys
    std::map<std::string, std::set<std::string>, std::less<>> by_structure;
    // the players whose names the lookups may hold: structural key -> the one display name
    // with it, and the same for the first word of one-word names
    std::map<std::string, std::string, std::less<>> structural;
    std::map<std::string, std::string, std::less<>> one_word;
};

class NameLearningMixin : public virtual SocialDBState {
public:
    std::vector<learned_alias_row> learned_alias_rows(long long limit = 100);
    std::map<std::string, std::string> active_corrections();
    std::shared_ptr<const KnownNameIndexes> known_name_indexes();
    // The import's name learner; its update records go to the session code.
    std::vector<Json> _learn_name_corrections(const std::vector<Event>& events,
                                              const std::vector<journal_record>& journal,
                                              const std::optional<std::string>& session_uuid, double default_when);
    bool _sent_matches_event(const Event& event, const std::vector<journal_record>& journal);
    bool _alias_is_ambiguous(std::string_view heard, std::string_view canonical_key, double target_confidence,
                             const std::map<std::string, std::string>& known);
    // known: the known players by structural key (read from the database when not given).
    std::optional<Json> _upsert_learned_alias(const name_observation& o, const std::optional<std::string>& session_uuid,
                                              const std::map<std::string, std::set<std::string>, std::less<>>* known =
                                                  nullptr);

    std::vector<NameCandidate> name_one_shot_candidates(bool include_own = false);
    name_one_shot_state_t name_one_shot_state(std::string_view heard);
    std::optional<double> store_name_one_shot(std::string_view heard, std::string_view canonical_key,
                                              std::string_view canonical_name, double when,
                                              const std::optional<std::string>& session_uuid = std::nullopt);
    std::optional<unlearned_mapping> unlearn_name_one_shot(std::string_view heard, std::string_view canonical_name,
                                                           double when, double seconds);

private:
    class SocialContextDB& self();
    std::shared_ptr<const NameLearningTables> _name_tables();
    std::shared_ptr<const NameLearningTables> name_tables_;
    std::uint64_t name_tables_generation_ = 0;
    std::shared_ptr<const KnownNameIndexes> known_indexes_;
    std::uint64_t known_indexes_generation_ = 0;
    long long known_indexes_data_version_ = -1;
    // The other known players: structural key -> player keys.
    std::map<std::string, std::set<std::string>, std::less<>> known_by_structure();
    void _age_name_proposals(const std::vector<journal_expression>& expressions,
                             const std::map<std::string, std::string, std::less<>>& index,
                             const std::set<std::pair<std::string, std::string>>& observed);
    std::vector<Json> _sweep_known_name_conflicts(const std::map<std::string, std::string>& known,
                                                  const std::map<std::string, std::set<std::string>, std::less<>>& by);
};
// ---- end of name learning ----

// ---- typed-mapping store (social_adaptive_store.cpp, social_adaptive_learner.cpp) ----
// The typed mappings of the seven typed kinds: evidence, switching on and over, one-shot
// fixes, per-target use counts and the typed learner's per-session watermark. Works on the
// database's connection only and never commits; the caller does.
struct adaptive_row {
    std::string mapping_id, correction_type, source_text, target_text, status;
    double confidence = 0.0;
    long long evidence_count = 0, strong_pair_count = 0, explicit_evidence_count = 0, recurrence_count = 0;
    long long opportunity_age = 0;
    std::optional<double> first_seen, last_seen, last_support_at, updated_at;
    std::optional<std::string> last_session_uuid, reasons_json;
    long long revision = 0;
};
struct adaptive_state_change {
    std::string mapping_id;
    std::string state;  // "ACTIVE" or "unlearned"
};
// kind -> heard key -> target text / set of blocked answer keys / (target key -> uses)
using AdaptiveIndexes = std::map<std::string, std::map<std::string, std::string>>;
using AdaptiveBlocked = std::map<std::string, std::map<std::string, std::set<std::string>>>;
using AdaptiveUses = std::map<std::string, std::map<std::string, long long>>;

class AdaptiveLearningMixin : public virtual SocialDBState {
public:
    std::vector<adaptive_row> adaptive_rows(long long limit = 200);
    AdaptiveIndexes active_adaptive_indexes();
    AdaptiveBlocked adaptive_blocked_targets();
    void add_target_uses(const std::map<std::pair<std::string, std::string>, long long>& uses);
    AdaptiveUses target_uses();
    std::optional<adaptive_update> store_adaptive_one_shot(std::string_view kind, std::string_view heard,
                                                           std::string_view target, double when,
                                                           const std::optional<std::string>& session_uuid,
                                                           double score);
    std::map<std::string, long long> _adaptive_retry_counts(const std::vector<std::string>& mapping_ids);
    bool _adaptive_promotion_eligible(const adaptive_row& row, long long retries = 0);
    std::vector<adaptive_state_change> _adaptive_apply_ambiguity_and_activation(
        const std::set<std::pair<std::string, std::string>>& groups);
    std::optional<adaptive_update> _adaptive_record_evidence(std::string_view kind, std::string_view heard,
                                                             std::string_view target, double weight,
                                                             const std::optional<std::string>& session_uuid,
                                                             double when, std::string_view evidence_kind,
                                                             const std::vector<std::string>& reasons,
                                                             bool strong = false, bool explicit_ = false);
    std::vector<adaptive_update> learn_adaptive_new(std::vector<journal_expression> lines,
                                                    const std::optional<std::string>& session_uuid,
                                                    std::optional<double> default_time = std::nullopt);
    void forget_adaptive_watermark(const std::optional<std::string>& session_uuid);
    bool _adaptive_source_is_active(std::string_view kind, std::string_view heard,
                                    const std::optional<std::string>& target = std::nullopt);
    static std::string _adaptive_expression_payload(const journal_expression& line);
    std::vector<adaptive_update> _learn_adaptive_corrections(const std::vector<journal_expression>& lines,
                                                             const std::optional<std::string>& session_uuid,
                                                             double default_time, long long first_new_index);

private:
    void ensure_target_uses_table();
    class SocialContextDB& self();
};
// ---- end of the typed-mapping store ----

// ---- review overlay (social_review.cpp) ----
// The player's pins and rejects laid over the learners' rows, correction uses, repeat
// penalties, good-use strengthening and the copy taken before the first review change.
// Runs on the learning worker's connection only; writes commit where noted.
class MappingReviewMixin : public virtual SocialDBState {
public:
    virtual std::map<std::string, std::string> known_names() = 0;

    // Stores the uses (a missing time as now), keeps the newest CORRECTION_USES_KEPT; commits.
    void record_correction_uses(const std::vector<correction_use>& uses);
    std::optional<learned_texts> find_learned_mapping(std::string_view kind, std::string_view source_key,
                                                      std::string_view target_key);
    // flag: "pinned", "rejected" or none (clear); the twins follow. False, storing nothing,
    // for an unknown kind or flag or a mapping no learner has.
    bool set_mapping_flag(std::string_view kind, std::string_view source_key, std::string_view target_key,
                          const std::optional<std::string>& flag);
    bool _set_one_mapping_flag(std::string_view kind, std::string_view source_key, std::string_view target_key,
                               const std::optional<std::string>& flag);
    // Note: the third argument is the target text; a shipped rejected pair answers "rejected".
    std::optional<std::string> mapping_flag(std::string_view kind, std::string_view source_key,
                                            std::string_view target_text);
    std::vector<mapping_flag_record> mapping_flags();
    // New maps with the flags laid over the learners' lookups (the inputs when no flag exists).
    ReviewedLookups apply_mapping_flags(const NameCorrections& names, const TypedIndexes& typed);
    // At most one mapping: the first one switched off, the use's own before its twin; commits.
    std::vector<unlearned_mapping> penalize_repeated_correction(const correction_use& use, double factor, double when,
                                                                const std::optional<repeat_why>& why = std::nullopt);
    std::optional<unlearned_mapping> _penalize_one(const MappingId& mapping, double factor, double when,
                                                   const std::optional<repeat_why>& why);
    struct LearnedRow {
        long long rowid = 0;
        std::string source_text;
        std::string target_text;
        double confidence = 0.0;
        bool on = false;
    };
    std::vector<LearnedRow> _learned_rows(const MappingId& mapping);
    bool would_unlearn(const correction_use& use, double factor);
    // The new confidence, or none when nothing changed; commits.
    std::optional<double> strengthen_used_mapping(const correction_use& use);
    // A consistent copy of the open database through SQLite's online backup; keeps the
    // newest keep copies. Throws NimError when the folder or the copy cannot be made.
    fs::path snapshot_for_review(const fs::path& folder, std::size_t keep = REVIEW_SNAPSHOTS_KEPT);

private:
    bool has_flag_row(const MappingId& mapping);
};
// ---- end of the review overlay ----


class RetryTimerMixin : public virtual SocialDBState {
public:
    std::vector<double> retry_timer_samples();
    double retry_timer();
    // Appends the measured gaps and stores them; the caller commits.
    double add_retry_samples(const std::vector<double>& gaps);

private:
    std::optional<std::vector<double>> samples_;
    double timer_ = 0.0;
};

struct recent_correction_row;  // social_lists.hpp

class SocialContextDB : public NameLearningMixin,
                        public AdaptiveLearningMixin,
                        public MappingReviewMixin,
                        public RetryTimerMixin {
public:
    // Opens (creating when missing) and brings the schema up to date; throws
    // sql::SqliteError when the file cannot be opened or upgraded.
    explicit SocialContextDB(const fs::path& file, const Clock& time_source = system_clock());
    ~SocialContextDB() override;
    SocialContextDB(const SocialContextDB&) = delete;
    SocialContextDB& operator=(const SocialContextDB&) = delete;

    void close() noexcept;

    void merge_emote_command_mappings();
    std::optional<std::string> get_meta(std::string_view key) override;
    std::string get_meta(std::string_view key, std::string_view def);
    void set_meta(std::string_view key, std::string_view value) override;
    std::string get_or_create_device_id();
    std::set<std::string, std::less<>> own_names();
    std::map<std::string, std::string> known_names() override;
    void mark_own(std::string_view name, bool own = true, bool commit = true);

    std::vector<ranking_row> rankings(std::size_t limit = 25, double recency_floor = RECENCY_FLOOR);

    // The pages' lists over this database's file, each on a connection of its own
    // (social_lists.hpp), with the default limits and no query.
    std::vector<recent_correction_row> recent_corrections(long long limit = 5);
    std::vector<mapping_row> mappings(std::string_view category, const std::optional<std::string>& which = "learned",
                                      std::string_view sort = "used");
    Json mapping_counts();

    // Imports what the chat log gained since the last call, with the session's journal, in
    // one transaction: on any failure nothing is kept and the read position stays.
    import_result import_new(const fs::path& log_path, const ImportOptions& options = {});
    // Marks the log as read to its current end without importing it.
    void skip_log_to_end(const fs::path& log_path);
    static std::vector<journal_record> _load_journal(const std::optional<fs::path>& journal_path,
                                                     const std::optional<std::string>& session_uuid);
    static std::vector<journal_expression> _journal_expressions(const std::vector<journal_record>& records);

    void _ensure_player(const Event& event);
    long long _get_or_create_session(const std::string& log_path, long long start_offset, long long end_offset,
                                     const SessionFields& fields = {});
    void _bump(long long session_id, const Event& event, long long amount = 1);
    void _add_adjacency(long long session_id, const Event& event, double points);
    void _apply_friend_event(const Event& event);

private:
    std::set<std::string> _learn_own_characters(const std::vector<Event>& events,
                                                const std::vector<journal_record>& records);
    static std::string _journal_signal_key(const journal_record& record,
                                           const std::optional<std::string>& session_uuid);
    bool _journal_signal_already_applied(const std::string& key);
    void _mark_journal_signal_applied(const std::string& key);
    void _apply_journal_name_signals(long long session_id, const std::vector<journal_record>& records,
                                     double default_time, const std::optional<std::string>& session_uuid);
    void schema_step();
    void review_schema();
    void watch_players();
    std::vector<ranking_row> compute_rankings(std::size_t limit, double recency_floor);

    // The rankings answered per (limit, recency floor) while rankings_generation holds
    // still: a rebuild and the name one-shot's candidates read them again after writes that
    // leave the players as they were.
    std::uint64_t rankings_cache_generation_ = 0;
    long long rankings_cache_zone_ = -1;  // the clock's offset from UTC in minutes, within a day
    std::map<std::pair<std::size_t, double>, std::vector<ranking_row>> rankings_cache_;
};

// ---- the learning worker's readers ----

// One push-to-talk journal line: the object it holds, or none for a line that is not a JSON
// object or, when session_uuid is given, belongs to another session.
std::optional<Json> read_journal_line(std::string_view line, const std::optional<std::string>& session_uuid);

}  // namespace nim
