/*
 * Exercises spoken bug reports from arming to the JSON document in the outbox. Each test builds a
 * rig with its own folder, writes the privacy answers, learning database or logs it needs, then
 * arms a report, speaks turns and answers "but", "no" or "yes". The privacy file decides whether
 * data may go along, and the preview decides which real names may be released with it. The order
 * counts: arm, speak, preview, then save, since a save without a preview holds the names back.
 */
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_sqlite.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nim {
namespace {

namespace fs = std::filesystem;

// Ranks Brannoc before Aelric on purpose: the whole-report test still expects Aelric as Player1,
// so rank alone cannot decide the placeholder numbers.
class RankedLearning : public VoiceLearning {
public:
    std::optional<Json> get_rankings(std::size_t limit) override {
        asked_limit = limit;
        return Json::parse(R"([{"name": "Brannoc"}, {"name": "Aelric"}])");
    }
    std::optional<bool> wow_running() override { return true; }
    // Holds the limit of the latest rankings call, so a test can check how many names the report
    // asked for. It stays 0 while nothing has asked.
    std::size_t asked_limit = 0;
};

// The learning database's columns that reports read, in plain SQL.
void make_db(const fs::path& cfg) {
    sql::Connection c(cfg / reports::DB_NAME);
    c.exec("CREATE TABLE players (display_name TEXT, is_own INTEGER, first_seen REAL, last_seen REAL)");
    // Myself is the one row with is_own set; the two others are the names the tests expect to find
    // replaced.
    c.exec("INSERT INTO players VALUES ('Aelric', 0, 1, 1), ('Brannoc', 0, 1, 1), ('Myself', 1, 1, 1)");
    c.exec("CREATE TABLE learned_aliases (heard_text TEXT, canonical_name TEXT, confidence REAL, active INTEGER, "
           "first_seen REAL, last_seen REAL)");
    c.exec("CREATE TABLE adaptive_mappings (correction_type TEXT, source_text TEXT, target_text TEXT, "
           "confidence REAL, status TEXT, first_seen REAL, last_seen REAL)");
}

// Points the privacy file, the logs and the version at known values, with both paths inside the
// rig's own folder. That folder belongs to the base, which is constructed first, so the privacy
// path can be built from it.
struct ReportRig : test::VoiceRig {
    fs::path privacy = dir / "privacy.json";
    ReportRig() {
        voice->report_privacy_path.set(privacy);
        voice->report_log_dir.set(dir / "logs");
        voice->report_version.set(std::string("9.9"));
    }
    // Without this call there is no answers file, and a report counts as notice_not_read.
    void adult() { privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy); }
    // Takes the full id from the save answer, not the short one shown in the status. A file that
    // is absent or does not parse gives a null Json.
    Json saved(const std::string& id) {
        const auto text = read_file(dir / "reports" / "outbox" / (id + ".json"));
        return text ? parse_json(*text).value_or(Json()) : Json();
    }
};

TEST(VoiceReports, AWholeReportTurnSavesPlaceholdersOnly) {
    ReportRig rig;
    rig.adult();
    make_db(rig.dir.path());
    auto learning = std::make_shared<RankedLearning>();
    rig.voice->set_learning(learning);
    fs::create_directories(rig.dir / "logs");
    // The stream is a temporary, so the line is flushed and the file closed before the report
    // reads it.
    std::ofstream(rig.dir / "logs" / "companion.log") << "Sending to whisper Brannoc: 'you there Aelric'\n";
    decisions::start_session();
    decisions::record("name_fix", Json{{"heard", "Aelric"}, {"target", "Brannoc"}});

    // Arming makes the next press a report part instead of a chat line.
    ASSERT_TRUE(rig.voice->arm_report());
    rig.turn("Aelric keeps lagging");
    EXPECT_TRUE(rig.voice->delivered().empty());  // never typed
    EXPECT_EQ(rig.voice->report_status()["report_phase"], "review");
    // "but" keeps the first part and listens for an addition, which gets 30 seconds where a first
    // recording gets 60.
    EXPECT_EQ(rig.voice->report_answer("but"), Json::parse(R"({"success": true})"));
    EXPECT_EQ(rig.voice->report_status()["report_record_seconds"], 30.0);
    rig.turn("and Brannoc too");
    const Json status = rig.voice->report_status();
    EXPECT_EQ(status["report_parts"], Json::parse(R"([{"stage": "report", "text": "Aelric keeps lagging"},
        {"stage": "addition", "text": "and Brannoc too"}])"));
    EXPECT_EQ(status["report_can_add"], true);

    // Must come before the save: names listed here count as shown to the player, and only the
    // names left ticked keep their real spelling in the document.
    const Json preview = rig.voice->report_preview(true);
    EXPECT_EQ(preview["included"], true);
    ASSERT_GE(preview["names"].size(), 2u);
    EXPECT_EQ(preview["names"][0]["placeholder"], "Player1");
    EXPECT_EQ(preview["names"][0]["name"], "Aelric");
    EXPECT_EQ(preview["names"][1]["name"], "Brannoc");
    EXPECT_EQ(learning->asked_limit, 25u);

    // The last argument lists the placeholders the player unticked. Player2 is Brannoc, so his
    // real name must be left out while Player2 stays in the texts.
    const Json answer = rig.voice->report_answer("yes", true, {}, {"Player2"});
    ASSERT_EQ(answer["success"], true) << answer;
    const std::string id = answer["id"].get<std::string>();
    const Json doc = rig.saved(id);
    EXPECT_EQ(doc["data_choice"], "accepted");
    EXPECT_EQ(doc["version"], "9.9");
    EXPECT_EQ(doc["parts"][0]["text"], "Player1 keeps lagging");
    EXPECT_EQ(doc["parts"][1]["text"], "and Player2 too");
    EXPECT_EQ(doc["environment"]["wow_session"], true);
    EXPECT_EQ(doc["environment"]["route"], "local");
    // Two replacements meet in this line: the name becomes its placeholder, and the quoted 'you
    // there Aelric' shrinks to its count of 3 words.
    EXPECT_EQ(doc["logs"]["log1"][0], "Sending to whisper Player2: [3 words]");
    // The names section is left out of this search because Aelric stands there legitimately.
    for (const char* key : {"parts", "decisions", "logs"}) {
        const std::string text = dump_json(doc[key]);
        EXPECT_EQ(text.find("Aelric"), std::string::npos) << key;
        EXPECT_EQ(text.find("Brannoc"), std::string::npos) << key;
    }
    // Index 1 is the name_fix recorded above; another entry comes before it in the session.
    EXPECT_EQ(doc["decisions"][1]["heard"], "Player1");
    EXPECT_EQ(doc["names"][0]["name"], "Aelric");  // shown and left ticked
    EXPECT_EQ(doc["names"][1]["removed_by_player"], true);
    // Searches the raw file, names section included, because an unticked name may not survive
    // anywhere in it.
    EXPECT_EQ(read_file(rig.dir / "reports" / "outbox" / (id + ".json"))->find("Brannoc"), std::string::npos);

    const Json after = rig.voice->report_status();
    EXPECT_EQ(after["report_phase"], "saved");
    EXPECT_EQ(after["report_saved_id"], reports::short_id(id));
    EXPECT_EQ(after["report_pending"], 1);
    EXPECT_EQ(after["report_recent"][0]["state"], "waiting");
    // A successful save ends the report, so a second "yes" cannot write it twice.
    EXPECT_EQ(rig.voice->report_answer("yes"), Json::parse(R"({"success": false, "error": "Nothing to save"})"));
}

TEST(VoiceReports, ArmingAnswersAndRefusals) {
    ReportRig rig;
    auto& v = *rig.voice;
    EXPECT_EQ(v.report_answer("no"), Json::parse(R"({"success": false, "error": "Nothing to redo"})"));
    EXPECT_EQ(v.report_answer("yes"), Json::parse(R"({"success": false, "error": "Nothing to save"})"));
    EXPECT_EQ(v.report_answer("maybe"), Json::parse(R"({"success": false, "error": "Unknown answer: maybe"})"));

    // An addition with nothing recorded starts a new report; the arm counts down from 10.
    v.arm_test();
    // Arming a report replaces the armed test turn, so one press cannot serve both.
    ASSERT_TRUE(v.arm_report(true));
    EXPECT_FALSE(v._test_armed());
    rig.clock.advance(2.5);
    Json s = v.report_status();
    EXPECT_EQ(s["report_phase"], "armed");
    EXPECT_EQ(s["report_stage"], "report");
    EXPECT_DOUBLE_EQ(s["report_armed_remaining"].get<double>(), 7.5);
    EXPECT_EQ(s["report_record_seconds"], 60.0);

    rig.turn("first", 0.3);  // a tap: nothing heard
    EXPECT_EQ(v.report_note(), "Didn't hear anything. Try again.");
    // The tap uses up the arm: the phase falls back to idle, and the next arm clears the note.
    EXPECT_EQ(v.report_status()["report_phase"], "idle");
    v.arm_report();
    EXPECT_EQ(v.report_note(), "");
    rig.turn("first");
    // One report and two additions make three parts, the most a report takes; after that both ways
    // of asking for another are refused.
    for (const char* more : {"second", "third"}) {
        ASSERT_EQ(v.report_answer("but")["success"], true);
        rig.turn(more);
    }
    EXPECT_EQ(v.report_parts().size(), 3u);
    EXPECT_FALSE(v.arm_report(true));
    EXPECT_EQ(v.report_answer("but"), Json::parse(R"({"success": false, "error": "No more additions"})"));
    EXPECT_EQ(v.report_status()["report_can_add"], false);

    // "no" after an addition listens again for an addition, after the first for a report.
    EXPECT_EQ(v.report_answer("no")["success"], true);
    // "no" drops just the last part, 3 down to 2, and arms again at once.
    EXPECT_EQ(v.report_parts().size(), 2u);
    EXPECT_EQ(v.report_status()["report_record_seconds"], 30.0);
    // Cancelling stops the listening but keeps the two parts, so the phase goes back to review.
    // Discarding is what drops them.
    v.cancel_report();
    EXPECT_EQ(v.report_status()["report_phase"], "review");
    v.discard_report();
    v.arm_report();
    rig.turn("only one");
    EXPECT_EQ(v.report_answer("no")["success"], true);
    EXPECT_TRUE(v.report_parts().empty());
    EXPECT_EQ(v.report_status()["report_record_seconds"], 60.0);

    // Ten seconds after Start report a press is an ordinary turn again.
    rig.clock.advance(10.0);
    rig.turn("hello there");
    // The "no" above had armed another recording; once that arm has run out, the line is typed as
    // chat and does not become a report part.
    EXPECT_FALSE(v.delivered().empty());
    EXPECT_TRUE(v.report_parts().empty());
}

// Each case lacks a usable consent in its own way. The report is still saved, but without names,
// and data_choice records the reason.
TEST(VoiceReports, NoDataWithoutTheRightAnswers) {
    struct Case {
        const char* what;
        std::function<void(ReportRig&)> setup;
        std::string choice;
    };
    // A folder at the file's path makes reading fail, and a JSON text cut off in the middle makes
    // parsing fail. Both count as an unread notice, never as consent.
    const std::vector<Case> cases = {
        {"under 16", [](ReportRig& r) { privacy::save_answers(true, privacy::AGE_UNDER_16, r.privacy); }, "under_16"},
        {"never answered", [](ReportRig&) {}, "notice_not_read"},
        {"unreadable", [](ReportRig& r) { fs::create_directories(r.privacy); }, "notice_not_read"},
        {"damaged", [](ReportRig& r) { std::ofstream(r.privacy) << "{\"read\": tru"; }, "notice_not_read"},
    };
    for (const auto& c : cases) {
        ReportRig rig;
        make_db(rig.dir.path());
        c.setup(rig);
        EXPECT_EQ(rig.voice->report_eligibility(), std::make_pair(false, std::optional<std::string>(c.choice))) << c.what;
        rig.voice->arm_report();
        rig.turn("Aelric is stuck");
        const Json preview = rig.voice->report_preview(true);
        EXPECT_EQ(preview["included"], false) << c.what;
        EXPECT_TRUE(preview["names"].empty()) << c.what;
        // Data is asked for here and a placeholder unticked, yet the privacy answers win over the
        // request.
        const Json answer = rig.voice->report_answer("yes", true, {}, {"Player1"});
        ASSERT_EQ(answer["success"], true) << c.what;
        const Json doc = rig.saved(answer["id"].get<std::string>());
        EXPECT_EQ(doc["data_choice"], c.choice) << c.what;
        EXPECT_FALSE(doc.contains("names")) << c.what;
        // Refused data does not switch off the replacement: the spoken name still becomes a
        // placeholder.
        EXPECT_EQ(doc["parts"][0]["text"], "Player1 is stuck") << c.what;
    }
}

TEST(VoiceReports, AFailedSaveKeepsTheRecordings) {
    ReportRig rig;
    rig.adult();
    // An ordinary file cannot have a folder beneath it, so creating the outbox under this path has
    // to fail.
    std::ofstream(rig.dir / "blocker") << "a file where the outbox should go";
    rig.voice->report_outbox.set(rig.dir / "blocker" / "outbox");
    make_db(rig.dir.path());
    rig.voice->arm_report();
    rig.turn("Aelric crashed it");
    LogCapture log;
    const Json failed = rig.voice->report_answer("yes", true);
    EXPECT_EQ(failed["success"], false);
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    EXPECT_TRUE(log.contains("Bug report: could not save: "));
    EXPECT_EQ(rig.voice->report_note(), "Could not save the report. Try again.");
    // The part and the review phase survive the failure, so the second "yes" saves the same
    // recording without speaking again.
    EXPECT_EQ(rig.voice->report_parts().size(), 1u);
    EXPECT_EQ(rig.voice->report_status()["report_phase"], "review");

    rig.voice->report_outbox.set(rig.dir / "reports" / "outbox");
    const Json ok = rig.voice->report_answer("yes", true);
    ASSERT_EQ(ok["success"], true);
    EXPECT_TRUE(log.contains("Bug report saved: " + ok["id"].get<std::string>() + " (1 part(s), data included)"));
    // No preview ran: every name of the saved report is held back.
    const Json doc = rig.saved(ok["id"].get<std::string>());
    // Without this check an empty list would let the loop below pass without testing a name.
    ASSERT_FALSE(doc["names"].empty());
    for (const auto& n : doc["names"]) EXPECT_EQ(n["not_shown"], true);
}

TEST(VoiceReports, Environment) {
    ReportRig rig;
    const fs::path os = rig.dir / "os-release";
    // Mixes wanted keys with others, quoted with bare values, a line without an equals sign and a
    // lone one. The 50-character version checks the cut to 40.
    std::ofstream(os) << "NAME=\"Some OS\"\nBUILD_ID=\"20260101.1\"\nID=steamos\nodd line\n"
                      << "VERSION_ID=\"" << std::string(50, '3') << "\"\n=\nID_LIKE=arch\n";
    const std::string decky = "3.1";
    test::ScopedEnv env("DECKY_VERSION", &decky);
    rig.voice->status_line.set(std::string(100, 's'));
    const Json e = rig.voice->report_environment(os);
    // Compares the whole object, so NAME, ID_LIKE and the odd lines must leave no trace. The
    // status line of 100 characters is cut to 80.
    EXPECT_EQ(e, (Json{{"decky", "3.1"},
                       {"os_build_id", "20260101.1"},
                       {"os_id", "steamos"},
                       {"os_version_id", std::string(40, '3')},
                       {"route", "local"},
                       {"status_line", std::string(80, 's')}}));
    test::ScopedEnv no_decky("DECKY_VERSION", nullptr);
    rig.voice->status_line.set("");
    // A value that is missing or empty leaves its key out altogether, so the route alone remains.
    EXPECT_EQ(rig.voice->report_environment(rig.dir / "missing"), (Json{{"route", "local"}}));
}

}  // namespace
}  // namespace nim
