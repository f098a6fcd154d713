// Gathering a report while the player waits on the page: three full log tails and a
// learning database of 10,000 players and 2,000 learned aliases.
#include "nim_decisions.hpp"
#include "nim_reports.hpp"
#include "nim_sqlite.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace nim;

// Reads i as mixed-radix digits: 12 heads, 10 tails and two letters of 26 each, so names stay
// distinct below 81,120. For i = 125 the digits are 5, 0, 1 and 0, which gives "Fenricba". Index
// arithmetic elsewhere can therefore name a player again without a stored list.
std::string player_name(int i) {
    static const char* heads[] = {"Ael", "Bran", "Cor", "Dra", "Eli", "Fen", "Gor", "Hal", "Ith", "Jor", "Kel", "Lun"};
    static const char* tails[] = {"ric", "noc", "wyn", "thas", "ora", "dil", "mir", "ea", "gar", "iel"};
    return std::string(heads[i % 12]) + tails[(i / 12) % 10] + std::string(1, static_cast<char>('a' + (i / 120) % 26)) +
           std::string(1, static_cast<char>('a' + (i / 3120) % 26));
}

void make_db(const fs::path& cfg) {
    { SocialContextDB schema(cfg / reports::DB_NAME); }
    sql::Connection c(cfg / reports::DB_NAME);
    // One transaction around all the inserts; without it SQLite would commit every row by itself
    // and the setup would be far slower.
    c.begin();
    for (int i = 0; i < 10000; ++i) {
        const std::string name = player_name(i);
        // The first three players are marked as own characters.
        c.run("INSERT OR IGNORE INTO players (name_key, display_name, first_seen, last_seen, is_own) "
              "VALUES (?, ?, ?, ?, ?)",
              {reports::name_key(name), name, 1.7e9, 1.8e9, static_cast<long long>(i < 3)});
    }
    for (int i = 0; i < 2000; ++i) {
        // Every fifth index, 0 to 9,995, so each canonical name is one of the players inserted
        // above.
        const std::string canon = player_name(i * 5);
        const std::string heard = canon.substr(0, canon.size() - 1) + "h";
        c.run("INSERT OR IGNORE INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, "
              "confidence, first_seen, last_seen, active) VALUES (?, ?, ?, ?, 0.8, 1.7e9, 1.8e9, 1)",
              {reports::name_key(heard), heard, reports::name_key(canon), canon});
    }
    c.commit();
}

// Repeats five line shapes, some with player names, a path or an address in them, until the size
// limit is reached. The seed shifts which players are named, so the three logs differ.
void write_log(const fs::path& file, int seed) {
    std::string s;
    for (int i = 0; s.size() < reports::MAX_LOG_BYTES; ++i) {
        // 7 shares no factor with 10,000, so the index passes through every player before it
        // repeats.
        const int n = (i * 7 + seed) % 10000;
        s += "2026-03-01 10:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) + " ";
        switch (i % 5) {
            case 0: s += "transcribed: '" + player_name(n) + " come to the bank please'\n"; break;
            case 1: s += "Sending to whisper " + player_name(n) + ": 'on my way'\n"; break;
            case 2: s += "Loaded /home/player/.config/Nimbrel/model.bin from 192.168.1.20:8080\n"; break;
            case 3: s += "Voice command matched with " + player_name(n + 1) + " and " + player_name(n + 2) + "\n"; break;
            default: s += "Child process: 'steam' 'A+B' \"x y z\"\n"; break;
        }
    }
    // The loop stops at or just past the limit, so the cut makes the file exactly the limit long
    // and can leave the last line incomplete.
    s.resize(reports::MAX_LOG_BYTES);
    std::ofstream(file, std::ios::binary) << s;
}

void BM_ReportBuild(benchmark::State& state) {
    test::TempDir dir;
    const fs::path cfg = dir / "settings";
    fs::create_directories(cfg / "logs");
    make_db(cfg);
    for (int k = 0; k < 3; ++k) write_log(cfg / "logs" / ("companion" + std::to_string(k) + ".log"), k);
    decisions::set_path(cfg / "reports" / "decisions.jsonl");
    // The 50 records are written between the start and the end of one session, before the measured
    // loop, so the report finds a finished session.
    decisions::start_session();
    for (int i = 0; i < 50; ++i) decisions::record("name_fix", Json{{"heard", player_name(i * 3)}, {"sound", "x"}});
    decisions::end_session();

    reports::ReportInputs in;
    in.include_data = true;
    in.config_dir = cfg;
    in.log_dir = cfg / "logs";
    in.data_choice = "accepted";
    in.decisions_path = cfg / "reports" / "decisions.jsonl";
    // Indexes up to 264, well inside the 10,000 players, so the ranked names are also in the
    // database.
    for (int i = 0; i < 25; ++i) in.rankings.push_back(Json{{"name", player_name(i * 11)}});
    const Json parts = Json::array(
        {Json{{"stage", "report"}, {"text", player_name(4) + " and " + player_name(9) + " lag"}, {"source", "local"},
              {"seconds", 6.0}}});
    // The inputs are built once and reused, so each pass gathers the same report and file creation
    // stays out of the time.
    for (auto _ : state) {
        auto c = reports::collect_report(parts, in);
        benchmark::DoNotOptimize(c.report);
    }
    // Clears the process-wide decision state so that nothing later in the run writes to the
    // removed folder.
    decisions::set_path(std::nullopt);
    decisions::reset_session();
}
BENCHMARK(BM_ReportBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
