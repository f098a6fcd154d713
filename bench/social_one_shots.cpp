// One name one-shot run on the learning worker against 10,000 ranked players, as the
// push-to-talk turn sees it: the hand-over, the run (candidates, pick, store) and the
// rebuild of the lookups that follows the store. The turn waits for a begun run to its end,
// so the run should take under 250 ms with the candidate list empty (as after every
// rebuild, "cold") and under 50 ms with it filled ("warm").
#include "nim_clock.hpp"
#include "nim_log.hpp"
#include "social_context.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int PLAYERS = 10000;

std::string one_shot_syllables(std::mt19937& rng) {
    static const char* parts[] = {"ka", "lo", "ren", "vi", "dor", "tha", "mel", "su", "ga", "rin",
                                  "bel", "zo", "nar", "qui", "fen", "ty", "mor", "la", "sek", "wyn"};
    std::uniform_int_distribution<int> pick(0, 19), len(2, 3);
    std::string out;
    for (int i = len(rng); i > 0; --i) out += parts[pick(rng)];
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Lower-cased with its last letter doubled: misheard, though it sounds the same.
std::string heard_as(const std::string& name) {
    std::string out;
    for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out + out.back();
}

struct OneShotFixture {
    nim::test::TempDir dir;
    nim::FakeClock clock{1800000000.0};
    nim::LogCapture quiet;  // the run's log lines stay out of the figures' output
    std::vector<std::string> names;
    std::unique_ptr<nim::SocialContextManager> manager;
    std::size_t next = 0;

    OneShotFixture() {
        std::mt19937 rng(11);
        std::set<std::string> seen;
        while (names.size() < PLAYERS) {
            std::string n = one_shot_syllables(rng) + " " + one_shot_syllables(rng);
            if (seen.insert(n).second) names.push_back(n);
        }
        const nim::fs::path db_file = dir / "cfg" / "social_context.sqlite3";
        nim::fs::create_directories(db_file.parent_path());
        nim::fs::create_directories(dir / "proc");
        {
            const nim::fs::path log = dir / "WoWChatLog.txt";
            std::ofstream out(log, std::ios::binary);
            // Players talked with more or less: scores spread as in a real log.
            for (std::size_t i = 0; i < names.size(); ++i) {
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "1/15 07:%02zu:%02zu.000", i / 60 % 60, i % 60);
                for (std::size_t n = 0; n <= i % 6; ++n) out << stamp << "  " << names[i] << " whispers: hi\n";
                for (std::size_t n = 0; n < i % 5; ++n) out << stamp << "  " << names[i] << " says: hello\n";
            }
            out.close();
            nim::SocialContextDB db(db_file, clock);
            nim::ImportOptions o;
            o.session_uuid = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
            o.completed = true;
            db.import_new(log, o);
        }
        nim::SocialContextOptions o;
        o.db_path = db_file;
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir.path();
        o.home = dir.path();
        o.chat_log_allowed_provider = [] { return true; };
        manager = nim::SocialContextManager::create(std::move(o));
        nim::test::eventually([&] { return manager->lookups()->structural_name_index.size() >= PLAYERS / 2; }, 120.0);
    }

    // A whisper to the next player, misheard; a player never tried before, long after the
    // last line, so no attempt is live.
    std::string next_line() {
        clock.advance(1000.0);
        return "whisper " + heard_as(names[next++ % names.size()]) + " see you soon";
    }
};

OneShotFixture& one_shot_fixture() {
    static OneShotFixture f;
    return f;
}

void run_name_one_shots(benchmark::State& state, bool warm) {
    OneShotFixture& f = one_shot_fixture();
    long long fixed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string line = f.next_line();
        if (warm) {
            // A test line fills the candidate list and stores nothing, so no rebuild empties it.
            f.manager->begin_expression_corrections(false);
            (void)f.manager->apply_name_one_shot(line, 30.0);
        }
        f.manager->begin_expression_corrections(true, f.clock.wall());
        state.ResumeTiming();
        const std::string out = f.manager->apply_name_one_shot(line, 30.0);
        state.PauseTiming();
        if (out != line) ++fixed;
        f.manager->finish_expression_corrections(line, out);
        state.ResumeTiming();
    }
    state.counters["fixed"] = benchmark::Counter(static_cast<double>(fixed), benchmark::Counter::kAvgIterations);
}

void BM_NameOneShotRun_cold(benchmark::State& state) { run_name_one_shots(state, false); }
void BM_NameOneShotRun_warm(benchmark::State& state) { run_name_one_shots(state, true); }

}  // namespace

BENCHMARK(BM_NameOneShotRun_cold)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_NameOneShotRun_warm)->Unit(benchmark::kMillisecond)->Iterations(20);
