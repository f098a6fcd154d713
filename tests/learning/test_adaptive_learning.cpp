// The typed-mapping store and the typed learner over a real database file and journals
// written as the worker writes them.
#include "journal_fixture.hpp"
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace nim;
using nim::test::JournalLine;
using nim::test::TempDir;

namespace {

const std::string SESSION = "0b7c2f9e-3f1a-4d2b-9c1e-5a6b7c8d9e0f";

// Each test gets its own directory, database and journal. Lines go in through say, learn hands the
// whole journal to the store, and row reads back what was stored. The member order matters:
// journal and db are initialised from dir and clock, and dir is destroyed last, after the store
// has closed its file.
class AdaptiveTest : public ::testing::Test {
protected:
    // Must stay the first member, since the paths below are built from it.
    TempDir dir;
    FakeClock clock;
    fs::path journal = dir / "ptt.jsonl";
    std::unique_ptr<SocialContextDB> db = std::make_unique<SocialContextDB>(dir / "social_context.sqlite3", clock);
    // Time of the last line said. Only say moves it and clock stays where it is, so the gaps
    // between tries come from the journal alone. The first line of a test with the default dt is
    // stamped 1793536002.0.
    double t = 1793536000.0;

    // One line said dt seconds after the last one was sent.
    void say(JournalLine l, double dt = 2.0) {
        // The step comes before the stamp. With sent_after left at 0, the gap from one line's
        // sending to the next one's press is exactly dt, and a negative dt puts a line before its
        // predecessor.
        t += dt;
        // Overwrites any time the caller set. The line is a copy, so a case table can be replayed
        // without being changed.
        l.time = t;
        test::append_journal(journal, SESSION, l);
    }
    // Reads the journal from its start on every call. Keeping out lines learned by an earlier call
    // is the store's task, through its watermark, and several tests rely on that by calling this
    // twice over the same file.
    std::vector<adaptive_update> learn(const std::optional<double>& when = std::nullopt) {
        const auto records = SocialContextDB::_load_journal(journal, SESSION);
        auto updates = db->learn_adaptive_new(SocialContextDB::_journal_expressions(records), SESSION, when);
        // Reached only if learning did not throw. After a failure the transaction is still open
        // and the test itself has to roll it back.
        db->db->commit();
        return updates;
    }
    // Looks the mapping up by its stored keys, then fetches it through adaptive_rows, so that
    // tests check the row as callers get it. heard and target must therefore be given in key form,
    // for example "dance" and not "/dance" for an emote_action.
    std::optional<adaptive_row> row(const std::string& kind, const std::string& heard, const std::string& target) {
        auto st = db->db->query("SELECT mapping_id FROM adaptive_mappings WHERE correction_type = ? AND source_key = ? "
                                "AND target_key = ?",
                                {kind, heard, target});
        if (!st.step()) return std::nullopt;
        const std::string id = st.get_text("mapping_id");
        // The large limit keeps a row from being missed because others are listed before it.
        for (const auto& r : db->adaptive_rows(100000))
            if (r.mapping_id == id) return r;
        return std::nullopt;
    }
    // Counts the stored evidence rows, which may be fewer than the mapping's evidence_count. COUNT
    // gives a row even for an unknown id, so the dereference holds and the result is then 0.
    long long evidence_rows(const std::string& id) {
        return std::get<long long>(*db->db->scalar("SELECT COUNT(*) FROM adaptive_evidence WHERE mapping_id = ?", {id}));
    }
    // The worked retry: a default-channel try, then the party line 2 s after it was sent.
    void party_retry() {
        // Without a recognised channel word the whole text is the message. The words after "potty"
        // equal the second line's message, which is where payload_words=2 and
        // payload_similarity=1.00 in the stored reasons come from.
        say({.raw = "potty hello all", .channel = "say", .message = "potty hello all"});
        say({.raw = "party hello all", .channel = "party", .message = "hello all", .explicit_ = true});
    }
};

// Follows one mapping through two identical retries, with a learning pass after each. The first
// leaves a candidate, the second adds evidence and switches it on in the same pass.
TEST_F(AdaptiveTest, WorkedRetrySwitchesOnAtTheSecondTry) {
    party_retry();
    const auto first = learn();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, "intent");
    EXPECT_EQ(first[0].source, "potty");
    EXPECT_EQ(first[0].target, "party");
    EXPECT_EQ(first[0].status, "candidate");
    EXPECT_DOUBLE_EQ(*first[0].confidence, 0.826875);
    auto r = row("intent", "potty", "party");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "candidate");
    EXPECT_EQ(r->evidence_count, 1);
    EXPECT_EQ(r->strong_pair_count, 0);
    EXPECT_EQ(r->revision, 1);
    // The reasons are compared as stored JSON text, so their order, the spacing and the rounding
    // of the numbers all count. The 2.0s is the default dt of say.
    EXPECT_EQ(*r->reasons_json,
              "[\"retry=2.0s\", \"payload_words=2\", \"payload_similarity=1.00\", "
              "\"sounds_alike=letters 0.60/sound 0.57\"]");
    // The gap of the successful retry is also kept as a sample for the retry timer.
    EXPECT_EQ(db->retry_timer_samples(), std::vector<double>{2.0});
    // A candidate is kept out of the active index until it is switched on.
    EXPECT_TRUE(db->active_adaptive_indexes()["intent"].empty());

    // The journal now holds four lines, of which the first two lie behind the watermark.
    party_retry();
    const auto second = learn();
    ASSERT_EQ(second.size(), 1u);
    // An update reports the state as "ACTIVE", while the stored row has "active". The two
    // spellings are compared separately here and are not interchangeable.
    EXPECT_EQ(second[0].status, "ACTIVE");
    EXPECT_TRUE(second[0].switched);
    // The expected value agrees with 1 - (1 - 0.826875)^2: the remaining doubt of 0.173125 squared
    // is about 0.030, which leaves 0.970.
    EXPECT_NEAR(*second[0].confidence, 0.970, 0.0005);
    r = row("intent", "potty", "party");
    EXPECT_EQ(r->status, "active");
    EXPECT_EQ(r->revision, 3);  // evidence, then switching on
    EXPECT_EQ(db->active_adaptive_indexes()["intent"].at("potty"), "party");
    EXPECT_EQ(db->_adaptive_retry_counts({r->mapping_id})[r->mapping_id], 2);
}

// Learning runs again over a growing journal, and evidence must come only from lines after the
// watermark. The watermark is stored as text under the session's own key, and reads "2" after the
// two lines of the first retry.
TEST_F(AdaptiveTest, WatermarkLearnsEachLineOnce) {
    party_retry();
    EXPECT_EQ(learn().size(), 1u);
    EXPECT_TRUE(learn().empty());  // unchanged journal
    EXPECT_EQ(db->get_meta("adaptive_learned_upto::" + SESSION), "2");
    // One more clean line: only it is new, so the old success is not learned again.
    say({.raw = "party see you", .channel = "party", .message = "see you", .explicit_ = true});
    // A clean line gives no update, yet it is not ignored: it raises the age of the mapping to
    // party and counts as a use of that target.
    EXPECT_TRUE(learn().empty());
    const auto r = row("intent", "potty", "party");
    EXPECT_EQ(r->evidence_count, 1);
    EXPECT_EQ(r->opportunity_age, 1);
    // Two uses: the successful line of the retry and the clean line after it.
    EXPECT_EQ(db->target_uses()["intent"]["party"], 2);
    // The session's end learns nothing twice and drops the watermark.
    EXPECT_TRUE(learn(t + 60).empty());
    // Learning leaves the watermark in place even when a time is passed in, so it has to be
    // dropped by a call of its own.
    db->forget_adaptive_watermark(SESSION);
    EXPECT_FALSE(db->get_meta("adaptive_learned_upto::" + SESSION));
}

// Compares two mappings to the same target over the same ten clean uses. Both age by 10, but only
// the candidate loses confidence.
TEST_F(AdaptiveTest, CleanUsesFadeCandidatesAndOnlyAgeActiveMappings) {
    party_retry();
    learn();
    // Kept so that the end of the test can tell a faded row from one that was deleted and stored
    // anew.
    const std::string id = row("intent", "potty", "party")->mapping_id;
    // A second heard word mapped to party, switched on by a one-shot.
    ASSERT_TRUE(db->store_adaptive_one_shot("intent", "parti", "party", t, SESSION, 0.91));
    // The 30 s gaps keep these lines from being taken for retries. The late-try test below finds
    // that 9 s already gives neither a mapping nor a timer sample.
    for (int i = 0; i < 10; ++i) say({.raw = "party pull now", .channel = "party", .message = "pull now", .explicit_ = true}, 30);
    learn();
    const auto faded = row("intent", "potty", "party");
    EXPECT_EQ(faded->mapping_id, id);
    EXPECT_EQ(faded->status, "candidate");
    EXPECT_EQ(faded->opportunity_age, 10);
    // Ten uses halve a candidate's confidence: 0.826875 becomes 0.4134375.
    EXPECT_DOUBLE_EQ(faded->confidence, 0.826875 * 0.5);
    const auto active = row("intent", "parti", "party");
    EXPECT_EQ(active->status, "active");
    // The active mapping still has exactly the confidence that the one-shot gave it.
    EXPECT_DOUBLE_EQ(active->confidence, ONE_SHOT_CONFIDENCE);
    EXPECT_EQ(active->opportunity_age, 10);
}

// Each family from a short journal: (lines, kind, heard, target).
struct FamilyCase {
    // Shown in the trace of a failing case.
    const char* name;
    std::vector<JournalLine> lines;
    const char* kind;
    const char* heard;
    // In key form, which can differ from the action in the journal: "/dance" is stored as "dance"
    // for emote_action.
    const char* target;
};

// Runs the retry of each family against an empty store, so that neither a mapping nor a timer
// sample from one case can decide the next.
TEST_F(AdaptiveTest, EachFamilyLearnsFromItsRetry) {
    // In each case the first line holds the misheard text and the second the one that worked, with
    // the same words around the corrected part where there are others. In the whisper case the
    // name stands between command and message, so the message alone does not show all that the two
    // lines share. The bare "france" has no emote marker but still ends up as an emote_action.
    const std::vector<FamilyCase> cases = {
        {"channel word",
         {{.raw = "gild ready now", .channel = "say", .message = "gild ready now"},
          {.raw = "guild ready now", .channel = "guild", .message = "ready now", .explicit_ = true}},
         "intent", "gild", "guild"},
        {"whisper after a name",
         {{.raw = "whisker brisa see you soon", .channel = "say", .message = "whisker brisa see you soon"},
          {.raw = "whisper brisa see you soon", .channel = "whisper", .message = "see you soon", .explicit_ = true}},
         "intent", "whisker", "whisper"},
        {"emote marker",
         {{.raw = "remote dance", .channel = "say", .message = "remote dance"},
          {.raw = "emote dance", .kind = "emote", .action = "/dance"}},
         "emote_marker", "remote", "emote"},
        {"emote word",
         {{.raw = "emote france", .channel = "say", .message = "emote france"},
          {.raw = "emote dance", .kind = "emote", .action = "/dance"}},
         "emote_action", "france", "dance"},
        {"one-word emote through the command family",
         {{.raw = "france", .channel = "say", .message = "france"}, {.raw = "dance", .kind = "emote", .action = "/dance"}},
         "emote_action", "france", "dance"},
        {"type number word",
         {{.raw = "type numbed 5", .kind = "type", .message = "numbed 5", .explicit_ = true},
          {.raw = "type number 5", .kind = "type", .message = "5", .explicit_ = true}},
         "command_word", "numbed", "number"},
        {"invite word",
         {{.raw = "in sight brisa", .channel = "say", .message = "in sight brisa"},
          {.raw = "invite brisa", .kind = "voice_action", .action = "/invite Brisa"}},
         "social_prefix", "in sight", "invite"},
        {"number",
         {{.raw = "type number fife", .kind = "type", .message = "fife", .explicit_ = true},
          {.raw = "type number 5", .kind = "type", .message = "5", .explicit_ = true}},
         "number", "fife", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is closed before its file is removed. The journal has to go too: a new
        // database has no watermark, so lines left from the previous case would be learned again.
        db.reset();
        fs::remove(dir / "social_context.sqlite3");
        fs::remove(journal);
        db = std::make_unique<SocialContextDB>(dir / "social_context.sqlite3", clock);
        for (const auto& l : c.lines) say(l);
        learn();
        // Lists what was stored instead, so that a failure shows which family took the pair.
        std::string seen;
        for (const auto& r : db->adaptive_rows(50)) seen += r.correction_type + ":" + r.source_text + "->" + r.target_text + " ";
        EXPECT_TRUE(row(c.kind, c.heard, c.target)) << seen;
    }
}

// Varies what lies between a failed try and its success. At 4.0 s the pair is learned and timed,
// at 6.5 s it is only timed, and at 9.0 s it is neither.
TEST_F(AdaptiveTest, ALateTryOnlyMeasuresTheTimerAndAnActionEndsTheChain) {
    struct Case {
        // Seconds from the line just before the success, which is not the first try when something
        // lies between.
        double gap;
        bool action_between;
        // Expected timer samples, compared only in cases without tries between.
        std::vector<double> samples;
        bool learned;
        // Other failed tries, 1 s apart. With seven, "potty" lies 8 s before the success and is
        // still learned, though a single gap of 6.5 s is too long, so the time from the first try
        // does not decide by itself.
        int tries_between = 0;
    };
    // The chain holds at most eight tries: with seven others between, the first try is still
    // in it; with eight, it is not.
    for (const Case& c : std::vector<Case>{{4.0, false, {4.0}, true},
                                           {6.5, false, {6.5}, false},
                                           {9.0, false, {}, false},
                                           {2.0, true, {}, false},
                                           {1.0, false, {}, true, 7},
                                           {1.0, false, {}, false, 8}}) {
        SCOPED_TRACE(testing::Message() << c.gap << " " << c.tries_between);
        db.reset();
        fs::remove(dir / "social_context.sqlite3");
        fs::remove(journal);
        db = std::make_unique<SocialContextDB>(dir / "social_context.sqlite3", clock);
        say({.raw = "potty hello all", .channel = "say", .message = "potty hello all"});
        for (int i = 0; i < c.tries_between; ++i)
            say({.raw = "zebra hello all", .channel = "say", .message = "zebra hello all"}, 1.0);
        // The emote is said 1 s after the try and the success 2 s later, so they are 3 s apart. A
        // gap of 4 s is still learned, so it is the action and not the time that prevents it here.
        if (c.action_between) say({.raw = "dance", .kind = "emote", .action = "/dance"}, 1.0);
        say({.raw = "party hello all", .channel = "party", .message = "hello all", .explicit_ = true}, c.gap);
        learn();
        if (!c.tries_between) {
            EXPECT_EQ(db->retry_timer_samples(), c.samples);
        }
        EXPECT_EQ(row("intent", "potty", "party").has_value(), c.learned);
    }
}

// Both pairs have the same 2 s gap and the same successful action, so only the heard word can make
// the difference. The 30 s pause keeps the second pair apart from the first.
TEST_F(AdaptiveTest, RejectCorrectionIsLearnedOnlyWithARejectNoun) {
    say({.raw = "reject correctional", .channel = "say", .message = "reject correctional"}, 1);
    say({.raw = "reject correction", .kind = "voice_action", .action = "reject correction"});
    say({.raw = "reject potatoes", .channel = "say", .message = "reject potatoes"}, 30);
    say({.raw = "reject correction", .kind = "voice_action", .action = "reject correction"});
    learn();
    EXPECT_TRUE(row("command", "reject correctional", "reject correction"));
    EXPECT_FALSE(row("command", "reject potatoes", "reject correction"));
}

// Two equal failed tries precede one success. Both fit the pair "fife" to "5", but a single
// success may add only one piece of evidence, or repeating an error would raise the confidence by
// itself.
TEST_F(AdaptiveTest, SameMisheardNumberCountsOncePerSuccess) {
    say({.raw = "type number fife", .kind = "type", .message = "fife", .explicit_ = true}, 1);
    say({.raw = "type number fife", .kind = "type", .message = "fife", .explicit_ = true}, 1);
    say({.raw = "type number 5", .kind = "type", .message = "5", .explicit_ = true}, 1);
    learn();
    const auto r = row("number", "fife", "5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evidence_count, 1);
}

// Checks that evidence and one-shots are refused for the same pairs. The confidence of 0.9 is
// high, so the refusal comes from the pair and not from a weak score.
TEST_F(AdaptiveTest, FlaggedOrMeaningfulPairsStoreNothing) {
    // Evidence comes first so that there is a row to carry the flag. This also shows that the pair
    // was acceptable before it was flagged.
    ASSERT_TRUE(db->_adaptive_record_evidence("intent", "potty", "party", 0.5, SESSION, t, "intent-retry", {}));
    ASSERT_TRUE(db->set_mapping_flag("intent", "potty", "party", std::string("pinned")));
    ASSERT_TRUE(db->_adaptive_record_evidence("intent", "gild", "guild", 0.5, SESSION, t, "intent-retry", {}));
    ASSERT_TRUE(db->set_mapping_flag("intent", "gild", "guild", std::string("rejected")));
    struct Case {
        const char* kind;
        const char* heard;
        const char* target;
    };
    // The first two pairs are the ones flagged above. In others the heard word has a meaning of
    // its own: "party" is a channel, "emote" the marker and "twelve" a number. The last two would
    // replace a word with itself.
    for (const Case& c : std::vector<Case>{{"intent", "potty", "party"},
                                           {"intent", "gild", "guild"},
                                           {"intent", "party", "raid"},
                                           {"intent", "yo", "yell"},  // shipped as rejected
                                           {"emote_marker", "emote", "dance"},
                                           {"number", "twelve", "5"},
                                           {"number", "same", "same"},
                                           {"name", "brisa", "brisa"}}) {
        SCOPED_TRACE(c.heard);
        EXPECT_FALSE(db->_adaptive_record_evidence(c.kind, c.heard, c.target, 0.9, SESSION, t, "intent-retry", {}));
        EXPECT_FALSE(db->store_adaptive_one_shot(c.kind, c.heard, c.target, t, SESSION, 0.9));
    }
    // Still the one piece from before the flag, so the refused calls did not touch the row.
    EXPECT_EQ(row("intent", "potty", "party")->evidence_count, 1);
    // The rejected flag blocks this one target for this one heard word. The pinned pair is not
    // listed there.
    EXPECT_EQ(db->adaptive_blocked_targets()["intent"]["gild"], std::set<std::string>{"guild"});
    // Pinning does not put a candidate into the active index.
    EXPECT_TRUE(db->active_adaptive_indexes()["intent"].empty());
}

// A one-shot either switches on the row that is there or makes a new one. A pair given as
// "command" with a slash action is filed under emote_action without the slash, so both calls meet
// in the same row.
TEST_F(AdaptiveTest, OneShotSwitchesOnACandidateOrStoresANewRow) {
    db->_adaptive_record_evidence("command", "france", "/dance", 0.3, SESSION, t, "command-retry", {"a"});
    auto u = db->store_adaptive_one_shot("command", "france", "/dance", t + 5, SESSION, 0.93);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, "emote_action");
    EXPECT_EQ(u->target, "dance");
    // Neither the 0.3 of the evidence nor the 0.93 passed in is taken over as the confidence.
    EXPECT_DOUBLE_EQ(*u->confidence, 0.51);
    auto r = row("emote_action", "france", "dance");
    EXPECT_EQ(r->status, "active");
    // Revision and evidence rows both stay at 1 here, unlike a switch through a second retry,
    // which brings the revision to 3.
    EXPECT_EQ(r->revision, 1);
    EXPECT_EQ(evidence_rows(r->mapping_id), 1);
    // Another answer for an active heard word is no fix.
    EXPECT_FALSE(db->store_adaptive_one_shot("emote_action", "france", "wave", t, SESSION, 0.93));

    // Works without a session. A new row gets one evidence row of its own, and the 0.876 appears
    // in the reasons rounded to 0.88.
    u = db->store_adaptive_one_shot("intent", "gilt", "guild", t, std::nullopt, 0.876);
    ASSERT_TRUE(u);
    r = row("intent", "gilt", "guild");
    EXPECT_EQ(*r->reasons_json, "[\"one_shot\", \"sound=0.88\"]");
    EXPECT_EQ(r->evidence_count, 1);
    EXPECT_EQ(evidence_rows(r->mapping_id), 1);
}

// Two targets compete for the heard word "fife". The newcomer takes over only once it is far
// enough ahead, and the old mapping is switched off in the same call.
TEST_F(AdaptiveTest, SwitchOverNeedsAClearLeadAndTwoRetries) {
    // Records the wanted number of retries, then overwrites confidence and status directly, so
    // that the two can be set independently. The update goes by target_key alone, which is enough
    // while each target has a single row.
    auto put = [&](const char* target, double confidence, const char* status, int retries) {
        for (int i = 0; i < retries; ++i)
            db->_adaptive_record_evidence("number", "fife", target, 0.1, SESSION, t, "number-retry", {});
        db->db->run("UPDATE adaptive_mappings SET confidence = ?, status = ? WHERE target_key = ?",
                    {confidence, std::string(status), std::string(target)});
    };
    put("5", 0.92, "active", 1);
    // A lead of 0.96 - 0.92 = 0.04 is too small. The update below raises it to 0.06, which is
    // enough, and the retries stay the same.
    put("9", 0.96, "candidate", 3);
    EXPECT_TRUE(db->_adaptive_apply_ambiguity_and_activation({{"number", "fife"}}).empty());
    db->db->run("UPDATE adaptive_mappings SET confidence = 0.98 WHERE target_key = '9'");
    const auto changes = db->_adaptive_apply_ambiguity_and_activation({{"number", "fife"}});
    ASSERT_EQ(changes.size(), 2u);
    // The order is part of the check: the old mapping's end is reported before the new one's
    // start.
    EXPECT_EQ(changes[0].state, "unlearned");
    EXPECT_EQ(changes[1].state, "ACTIVE");
    EXPECT_EQ(row("number", "fife", "5")->status, "unlearned");
    EXPECT_TRUE(db->db->scalar("SELECT unlearned_at FROM adaptive_mappings WHERE target_key = '5'"));
    // An unlearned target is blocked for its heard word, as a rejected one is.
    EXPECT_EQ(db->adaptive_blocked_targets()["number"]["fife"], std::set<std::string>{"5"});
}

// The counter and the stored rows part ways: evidence_count goes on to 150, while only 100
// evidence rows are kept.
TEST_F(AdaptiveTest, EvidenceKeepsTheNewestHundredRows) {
    for (int i = 0; i < 150; ++i)
        db->_adaptive_record_evidence("intent", "potty", "party", 0.01, SESSION, t + i, "intent-retry",
                                      {"retry=" + std::to_string(i)});
    const auto r = row("intent", "potty", "party");
    EXPECT_EQ(r->evidence_count, 150);
    EXPECT_EQ(evidence_rows(r->mapping_id), 100);
    // The reasons have a shorter limit of 20, with the newest at the end.
    EXPECT_EQ(parse_json(*r->reasons_json)->size(), 20u);
    EXPECT_EQ(parse_json(*r->reasons_json)->back(), "retry=149");
    // Stored reasons that are no array count as none.
    db->db->run("UPDATE adaptive_mappings SET reasons_json = '{\"a\": 1}'");
    // The stored object is replaced by a fresh array holding just the new reason, and nothing
    // throws.
    db->_adaptive_record_evidence("intent", "potty", "party", 0.01, SESSION, t, "intent-retry", {"x"});
    EXPECT_EQ(*row("intent", "potty", "party")->reasons_json, "[\"x\"]");
}

// Damaged lines must neither stop the learning nor form a retry. The first has no text or time,
// the second a time that is no number, and the last is no JSON at all.
TEST_F(AdaptiveTest, BadJournalLinesAreReadAsEmptyOrZero) {
    test::append_raw_journal(journal, "{\"event\": \"expression\", \"session_uuid\": \"" + SESSION + "\"}");
    test::append_raw_journal(journal, "{\"event\": \"expression\", \"raw_text\": \"potty hello all\", \"time\": \"x\", "
                                      "\"session_uuid\": \"" + SESSION + "\"}");
    // Its time of 0 equals what the unreadable "x" of the line before is read as, so the texts fit
    // a retry but no time has passed between them.
    test::append_raw_journal(journal, "{\"event\": \"expression\", \"raw_text\": \"party hello all\", \"time\": 0, "
                                      "\"kind\": \"chat\", \"channel\": \"party\", \"message\": \"hello all\", "
                                      "\"explicit\": true, \"session_uuid\": \"" + SESSION + "\"}");
    test::append_raw_journal(journal, "not json");
    EXPECT_NO_THROW(learn());
    // Equal times: the later journal line is no retry of the earlier one.
    EXPECT_FALSE(row("intent", "potty", "party"));
    // Even lines fail and odd lines succeed, while every third line steps back by 1 s. Among i =
    // 1, 3 and 5, the success at 3 lies before its try and the other two come 2 s after theirs, so
    // enough real retries remain to switch the mapping on.
    for (int i = 0; i < 2000; ++i)
        say({.raw = i % 2 ? "party hello all" : "potty hello all", .channel = i % 2 ? "party" : "say",
             .message = i % 2 ? "hello all" : "potty hello all", .explicit_ = i % 2 == 1},
            i % 3 == 0 ? -1.0 : 2.0);
    EXPECT_NO_THROW(learn());
    EXPECT_EQ(row("intent", "potty", "party")->status, "active");
}

// Evidence, mapping and watermark must stand or fall together. If the watermark survived a failed
// pass, the lines behind it would never be learned.
TEST_F(AdaptiveTest, ADatabaseFailureLeavesTheWatermark) {
    party_retry();
    // Makes each evidence insert fail inside SQLite, in the middle of the learning pass.
    db->db->exec("CREATE TRIGGER fail_evidence BEFORE INSERT ON adaptive_evidence BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_THROW(learn(), sql::SqliteError);
    // The exception skipped the commit in learn, so whatever was written before the failing insert
    // is undone here.
    db->db->rollback();
    EXPECT_FALSE(db->get_meta("adaptive_learned_upto::" + SESSION));
    EXPECT_FALSE(row("intent", "potty", "party"));
    db->db->exec("DROP TRIGGER fail_evidence");
    // With the trigger gone, the same unchanged journal gives its update after all.
    EXPECT_EQ(learn().size(), 1u);
}

// Runs the learning through import_new, which takes the chat log and the journal together. An
// import that is not completed keeps the watermark for the next one, and the completed one removes
// it after learning nothing new.
TEST_F(AdaptiveTest, TheImportLearnsTheJournalAndDropsTheWatermarkAtTheEnd) {
    const fs::path log = dir / "WoWChatLog.txt";
    std::ofstream(log, std::ios::binary) << "4/12 20:00:00.000  Brisa says: hi\n";
    party_retry();
    ImportOptions o;
    o.session_uuid = SESSION;
    o.journal_path = journal;
    o.completed = false;
    const auto first = db->import_new(log, o);
    ASSERT_EQ(first.adaptive_updates.size(), 1u);
    EXPECT_EQ(first.adaptive_updates[0].source, "potty");
    EXPECT_EQ(db->get_meta("adaptive_learned_upto::" + SESSION), "2");
    // Appended, so that the line already imported stays in front.
    std::ofstream(log, std::ios::binary | std::ios::app) << "4/12 20:00:05.000  Brisa says: bye\n";
    o.completed = true;
    EXPECT_TRUE(db->import_new(log, o).adaptive_updates.empty());
    EXPECT_FALSE(db->get_meta("adaptive_learned_upto::" + SESSION));
    EXPECT_EQ(row("intent", "potty", "party")->evidence_count, 1);
}

// The candidate is stored first and the active mapping second, so the expected order cannot come
// from insertion. A limit of 0 still gives one row.
TEST_F(AdaptiveTest, RowsComeActiveFirstAndTheLimitIsAtLeastOne) {
    db->_adaptive_record_evidence("intent", "potty", "party", 0.9, SESSION, t, "intent-retry", {});
    db->store_adaptive_one_shot("intent", "gilt", "guild", t, SESSION, 0.9);
    const auto rows = db->adaptive_rows(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_text, "gilt");
    EXPECT_EQ(db->adaptive_rows().size(), 2u);
}

}  // namespace
