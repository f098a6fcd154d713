// The first import of a long chat log into a fresh learning database, for three shapes of
// log: about one line in ten social (500 players, two own characters, a journal of 200
// lines); half the lines events of every kind over 310 players of four realms (names with
// apostrophes, hyphens, Cyrillic letters and ß), the other half numbered channels, loot with
// item links and online notices, with own lines among them and three lines in ten ending
// in CR LF; and lines that give no event at all.
// MB_per_cpu_second is the import's own CPU time, measured around the call.
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// 64 MiB, or 67,108,864 bytes; a log ends with the first line that reaches this size.
constexpr std::size_t LOG_BYTES = 64u << 20;
constexpr int JOURNAL_SENT = 100;  // each matches an own line in the log; as many expressions

// The values serve both as benchmark arguments and as indexes into the fixture array, so a new
// shape needs a larger array and another Arg.
enum Shape { MIXED, EVENT_HEAVY, NO_EVENTS };

std::string stamp(double seconds) {
    const long ms = static_cast<long>(seconds * 1000.0) % (24L * 3600 * 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "4/12 %02ld:%02ld:%02ld.%03ld  ", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return buf;
}

// The number alone keeps the names distinct; 27 gives "Playerb27".
std::string player(int p) { return "Player" + std::string(1, static_cast<char>('a' + p % 26)) + std::to_string(p); }

// The event-heavy log's players: 310 names over four realms, some written with a realm.
constexpr int HEAVY_PLAYERS = 310;
std::string heavy_player(int p) {
    static const char* realms[] = {"Silvermoon", "Kel'Thuzad", "Azjol-Nerub", "Ревущийфьорд"};
    static const char* stems[] = {"Brisa", "Dagna", "Тралл", "Weißbart", "Ősz", "Kaelen", "Morgrim", "Élodie", "Snorri",
                                  "Ярослава", "Thrayn"};
    std::string name = std::string(stems[p % 11]) + static_cast<char>('a' + p / 11 % 26);
    // Two names in three carry a realm. The letter repeats from p = 286 on, and there the realm
    // keeps the names apart: 0 is "Brisaa" and 286 is "Brisaa-Azjol-Nerub".
    if (p % 3) name += "-" + std::string(realms[p % 4]);
    return name;
}

std::string item_link(long n) {
    static const char* items[] = {"[Linen Cloth]", "[Heavy Stone]", "[Thunderfury, Blessed Blade of the Windseeker]",
                                  "[Arcanite Bar]", "[Major Healing Potion]"};
    // The id and the label cycle separately, over 97 and 5 values, so 485 different links come up
    // before one repeats. For n = 100 the id is 2592 and the label "[Linen Cloth]".
    return "|cff1eff00|Hitem:" + std::to_string(2589 + n % 97) + "::::::::60:::::|h" + items[n % 5] + "|h|r";
}

// One line of every event kind in turn, for player p.
std::string event_body(long n, int p) {
    const std::string name = heavy_player(p);
    // The caller takes p as n modulo 310, and 310 and 16 are both even, so a player meets at most
    // the eight kinds that share its parity.
    switch (n % 16) {
    case 0: return name + " says: anyone up for the dungeon tonight";
    case 1: return name + " whispers: are you still looking for a tank";
    case 2: return "To " + name + ": yes, send an invite";
    case 3: return name + " yells: world boss at the lake";
    case 4: return "|Hchannel:GUILD|h[Guild]|h " + name + ": raid at eight tonight";
    case 5: return "|Hchannel:PARTY|h[Party]|h " + name + ": pull after the next pack";
    case 6: return "|Hchannel:RAID|h[Raid]|h " + name + ": stack on the marker";
    case 7: return "|Hchannel:OFFICER|h[Officer]|h " + name + ": loot council after the run";
    case 8: return "|Hchannel:INSTANCE_CHAT|h[Instance]|h " + name + ": need " + item_link(n);
    case 9: return "You wave at " + name + ".";
    case 10: return name + " joins the party.";
    case 11: return name + " invites you to join a group.";
    case 12: return name + " has joined the guild.";
    case 13: return name + " added to friends.";
    case 14: return name + " removed from friends list.";
    default: return name + " says: ready when you are, " + item_link(n) + " is mine";
    }
}

// A line of the event-heavy log that gives no event.
std::string noise_body(long n, int p) {
    const std::string name = heavy_player(p);
    switch (n % 4) {
    case 0: return "[2. Trade] " + name + ": WTS " + item_link(n) + " " + item_link(n + 1) + " pst";
    case 1: return "[1. General - Orgrimmar] " + name + ": lf healer for the weekly";
    case 2: return "You receive loot: " + item_link(n) + "x" + std::to_string(1 + n % 5) + ".";
    default: return "|Hplayer:" + name + "|h[" + name + "]|h has come online.";
    }
}

// Owns one generated log with its journal, both removed with the temporary folder. The folder must
// stay the first member, because the two paths are initialised from it.
struct Fixture {
    nim::test::TempDir dir;
    fs::path log = dir / "WoWChatLog.txt";
    fs::path journal = dir / "ptt-bench.jsonl";
    std::size_t bytes = 0;

    Fixture(Shape shape, const nim::Clock& clock) {
        // Binary mode keeps the line endings as written, so the count in bytes matches the file.
        // The stream is local, so it is flushed and closed when the constructor ends.
        std::ofstream out(log, std::ios::binary);
        std::ofstream jr(journal, std::ios::binary);
        const char* own[] = {"Ownerone", "Ownertwo"};
        const char* social[] = {" says: ", " whispers: ", " yells: "};
        const int players = shape == EVENT_HEAVY ? HEAVY_PLAYERS : 500;
        // Spacing of the event slots: every second line in the event-heavy log, every tenth in the
        // mixed one.
        const long every = shape == EVENT_HEAVY ? 2 : 10;
        std::string buf;
        long i = 0;
        int sent = 0;
        while (bytes < LOG_BYTES) {
            // Lines are 0.04 s apart from 01:00 on, so event slots fall 0.08 s apart in the
            // event-heavy log and 0.4 s apart in the mixed one.
            const double t = 3600.0 + static_cast<double>(i) * 0.04;
            buf = stamp(t);
            const long n = i / every;
            const int p = static_cast<int>(n % players);
            // Slots of players 0 and 1 go to the two own characters until 100 messages are sent,
            // 50 for each. After that the same slots give ordinary lines. The log without events
            // never gets here, so its journal stays empty.
            if (shape != NO_EVENTS && i % every == 0 && p < 2 && sent < JOURNAL_SENT) {
                const std::string msg = "going to the bank now " + std::to_string(sent);
                buf += std::string(own[p]) + " says: " + msg;
                // Parses the very stamp written to the log, less its two trailing spaces, through
                // the clock the database also gets. The journal time then agrees with the time of
                // the log line, which has no year of its own.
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
                // The expression goes out before the sent record, although it is built second;
                // both carry the same time and message.
                jr << nim::dump_json(e, {.ensure_ascii = false}) << "\n"
                   << nim::dump_json(s, {.ensure_ascii = false}) << "\n";
                ++sent;
            } else if (shape == EVENT_HEAVY && i % every == 0) {
                // Own lines keep coming after the journal's, so adjacency is worked for all along.
                buf += n % 40 == 20 ? std::string(own[n % 80 == 20]) + " says: on my way" : event_body(n, p);
            } else if (shape == EVENT_HEAVY) {
                // 7 shares no factor with 310, so these lines also reach every player, but in
                // another order than the events: slot 45 has event player 45 and noise player 5.
                buf += noise_body(n, static_cast<int>((n * 7) % players));
            } else if (shape == MIXED && i % every == 0) {
                // Here i is a multiple of 10, which moves on by one modulo 3 each time, so says,
                // whispers and yells take turns.
                buf += player(p) + social[i % 3] + "anyone up for the dungeon tonight";
            } else {
                // Fills the other nine lines in ten of the mixed log and the whole of the log
                // without events.
                buf += "You receive loot: [Linen Cloth]x2. Your skill in Cooking has increased.";
            }
            buf += shape == EVENT_HEAVY && i % 10 < 3 ? "\r\n" : "\n";
            out << buf;
            // Line endings count too, as the import's byte count is compared with this sum.
            bytes += buf.size();
            ++i;
        }
    }
};

// Counts processor time of the calling thread alone, so waiting on the disk is left out, and so is
// work done on any other thread.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ChatLogImport(benchmark::State& state) {
    // A fixed time gives the generated journal and each import the same notion of now on every
    // run.
    static const nim::FakeClock clock(1776000000.0);
    const auto shape = static_cast<Shape>(state.range(0));
    static std::unique_ptr<Fixture> fixtures[3];
    // Built on first use and kept until the program ends, because the library may call this
    // function several times per shape and each log is 64 MiB.
    if (!fixtures[shape]) fixtures[shape] = std::make_unique<Fixture>(shape, clock);
    const Fixture& fixture = *fixtures[shape];
    int round = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass opens a new database file, so no import can pick up where an earlier one
        // stopped. The numbering restarts with every call, which works because the files are
        // deleted after each pass.
        const fs::path file = fixture.dir / ("social-" + std::to_string(round++) + ".sqlite3");
        auto db = std::make_unique<nim::SocialContextDB>(file, clock);
        state.ResumeTiming();
        nim::ImportOptions o;
        o.session_uuid = "bench";
        o.journal_path = fixture.journal;
        const double before = thread_cpu_seconds();
        const auto r = db->import_new(fixture.log, o);
        cpu += thread_cpu_seconds() - before;
        benchmark::DoNotOptimize(r.events);
        state.PauseTiming();
        // Checked with the timer paused. A pass counts only if every byte was read, both own
        // characters were learned where the log has them, and the log without events gave none.
        if (r.bytes != static_cast<long long>(fixture.bytes) || (shape != NO_EVENTS && r.own_learned.size() != 2) ||
            (shape == NO_EVENTS && r.events != 0))
            state.SkipWithError("the import did not read the whole log or learn both own characters");
        // The database must be closed before its files go. SQLite may leave -wal and -shm files
        // beside it, and the error code keeps a failed removal from throwing.
        db.reset();
        std::error_code ec;
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext, ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fixture.bytes));
    // Decimal megabytes over the summed import time: 10 passes of 67.1 MB in 5 s of processor time
    // give about 134. The test for zero avoids a division by zero when no time was measured.
    state.counters["MB_per_cpu_second"] =
        cpu > 0.0 ? static_cast<double>(state.iterations()) * static_cast<double>(fixture.bytes) / 1e6 / cpu : 0.0;
}
BENCHMARK(BM_ChatLogImport)
    ->ArgName("shape")  // 0 mixed, 1 event-heavy, 2 no events
    ->Arg(MIXED)
    ->Arg(EVENT_HEAVY)
    ->Arg(NO_EVENTS)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
