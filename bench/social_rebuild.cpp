// One rebuild of the learning service's lookups over a large learning database: 10,000
// players in 50,000 player-session rows, 2,000 learned aliases, 5,000 typed mappings and
// 200 flags, with a generated starter table of 40,250 entries; and the pages' counts read
// over the same file.
#include "nim_clock.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_lists.hpp"
#include "social_lookups.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace fs = std::filesystem;

// Builds one large learning database and a starter table in memory, then times two readers of
// them: the full rebuild of the lookups and the count of mappings. Both benchmarks share a single
// fixture, made by whichever runs first, and only read from it, so their order doesn't matter. The
// rebuild works through a database opened before its loop, while the count is given just the
// file's path. The rows follow from loop counters alone, so each run of the program measures the
// same mix.
constexpr int PLAYERS = 10000;
constexpr int SESSIONS = 5;  // per player
constexpr int ALIASES = 2000;
constexpr int TYPED = 5000;
constexpr int FLAGS = 200;
constexpr int STARTERS = 40250;

// Both the typed mappings and the starters pick from this with % 7, so the modulus must change
// along with the number of entries.
const char* const KINDS[] = {"intent", "emote_marker", "emote_action", "number", "command", "social_prefix", "command_word"};

std::string word(const char* stem, int i) { return std::string(stem) + std::to_string(i); }

struct Fixture {
    nim::test::TempDir dir;
    fs::path path = dir / "social_context.sqlite3";
    nim::StarterTable starters;

    Fixture() {
        nim::SocialContextDB db(path);
        auto& c = *db.db;
        c.begin();
        // Makes 100 sessions, the same product that bounds the session ids of the player rows
        // below; the two must stay equal.
        for (int s = 0; s < SESSIONS * 20; ++s)
            c.run("INSERT INTO sessions (log_path, start_offset, end_offset, imported_at) VALUES ('log', 0, 0, ?)",
                  {1.7e9 + s});
        for (int p = 0; p < PLAYERS; ++p) {
            const std::string name = word("Player", p) + (p % 3 ? "" : " Long");
            const std::string key = nim::casefold(name);
            c.run("INSERT INTO players (name_key, display_name, first_seen, last_seen) VALUES (?, ?, 1.7e9, 1.7e9)",
                  {key, name});
            // Steps of 17 modulo 100 put a player's five rows in five different sessions: player
            // 95 gets 96, 13, 30, 47 and 64. Each session ends up with 500 rows, and no player and
            // session pair comes twice.
            for (int s = 0; s < SESSIONS; ++s)
                c.run("INSERT INTO player_sessions (player_key, session_id, say, party, whisper_in, last_seen) "
                      "VALUES (?, ?, ?, ?, ?, 1.7e9)",
                      {key, static_cast<long long>(1 + (p + s * 17) % (SESSIONS * 20)), static_cast<long long>(p % 7),
                       static_cast<long long>(s), static_cast<long long>(p % 2)});
        }
        for (int a = 0; a < ALIASES; ++a)
            c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                  "active) VALUES (?, ?, ?, ?, 0.95, 1)",
                  {word("herd", a), word("herd", a), nim::casefold(word("Player", a * 3)), word("Player", a * 3)});
        // Every fifth mapping is unlearned, which leaves 4,000 active and 1,000 not. The number in
        // the heard text keeps the mapping ids unique, while the targets repeat after 300.
        for (int t = 0; t < TYPED; ++t) {
            const std::string kind = KINDS[t % 7];
            const std::string heard = word("heard ", t), target = word("target", t % 300);
            c.run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                  "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, 0.9, ?)",
                  {kind + ":" + heard, kind, nim::adaptive_key(heard), heard, nim::mapping_target_key(target), target,
                   std::string(t % 5 ? "active" : "unlearned")});
            // The flag reuses the mapping's kind and both its keys, so it refers to a row just
            // stored. Odd ones are pinned and even ones rejected, 100 of each; mapping 5 is both
            // pinned and unlearned.
            if (t < FLAGS)
                c.run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, 1)",
                      {kind, nim::adaptive_key(heard), nim::mapping_target_key(target),
                       std::string(t % 2 ? "pinned" : "rejected"), heard, target});
        }
        c.commit();
        // The heard texts begin with "starter", so none of them is the same as a typed mapping's
        // "heard 12". Each kind gets 5,750 entries.
        for (int s = 0; s < STARTERS; ++s)
            starters[KINDS[s % 7]].emplace(word("starter heard ", s), word("starter target ", s % 500));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RebuildLookups(benchmark::State& state) {
    Fixture& f = fixture();
    nim::SocialContextDB db(f.path);
    std::size_t entries = 0;
    for (auto _ : state) {
        // The result is dropped at the end of each pass, so the time includes freeing the lookups
        // as well as building them.
        const auto lookups = nim::build_lookups(db, 500, &f.starters);
        entries = lookups->adaptive_indexes.size() + lookups->rankings.size();
        benchmark::DoNotOptimize(entries);
    }
    // The loop's results are gone by now, so this builds once more, outside the timing, to report
    // how many players were ranked.
    state.counters["ranked"] = static_cast<double>(nim::build_lookups(db, 500, &f.starters)->rankings.size());
}
BENCHMARK(BM_RebuildLookups)->Unit(benchmark::kMillisecond);

void BM_MappingCounts(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const nim::Json counts = nim::read_mapping_counts(f.path);
        benchmark::DoNotOptimize(counts.size());
    }
}
BENCHMARK(BM_MappingCounts)->Unit(benchmark::kMillisecond);

}  // namespace
