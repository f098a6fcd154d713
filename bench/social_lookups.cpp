// Every push-to-talk lookup of one 255-byte line against a running learning service whose
// database holds 10,000 known players and 2,000 learned aliases, beside a generated starter
// table of 40,250 entries, with each learned mapping that changes the line noted as a use.
#include "nim_clock.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_context.hpp"
#include "social_db.hpp"
#include "social_lookups.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace fs = std::filesystem;

// Fills a temporary SQLite database, starts one manager on it and times the corrections a spoken
// line goes through. The fixture commits its rows and lets go of its own database object before
// the manager gets the same path, then waits for the manager's lookups to fill. Each timed run
// begins a new line and hands the text from one correction to the next, while the resolvers read
// the uncorrected line. The fixture is static, so this costly setup happens once, however often
// the benchmark library calls the function.
constexpr int PLAYERS = 10000;
constexpr int ALIASES = 2000;
constexpr int STARTERS = 40250;

const char* const KINDS[] = {"intent", "emote_marker", "emote_action", "number", "command", "social_prefix", "command_word"};

std::string word(const char* stem, int i) { return std::string(stem) + std::to_string(i); }

// Members are built in the order written and destroyed in reverse: path needs dir, and the manager
// goes before the directory that holds its files.
struct Fixture {
    nim::test::TempDir dir;
    fs::path path = dir / "cfg" / "social_context.sqlite3";
    std::unique_ptr<nim::SocialContextManager> manager;

    Fixture() {
        fs::create_directories(dir / "cfg");
        fs::create_directories(dir / "proc");
        {
            nim::SocialContextDB db(path);
            auto& c = *db.db;
            // One transaction holds all the inserts; otherwise SQLite would commit each row on its
            // own and the setup would take far longer.
            c.begin();
            for (int p = 0; p < PLAYERS; ++p) {
                const std::string name = word("Player", p) + (p % 3 ? "" : " Long");
                c.run("INSERT INTO players (name_key, display_name, first_seen, last_seen) VALUES (?, ?, 1.7e9, 1.7e9)",
                      {nim::casefold(name), name});
            }
            for (int a = 0; a < ALIASES; ++a) {
                // The targets are multiples of 3, the players stored with " Long", so each alias
                // leads to a known player: "herd 12" gives "Player36 Long". The highest, 1999 * 3
                // = 5997, must stay below PLAYERS.
                const std::string heard = word("herd ", a), name = word("Player", a * 3) + " Long";
                c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, "
                      "confidence, active) VALUES (?, ?, ?, ?, 0.95, 1)",
                      {nim::casefold(heard), heard, nim::casefold(name), name});
            }
            c.run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                  "target_text, confidence, status) VALUES ('intent:gilled', 'intent', 'gilled', 'gilled', 'guild', "
                  "'guild', 0.9, 'active')");
            c.commit();
        }
        nim::SocialContextOptions o;
        o.db_path = path;
        o.log_path = dir / "WoWChatLog.txt";
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.chat_log_allowed_provider = [] { return true; };
        auto starters = std::make_shared<nim::StarterTable>();
        for (int s = 0; s < STARTERS; ++s)
            (*starters)[KINDS[s % 7]].emplace(word("starter heard ", s), word("starter target ", s % 500));
        o.starters = std::move(starters);
        manager = nim::SocialContextManager::create(std::move(o));
        // Waits up to 60 s for at least 1,000 aliases to show in the lookups, so the timed runs
        // don't start on empty tables.
        nim::test::eventually([&] { return manager->lookups()->learned_alias_index.size() >= ALIASES / 2; }, 60.0);
    }
};

void BM_PushToTalkLookups(benchmark::State& state) {
    static Fixture f;
    nim::SocialContextManager& m = *f.manager;
    std::string line = "gilled tell herd 12 and player9 long that type 3 4 start dual, then ";
    while (line.size() < 255) line += "herd 7 player30 long ";
    // The opening is 68 characters and each repeat adds 21, so nine repeats reach 257; the cut to
    // 255 leaves "lon" as the last word.
    line.resize(255);
    for (auto _ : state) {
        m.begin_expression_corrections();  // each run a new recorded line, so its uses are noted
        std::string text = m.apply_adaptive_intent_correction(line);
        text = m.apply_bare_type_word_correction(text);
        text = m.apply_type_word_correction(text);
        text = m.canonicalize_transcript_names(text);
        text = m.apply_learned_corrections(text);
        benchmark::DoNotOptimize(m.resolve_player_target(line));
        benchmark::DoNotOptimize(m.swap_command_words(line));
        for (const char* kind : nim::ADAPTIVE_TYPES) benchmark::DoNotOptimize(m.resolve_adaptive_alias(kind, "gilled"));
        const nim::MessageNameFix fixed = m.fix_names_in_message(text);
        benchmark::DoNotOptimize(fixed.spans.size());
    }
    state.counters["uses"] = static_cast<double>(m.expression_uses().size());
    state.counters["starters"] = static_cast<double>(f.manager->lookups()->starter_virtual.size());
}
BENCHMARK(BM_PushToTalkLookups)->Unit(benchmark::kMicrosecond);

}  // namespace
