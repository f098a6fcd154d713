#include "companion_chatlog.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_utf8.hpp"

#include <algorithm>

#include <unicode/unistr.h>

namespace nim {
namespace {

std::string casefold(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
    return out;
}

// Up to max bytes at offset; nullopt when the file cannot be read.
std::optional<std::string> read_at(const fs::path& path, std::uint64_t offset, std::size_t max) {
    std::error_code ec;
    const InFile file(path, ec);
    if (!file.is_open()) return std::nullopt;
    std::string buf(max, '\0');
    // short when the file shrank since its size was taken
    const std::size_t got = file.read_at(offset, buf.data(), max, ec);
    if (ec) return std::nullopt;
    buf.resize(got);
    return buf;
}

}  // namespace

// The path's UTF-8 text: Windows' narrow form goes through the ANSI code page, which loses
// what it cannot spell.
std::string chat_log_file_key(const fs::path& path) { return casefold(path_utf8(path)); }

bool same_chat_log_path(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        std::string s = casefold(path_utf8(p));
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    };
    return norm(a) == norm(b);
}

ChatLogTail::ChatLogTail(fs::path path, Settings& settings, const Clock& clock)
    : path_(std::move(path)), settings_(settings), clock_(clock), file_key_(chat_log_file_key(path_)) {
    std::optional<Json> stored = settings_.log_state(file_key_);
    if (!stored) {
        // First sight: old history never leaves the PC.
        acked_ = size().value_or(0);
        gen_ = 1;
        sent_ = acked_;
        store_position();
        return;
    }
    const long long gen = json_int(*stored, "gen", 1);
    const long long offset = json_int(*stored, "offset", 0);
    gen_ = gen < 1 ? 1 : gen;
    acked_ = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
    sent_ = acked_;
}

std::optional<std::uint64_t> ChatLogTail::size() const {
    std::error_code ec;
    const auto n = fs::file_size(path_, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

void ChatLogTail::store_position() {
    // The position only saves work after a restart; a store that fails must not stop the
    // forwarding, and the next store writes the position again.
    try {
        settings_.set_log_state(file_key_, Json{{"gen", gen_}, {"offset", acked_}});
    } catch (const std::exception& e) {
        log_line(std::string("Chat log: could not store the position: ") + e.what());
    }
}

void ChatLogTail::skip_to_end() {
    const auto n = size();
    if (!n) return;
    if (*n < acked_) ++gen_;
    acked_ = sent_ = *n;
    skipping_line_ = false;
    store_position();
}

void ChatLogTail::rewind_unacked() {
    sent_ = acked_;
    skipping_line_ = false;
}

std::optional<Json> ChatLogTail::read_batch() {
    for (;;) {
        const auto n = size();
        if (!n) return std::nullopt;
        if (*n < acked_) {
            // A new log in the old one's place.
            ++gen_;
            acked_ = sent_ = 0;
            skipping_line_ = false;
            store_position();
        }
        if (*n <= sent_) return std::nullopt;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*n - sent_, LOG_BATCH_MAX_BYTES));
        auto data = read_at(path_, sent_, want);
        if (!data || data->empty()) return std::nullopt;

        if (skipping_line_) {
            // The rest of a line longer than a batch: never sent, not even in part.
            const auto lf = data->find('\n');
            if (lf == std::string::npos) {
                sent_ += data->size();
                return std::nullopt;
            }
            sent_ += lf + 1;
            skipping_line_ = false;
            continue;
        }

        const auto last = data->rfind('\n');
        if (last == std::string::npos) {
            if (data->size() == LOG_BATCH_MAX_BYTES) {
                sent_ += data->size();
                skipping_line_ = true;
            }
            return std::nullopt;  // an unfinished last line waits for its line feed
        }

        const std::uint64_t start = sent_;
        Json lines = Json::array();
        std::size_t from = 0;
        while (from <= last) {
            const std::size_t lf = data->find('\n', from);
            std::string_view raw(data->data() + from, lf - from);
            while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            std::string text = sanitize_utf8(raw);
            if (!text.empty()) lines.push_back(Json::array({start + lf + 1, std::move(text)}));
            from = lf + 1;
        }
        sent_ = start + last + 1;
        return Json{{"t", "log"},   {"file", file_key_}, {"gen", gen_},   {"start", start},
                    {"end", sent_}, {"pc_now", pc_clock_now(clock_)}, {"lines", std::move(lines)}};
    }
}

void ChatLogTail::acknowledge(long long gen, long long end) {
    if (gen != gen_ || end < 0 || static_cast<std::uint64_t>(end) <= acked_) return;
    acked_ = std::min(static_cast<std::uint64_t>(end), sent_);
    store_position();
}

}  // namespace nim
