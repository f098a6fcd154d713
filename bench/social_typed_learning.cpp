// Live typed learning as the worker runs it after each push-to-talk line: a session journal
// of 2,000 lines of which only the last is new, over a database of 5,000 typed mappings.
#include "nim_clock.hpp"
#include "nim_random.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times one learning call over a made-up session journal, with the database put back to the same
// state before each run. The seeded mappings are committed once; every run then opens a
// transaction, sets the mark of how far the session was learned, learns, and rolls back. Without
// the rollback the first run's results would stay and later runs would measure something else.
constexpr int LINES = 2000;
constexpr int MAPPINGS = 5000;
const std::string SESSION = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

std::vector<nim::journal_expression> session_journal() {
    std::vector<nim::journal_expression> out;
    const char* channels[] = {"say", "party", "guild", "raid"};
    double t = 1793536000.0;
    for (int i = 0; i < LINES; ++i) {
        nim::journal_expression e;
        e.index = i;
        t += i % 5 == 0 ? 30.0 : 2.0;
        e.time = t;
        e.sent_at = t + 0.5;
        e.pressed_at = t - 1.0;
        e.kind = i % 7 == 3 ? "type" : "chat";
        const bool said_channel = i % 3 == 1;
        const std::string channel = channels[i % 4];
        e.explicit_ = said_channel;
        e.channel = said_channel ? channel : "say";
        e.message = "pull the boss number " + std::to_string(i % 40);
        e.raw = (said_channel ? channel : std::string("potty")) + " " + e.message;
        e.processed = e.raw;
        out.push_back(std::move(e));
    }
    return out;
}

void BM_LiveTypedLearning(benchmark::State& state) {
    nim::test::TempDir dir;
    nim::FakeClock clock;
    nim::SocialContextDB db(dir / "social_context.sqlite3", clock);
    db.db->begin();
    for (int i = 0; i < MAPPINGS; ++i) {
        const std::string kind = nim::ADAPTIVE_TYPES[static_cast<std::size_t>(i) % nim::ADAPTIVE_TYPES.size()];
        const std::string heard = "heard" + std::to_string(i);
        // Intent mappings all lead to "party", numbers to 0 to 99, and other kinds to one of at
        // most 50 made-up targets.
        const std::string target = kind == "intent" ? "party" : kind == "number" ? std::to_string(i % 100) : "t" + std::to_string(i % 50);
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status, evidence_count, first_seen, last_seen, reasons_json) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 0, '[]')",
                   {nim::uuid4(), kind, heard, heard, target, target, 0.5, std::string(i % 4 ? "candidate" : "active")});
    }
    db.db->commit();
    const auto lines = session_journal();
    const std::string key = "adaptive_learned_upto::" + SESSION;
    for (auto _ : state) {
        state.PauseTiming();
        db.db->begin();
        // The mark is 1999, which leaves only the line with index 1999 to learn: "raid pull the
        // boss number 39", a chat line that names its channel. It is set inside the transaction,
        // so the rollback undoes it too.
        db.set_meta(key, std::to_string(LINES - 1));
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.learn_adaptive_new(lines, SESSION, 1793540000.0));
        state.PauseTiming();
        db.db->rollback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LiveTypedLearning)->Unit(benchmark::kMillisecond);

}  // namespace
