#pragma once
// The learning worker's file readers as fuzz targets: one push-to-talk journal line and the
// runtime file. Shared by the fuzz programs and the replay of their inputs in the tests.
#include "social_context.hpp"
#include "social_db.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nim::fuzz {

// A line read as the importer reads it, then turned into the learners' records.
inline void social_journal_line(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    static const std::optional<std::string> session = std::string("0f8fad5b-d9cb-469f-a165-70867728950e");
    for (const auto& filter : {std::optional<std::string>(), session}) {
        auto parsed = read_journal_line(line, filter);
        if (!parsed) continue;
        if (!parsed->is_object()) std::abort();
        const std::vector<journal_record> records{{0, std::move(*parsed)}};
        for (const auto& e : SocialContextDB::_journal_expressions(records))
            if (e.raw.empty()) std::abort();
    }
}

// What the runtime file reads never names a journal outside the settings folder nor a
// session id that is no UUID, and writing it back reads the same.
inline void social_runtime_file(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path cfg = "/tmp/nimbrel-fuzz-settings";
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto state = parse_runtime_state(text, cfg);
    if (!state) return;
    if (!state->session_uuid.empty() && !is_session_uuid(state->session_uuid)) std::abort();
    if (state->journal_path && !is_journal_in(cfg, *state->journal_path)) std::abort();
    const auto again = parse_runtime_state(dump_runtime_state(*state), cfg);
    if (!again || again->session_uuid != state->session_uuid || again->pid != state->pid ||
        again->journal_path != state->journal_path || again->process_token != state->process_token)
        std::abort();
}

}  // namespace nim::fuzz
