#pragma once
// The player's privacy answers (privacy.json) and the rules every other part asks. The
// answers are read afresh at each call, never kept: a change by any writer applies at the
// next question.
#include "nim_json.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace nim::privacy {

namespace fs = std::filesystem;

inline const std::string AGE_UNDER_16 = "under_16";
inline const std::string AGE_16_OR_OLDER = "16_or_older";
inline const std::string AGES[] = {AGE_UNDER_16, AGE_16_OR_OLDER};
inline const std::string UNDER_16 = "under_16";
inline const std::string NOTICE_NOT_READ = "notice_not_read";
inline const std::string ACCEPTED = "accepted";
inline const std::string DECLINED = "declined";
inline const std::string PRIVACY_FILE_NAME = "privacy.json";

// privacy.json in the settings folder in force.
fs::path privacy_file();

// Removes the temporary files that writes killed midway left in folder (only names this
// module makes; those of a running process stay). Answers how many went.
std::size_t remove_leftover_temps(const fs::path& folder);

// The normalised answers: a value of the wrong type reads as not given.
struct Answers {
    std::optional<std::string> notice_version;
    bool read = false;
    std::optional<std::string> age;
    Json answered_at = nullptr;  // as stored
    std::optional<std::string> licence_version;
    std::optional<bool> chat_log;
    double chat_log_changed_at = 0.0;
    bool chat_log_announced = false;
};

// Never fails: anything unreadable gives the empty record (not answered).
Answers load_answers(const fs::path& path = privacy_file());
Answers normalise(const Json& stored);

// The rules over a record already loaded...
bool blocks_talk(const Answers& a);
bool licence_changed(const Answers& a);
bool needs_screen(const Answers& a);
bool notice_changed(const Answers& a);
std::optional<bool> chat_log_choice(const Answers& a);
bool chat_log_allowed(const Answers& a);
std::optional<std::string> data_choice_base(const Answers& a);
bool eligible(const Answers& a);
// ...and the same rules reading the file.
bool blocks_talk(const fs::path& path = privacy_file());
bool needs_screen(const fs::path& path = privacy_file());
bool notice_changed(const fs::path& path = privacy_file());
std::optional<bool> chat_log_choice(const fs::path& path = privacy_file());
bool chat_log_allowed(const fs::path& path = privacy_file());
std::optional<std::string> data_choice_base(const fs::path& path = privacy_file());
bool eligible(const fs::path& path = privacy_file());

// A bug report's data_choice: the base reason when set, else accepted or declined.
std::string data_choice(const std::optional<std::string>& base, bool yes);

// The writers below read the file first and keep what they do not change. A file that is
// there but cannot be read makes them throw std::system_error (with a log line) and
// leaves it as it was; a missing or damaged one counts as empty.

// Continue on the privacy screen. Throws std::invalid_argument for an unknown age (and
// writes nothing), std::system_error when the file cannot be read or written. No chat-log answer
// keeps the stored choice. Returns the record written.
Json save_answers(bool read, const std::string& age, const fs::path& path = privacy_file(),
                  std::optional<double> now = std::nullopt, std::optional<bool> chat_log = std::nullopt);

// The chat-log switch (changed_at: a synced change's time on this clock). The file is
// written back with every other key kept. Returns the new record and whether the stored
// choice changed.
std::pair<Answers, bool> set_chat_log(bool on, const fs::path& path = privacy_file(),
                                      std::optional<double> now = std::nullopt,
                                      std::optional<double> changed_at = std::nullopt);

// True exactly once after the choice was switched on: the caller then shows its toast.
bool mark_chat_log_announced(const fs::path& path = privacy_file());

// The privacy_status document for the pages.
Json status(const fs::path& path = privacy_file());

}  // namespace nim::privacy
