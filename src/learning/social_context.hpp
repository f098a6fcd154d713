#pragma once
// SocialContextManager: the learning service's one object. Its worker thread
// "NimbrelSocialContext" owns the learning database: it follows WoW sessions, journals the
// push-to-talk lines, imports the chat log and runs the learners. Other threads only read
// fields under the lock or put work items on the worker's queue, waiting a bounded time for
// the few that answer.
#include "nim_clock.hpp"
#include "nim_delete_data.hpp"
#include "nim_json.hpp"
#include "nim_session.hpp"
#include "nim_thread.hpp"
#include "social_db.hpp"
#include "social_lists.hpp"
#include "social_lookups.hpp"
#include "social_mapping_types.hpp"
#include "social_message_names.hpp"
#include "social_name_commands.hpp"
#include "social_repeats.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr double POLL_INTERVAL_SECONDS = 10.0;
inline constexpr double MIN_POLL_INTERVAL_SECONDS = 2.0;
inline constexpr double LOGGING_REASSERT_SECONDS = 3600.0;
inline constexpr double MIN_REASSERT_SECONDS = 60.0;
inline constexpr long long LIVE_KEYWORD_LIMIT = 500;
inline constexpr const char* NAME_HINTS_OFF_FILE = "name_hints_off";
inline constexpr double CHAT_LOG_CHECK_SECONDS = 2.0;
inline constexpr const char* CHAT_LOG_ALLOWED_META = "chat_log_allowed";
inline constexpr const char* RUNTIME_STATE_NAME = "social_context_runtime.json";
inline constexpr const char* SOCIAL_WORKER_NAME = "NimbrelSocialContext";
inline constexpr double WORKER_TICK_SECONDS = 0.25;
inline constexpr double CLOSE_JOIN_SECONDS = 2.0;
inline constexpr double LOOP_ERROR_GAP_SECONDS = 60.0;
inline constexpr double INITIAL_RETRY_TIMER_SECONDS = 5.0;

// How long the waiting callers wait for the worker.
inline constexpr double REPEAT_WAIT_SECONDS = 1.0;
inline constexpr double ONE_SHOT_WAIT_SECONDS = 1.0;
inline constexpr double FLAG_WAIT_SECONDS = 3.0;
inline constexpr double DELETE_WAIT_SECONDS = 20.0;
// A spoken reject reaches back this far (monotonic seconds).
inline constexpr double REJECT_WINDOW_SECONDS = 20.0;

// The lookups' rankings hold the larger of keyword_limit and this, plus RANKING_EXTRA rows.
inline constexpr long long RANKING_ROWS_MIN = 25;
inline constexpr long long RANKING_EXTRA = 5;
inline constexpr std::size_t GET_RANKINGS_DEFAULT = 25;
inline constexpr const char* REVIEW_BACKUPS_FOLDER = "backups";

// The chat-log command's states.
inline constexpr const char* LOGGING_NEEDS_ENABLE = "NEEDS_ENABLE";
inline constexpr const char* LOGGING_REASSERT_DUE = "REASSERT_DUE";
inline constexpr const char* LOGGING_ASSUMED_ENABLED = "ASSUMED_ENABLED";

// The settings folder in force (a Deck host sets its own) and the database in it.
fs::path DEFAULT_CONFIG_DIR();
fs::path DEFAULT_DB();

struct SocialContextOptions {
    std::optional<fs::path> db_path;          // none: DEFAULT_DB()
    std::optional<fs::path> log_path;         // the fallback chat log; none: detect
    double poll_interval = POLL_INTERVAL_SECONDS;       // seconds, at least 2.0
    double reassert_seconds = LOGGING_REASSERT_SECONDS;  // seconds, at least 60.0
    long long keyword_limit = LIVE_KEYWORD_LIMIT;        // at least 1
    const Clock* clock = nullptr;             // none: the system clock
    fs::path proc_root = "/proc";             // the process scan's /proc
    fs::path root = "/";                      // the file-system root of the scan and the log search
    std::optional<fs::path> home;             // where chat logs are looked for; none: DECK_HOME()
    std::function<bool()> chat_log_allowed_provider;  // none: the privacy rule
    std::shared_ptr<const StarterTable> starters;     // none: the shipped table
};

// What becomes of an item whose caller stopped waiting.
enum class WhenLate {
    skip,           // not begun: skipped; begun: the caller waits for its end
    skip_no_await,  // not begun: skipped; begun: it finishes on its own, the caller goes on
    carry_out,      // the worker still carries it out when it gets there; the caller goes on
};

// One waiting caller's completion signal and result.
class WorkWaiter {
public:
    bool begin();                  // worker: false when the item is to be skipped
    void finish(Json result);      // worker: fills the result and wakes the caller
    // caller: the result, or timeout_answer when it did not come within seconds (see WhenLate)
    Json wait(double seconds, Json timeout_answer, WhenLate late = WhenLate::skip);
    bool done() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool begun_ = false, late_ = false, done_ = false;
    Json result_;
};

// One item of the worker's queue: its kind, what it carries (for journal kinds the whole
// journal entry) and, for a waiting caller, its waiter.
struct WorkItem {
    std::string event;  // empty for an item without a kind
    Json data = Json::object();
    std::shared_ptr<WorkWaiter> waiter;
};

// The answer a waiting kind gives when the worker does not reach it in time.
Json work_timeout_answer(std::string_view event, const Json& data);
// The kinds that change stored data (a flag change, a deletion): carried out also when
// their caller stopped waiting, and waited for to the full time-out while no worker runs
// because its start failed.
bool is_changing_work(std::string_view event);

// What the journal keeps of a line's routing intent.
struct ExpressionIntent {
    std::string kind = "other";
    std::optional<std::string> channel;
    std::optional<std::string> message;
    std::optional<std::string> action;
    bool explicit_ = false;
};

struct ExpressionArgs {
    std::optional<std::string> text;
    std::optional<std::string> raw_text;
    std::optional<std::string> processed_text;
    std::optional<ExpressionIntent> intent;
    std::optional<double> pressed_at;  // wall-clock seconds of the press
    double sent_after = 0.0;           // seconds until the line goes out
};

// social_context_runtime.json: the followed session, so a restart can resume or finalize it.
struct runtime_state {
    std::string process_token;
    long long pid = 0;
    long long start_ticks = 0;
    std::string session_uuid;
    double started_at = 0.0;
    std::optional<fs::path> journal_path;
    std::optional<std::string> log_path;
};

bool is_session_uuid(std::string_view text);
// The journal of a session: config_dir / ("ptt-" + id + ".jsonl").
fs::path journal_path_for(const fs::path& config_dir, std::string_view session_uuid);
// Whether path is a journal file directly inside config_dir ("ptt-" + UUID + ".jsonl").
bool is_journal_in(const fs::path& config_dir, const fs::path& path);
// The runtime file's text; none when it is not a JSON object. Fields of the wrong type read
// as their empty value; a session id that is no UUID reads as empty, and a journal path
// outside config_dir or not named as a journal as none.
std::optional<runtime_state> parse_runtime_state(std::string_view text, const fs::path& config_dir);
std::string dump_runtime_state(const runtime_state& state);

// (file id, size in bytes, modification time in nanoseconds)
using LogSignature = std::tuple<unsigned long long, long long, long long>;
std::optional<LogSignature> log_signature_of(const fs::path& file);

struct SocialLookups;

// The Names in messages page's state, built at the moment it is asked for.
struct MessageNamesState {
    bool on = false;
    bool first_names_only = false;
    bool one_word_names = false;
    std::vector<message_name_row> players;
    bool chat_log = false;
};

class SocialContextManager : public privacy::LearningDataService {
public:
    // Builds the manager and starts its worker.
    static std::unique_ptr<SocialContextManager> create(SocialContextOptions options = {});
    // Makes config_dir (a failure reaches the caller); start() then starts the worker.
    explicit SocialContextManager(SocialContextOptions options = {});
    ~SocialContextManager() override;
    SocialContextManager(const SocialContextManager&) = delete;
    SocialContextManager& operator=(const SocialContextManager&) = delete;

    void start();
    // Stops the worker, waiting for it at most 2.0 s; the session stays open for the next start.
    void close();

    // ---- configuration ----
    const fs::path db_path;
    const double poll_interval;
    const double reassert_seconds;
    const long long keyword_limit;
    const std::shared_ptr<const StarterTable> starters;
    const fs::path config_dir;
    const fs::path runtime_state_path;
    std::optional<fs::path> log_path() const;
    // message_names.json in the service's folder; it has its own lock.
    MessageNameSettings message_names;

    // ---- callbacks and providers ----
    using UnlearnedCallback = std::function<void(const std::string& heard, const std::string& target)>;
    using SessionProvider = std::function<std::optional<wow_session_record>()>;
    void set_unlearned_callback(UnlearnedCallback callback);
    void set_rankings_updated_callback(std::function<void()> callback);
    void set_remote_session_provider(SessionProvider provider);
    void set_chat_log_allowed_provider(std::function<bool()> provider);

    bool chat_log_allowed();
    bool wow_running() const;

    // ---- the push-to-talk journal ----
    void record_expression(const ExpressionArgs& args);
    void record_sent_message(const std::string& channel, const std::string& message, bool explicit_);

    // ---- the chat-log command ----
    bool should_assert_logging();
    void note_logging_assertion(bool succeeded);
    std::string logging_state() const;

    // ---- read by other threads without the lock ----
    long long chat_log_flushes() const { return chat_log_flushes_.load(); }
    double retry_timer_s() const { return retry_timer_s_.load(); }
    bool database_open() const override { return db_.load() != nullptr; }
    // The worker has ended: new items are dropped. Waits answer at once, except a change
    // while the worker is gone because its start failed: that waits its full time-out.
    bool worker_stopped() const;
    std::optional<std::string> session_uuid() const;

    // ---- the in-memory lookups (all replaced together by each rebuild) ----
    // The current snapshot, never null; hold it and look up without the lock.
    std::shared_ptr<const SocialLookups> lookups() const;
    // Copies of the first limit ranking rows, best first.
    std::vector<ranking_row> get_rankings(std::size_t limit = GET_RANKINGS_DEFAULT) const;
    // (kind, heard key, target key) of one-shots fired and not yet stored; each rebuild
    // prunes it.
    void add_pending_one_shot(std::string kind, std::string heard_key, std::string target_key);
    PendingOneShots pending_one_shots() const;

    // ---- names on the push-to-talk path (none waits for the worker or reads the disk,
    // except name_hints_paused) ----
    bool name_hints_paused() const;
    // The first limit keyword names (a negative limit counts as 0); none while paused.
    std::vector<std::string> get_ranked_names(std::optional<long long> limit = std::nullopt) const;
    // Whether the running game writes one-word names; called on each caller's thread.
    void set_one_word_names_provider(std::function<bool()> provider);
    bool one_word_names() const;
    std::string canonicalize_transcript_names(std::string_view text, bool only_first = false) const;
    std::optional<std::string> known_name_at_start(std::string_view text) const;
    // The known player the text names, or the player a learned alias leads to (a use).
    std::optional<std::string> resolve_player_target(std::string_view text);
    // The text with learned aliases applied, one use noted per alias applied.
    std::string apply_learned_corrections(std::string_view text, bool only_first = false);
    std::vector<message_name_row> message_name_players() const;
    MessageNamesState message_names_state();
    // The state after the change; none when message_names.json could not be written.
    std::optional<MessageNamesState> set_message_names_on(bool on);
    std::optional<MessageNamesState> set_message_names_first_only(bool on);
    std::optional<MessageNamesState> set_message_name_player(std::string_view name, bool on);
    std::optional<MessageNamesState> set_message_name_first(std::string_view name, bool on);
    // The body with chosen names fixed (only while the switch is on and the chat log may be
    // read) and the spans of every known name, which the word fixes leave alone.
    MessageNameFix fix_names_in_message(std::string_view body);

    // ---- typed mappings on the push-to-talk path ----
    // The switched-on target (learned or hidden starter) of the heard text in kind.
    std::optional<std::string> resolve_adaptive_alias(std::string_view kind, std::string_view heard);
    // The key the "command" map stores the line under, found through its loose key; the
    // key itself when there is no such line.
    std::string _stored_command_key(std::string_view heard_key) const;
    static std::string _loose_command_key(std::string_view text);
    std::string swap_command_words(std::string_view line);
    std::string apply_adaptive_intent_correction(std::string_view text);
    std::string apply_bare_type_word_correction(std::string_view text);
    std::string apply_type_word_correction(std::string_view text);

    // ---- corrections on the current line ----
    // record: the line will be sent (false for a test line); pressed_at: wall-clock seconds.
    void begin_expression_corrections(bool record = true, std::optional<double> pressed_at = std::nullopt);
    // A learned mapping changed the line: noted once per (kind, heard key, target key).
    void note_correction_use(std::string_view kind, std::string_view source_text, std::string_view target_text);
    std::vector<correction_use> expression_uses() const;
    // The line was sent: its uses and one-shots go to the worker, its repeat check follows.
    void finish_expression_corrections(std::string_view raw_text, std::string_view processed_text,
                                       const std::optional<ExpressionIntent>& intent = std::nullopt);
    // When the line repeats the last corrected one within the retry timer, has the worker
    // switch off what the repeat would, waiting at most timeout; what it switched off.
    std::vector<unlearned_mapping> unlearn_before_repeat(std::string_view raw_text,
                                                         double timeout = REPEAT_WAIT_SECONDS);
    struct reject_result {
        std::string status;  // "rejected", "several" or "nothing"
        std::string source;
        std::string target;
    };
    reject_result reject_last_correction(double window_seconds = REJECT_WINDOW_SECONDS);
    // (heard key, player key) of the name one-shots still inside the retry timer.
    std::set<std::pair<std::string, std::string>> one_shot_pairs() const;

    // ---- first-hearing fixes (used by the one-shots) ----
    bool _one_shot_allowed(std::string_view kind, std::string_view heard) const;
    std::set<std::string> _one_shot_excluded(std::string_view kind, std::string_view heard) const;
    std::map<std::string, long long> _uses(std::string_view kind) const;
    void _fire_one_shot(std::string_view kind, std::string_view source, std::string_view target,
                        std::optional<double> score = std::nullopt);

    // ---- one-shot fixes of typed words (push-to-talk thread, memory only) ----
    // The digits "0" to "99" a misheard number after "type number" sounds like.
    std::optional<std::string> type_number_one_shot(std::string_view heard);
    // The marker command ("/tm 0" to "/tm 8") of a two-word marker line.
    std::optional<std::string> raid_marker_action(std::string_view line);
    // The slash command of a two-word emote line with a misheard emote word or marker.
    std::optional<std::string> one_shot_two_part_emote(std::string_view first, std::string_view second);
    // The line with misheard invite or friend words before a known player's whole name
    // made "invite" or "friend".
    std::optional<std::string> one_shot_social_prefix(const std::vector<std::string>& words);
    // The channel word a misheard first word sounds like, with its score; the caller fires it.
    std::optional<std::pair<std::string, double>> _channel_one_shot(std::string_view first_key, std::string_view rest);

    // ---- the name one-shot (push-to-talk thread; the run itself is the worker's) ----
    // The whisper, invite, friend or "type player name" line with a misheard target fixed
    // by sound, or the line unchanged. Waits at most timeout for the worker to begin the
    // run, then for its end.
    std::string apply_name_one_shot(std::string_view text, double timeout = ONE_SHOT_WAIT_SECONDS);
    struct name_one_shot_run {
        std::string text;                   // the new line, or the line as heard
        std::optional<correction_use> use;  // the one-shot's use, or none
        std::vector<unlearned_mapping> off;  // what the run switched off
    };
    // Worker side (or the caller's, while no worker runs): begun items only.
    void _name_one_shot(WorkItem& item);
    name_one_shot_run _run_name_one_shot(const std::string& text, const NameCommand& parsed, double now, bool record,
                                         double pressed);
    void _log_no_candidate(const std::vector<NameSpan>& spans, const std::vector<NameCandidate>& candidates,
                           bool record = false);
    // Up to count other candidates that sound closest to heard, as "name" and "score".
    static Json _close_candidates(std::string_view heard, const std::vector<NameCandidate>& candidates,
                                  std::string_view picked_key, std::size_t count = 3);

    // Tests: runs on the worker at the start of each item of the given kind.
    void set_item_hook(std::function<void(const std::string& event)> hook);

    // ---- the pages' operations ----
    // The readers open their own connections to db_path (never the worker's).
    std::vector<recent_correction_row> recent_corrections(long long limit = RECENT_CORRECTIONS_DEFAULT) const;
    std::vector<mapping_row> mappings(std::string_view category, const std::optional<std::string>& which = std::string("learned"),
                                      std::string_view sort = "used", std::string_view query = "") const;
    // A limit of 0 or less reads MAPPINGS_LISTED_MAX rows from offset.
    vocab_page vocab_list(const std::optional<std::string>& which = std::string("proposed"), std::string_view sort = "az",
                          std::string_view query = "", long long offset = 0, long long limit = 0) const;
    Json mapping_counts() const;
    // Pins, rejects or (flag none) clears a mapping on the worker; true when it changed
    // within timeout. One that timed out is still carried out when the worker gets there.
    bool set_mapping_flag(const std::string& kind, const std::string& source_key, const std::string& target_key,
                          const std::optional<std::string>& flag, double timeout = FLAG_WAIT_SECONDS);
    // Deletes the database parts ("names", "players", "words") on the worker; the rows
    // removed per part, or none when it did not answer in time (it still deletes later) or failed.
    std::optional<privacy::DeletedCounts> delete_data(const std::vector<std::string>& parts,
                                                      double timeout = DELETE_WAIT_SECONDS) override;

    // ---- the work queue ----
    // False when the worker has stopped for good (the item is dropped).
    bool put_work(WorkItem item);
    // Puts a waiting item and waits up to seconds for its result; its kind's time-out answer
    // when it did not come in time or the worker has stopped.
    Json wait_for_work(std::string event, Json data, double seconds);

private:
    struct Fields;

    const Clock& clock() const { return *clock_; }
    void worker(const StopEvent& stop);
    void startup();
    void tick(bool poll_due);
    void finish_worker();
    void loop_error(const std::exception& error);

    // queue
    std::optional<WorkItem> take_work();
    // Waits up to one tick for an item; true when the worker is to stop.
    bool _wait_for_items(const StopEvent& stop);
    void _drain_events();
    void handle_item(WorkItem& item);
    void dispatch_learning_item(WorkItem& item);
    void _credit_good_uses();
    void _credit_uses();
    void _credit_name_attempts();
    // The name one-shot's candidate list, filled from the database at its first use.
    std::shared_ptr<const std::vector<NameCandidate>> _name_candidates(bool include_own);
    void _store_adaptive_one_shot(const Json& data);
    void _check_repeats(const Json& line);
    void _pre_send_repeat(WorkItem& item);
    void _record_correction_used(const Json& data);
    void _announce_unlearned_mappings(const std::vector<unlearned_mapping>& off);
    void _append_journal(const Json& entry);

    // chat-log choice and the learners' reports
    void _follow_chat_log_choice();
    void _announce_unlearned(const std::string& heard, const std::string& target);
    void _announce_adaptive_unlearned(const std::vector<adaptive_update>& updates);
    void _record_name_updates(const std::vector<Json>& updates);
    // Rebuilds every lookup from the database and swaps them in at once (worker only);
    // a failing read leaves the old lookups and reaches the caller.
    void _refresh_rankings();
    Json _apply_mapping_flag_event(const Json& data);
    Json _delete_data_event(const Json& data);
    void _forget_journal_lines();
    std::vector<adaptive_update> _learn_typed(const std::string& session_uuid, const fs::path& journal,
                                             bool forget_watermark);

    // sessions
    std::optional<fs::path> _fallback_log(bool store);
    std::optional<fs::path> _session_log();
    std::optional<fs::path> _session_log_fallback();
    std::optional<wow_session_record> _find_current_proc();
    void _follow_session();
    void _start_session(const wow_session_record& run, std::optional<std::string> session_uuid = std::nullopt,
                        std::optional<double> started_at = std::nullopt);
    void _end_session();
    void _poll_active_session();
    void _import_active_flush();
    void _finalize_session(const std::string& session_uuid, const std::optional<wow_session_record>& run,
                           std::optional<double> started_at, const fs::path& journal, const std::string& source,
                           const std::optional<fs::path>& own_log);
    void _save_runtime_state();
    std::optional<runtime_state> _load_runtime_state();
    bool _recover_stale_runtime(const std::optional<wow_session_record>& current);
    void _recover_orphaned_journals(const std::vector<std::string>& skip);
    void _import_unprocessed_without_runtime();
    void _learn_live(const std::string& session_uuid);

    const Clock* clock_;
    const fs::path proc_root_;
    const fs::path root_;
    const std::optional<fs::path> home_;
    std::function<bool()> one_word_names_provider_;  // under _lock

    mutable std::recursive_mutex _lock;
    std::unique_ptr<Fields> f_;  // everything under _lock

    // the queue: its own small lock, so putting an item never waits for _lock
    mutable std::mutex queue_mutex_;
    std::deque<WorkItem> queue_;
    std::condition_variable queue_cv_;  // an item came, or close was asked
    bool stopped_ = false;     // under queue_mutex_
    bool stop_asked_ = false;  // under queue_mutex_
    bool start_failed_ = false;  // under queue_mutex_

    // worker only
    std::unique_ptr<SocialContextDB> db_owner_;
    double last_poll_mono_ = 0.0;
    std::optional<std::pair<double, std::string>> last_loop_error_;
    bool review_snapshot_done_ = false;  // this run's copy before the first flag change
    RepeatTracker repeats_;
    NameAttempts name_attempts_;

    std::atomic<SocialContextDB*> db_{nullptr};
    std::atomic<double> retry_timer_s_{INITIAL_RETRY_TIMER_SECONDS};
    std::atomic<long long> chat_log_flushes_{0};

    NamedThread thread_;  // last: it goes first
};

}  // namespace nim
