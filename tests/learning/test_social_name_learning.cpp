// The name learner and the name one-shot store over a real database file, with real chat
// logs and push-to-talk journals in a temporary folder, through the real import.
#include "journal_fixture.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_sqlite.hpp"
#include "social_chat_log.hpp"
#include "social_db.hpp"
#include "social_name_commands.hpp"
#include "social_names.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace nim;
using nim::test::JournalLine;

namespace {

// Shared by the journal lines and the imports, so that an import treats the lines as its own
// session's.
const std::string SESSION = "5d0c9a3e-1f2b-4c6d-8e7f-9a0b1c2d3e4f";

// Gives each test its own folder, clock, log and database. The member order matters: members are
// built from top to bottom and destroyed in reverse, so the database is created after the folder
// and clock it uses and is closed before they go.
struct NameLearningTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path log = dir / "WoWChatLog.txt";
    fs::path journal = dir / "ptt-s1.jsonl";
    std::unique_ptr<SocialContextDB> db = std::make_unique<SocialContextDB>(dir / "social.sqlite3", clock);

    // The decision log is process-wide state, so it has to be pointed at this test's folder and
    // clock before anything is written.
    NameLearningTest() {
        decisions::set_path(dir / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
    }
    // Undoes the constructor's settings. This body runs before the members are destroyed, so the
    // process-wide decision log is not left with a pointer to a dead clock or a path in a removed
    // folder.
    ~NameLearningTest() override {
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
    }

    // Turns a time of day into a timestamp on the same date that line() writes, so chat and
    // journal times can be compared to the second. The text must parse, because the result is
    // dereferenced directly.
    double at(const std::string& hms) { return *parse_timestamp("4/12 " + hms, std::nullopt, clock); }
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // next import reads it. Binary mode keeps the line ending as written, and the two spaces
    // separate the time from the body.
    void line(const std::string& hms, const std::string& body) {
        std::ofstream(log, std::ios::binary | std::ios::app) << "4/12 " << hms << "  " << body << "\n";
    }
    // Any time already set in the journal line is overwritten by the one given here.
    void say(const std::string& hms, JournalLine l) {
        l.time = at(hms);
        test::append_journal(journal, SESSION, l);
    }
    // Runs an import in the middle of a session, with completed set to false. Tests can append
    // more lines and call it again. Those that need the session's end or an end time build their
    // own options.
    import_result import(std::optional<std::string> session = SESSION) {
        ImportOptions o;
        o.journal_path = journal;
        o.session_uuid = session;
        o.completed = false;
        return db->import_new(log, o);
    }
    struct Row {
        std::string heard;
        double confidence = 0.0;
        long long evidence = 0;
        bool active = false;
        std::string reasons;
        std::optional<double> unlearned_at;
        long long age = 0;
    };
    // Reads through a second connection, which sees only committed data. A test that writes
    // through db must therefore have committed before it calls this. An empty result means there
    // is no such pair of heard key and player.
    std::optional<Row> row(const std::string& heard_key, const std::string& player) {
        sql::Connection c(dir / "social.sqlite3");
        auto st = c.query("SELECT heard_text, confidence, evidence_count, active, reasons_json, unlearned_at, "
                          "opportunity_age FROM learned_aliases WHERE heard_key = ? AND canonical_key = ?",
                          {heard_key, player});
        if (!st.step()) return std::nullopt;
        return Row{st.get_text("heard_text"), st.get_double("confidence"), st.get_int("evidence_count"),
                   st.get_int("active") != 0, st.opt_text("reasons_json").value_or(""), st.opt_double("unlearned_at"),
                   st.get_int("opportunity_age")};
    }
    // Plants an alias directly, past all the learner's rules, to give a test a known starting
    // confidence and state. It does not commit; callers do that themselves.
    void put_row(const std::string& heard, const std::string& player, const std::string& name, double confidence,
                 bool active, long long evidence = 1, const std::string& reasons = "[]") {
        // REPLACE drops an existing row for the same key instead of merging with it, so columns
        // not named here return to their defaults.
        db->db->run("INSERT OR REPLACE INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                    "evidence_count, first_seen, last_seen, active, reasons_json) VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
                    {alias_key(heard), heard, player, name, confidence, evidence, static_cast<long long>(active),
                     reasons});
    }
    // Matches by prefix because many reasons carry a measured value, such as
    // "name-similarity=0.80", that a test may not want to fix.
    static bool has_reason(const Json& update, const std::string& prefix) {
        for (const auto& r : update["reasons"])
            if (r.get<std::string>().rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A whispered try with a misheard name and a retry 6 s later that names the player right.
TEST_F(NameLearningTest, RetryThatNamesThePlayerTeachesTheAliasOnce) {
    // Makes the player known first, since a heard form can only be tied to a name the database
    // already has.
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    say("20:01:00.000", {.raw = "whisper tavi fern hold are you there", .channel = "whisper",
                         .message = "are you there", .explicit_ = true});
    say("20:01:06.000", {.raw = "whisper tavi fernholt are you there", .processed = "/w Tavi Fernholt are you there",
                         .channel = "whisper", .message = "are you there", .explicit_ = true});
    const auto first = import();
    // Must be an assertion that stops the test, because the next line indexes the first update.
    ASSERT_EQ(first.correction_updates.size(), 1u) << dump_json(first.correction_updates);
    const Json& u = first.correction_updates[0];
    EXPECT_EQ(u["heard"], "tavi fern hold");
    EXPECT_EQ(u["canonical"], "Tavi Fernholt");
    EXPECT_TRUE(u["active"].get<bool>());
    // The retry at 20:01:06 follows the try at 20:01:00, hence 6s. The equal messages give the
    // same intent, and the shared "tavi" gives the anchor.
    EXPECT_TRUE(has_reason(u, "canonical-retry=6s"));
    EXPECT_TRUE(has_reason(u, "same-intent"));
    EXPECT_TRUE(has_reason(u, "first-name-anchor"));
    const auto before = row("tavi fern hold", "tavi fernholt");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->evidence, 1);
    // One retry with the same message is strong enough to switch the alias on with a single piece
    // of evidence.
    EXPECT_GE(before->confidence, CORRECTION_ACTIVE_CONFIDENCE);
    EXPECT_EQ(db->active_corrections(), (std::map<std::string, std::string>{{"tavi fern hold", "Tavi Fernholt"}}));

    // The same journal at the session's end: nothing new is reported or counted.
    ImportOptions o;
    o.journal_path = journal;
    o.session_uuid = SESSION;
    const auto second = db->import_new(log, o);
    // The learner reads the same two journal lines again, so a repeated import must neither report
    // nor raise anything; otherwise each import would add confidence without new speech.
    EXPECT_TRUE(second.correction_updates.empty()) << dump_json(second.correction_updates);
    const auto after = row("tavi fern hold", "tavi fernholt");
    EXPECT_EQ(after->evidence, 1);
    EXPECT_DOUBLE_EQ(after->confidence, before->confidence);
}

// A journal line without a time is dated at the import's end.
TEST_F(NameLearningTest, TryWithoutATimeIsDatedAtTheImportEnd) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:10:05.000", "Tavi Fernholt whispers: hi");
    // Written as raw JSON because say() would stamp a time on the line.
    test::append_raw_journal(journal, "{\"event\": \"expression\", \"raw_text\": \"whisper tavi fern hold hi\", "
                                      "\"processed_text\": \"whisper tavi fern hold hi\", \"kind\": \"chat\", "
                                      "\"channel\": \"whisper\", \"explicit\": true, \"session_uuid\": \"" +
                                          SESSION + "\"}");
    ImportOptions o;
    o.journal_path = journal;
    o.session_uuid = SESSION;
    o.ended_at = at("20:10:00.000");
    const auto r = db->import_new(log, o);
    ASSERT_EQ(r.correction_updates.size(), 1u) << dump_json(r.correction_updates);
    // Dated at 20:10:00, the try lies 5 s before the incoming whisper at 20:10:05. Without a
    // usable date the two could not be brought together.
    EXPECT_TRUE(has_reason(r.correction_updates[0], "nearby-whisper_in=5s"));
    sql::Connection c(dir / "social.sqlite3");
    EXPECT_EQ(std::get<double>(*c.scalar("SELECT first_seen FROM learned_aliases")), at("20:10:00.000"));
}

// What is never stored, whatever its evidence.
TEST_F(NameLearningTest, HeardFormsThatCannotBeAliases) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Bo Ren added to friends.");
    // a try heard right, a one-token target, the player's own name written another way
    say("20:01:00.000", {.raw = "whisper tavi fernholt hi", .channel = "whisper", .explicit_ = true});
    // A single word is too little to tell a player by, although it is one letter away from the
    // last name.
    say("20:01:02.000", {.raw = "whisper fernhold", .channel = "whisper", .explicit_ = true});
    // The hyphen is the only difference from the real name, so there is nothing to learn.
    say("20:01:04.000", {.raw = "invite Tavi-Fernholt", .action = "/invite Tavi Fernholt"});
    // The name is right and "hi" belongs to the message, so the longer "bo ren hi" must not be
    // stored as a misheard form.
    say("20:01:06.000", {.raw = "whisper bo ren hi", .channel = "whisper", .explicit_ = true});
    const auto r = import();
    EXPECT_TRUE(r.correction_updates.empty()) << dump_json(r.correction_updates);
    sql::Connection c(dir / "social.sqlite3");
    // Counts the whole table, so a row stored without being reported would fail here too.
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT COUNT(*) FROM learned_aliases")), 0);
}

// A sound-only match needs a follow-up; with none it is not stored.
TEST_F(NameLearningTest, SoundOnlyMatchNeedsAFollowUp) {
    line("20:00:00.000", "Quorra Vell added to friends.");
    // The spelling is far from "Quorra Vell" while the sound is close, so only the sound can find
    // the player.
    say("20:05:00.000", {.raw = "whisper kwora vel hello", .channel = "whisper", .explicit_ = true});
    EXPECT_TRUE(import().correction_updates.empty());

    // The player whispers back 10 s after the next try.
    say("20:10:00.000", {.raw = "whisper kwora vel hello", .channel = "whisper", .explicit_ = true});
    // The answer comes 10 s after the second try and supplies the missing follow-up. The earlier
    // try, five minutes before, stays unsupported.
    line("20:10:10.000", "Quorra Vell whispers: hi");
    const auto r = import();
    ASSERT_EQ(r.correction_updates.size(), 1u) << dump_json(r.correction_updates);
    EXPECT_TRUE(has_reason(r.correction_updates[0], "sounds-alike="));
    EXPECT_TRUE(has_reason(r.correction_updates[0], "sound-alike-quick-follow-up"));
    EXPECT_TRUE(has_reason(r.correction_updates[0], "nearby-whisper_in=10s"));
    // Confirms that the match did not come in through the spelling after all, which would make the
    // test pass for another reason.
    EXPECT_FALSE(has_reason(r.correction_updates[0], "name-similarity="));
}

// Found only through a distinctive half: it needs its reason within 20 s.
TEST_F(NameLearningTest, DistinctiveHalfNeedsItsReasonWithinTwentySeconds) {
    line("20:00:00.000", "Xanthippe Oakenshield added to friends.");
    // The first word resembles nothing, so "oakenshield" alone links this to the player. The join
    // 40 s later is too late to count.
    say("20:05:00.000", {.raw = "invite qwyrdqwyrdq oakenshield", .action = "/invite qwyrdqwyrdq oakenshield"});
    line("20:05:40.000", "Xanthippe Oakenshield joins the party.");
    EXPECT_TRUE(import().correction_updates.empty());

    say("20:10:00.000", {.raw = "invite qwyrdqwyrdq oakenshield", .action = "/invite qwyrdqwyrdq oakenshield"});
    // The same words with a join after 5 s fall within the limit and are learned.
    line("20:10:05.000", "Xanthippe Oakenshield joins the party.");
    const auto r = import();
    ASSERT_EQ(r.correction_updates.size(), 1u) << dump_json(r.correction_updates);
    EXPECT_TRUE(has_reason(r.correction_updates[0], "distinctive-last-name=party_join"))
        << dump_json(r.correction_updates[0]);
}

// An active alias whose heard form becomes another player's exact name is switched off.
TEST_F(NameLearningTest, KnownNameConflictSwitchesTheAliasOff) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    say("20:01:00.000", {.raw = "whisper tavi fern hold hi", .channel = "whisper", .explicit_ = true});
    import();
    // Sets the row to a known active state, so the test does not depend on how the learner scored
    // the single try above.
    put_row("tavi fern hold", "tavi fernholt", "Tavi Fernholt", 0.95, true);
    db->db->commit();
    ASSERT_EQ(db->active_corrections().size(), 1u);

    // Without its spaces the heard form "tavi fern hold" is exactly this new player's name, so
    // correcting it to Fernholt would now send messages to the wrong person.
    line("20:30:00.000", "Tavi Fernhold added to friends.");
    const auto r = import();
    ASSERT_FALSE(r.correction_updates.empty());
    // Takes the last update, since the same import may report others before it.
    const Json& u = r.correction_updates.back();
    EXPECT_EQ(u["heard"], "tavi fern hold");
    EXPECT_EQ(u["canonical"], "Tavi Fernholt");
    // The old reasons are replaced, not extended, and the confidence drops to zero.
    EXPECT_EQ(u["reasons"], Json::array({"disabled-known-name-conflict"}));
    EXPECT_EQ(u["confidence"], 0.0);
    // The row itself stays in the table; only its active state is cleared.
    EXPECT_FALSE(row("tavi fern hold", "tavi fernholt")->active);
    EXPECT_TRUE(db->active_corrections().empty());
}

// The players' tables kept between imports follow the players: removed ones (Delete my data
// on the same connection) are not learned again.
TEST_F(NameLearningTest, RemovedPlayersAreNotLearnedAgain) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    say("20:01:00.000", {.raw = "whisper tavi fern hold are you there", .channel = "whisper", .explicit_ = true});
    say("20:01:06.000", {.raw = "whisper tavi fernholt are you there", .channel = "whisper", .explicit_ = true});
    // Learning once first makes the database object load its player tables, which is what the
    // deletion below has to invalidate.
    ASSERT_EQ(import().correction_updates.size(), 1u);
    db->db->run("DELETE FROM learned_aliases");
    db->db->run("DELETE FROM players");
    // The journal still holds both tries, so a stale copy of the players would teach the same
    // alias again.
    const auto again = import();
    EXPECT_TRUE(again.correction_updates.empty()) << dump_json(again.correction_updates);
    EXPECT_FALSE(row("tavi fern hold", "tavi fernholt"));
}

// Proposals fade with each use of the player's name; active ones and observed ones do not.
TEST_F(NameLearningTest, ProposalsFadeWithUsesOfTheName) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Bo Ren added to friends.");
    import();
    // Two aliases of one player that differ only in being active, so the same ten uses show which
    // of them fades.
    put_row("tavi fern hole", "tavi fernholt", "Tavi Fernholt", 0.8, false);
    put_row("tavi fern hoe", "tavi fernholt", "Tavi Fernholt", 0.95, true);
    db->db->commit();
    // The index becomes the last digit of the minute, so the loop must stay below ten passes for
    // the times to be valid.
    for (int i = 0; i < 10; ++i)
        say("20:0" + std::to_string(i) + ":30.000",
            {.raw = "whisper tavi fernholt hi", .channel = "whisper", .explicit_ = true});
    import();
    // Ten uses of the name halve the proposal, from 0.8 to 0.4, and its age counts those uses.
    EXPECT_NEAR(row("tavi fern hole", "tavi fernholt")->confidence, 0.4, 1e-12);
    EXPECT_EQ(row("tavi fern hole", "tavi fernholt")->age, 10);
    // The active alias keeps its 0.95 although the same uses passed by.
    EXPECT_DOUBLE_EQ(row("tavi fern hoe", "tavi fernholt")->confidence, 0.95);
    // The mark is the time of the last counted use, stored as text, so later imports can skip
    // everything up to it.
    EXPECT_EQ(db->get_meta(NAME_USES_COUNTED_META), format_float(at("20:09:30.000")));

    // The same lines again count nothing: the watermark holds them.
    import();
    EXPECT_NEAR(row("tavi fern hole", "tavi fernholt")->confidence, 0.4, 1e-12);
}

// The storing rules of one observation, row by row.
TEST_F(NameLearningTest, UpsertRules) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    import();
    // Builds an observation in which only confidence, time and strength vary; the heard form,
    // player and reason stay the same, so each call meets the same row.
    auto obs = [](double c, double when, bool strong = false) {
        return name_observation{"tavi fern hold", "tavi fernholt", "Tavi Fernholt", c, {"name-similarity=0.80"},
                                when, strong, false};
    };
    // a proposal, then a second try (evidence 2) at 0.9 switches it on without strong evidence
    auto u = db->_upsert_learned_alias(obs(0.85, 100.0), SESSION);
    ASSERT_TRUE(u);
    // A single weak observation at 0.85 is stored but only as a proposal.
    EXPECT_FALSE((*u)["active"].get<bool>());
    // The equal time marks this as the same try, so it neither adds evidence nor lowers the stored
    // value.
    EXPECT_FALSE(db->_upsert_learned_alias(obs(0.8, 100.0), SESSION));  // same try, lower: no update
    u = db->_upsert_learned_alias(obs(0.9, 110.0), SESSION);
    ASSERT_TRUE(u);
    EXPECT_TRUE((*u)["active"].get<bool>());
    EXPECT_EQ((*u)["evidence_count"], 2);

    // a later session boosts by 0.18 x the new confidence
    db->db->run("UPDATE learned_aliases SET active = 0, reasons_json = '{\"not\": \"a list\"}'");
    // The different session id is what makes this a later session and triggers the boost.
    u = db->_upsert_learned_alias(obs(0.5, 120.0), std::string("another-session"));
    ASSERT_TRUE(u);
    // The boost is 0.18 x 0.5 = 0.09, so the result is 1 - 0.1 x 0.91 = 0.909. A weaker
    // observation can therefore still raise the confidence, and it never reaches 1 this way.
    EXPECT_NEAR((*u)["confidence"].get<double>(), 1 - (1 - 0.9) * (1 - 0.09), 1e-12);
    // The stored reasons were replaced above by an object, not a list. They are discarded and only
    // the new reason remains.
    EXPECT_EQ((*u)["reasons"], Json::array({"name-similarity=0.80"}));

    // evidence dated at or before a penalty is ignored
    db->db->run("UPDATE learned_aliases SET penalized_at = 200.0");
    // The observation carries exactly the penalty's time and is refused in spite of its 0.99; one
    // second later the same evidence is accepted.
    EXPECT_FALSE(db->_upsert_learned_alias(obs(0.99, 200.0), SESSION));
    u = db->_upsert_learned_alias(obs(0.99, 201.0), SESSION);
    ASSERT_TRUE(u);

    // a flagged mapping is never written
    ASSERT_TRUE(db->set_mapping_flag("name", "tavifernhold", "tavi fernholt", std::string("pinned")));
    // The flag is filed under the joined key "tavifernhold" while the observation keeps its
    // spaces, so the check has to bring both forms together. Even a pinned mapping is closed to
    // the learner.
    EXPECT_FALSE(db->_upsert_learned_alias(obs(0.99, 300.0), SESSION));
}

// Two players within 0.05 of each other for one heard form: both are proposals, "ambiguous".
TEST_F(NameLearningTest, CompetingPlayersAreAmbiguous) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Tavi Fernhalt added to friends.");
    // "hilt" is one letter away from both "holt" and "halt", so neither spelling wins. The retries
    // 5 s and 10 s later then support one player each.
    say("20:01:00.000", {.raw = "whisper tavi fern hilt hi", .channel = "whisper", .explicit_ = true});
    say("20:01:05.000", {.raw = "whisper tavi fernholt hi", .channel = "whisper", .explicit_ = true});
    say("20:01:10.000", {.raw = "whisper tavi fernhalt hi", .channel = "whisper", .explicit_ = true});
    const auto r = import();
    ASSERT_EQ(r.correction_updates.size(), 2u) << dump_json(r.correction_updates);
    for (const Json& u : r.correction_updates) {
        EXPECT_FALSE(u["active"].get<bool>());
        // The mark is added after the ordinary reasons, so it stands last.
        EXPECT_EQ(u["reasons"].back(), "ambiguous");
    }
    EXPECT_TRUE(db->active_corrections().empty());
}

// Four active rows are planted and only one may be used: two share a heard key, and one is
// rejected by the user's flag.
TEST_F(NameLearningTest, ActiveMapLeavesOutSharedHeardKeysAndRejects) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Bo Ren added to friends.");
    line("20:00:00.000", "Kel Dora added to friends.");
    import();
    put_row("tavi fern hold", "tavi fernholt", "Tavi Fernholt", 0.95, true);
    put_row("bow wren", "bo ren", "Bo Ren", 0.95, true);
    // The lower confidence does not help the other row either: when one heard key points at two
    // players, both are left out of the map.
    put_row("bow wren", "kel dora", "Kel Dora", 0.9, true);
    put_row("kel door", "kel dora", "Kel Dora", 0.95, true);
    db->db->commit();
    ASSERT_TRUE(db->set_mapping_flag("name", "keldoor", "kel dora", std::string("rejected")));
    EXPECT_EQ(db->active_corrections(), (std::map<std::string, std::string>{{"tavi fern hold", "Tavi Fernholt"}}));

    // The argument limits the number of rows, and active ones come first. A limit of zero still
    // returns one row, as checked below.
    const auto rows = db->learned_alias_rows(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].active);
    EXPECT_EQ(db->learned_alias_rows(0).size(), 1u);
}

// ---- the one-shot store ----

TEST_F(NameLearningTest, OneShotOverAProposalAndItsUnlearning) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Bo Ren added to friends.");
    import();
    // The starting point is an inactive proposal with three pieces of evidence and one reason, so
    // it can be seen what a one-shot keeps and what it changes.
    put_row("tavi fern hold", "tavi fernholt", "Tavi Fernholt", 0.8, false, 3, "[\"fuzzy-retries=1\"]");
    db->db->commit();
    // A stored proposal alone does not count as an active one-shot.
    EXPECT_FALSE(db->name_one_shot_state("tavi fern hold").active);

    // Returns the resulting confidence. The proposal's 0.8 is kept because it is above the
    // one-shot's own starting value, and the evidence count stays at 3.
    EXPECT_EQ(db->store_name_one_shot("Tavi fern hold", "tavi fernholt", "Tavi Fernholt", 500.0), 0.8);
    // The store commits its own work, which the read through the second connection right after
    // this relies on.
    EXPECT_FALSE(db->db->in_transaction());
    auto r = row("tavi fern hold", "tavi fernholt");
    EXPECT_TRUE(r->active);
    EXPECT_EQ(r->evidence, 3);
    EXPECT_EQ(r->heard, "Tavi fern hold");
    // The new reason is appended, so the learner's earlier ones survive.
    EXPECT_EQ(r->reasons, "[\"fuzzy-retries=1\", \"one_shot\"]");
    EXPECT_TRUE(logs.contains("Name one-shot: 'Tavi fern hold' -> 'Tavi Fernholt' at 0.80"));
    // The state is found with a hyphen as well, since spacing and punctuation do not matter to the
    // lookup.
    EXPECT_TRUE(db->name_one_shot_state("tavi fern-hold").active);

    // A repeat: 0.8 x 0.9, off, penalized and blocked for that player in both key forms.
    const auto off = db->unlearn_name_one_shot("tavi fernhold", "Tavi Fernholt", 510.0, 2.0);
    ASSERT_TRUE(off);
    // The heard text is the stored spelling, not the "tavi fernhold" passed in, so callers can
    // report what was really learned.
    EXPECT_EQ(*off, (unlearned_mapping{"name", "Tavi fern hold", "Tavi Fernholt"}));
    r = row("tavi fern hold", "tavi fernholt");
    EXPECT_NEAR(r->confidence, 0.72, 1e-12);
    EXPECT_FALSE(r->active);
    EXPECT_EQ(r->unlearned_at, 510.0);
    EXPECT_TRUE(logs.contains("Name one-shot repeated: 'Tavi fern hold' -> 'Tavi Fernholt' x0.90 = 0.720 UNLEARNED"));
    const auto state = db->name_one_shot_state("tavi fern hold");
    EXPECT_FALSE(state.active);
    // The block names the player and not just the heard form, which leaves the form open for
    // others.
    EXPECT_EQ(state.blocked, (std::set<std::string>{"tavi fernholt"}));
    EXPECT_NE(read_file(dir / "decisions.jsonl").value_or("").find("one_shot_unlearned"), std::string::npos);
    // The alias is already off, so a second repeat changes nothing and does not lower the
    // confidence again.
    EXPECT_FALSE(db->unlearn_name_one_shot("tavi fern hold", "Tavi Fernholt", 520.0, 2.0));

    // The same heard name may still one-shot to another player: a new row at 0.51.
    EXPECT_EQ(db->store_name_one_shot("tavi fern hold", "bo ren", "Bo Ren", 530.0, SESSION), NAME_ONE_SHOT_CONFIDENCE);
    // A one-shot is no evidence of its own, so a fresh row starts at zero where a learned one
    // starts at one.
    EXPECT_EQ(row("tavi fern hold", "bo ren")->evidence, 0);
}

TEST_F(NameLearningTest, OneShotRefusalsAndFlags) {
    line("20:00:00.000", "Tavi Fernholt added to friends.");
    line("20:00:00.000", "Tavi Fernholt says: hello");
    import();
    // Three refusals: a single word, a text without any letters, and the player's own name with a
    // hyphen for the space.
    EXPECT_FALSE(db->store_name_one_shot("fernhold", "tavi fernholt", "Tavi Fernholt", 1.0));
    EXPECT_FALSE(db->store_name_one_shot("!! ??", "tavi fernholt", "Tavi Fernholt", 1.0));
    EXPECT_FALSE(db->store_name_one_shot("tavi-fernholt", "tavi fernholt", "Tavi Fernholt", 1.0));
    // A text without letters has no key to look up, so the answer is an empty state and not an
    // error.
    const auto empty = db->name_one_shot_state("!!");
    EXPECT_FALSE(empty.active);
    EXPECT_TRUE(empty.blocked.empty());

    // A pinned one-shot is never unlearned by a repeat and reports active.
    ASSERT_TRUE(db->store_name_one_shot("tavi fern hold", "tavi fernholt", "Tavi Fernholt", 2.0));
    ASSERT_TRUE(db->set_mapping_flag("name", "tavifernhold", "tavi fernholt", std::string("pinned")));
    // The pin outranks the repeat: nothing is unlearned, and the alias stays in use.
    EXPECT_FALSE(db->unlearn_name_one_shot("tavi fern hold", "Tavi Fernholt", 3.0, 1.0));
    EXPECT_TRUE(db->name_one_shot_state("tavi fern hold").active);
    // A rejected one blocks.
    ASSERT_TRUE(db->set_mapping_flag("name", "tavifernhold", "tavi fernholt", std::string("rejected")));
    // The second flag replaces the pin on the same mapping, which turns it from active into
    // blocked for this player.
    EXPECT_EQ(db->name_one_shot_state("tavi fern hold").blocked, (std::set<std::string>{"tavi fernholt"}));

    // Candidates come from the rankings; own characters only when asked.
    db->mark_own("Tavi Fernholt");
    // The only ranked player is now an own character, so the default list is empty until own
    // characters are asked for.
    EXPECT_TRUE(db->name_one_shot_candidates().empty());
    const auto own = db->name_one_shot_candidates(true);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].key, "tavi fernholt");
}

}  // namespace
