#pragma once
// Following WoW's chat log for the paired Deck: one file's position (the offset the Deck
// confirmed, and how far batches went out), stored per file in the settings store so that
// nothing is lost when the link drops and nothing old ever leaves the PC.
#include "companion_settings.hpp"
#include "nim_clock.hpp"
#include "nim_json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nim {

namespace fs = std::filesystem;

inline constexpr std::size_t LOG_BATCH_MAX_BYTES = 49152;
inline constexpr int LOG_BATCHES_PER_TICK = 8;

// The store's key of a chat-log file: its path as text, case-folded.
std::string chat_log_file_key(const fs::path& path);
// Whether two paths name the same file as Windows sees paths: without regard to case or
// the kind of slash.
bool same_chat_log_path(const fs::path& a, const fs::path& b);

// The follower of one chat-log file. Not locked itself: the link server's lock owns it.
class ChatLogTail {
public:
    // Positioned as stored, or at the file's end on first sight.
    ChatLogTail(fs::path path, Settings& settings, const Clock& clock = system_clock());

    const fs::path& path() const { return path_; }
    const std::string& file_key() const { return file_key_; }
    long long gen() const { return gen_; }
    std::uint64_t acked() const { return acked_; }
    std::uint64_t sent() const { return sent_; }

    // Everything written so far counts as sent and confirmed.
    void skip_to_end();
    // The next batch starts again at the confirmed offset.
    void rewind_unacked();
    // One "log" message of whole lines, or nullopt.
    std::optional<Json> read_batch();
    // The Deck stored everything before end of generation gen.
    void acknowledge(long long gen, long long end);

private:
    std::optional<std::uint64_t> size() const;
    void store_position();

    fs::path path_;
    Settings& settings_;
    const Clock& clock_;
    std::string file_key_;
    long long gen_ = 1;
    std::uint64_t acked_ = 0;
    std::uint64_t sent_ = 0;
    // Inside a line longer than one batch: its bytes up to the next line feed are passed over.
    bool skipping_line_ = false;
};

}  // namespace nim
