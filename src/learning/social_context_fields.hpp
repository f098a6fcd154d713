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
    // the correction uses of the line being recorded and of the one before, and the last
    // line; a deletion forgets them
    std::vector<correction_use> line_uses, previous_line_uses;
    std::optional<Json> last_line;

    UnlearnedCallback unlearned_callback;
    std::function<void()> ranking_callback;
    SessionProvider remote_session_provider;
};

}  // namespace nim
