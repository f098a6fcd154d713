#pragma once
// Push-to-talk journal lines written as the learning worker writes them, for the learners'
// tests: one JSON object a line, fields in the worker's order.
#include "nim_json.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace nim::test {

struct JournalLine {
    double time = 0.0;
    std::string raw;
    std::string processed;  // empty: the raw text
    std::string kind = "chat";
    std::optional<std::string> channel;
    std::optional<std::string> message;
    std::optional<std::string> action;
    bool explicit_ = false;
    double sent_after = 0.0;
    std::optional<double> pressed_at;  // none: the line's time
};

inline Json journal_json(const JournalLine& l, const std::string& session) {
    const std::string processed = l.processed.empty() ? l.raw : l.processed;
    Json e = Json::object();
    e["event"] = "expression";
    e["time"] = l.time;
    e["pressed_at"] = l.pressed_at ? Json(*l.pressed_at) : Json(l.time);
    e["sent_at"] = l.time + l.sent_after;
    e["raw_text"] = l.raw;
    e["text"] = processed;
    e["processed_text"] = processed;
    e["kind"] = l.kind;
    e["channel"] = l.channel ? Json(*l.channel) : Json();
    e["message"] = l.message ? Json(*l.message) : Json();
    e["action"] = l.action ? Json(*l.action) : Json();
    e["explicit"] = l.explicit_;
    e["session_uuid"] = session;
    return e;
}

inline void append_journal(const std::filesystem::path& file, const std::string& session, const JournalLine& l) {
    std::ofstream(file, std::ios::binary | std::ios::app)
        << dump_json(journal_json(l, session), JsonStyle{.ensure_ascii = false}) << "\n";
}

inline void append_raw_journal(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text << "\n";
}

}  // namespace nim::test
