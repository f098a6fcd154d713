#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_reports.hpp"
#include "nim_sqlite.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace nim {
namespace {

namespace fs = std::filesystem;
using namespace reports;

constexpr double REPORT_NOW = 1800000000.0;

// A settings folder whose name a careless URI or path join would break ('?' cannot stand
// in a Windows file name).
#ifdef _WIN32
constexpr const char* ODD_FOLDER = "set#tings #1 %20";
#else
constexpr const char* ODD_FOLDER = "set?tings #1 %20";
#endif
struct ReportDir {
    test::TempDir tmp;
    fs::path cfg = tmp / ODD_FOLDER;
    fs::path outbox = cfg / "reports" / "outbox";
    fs::path logs = cfg / "logs";
    ReportDir() {
        fs::create_directories(cfg);
        decisions::set_path(cfg / "reports" / "decisions.jsonl");
    }
    ~ReportDir() {
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
        set_write_fault_hook(nullptr);
    }
    ReportInputs inputs(bool data) const {
        ReportInputs in;
        in.include_data = data;
        in.config_dir = cfg;
        in.log_dir = logs;
        in.version = "1.2.3";
        in.data_choice = data ? "accepted" : "declined";
        in.now = REPORT_NOW;
        in.decisions_path = cfg / "reports" / "decisions.jsonl";
        return in;
    }
};

// The learning database made by the learning service itself, rows added in plain SQL.
void make_db(const fs::path& cfg) {
    { SocialContextDB schema(cfg / DB_NAME); }
    sql::Connection c(cfg / DB_NAME);
    auto player = [&](const std::string& name, long long own, sql::Value last) {
        c.run("INSERT INTO players (name_key, display_name, first_seen, last_seen, is_own) VALUES (?, ?, ?, ?, ?)",
              {name_key(name), name, REPORT_NOW - 100 * 86400.0, last, own});
    };
    player("Aelric", 0, REPORT_NOW - 3 * 86400.0 - 5);
    player("Brannoc", 0, nullptr);
    player("Myself", 1, REPORT_NOW - 10.0);
    c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
          "first_seen, last_seen, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {std::string("alrik"), std::string("Alrik"), std::string("aelric"), std::string("Aelric"), 0.87654,
           REPORT_NOW - 2 * 86400.0, std::string("soon"), 1LL});
    c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
          "first_seen, last_seen, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {std::string("bran ok"), std::string("Bran ok"), std::string("brannoc"), std::string("Brannoc"), 0.5,
           nullptr, nullptr, 0LL});
    auto word = [&](const std::string& id, const std::string& src, const std::string& dst) {
        c.run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
              "target_text, confidence, status, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, std::string("command"), src, src, dst, dst, 0.9, std::string("active"), REPORT_NOW - 86400.0, 0.0});
    };
    word("m1", "dants", "/dance");
    word("m2", "wave hi", "/wave");
    c.run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
          "VALUES ('command', 'dants', '/dance', 'pinned', 'dants', '/dance', 1.0)");
}

void write_log(const fs::path& file, const std::string& text, int age_s) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

std::string filled(std::size_t size, const std::string& first_line) {
    std::string s = first_line + "\n";
    while (s.size() < size) s += "2026-03-01 10:00:00 line of filler text\n";
    s.resize(size - 1);
    return s + "\n";
}

std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

Json saved(const ReportDir& d, const std::string& id) {
    return *parse_json(*read_file(d.outbox / (id + ".json")));
}

const Json PARTS = Json::parse(R"([{"stage": "report", "text": "Aelric and alrik lag in Stormwind", "source": "local",
    "seconds": 4.2}, {"stage": "addition", "text": "also Brannoc", "source": "local", "seconds": 1.0}])");

TEST(ReportDocument, WithoutDataOnlyTheBaseKeysAndScrubbedLogTails) {
    ReportDir d;
    make_db(d.cfg);
    // 300,000 bytes: only the end, without its cut first line; exactly 200,000: whole.
    write_log(d.logs / "big.log", std::string(150000, 'x') + "\n" + filled(150000, "cut here"), 30);
    write_log(d.logs / "exact.log", filled(200000, "first of exact /home/zed/secret.txt"), 20);
    write_log(d.logs / "new.log", "2026-03-01 10:00:05 Sending to whisper Aelric: 'hi there'\n\xff bad", 10);
    write_log(d.logs / "old.log", "oldest, left out\n", 40);
    fs::create_directories(d.logs / "dir.log");
    write_log(d.logs / "notes.txt", "not a log\n", 0);

    const std::string id = build_report(PARTS, d.inputs(false), d.outbox);
    const Json doc = saved(d, id);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"id", "format", "version", "data_choice", "parts", "settings",
                                                   "environment", "logs", "counts"}));
    EXPECT_EQ(doc["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(doc["counts"], Json::parse(R"({"log_files": 3})"));
    EXPECT_EQ(keys(doc["logs"]), (std::vector<std::string>{"log1", "log2", "log3"}));
    const auto& log1 = doc["logs"]["log1"];
    EXPECT_EQ(log1[0], "+5s Sending to whisper Player1: [2 words]");
    EXPECT_EQ(log1[1], "\xef\xbf\xbd bad");
    EXPECT_EQ(doc["logs"]["log2"][0], "first of exact [path]");
    EXPECT_EQ(doc["logs"]["log3"][0], "cut here");  // the partial run of x before it is gone
    EXPECT_EQ(doc["logs"]["log3"][1], "+0s line of filler text");
    EXPECT_EQ(doc["logs"]["log3"].back(), "");  // the file ends with a line break
    EXPECT_EQ(doc["parts"][0]["text"], "Player1 and Player1 lag in Stormwind");
    EXPECT_EQ(doc["parts"][1], Json::parse(R"({"stage": "addition", "text": "also Player2", "source": "local",
        "seconds": 1.0})"));
    // indent 1, non-ASCII written as itself
    const std::string text = *read_file(d.outbox / (id + ".json"));
    EXPECT_EQ(text.substr(0, 9), "{\n \"id\": ");
    EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(ReportDocument, WithDataDecisionsMappingsAndNames) {
    ReportDir d;
    make_db(d.cfg);
    FakeClock clock(REPORT_NOW - 600);
    decisions::set_clock(&clock);
    decisions::start_session(REPORT_NOW - 600);
    decisions::record("name_fix", Json{{"heard", "alrik"}, {"target", "Aelric"}, {"sound", "x"}});
    decisions::record("name_fix", Json{{"heard", "Zorvath"}, {"type", "name"}, {"target", "Aelric"}, {"sound", "y"},
                                       {"candidates", Json::array({Json{{"name", "Brannoc"}, {"ratio", 0.9}}})}});
    decisions::record("fired", Json{{"type", "command"}, {"word", "dants"}, {"to", "dance"}, {"sound", "z"}});
    decisions::end_session();

    ReportInputs in = d.inputs(true);
    in.rankings = Json::parse(R"([{"name": ""}, {"name": "a|b"}, {"name": "Brannoc"}, {"name": "Aelric"}])");
    in.remembered = remembered_channel{"whisper", std::string("Quillon")};
    in.picked = {{"name", "bran ok", "Brannoc"}};
    const collected_report c = collect_report(PARTS, in);
    const Json& doc = c.report;
    ASSERT_EQ(doc["decisions"].size(), 5u);
    EXPECT_EQ(doc["decisions"][0]["kind"], "session_start");
    EXPECT_FALSE(doc["decisions"][0].contains("at"));
    EXPECT_EQ(doc["decisions"][1]["session"], "S1");
    EXPECT_EQ(doc["decisions"][1]["heard"], "Player1");
    EXPECT_EQ(doc["decisions"][1]["heard_as"], 1);
    EXPECT_FALSE(doc["decisions"][1].contains("sound"));  // only the newest keeps it
    EXPECT_EQ(doc["decisions"][2]["heard"], "Heard1");
    EXPECT_EQ(doc["decisions"][2]["candidates"][0]["name"], "Player2");
    EXPECT_TRUE(doc["decisions"][2].contains("heard_features"));
    EXPECT_EQ(doc["decisions"][3]["sound"], "z");
    EXPECT_EQ(doc["remembered_channel"], Json::parse(R"({"channel": "whisper", "target": "Player3"})"));
    // the alias a decision names, the alias the player ticked, the word mapping "/dance"
    ASSERT_EQ(doc["mappings"].size(), 2u);
    EXPECT_EQ(doc["mappings"][0]["type"], "name");
    EXPECT_EQ(doc["mappings"][0]["target"], "Player2");
    EXPECT_EQ(doc["mappings"][0]["picked"], true);
    EXPECT_EQ(doc["mappings"][0]["first_seen_days_ago"], nullptr);
    EXPECT_EQ(doc["mappings"][1]["word"], "dants");
    EXPECT_EQ(doc["mappings"][1]["to"], "/dance");
    EXPECT_EQ(doc["mappings"][1]["flag"], "pinned");
    EXPECT_EQ(doc["mappings"][1]["first_seen_days_ago"], 1);
    EXPECT_EQ(doc["mappings"][1]["last_seen_days_ago"], nullptr);
    EXPECT_EQ(doc["mappings"][1]["picked"], nullptr);
    EXPECT_EQ(c.counts, Json::parse(R"({"log_files": 0, "decisions": 3, "sessions": 1, "mappings": 2,
        "word_mappings": 2, "picked": 1})"));
    // placeholders in the order the report met them, then own, then unknown heard names
    std::vector<std::string> order;
    for (const auto& n : c.names) order.push_back(n["placeholder"].get<std::string>() + "=" + n.value("name", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"Player1=Aelric", "Player2=Brannoc", "Own1=Myself", "Player3=Quillon",
                                               "Heard1=Zorvath"}));
    EXPECT_EQ(c.names[0]["rank"], 2);
    EXPECT_EQ(c.names[0]["last_seen_days_ago"], 3);
    EXPECT_EQ(c.names[0]["heard"], Json::array({"alrik"}));
    EXPECT_EQ(c.names[2]["last_seen_days_ago"], 0);
    EXPECT_EQ(c.names[2]["own"], true);
    EXPECT_EQ(c.names[3]["last_seen_days_ago"], nullptr);
    EXPECT_EQ(c.names[4]["unknown"], true);

    // Unticking by placeholder and by name; what the preview did not show goes too.
    const ShownNames shown = {{"Player1", "Aelric"}, {"Player2", "Brannoc"}, {"Own1", "Myself"}};
    const Json done = finish_report(c, {"Player2", "Myself"}, shown);
    EXPECT_EQ(done["names"][0]["name"], "Aelric");
    EXPECT_EQ(done["names"][1]["removed_by_player"], true);
    EXPECT_FALSE(done["names"][1].contains("name"));
    EXPECT_FALSE(done["names"][1].contains("heard"));
    EXPECT_EQ(done["names"][2]["removed_by_player"], true);
    EXPECT_EQ(done["names"][3]["not_shown"], true);
    EXPECT_EQ(keys(done["names"][4]).back(), "not_shown");
    // No preview at all: every name is held back.
    const Json unseen = finish_report(c, {}, ShownNames{});
    for (const auto& n : unseen["names"]) EXPECT_EQ(n["not_shown"], true);
}

TEST(ReportDocument, ReadsTheDatabaseWhileTheLearnerWrites) {
    ReportDir d;
    make_db(d.cfg);
    sql::Connection writer(d.cfg / DB_NAME);
    writer.exec("PRAGMA journal_mode=WAL");
    writer.begin();
    writer.run("INSERT INTO players (name_key, display_name, is_own) VALUES ('newbie', 'Newbie', 0)");
    const auto read = _read_names(d.cfg);  // no wait on the open write
    EXPECT_EQ(read.players.size(), 3u);
    writer.commit();
    EXPECT_EQ(_read_names(d.cfg).players.size(), 4u);
    EXPECT_EQ(read.words[0].flag, "pinned");
    EXPECT_FALSE(read.words[1].flag);
}

TEST(ReportDocument, BadDatabasesStillGiveAReport) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}},
        {"not a database", [](const fs::path& cfg) { std::ofstream(cfg / DB_NAME) << std::string(4096, 'j'); }},
        {"no tables", [](const fs::path& cfg) { sql::Connection(cfg / DB_NAME).exec("CREATE TABLE other (x)"); }},
        {"players only", [](const fs::path& cfg) {
             sql::Connection c(cfg / DB_NAME);
             c.exec("CREATE TABLE players (display_name TEXT, is_own INTEGER, first_seen REAL, last_seen REAL)");
             c.exec("INSERT INTO players VALUES ('Aelric', 0, 1, 1)");
         }},
    };
    for (const auto& c : cases) {
        ReportDir d;
        c.make(d.cfg);
        LogCapture log;
        decisions::start_session(REPORT_NOW - 60);
        decisions::record("name_fix", Json{{"heard", "Zorvath"}});
        const collected_report r = collect_report(PARTS, d.inputs(true));
        ASSERT_EQ(r.report["decisions"].size(), 2u) << c.what;
        EXPECT_EQ(r.report["decisions"][1]["heard"], "Heard1") << c.what;
        EXPECT_EQ(r.counts["word_mappings"], 0) << c.what;
        if (std::string(c.what) == "players only") {
            EXPECT_EQ(r.report["parts"][0]["text"], "Player1 and alrik lag in Stormwind");
            EXPECT_TRUE(log.contains("Bug report: could not read names: "));
        }
        if (std::string(c.what) == "missing") {
            EXPECT_FALSE(fs::exists(d.cfg / DB_NAME));
        }
    }
}

TEST(ReportDocument, DamagedDecisionLogAndUnreadableLog) {
    ReportDir d;
    fs::create_directories(d.cfg / "reports");
    std::ofstream(d.cfg / "reports" / "decisions.jsonl")
        << "{\"kind\": \"session_start\", \"session\": \"a\", \"at\": 5}\nnot json\n[1]\n"
        << "{\"kind\": \"fired\", \"session\": \"a\", \"heard\": 7}\n";
    write_log(d.logs / "a.log", "kept\n", 5);
    write_log(d.logs / "b.log", "unreadable\n", 1);
    test::FailReadOnce fail(d.logs / "b.log");
    const collected_report r = collect_report(Json::array(), d.inputs(true));
    EXPECT_TRUE(fail.used());
    EXPECT_EQ(r.report["logs"], Json::parse(R"({"log1": ["kept", ""]})"));
    EXPECT_EQ(r.counts["sessions"], 1);
    EXPECT_EQ(r.counts["decisions"], 1);
    EXPECT_EQ(r.report["decisions"].back()["heard"], "[name]");  // a number is no name
}

TEST(ReportOutbox, KeepsTwentyAndTheIdList) {
    ReportDir d;
    fs::create_directories(d.outbox / "sub.json");  // a folder is never a document
    std::ofstream(d.outbox / "old.zip") << "zip";
    std::vector<std::string> ids;
    ReportInputs in = d.inputs(false);
    in.log_dir.reset();
    for (int i = 0; i < 21; ++i) {
        in.now = REPORT_NOW + i;
        ids.push_back(build_report(Json::array(), in, d.outbox));
        // distinct times, so the trim order is the save order
        fs::last_write_time(d.outbox / (ids.back() + ".json"),
                            fs::file_time_type::clock::now() - std::chrono::seconds(100 - i));
    }
    EXPECT_EQ(pending_reports(d.outbox), 20u);
    EXPECT_FALSE(fs::exists(d.outbox / (ids[0] + ".json")));
    EXPECT_TRUE(fs::exists(d.outbox / (ids[20] + ".json")));
    EXPECT_TRUE(fs::is_directory(d.outbox / "sub.json"));

    const std::string ids_text = *read_file(d.cfg / "reports" / REPORT_IDS_NAME);
    EXPECT_EQ(ids_text.substr(0, 4), "[\n {");
    EXPECT_EQ(parse_json(ids_text)->size(), 21u);
    // The trimmed report left the outbox unsent: gone from the list at the next read.
    Json recent = recent_reports(d.outbox, REPORT_NOW + 30);
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent[0], (Json{{"id", short_id(ids[20])}, {"saved", REPORT_NOW + 20}, {"state", "waiting"}}));
    EXPECT_EQ(parse_json(*read_file(d.cfg / "reports" / REPORT_IDS_NAME))->size(), 20u);

    // Sent and removed by a sender: "sent" for 90 days after sending.
    mark_report_sent(ids[5], d.outbox, REPORT_NOW + 1000);
    fs::remove(d.outbox / (ids[5] + ".json"));
    auto state_of = [&](double now) -> std::string {
        for (const auto& r : recent_reports(d.outbox, now))
            if (r["id"] == short_id(ids[5])) return r["state"];
        return "gone";
    };
    EXPECT_EQ(state_of(REPORT_NOW + 1000 + 90 * 86400.0), "sent");
    EXPECT_EQ(state_of(REPORT_NOW + 1001 + 90 * 86400.0), "gone");
    EXPECT_EQ(remove_old_format(d.outbox, d.cfg), 1u);
    EXPECT_FALSE(fs::exists(d.outbox / "old.zip"));
}

TEST(ReportOutbox, DamagedIdListsReadAsEmptyOrFiltered) {
    ReportDir d;
    fs::create_directories(d.outbox);
    const fs::path ids = d.cfg / "reports" / REPORT_IDS_NAME;
    struct Case {
        std::string file;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"[{\"id\": \"abc\", \"saved\": 1, \"sent", 0},
        {"{\"id\": \"abc\"}", 0},
        {"[{\"id\": 5, \"saved\": 1, \"sent\": 2}, {\"id\": \"\"}, 7, {\"id\": \"ok\", \"sent\": " +
             std::to_string(static_cast<long long>(REPORT_NOW)) + "}]",
         1},
        {"[{\"id\": \"ok\", \"saved\": \"soon\", \"sent\": 1}]", 0},
    };
    for (const auto& c : cases) {
        std::ofstream(ids) << c.file;
        EXPECT_EQ(recent_reports(d.outbox, REPORT_NOW).size(), c.kept) << c.file;
    }
    EXPECT_EQ(short_id("0123456789abcdef0123456789abcdef"), "0123-4567-89ab");
    EXPECT_EQ(short_id("abc"), "abc");
}

TEST(ReportOutbox, AFailingWriteLeavesTheOldFileOrTheNew) {
    ReportDir d;
    ReportInputs in = d.inputs(false);
    in.log_dir.reset();
    const std::string first = build_report(Json::array(), in, d.outbox);
    const std::string ids_before = *read_file(d.cfg / "reports" / REPORT_IDS_NAME);
    for (const char* step : {"write", "rename"}) {
        set_write_fault_hook([step](std::string_view s, const fs::path& p) {
            // "write" meets the temporary file, "rename" the document's own name
            const std::string name = p.filename().string();
            if (s == step && name.rfind("report_ids", 0) != 0 && name.find(".json") != std::string::npos)
                throw std::runtime_error("disk full");
        });
        EXPECT_THROW(build_report(Json::array(), in, d.outbox), std::exception) << step;
        EXPECT_EQ(pending_reports(d.outbox), 1u) << step;
        EXPECT_EQ(*read_file(d.cfg / "reports" / REPORT_IDS_NAME), ids_before) << step;
    }
    // The id list alone fails: the document is saved, the list keeps its old text.
    LogCapture log;
    set_write_fault_hook([](std::string_view s, const fs::path& p) {
        if (s == "rename" && p.filename() == REPORT_IDS_NAME)
            throw std::runtime_error("disk full");
    });
    const std::string second = build_report(Json::array(), in, d.outbox);
    set_write_fault_hook(nullptr);
    EXPECT_TRUE(fs::exists(d.outbox / (second + ".json")));
    EXPECT_EQ(*read_file(d.cfg / "reports" / REPORT_IDS_NAME), ids_before);
    EXPECT_TRUE(log.contains("Bug report: could not keep the report ID: "));
    for (const auto& e : fs::directory_iterator(d.cfg / "reports"))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    (void)first;
}

}  // namespace
}  // namespace nim
