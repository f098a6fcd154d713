// A chat-log flush import with name learning: 200 journal lines, half of them whisper,
// invite or friend tries at misheard names, and 1 MB of chat log, against 10,000 known
// players. A flush import runs at a poll on the learning worker, and a name one-shot waits
// at most 1 s for that worker to begin, so the whole import should stay well under 1 s; a
// later flush, with the known players' tables kept, under 0.5 s.
#include "learning/journal_fixture.hpp"
#include "nim_clock.hpp"
#include "social_chat_log.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int PLAYERS = 10000;
constexpr int JOURNAL_LINES = 200;
constexpr std::size_t LOG_BYTES = 1u << 20;
const std::string SESSION = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

std::string syllable_name(std::mt19937& rng) {
    static const char* parts[] = {"ka", "lo", "ren", "vi", "dor", "tha", "mel", "su", "ga", "rin",
                                  "bel", "zo", "nar", "qui", "fen", "ty", "mor", "la", "sek", "wyn"};
    std::uniform_int_distribution<int> pick(0, 19), len(2, 3);
    std::string out;
    for (int i = len(rng); i > 0; --i) out += parts[pick(rng)];
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string stamp(int second) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "4/12 %02d:%02d:%02d.000", 18 + second / 3600, second / 60 % 60, second % 60);
    return buf;
}

// One letter of the name changed: how speech to text mishears it.
std::string misheard(std::string name, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> at(1, name.size() - 1);
    std::size_t i = at(rng);
    if (name[i] == ' ') i = 1;
    name[i] = name[i] == 'e' ? 'a' : 'e';
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

struct Fixture {
    nim::test::TempDir dir;
    nim::FakeClock clock;
    std::vector<std::string> names;
    nim::fs::path template_db = dir / "template.sqlite3";
    nim::fs::path log = dir / "WoWChatLog.txt";
    nim::fs::path journal = dir / "ptt-bench.jsonl";

    Fixture() {
        std::mt19937 rng(7);
        std::set<std::string> seen;
        while (names.size() < PLAYERS) {
            std::string n = syllable_name(rng) + " " + syllable_name(rng);
            if (seen.insert(n).second) names.push_back(n);
        }
        {
            const auto friends = dir / "friends.txt";
            std::ofstream out(friends, std::ios::binary);
            for (const auto& n : names) out << "4/12 17:00:00.000  " << n << " added to friends.\n";
            out.close();
            nim::SocialContextDB db(template_db, clock);
            db.import_new(friends);
            db.close();
        }
        // 1 MB of chat over two hours; the journal's tries sit among it.
        std::uniform_int_distribution<std::size_t> who(0, names.size() - 1);
        const char* forms[] = {" says: ", " whispers: ", " yells: "};
        std::ofstream out(log, std::ios::binary);
        std::size_t bytes = 0;
        for (int i = 0; bytes < LOG_BYTES; ++i) {
            const std::string l = stamp(i * 7200 / 17000) + "  " + names[who(rng)] + forms[i % 3] +
                                  "pull after the next pack please\n";
            out << l;
            bytes += l.size();
        }
        const char* verbs[] = {"whisper", "invite", "friend"};
        for (int i = 0; i < JOURNAL_LINES; ++i) {
            nim::test::JournalLine j;
            j.time = *nim::parse_timestamp(stamp(i * 36), std::nullopt, clock);
            const std::string& target = names[who(rng)];
            if (i % 2 == 0) {
                const std::string verb = verbs[i / 2 % 3];
                j.raw = verb + " " + misheard(target, rng) + (verb == "whisper" ? " are you coming" : "");
                if (verb == "whisper") {
                    j.channel = "whisper";
                    j.explicit_ = true;
                } else {
                    j.action = "/" + verb;
                }
            } else {
                j.raw = "party pull after the next pack";
                j.channel = "party";
                j.explicit_ = true;
            }
            nim::test::append_journal(journal, SESSION, j);
        }
    }
};

// Arg 0: a later flush of the session, the database open since its first import (the
// tables of the known players kept); Arg 1: the first import after the database was opened.
void BM_NameLearningImport(benchmark::State& state) {
    const bool first = state.range(0) == 1;
    Fixture f;
    const nim::fs::path work = f.dir / "social_context.sqlite3";
    const nim::fs::path quiet = f.dir / "quiet.txt";
    { std::ofstream(quiet, std::ios::binary) << "4/12 17:30:00.000  Nothing here.\n"; }
    std::size_t updates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nim::fs::copy_file(f.template_db, work, nim::fs::copy_options::overwrite_existing);
        auto db = std::make_unique<nim::SocialContextDB>(work, f.clock);
        nim::ImportOptions o;
        o.journal_path = f.journal;
        o.session_uuid = SESSION;
        o.completed = false;
        if (!first) db->import_new(quiet, o);  // the session's flush before this one
        state.ResumeTiming();
        const auto r = db->import_new(f.log, o);
        state.PauseTiming();
        updates = r.correction_updates.size();
        db->close();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["updates"] = static_cast<double>(updates);
}
BENCHMARK(BM_NameLearningImport)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
