#pragma once
// The manager's fields under its lock, shared by its source files.
#include "social_context.hpp"
#include "social_lookups.hpp"

namespace nim {

struct SocialContextManager::Fields {
    std::optional<fs::path> log_path;  // the fallback chat log; only the worker changes it
    std::optional<std::string> device_id;

    // the followed session
    std::optional<wow_session_record> active_proc;
    std::optional<std::string> session_uuid;
    std::optional<double> session_started_at;
    std::optional<fs::path> journal_path;
    std::optional<fs::path> session_log_path;
    std::optional<LogSignature> log_signature;
    std::string logging_state = LOGGING_NEEDS_ENABLE;
    std::optional<double> last_logging_assertion;

    // the chat-log permission
    std::function<bool()> chat_log_allowed_provider;
    double chat_log_checked_at = 0.0;  // monotonic; 0.0: never asked
    bool chat_log_ok = false;

    // the lookups, replaced whole by each rebuild
    std::shared_ptr<const SocialLookups> lookups = std::make_shared<const SocialLookups>();
    PendingOneShots one_shots_pending;
    // the name one-shot's candidate lists; none until asked, emptied by each rebuild
    std::shared_ptr<const std::vector<NameCandidate>> name_candidates, name_candidates_own;
    // the turn: whether the current line is recorded, its press time, the uses of the line
    // being recorded and of the one before with their monotonic start times, and the last
    // sent line; a deletion forgets the uses and the last line
    bool capture_corrections = false;
    std::optional<double> turn_pressed_at;
    std::vector<correction_use> line_uses, previous_line_uses;
    std::optional<double> line_started, previous_started;
    struct LastLine {
        double time = 0.0;               // wall clock, when it finished
        std::vector<std::string> words;  // its heard text's adaptive key, split
        bool uses = false;               // some use other than a name one-shot changed it
    };
    std::optional<LastLine> last_line;
    // the current line's first one-shot firings, queued only once the line is sent
    std::vector<Json> line_one_shots;
    // (heard key, player key) of name one-shots inside their retry timer
    std::set<std::pair<std::string, std::string>> one_shot_pairs;
    std::function<void(const std::string&)> item_hook;

    UnlearnedCallback unlearned_callback;
    std::function<void()> ranking_callback;
    SessionProvider remote_session_provider;
};

}  // namespace nim
