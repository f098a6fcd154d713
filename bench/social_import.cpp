// The first import of a long chat log into a fresh learning database: about one line in ten
// social, 500 players, two own characters and a journal of 200 lines.
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t LOG_BYTES = 64u << 20;
constexpr int PLAYERS = 500;
constexpr int JOURNAL_SENT = 100;  // each matches an own line in the log; as many expressions

std::string stamp(double seconds) {
    const long ms = static_cast<long>(seconds * 1000.0) % (24L * 3600 * 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "4/12 %02ld:%02ld:%02ld.%03ld  ", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return buf;
}

struct Fixture {
    nim::test::TempDir dir;
    fs::path log = dir / "WoWChatLog.txt";
    fs::path journal = dir / "ptt-bench.jsonl";
    std::size_t bytes = 0;

    explicit Fixture(const nim::Clock& clock) {
        std::ofstream out(log, std::ios::binary);
        std::ofstream jr(journal, std::ios::binary);
        const char* own[] = {"Ownerone", "Ownertwo"};
        const char* social[] = {" says: ", " whispers: ", " yells: "};
        std::string buf;
        long i = 0;
        int sent = 0;
        while (bytes < LOG_BYTES) {
            const double t = 3600.0 + i * 0.04;
            buf = stamp(t);
            if (i % 10 == 0) {
                const int p = static_cast<int>((i / 10) % PLAYERS);
                if (p < 2 && sent < JOURNAL_SENT) {
                    const std::string msg = "going to the bank now " + std::to_string(sent);
                    buf += std::string(own[p]) + " says: " + msg;
                    const double when = *nim::parse_timestamp(stamp(t).substr(0, stamp(t).size() - 2), std::nullopt, clock);
                    nim::Json s = nim::Json::object();
                    s["event"] = "sent";
                    s["time"] = when;
                    s["channel"] = "say";
                    s["message"] = msg;
                    s["explicit"] = false;
                    s["session_uuid"] = "bench";
                    nim::Json e = nim::Json::object();
                    e["event"] = "expression";
                    e["time"] = when;
                    e["raw_text"] = "say " + msg;
                    e["text"] = msg;
                    e["kind"] = "chat";
                    e["channel"] = "say";
                    e["message"] = msg;
                    e["explicit"] = false;
                    e["session_uuid"] = "bench";
                    jr << nim::dump_json(e, {.ensure_ascii = false}) << "\n"
                       << nim::dump_json(s, {.ensure_ascii = false}) << "\n";
                    ++sent;
                } else {
                    buf += "Player" + std::string(1, static_cast<char>('a' + p % 26)) + std::to_string(p) +
                           social[i % 3] + "anyone up for the dungeon tonight";
                }
            } else {
                buf += "You receive loot: [Linen Cloth]x2. Your skill in Cooking has increased.";
            }
            buf += "\n";
            out << buf;
            bytes += buf.size();
            ++i;
        }
    }
};

void BM_ChatLogImport(benchmark::State& state) {
    static const nim::FakeClock clock(1776000000.0);
    static Fixture fixture(clock);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = fixture.dir / ("social-" + std::to_string(round++) + ".sqlite3");
        auto db = std::make_unique<nim::SocialContextDB>(file, clock);
        state.ResumeTiming();
        nim::ImportOptions o;
        o.session_uuid = "bench";
        o.journal_path = fixture.journal;
        const auto r = db->import_new(fixture.log, o);
        benchmark::DoNotOptimize(r.events);
        state.PauseTiming();
        if (r.bytes != static_cast<long long>(fixture.bytes) || r.own_learned.size() != 2)
            state.SkipWithError("the import did not read the whole log or learn both own characters");
        db.reset();
        std::error_code ec;
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext, ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fixture.bytes));
}
BENCHMARK(BM_ChatLogImport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
