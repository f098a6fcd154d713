/*
 * Checks how a user's review of learned corrections works against a real SQLite file in a
 * temporary folder. The fixture writes learner rows by plain SQL, a test then calls the database
 * object to flag, overlay, penalize, strengthen or snapshot them, and the outcome is read back
 * from the tables, the captured log and the decisions file. Flags are kept in a table of their own
 * beside the learners' rows, so a flag can be laid over a lookup and lifted again without changing
 * what was learned. The fake clock is shared by the database and the decisions log, which makes
 * stored times and file names exact.
 */
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_names.hpp"
#include "social_review.hpp"
#include "social_vocab.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace nim;
using nim::test::TempDir;

namespace {

class ReviewTest : public ::testing::Test {
protected:
    // The decisions path and clock are process-wide state, so they are set before the database is
    // built. Anything logged from then on goes to the temporary folder and carries fake time.
    void SetUp() override {
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        db = std::make_unique<SocialContextDB>(dir / "social_context.sqlite3", clock);
    }
    // The database closes first, while its folder still exists. The decisions log holds a bare
    // pointer to this fixture's clock, so it has to be cleared here or it would dangle once the
    // fixture is destroyed and the next test begins.
    void TearDown() override {
        db.reset();
        decisions::set_clock(nullptr);
        decisions::set_path(std::nullopt);
        decisions::reset_session();
    }
    sql::Connection& conn() { return *db->db; }

    // A typed learner's row, put in as the typed store would leave it.
    void typed(const std::string& kind, const std::string& heard, const std::string& target, double confidence,
               const std::string& status = "active") {
        // The id joins kind, heard text and target, so one heard phrase can have several rows that
        // differ in target, as "gilled" has for guild and party. The key columns are filled
        // through the key functions that callers of the flag methods use too, which is what lets a
        // flag find the row.
        conn().run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {kind + ":" + heard + ":" + target, kind, adaptive_key(heard), heard, mapping_target_key(target),
                    target, confidence, status});
    }
    // An inactive row stands for an alias the learner has switched off. The heard key comes from
    // alias_key here, while uses and flags of names go by mapping_source_key, under which several
    // alias rows can share one key.
    void alias(const std::string& heard, const std::string& name, double confidence, bool active = true) {
        conn().run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                   "active) VALUES (?, ?, ?, ?, ?, ?)",
                   {alias_key(heard), heard, casefold(name), name, confidence, active ? 1LL : 0LL});
    }
    // Adds a known player, which the overlay consults before it lets a name pin through. The
    // commit stores the row before the next call starts work of its own.
    void player(const std::string& name) {
        Event e;
        e.when = 100.0;
        e.name = name;
        e.kind = "say";
        db->_ensure_player(e);
        conn().commit();
    }
    // The query must give a row, because the result is dereferenced unchecked, and T must be the
    // exact type stored: std::get throws on a mismatch, so a COUNT needs long long and a REAL
    // column needs double.
    template <class T>
    T value(const std::string& sql, const sql::Params& params = {}) {
        return std::get<T>(*conn().scalar(sql, params));
    }
    // Looks up by kind and heard phrase only, so it is meant for phrases with a single target row.
    // The status helper below has the same limit.
    double confidence(const std::string& kind, const std::string& heard) {
        return value<double>("SELECT confidence FROM adaptive_mappings WHERE correction_type = ? AND source_key = ?",
                             {kind, adaptive_key(heard)});
    }
    std::string status(const std::string& kind, const std::string& heard) {
        return value<std::string>("SELECT status FROM adaptive_mappings WHERE correction_type = ? AND source_key = ?",
                                  {kind, adaptive_key(heard)});
    }
    long long flag_rows() { return value<long long>("SELECT COUNT(*) FROM mapping_flags"); }
    // Builds a use with the keys derived from the texts and no time. Tests that depend on the time
    // fill in used_at themselves.
    static correction_use use(const std::string& kind, const std::string& heard, const std::string& target) {
        return {kind, mapping_source_key(kind, heard), mapping_target_key(target), heard, target, std::nullopt, false};
    }
    // Reads the decisions afresh on each call and keeps the order they were read in, so index 0 is
    // the first entry of that kind.
    std::vector<Json> entries(std::string_view kind) {
        std::vector<Json> out;
        for (const auto& e : decisions::read())
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }

    // Members are destroyed in reverse order, so the database goes before the clock it was built
    // with and before the folder that holds its file. Keep db last.
    TempDir dir;
    FakeClock clock;
    std::unique_ptr<SocialContextDB> db;
};


TEST(MappingIdentity, KeysDisplayTargetsAndTwins) {
    // A name key drops the spaces and spells digits as words, so "Orrin 2 Feather" and "orrin two
    // feather" meet in one key. A vocab key trims and collapses spaces but keeps one between
    // words.
    EXPECT_EQ(mapping_source_key("name", "Orrin 2 Feather"), "orrintwofeather");
    EXPECT_EQ(mapping_source_key("vocab", "  Kel  Thuzad "), "kel thuzad");
    EXPECT_EQ(mapping_source_key("command", "Wave, please!"), adaptive_key("Wave, please!"));
    EXPECT_EQ(mapping_source_key("intent", ""), "");

    struct Case {
        const char* kind;
        const char* target;
        const char* shown;
    };
    // A bare command gains one slash and a doubled slash shrinks to one. The script call has a
    // readable form, while key chords and spoken phrases pass unchanged. An emote alias is shown
    // as its main command, so "Mad" becomes /angry, and an unknown emote still gets its slash.
    // Blank targets give an empty string, not a lone slash.
    const Case cases[] = {
        {"emote_marker", "anything", "/emote"},
        {"command", "reload", "/reload"},
        {"command", "/script C_PartyInfo.LeaveParty()", "/leave party"},
        {"command", "CTRL+V", "CTRL+V"},
        {"command", "reject correction", "reject correction"},
        {"intent", "//guild", "/guild"},
        {"social_prefix", "invite", "/invite"},
        {"command_word", "player", "type player name"},
        {"command_word", "number", "type number"},
        {"command_word", "duel", "duel"},
        {"number", " 5 ", "5"},
        {"name", " Tavi Fernholt ", "Tavi Fernholt"},
        {"vocab", "Kel'Thuzad", "Kel'Thuzad"},
        {"emote_action", "Mad", "/angry"},
        {"emote_action", "//notanemote", "/notanemote"},
        {"intent", "", ""},
        {"command", "   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(display_target(c.kind, c.target), c.shown) << c.kind << " " << c.target;

    // An emote word and the slash command it leads to are twins, and the methods that flag or
    // penalize one follow this link to the other.
    EXPECT_EQ(linked_mappings("emote_action", "sat", "sit"), (std::vector<MappingId>{{"command", "sat", "/sit"}}));
    // The link back can fan out: /angry is reached by two emote words, so both are returned.
    EXPECT_EQ(linked_mappings("command", "mat", "/angry"),
              (std::vector<MappingId>{{"emote_action", "mat", "angry"}, {"emote_action", "mat", "mad"}}));
    // No twin exists for an unknown emote, for a command that is not an emote, or for other kinds,
    // even if the target happens to be an emote word.
    EXPECT_TRUE(linked_mappings("emote_action", "x", "notanemote").empty());
    EXPECT_TRUE(linked_mappings("command", "x", "/reload").empty());
    EXPECT_TRUE(linked_mappings("intent", "x", "sit").empty());
}

TEST_F(ReviewTest, CorrectionUsesKeepTheNewest) {
    std::vector<correction_use> uses;
    // This is one use more than the 200 rows the table keeps. The use with i = 0, timed 1000.0,
    // must go, which leaves 1001.0 as the smallest time.
    for (int i = 0; i < 201; ++i) {
        correction_use u = use("command", "heard " + std::to_string(i), "/sit");
        u.used_at = 1000.0 + i;
        uses.push_back(u);
    }
    // The split into 100 and 101 shows that the limit counts rows already stored and not just the
    // batch at hand.
    db->record_correction_uses({uses.begin(), uses.begin() + 100});
    db->record_correction_uses({uses.begin() + 100, uses.end()});
    // The method must end its own transaction. One left open on this shared connection would get
    // in the way of the next method that begins one.
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(value<long long>("SELECT COUNT(*) FROM correction_uses"), 200);
    EXPECT_EQ(value<double>("SELECT MIN(used_at) FROM correction_uses"), 1001.0);

    // texts stored exactly, a missing time stored as now
    correction_use odd = use("command", "50% o'\"_\\", "/sit");
    db->record_correction_uses({odd});
    // An empty batch changes nothing: the newest row is still the odd one and the count stays at
    // 200.
    db->record_correction_uses({});
    EXPECT_EQ(value<std::string>("SELECT source_text FROM correction_uses ORDER BY id DESC LIMIT 1"), "50% o'\"_\\");
    EXPECT_EQ(value<double>("SELECT used_at FROM correction_uses ORDER BY id DESC LIMIT 1"), clock.wall());
    EXPECT_EQ(value<long long>("SELECT COUNT(*) FROM correction_uses"), 200);
}

// A flag needs a known kind, a known flag word and a mapping held under exactly that kind, key and
// target. If one of these fails, the answer is false and no row is written.
TEST_F(ReviewTest, FlagsRefuseWhatNoLearnerHas) {
    typed("emote_action", "shat", "sit", 0.8);
    EXPECT_FALSE(db->set_mapping_flag("typo", "shat", "sit", "pinned"));
    EXPECT_FALSE(db->set_mapping_flag("emote_action", "shat", "sit", "liked"));
    EXPECT_FALSE(db->set_mapping_flag("emote_action", "nobody", "sit", "pinned"));
    EXPECT_FALSE(db->set_mapping_flag("command", "shat", "/sit", "rejected"));  // only its twin exists
    EXPECT_FALSE(db->set_mapping_flag("name", "nobody", "nobody", "pinned"));
    EXPECT_EQ(flag_rows(), 0);
    // keys holding quotes, "%", "_" and backslashes are bound values, never patterns
    typed("command", "it's 100%_\\", "/dance", 0.8);
    EXPECT_FALSE(db->set_mapping_flag("command", "it's 100%%\\", "/dance", "pinned"));
    EXPECT_TRUE(db->set_mapping_flag("command", adaptive_key("it's 100%_\\"), "/dance", "pinned"));
    // The flag was set with a key, yet it stores the phrase as it was heard, taken from the
    // learner's row. That text is what a list can show later.
    EXPECT_EQ(db->mapping_flags().at(0).source_text, "it's 100%_\\");
}

// The two mappings stand for one decision, so setting, changing or clearing a flag on either side
// is carried over to the other. The mapping named in the call is stored first and its twin after
// it.
TEST_F(ReviewTest, RejectingAnEmoteWordRejectsItsCommandTwin) {
    typed("emote_action", "shat", "sit", 0.8);
    typed("command", "shat", "/sit", 0.7);
    const std::string key = adaptive_key("shat");
    ASSERT_TRUE(db->set_mapping_flag("emote_action", key, "sit", "rejected"));
    EXPECT_FALSE(conn().in_transaction());
    const auto flags = db->mapping_flags();
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], (mapping_flag_record{"emote_action", key, "sit", "rejected", "shat", "sit"}));
    EXPECT_EQ(flags[1], (mapping_flag_record{"command", key, "/sit", "rejected", "shat", "/sit"}));
    // The target is reduced to its key before the lookup, so case and outer spaces don't matter
    // here.
    EXPECT_EQ(db->mapping_flag("command", key, " /SIT "), "rejected");

    // a pin over the reject keeps the texts and the place, and moves the time
    clock.advance(30.0);
    ASSERT_TRUE(db->set_mapping_flag("command", key, "/sit", "pinned"));
    const auto changed = db->mapping_flags();
    EXPECT_EQ(changed[1].flag, "pinned");
    EXPECT_EQ(changed[1].source_text, "shat");
    EXPECT_EQ(changed[0].flag, "pinned");  // the twin follows
    EXPECT_EQ(value<double>("SELECT set_at FROM mapping_flags WHERE kind = 'command'"), clock.wall());

    // Clearing deletes the rows instead of storing a neutral flag, and it takes the twin's row
    // along, so both are gone after this one call.
    ASSERT_TRUE(db->set_mapping_flag("emote_action", key, "sit", std::nullopt));
    EXPECT_EQ(flag_rows(), 0);
    EXPECT_EQ(db->mapping_flag("emote_action", key, "sit"), std::nullopt);
}

// These rejections come from a built-in table and not from mapping_flags, which is why the lookup
// says "rejected" while the flag list stays empty. The pair counts as a whole: "great" is barred
// from "greet" but remains free to mean "grin". shipped_rejected gives false when NIM_LAB_STARTERS
// is "0", so that setting must not be in force here.
TEST_F(ReviewTest, ShippedRejectedPairsCountAsRejected) {
    EXPECT_EQ(db->mapping_flag("emote_action", adaptive_key("great"), "greet"), "rejected");
    EXPECT_EQ(db->mapping_flag("emote_action", adaptive_key("great"), "grin"), std::nullopt);
    EXPECT_EQ(flag_rows(), 0);
    EXPECT_TRUE(db->mapping_flags().empty());
}

TEST_F(ReviewTest, OverlayOnTypedLookupsGivesBackTheLearnersState) {
    typed("command", "reload it", "/reload", 0.3, "candidate");
    typed("intent", "gilled", "guild", 0.9);
    typed("intent", "gilled", "party", 0.2, "candidate");
    // This is the lookup as the learner would hand it over: "gilled" goes to guild, whose row has
    // 0.9, and "reload it" is missing because its row is only a candidate.
    const TypedIndexes learned = {{"intent", {{adaptive_key("gilled"), "guild"}}}};
    const NameCorrections names = {{"tabby", "Tavi"}};

    // With no flags set, the overlay must hand back an equal copy.
    auto same = db->apply_mapping_flags(names, learned);
    EXPECT_EQ(same.typed, learned);
    EXPECT_EQ(same.names, names);

    ASSERT_TRUE(db->set_mapping_flag("command", adaptive_key("reload it"), "/reload", "pinned"));
    ASSERT_TRUE(db->set_mapping_flag("intent", adaptive_key("gilled"), "party", "rejected"));
    auto flagged = db->apply_mapping_flags(names, learned);
    EXPECT_EQ(flagged.typed["command"][adaptive_key("reload it")], "/reload");  // a pinned candidate corrects
    EXPECT_EQ(flagged.typed["intent"][adaptive_key("gilled")], "guild");         // another target's reject
    ASSERT_TRUE(db->set_mapping_flag("intent", adaptive_key("gilled"), "guild", "rejected"));
    EXPECT_EQ(db->apply_mapping_flags(names, learned).typed["intent"].count(adaptive_key("gilled")), 0u);

    // pinning the other target replaces the learner's choice
    ASSERT_TRUE(db->set_mapping_flag("intent", adaptive_key("gilled"), "party", "pinned"));
    // By now guild is rejected and party has gone from rejected to pinned. The pin puts party in
    // although its own row is a candidate at 0.2.
    EXPECT_EQ(db->apply_mapping_flags(names, learned).typed["intent"][adaptive_key("gilled")], "party");

    for (const auto& [kind, heard, target] : std::vector<MappingId>{{"command", "reload it", "/reload"},
                                                                     {"intent", "gilled", "guild"},
                                                                     {"intent", "gilled", "party"}})
        ASSERT_TRUE(db->set_mapping_flag(kind, adaptive_key(heard), target, std::nullopt));
    // The overlay worked on copies and the flags on their own table, so lifting the flags is
    // enough to restore the first lookup. The command that was pinned is still a candidate at 0.3.
    auto cleared = db->apply_mapping_flags(names, learned);
    EXPECT_EQ(cleared.typed, learned);
    EXPECT_EQ(status("command", "reload it"), "candidate");
    EXPECT_DOUBLE_EQ(confidence("command", "reload it"), 0.3);
}

TEST_F(ReviewTest, NamePinsAndTheNameSafetyRule) {
    // "tabby" and "tab by" differ only in a space, so they share one name key, and a flag set for
    // "tabby" acts on corrections under both spellings.
    alias("tabby", "Tavi Moss", 0.4, false);
    alias("tab by", "Orrin Twofeather", 0.9);  // the learner's other answer for the same heard structure
    alias("ab cd", "Abel Cord", 0.3, false);
    player("Tavi Moss");
    player("Abcd");
    // Only the active alias is in the learner's lookup. The kessa entry has no flag and must come
    // through every overlay unchanged.
    const NameCorrections names = {{"tab by", "Orrin Twofeather"}, {"kessa", "Kessa Vale"}};

    // reject: the corrections of the heard structure to that name go
    ASSERT_TRUE(db->set_mapping_flag("name", "tabby", mapping_target_key("Orrin Twofeather"), "rejected"));
    EXPECT_EQ(db->apply_mapping_flags(names, {}).names, (NameCorrections{{"kessa", "Kessa Vale"}}));

    // a pin replaces every correction of the heard structure, even one the learner has off
    ASSERT_TRUE(db->set_mapping_flag("name", "tabby", mapping_target_key("Orrin Twofeather"), std::nullopt));
    ASSERT_TRUE(db->set_mapping_flag("name", "tabby", mapping_target_key("Tavi Moss"), "pinned"));
    // The pin drops "tab by" to Orrin Twofeather and brings in "tabby" to Tavi Moss, although that
    // alias is inactive at 0.4.
    EXPECT_EQ(db->apply_mapping_flags(names, {}).names,
              (NameCorrections{{"tabby", "Tavi Moss"}, {"kessa", "Kessa Vale"}}));

    // "ab cd" is now the known player Abcd's name: the pin must not hide them
    ASSERT_TRUE(db->set_mapping_flag("name", "abcd", mapping_target_key("Abel Cord"), "pinned"));
    // Without its space "ab cd" equals the name of the player Abcd. Correcting it to Abel Cord
    // would make that player impossible to name, so the overlay leaves the pin out, though the
    // flag itself was accepted and stored.
    EXPECT_EQ(db->apply_mapping_flags(names, {}).names.count("ab cd"), 0u);
    EXPECT_EQ(names.size(), 2u);  // the inputs are never changed
}

TEST_F(ReviewTest, NamePinAppliesWhenTheOnlyKnownNameIsItsTarget) {
    alias("tavi moss", "Tavimoss", 0.3, false);
    player("Tavimoss");
    ASSERT_TRUE(db->set_mapping_flag("name", "tavimoss", "tavimoss", "pinned"));
    // The known player Tavimoss has the same key as the heard phrase, but that player is also the
    // pin's target, so the correction hides nobody and applies.
    EXPECT_EQ(db->apply_mapping_flags({}, {}).names, (NameCorrections{{"tavi moss", "Tavimoss"}}));
    player("Tavi Moss");  // another player now owns the heard structure
    // The known players are consulted at each overlay, so a player added after the pin was set can
    // switch it off. Tavi Moss shares the key but is not the target.
    EXPECT_TRUE(db->apply_mapping_flags({}, {}).names.empty());
}

// A penalty multiplies the confidence and switches the mapping off when the result is below 0.5.
// From 0.96, a factor of 0.9 gives 0.864 and the mapping stays on; a further 0.5 gives 0.432 and
// it goes off.
TEST_F(ReviewTest, PenaltiesSwitchOffBelowTheThreshold) {
    typed("number", "ate", "8", 0.96);
    LogCapture log;
    const auto u = use("number", "ate", "8");
    // This only predicts and writes nothing: the stored value is 0.864 after the one real penalty
    // that follows. It has to agree with penalize_repeated_correction about what switches off.
    EXPECT_FALSE(db->would_unlearn(u, 0.9));
    EXPECT_TRUE(db->penalize_repeated_correction(u, 0.9, 500.0, repeat_why{"same", 1, 2.5, false}).empty());
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_NEAR(confidence("number", "ate"), 0.864, 1e-12);
    EXPECT_EQ(status("number", "ate"), "active");
    EXPECT_TRUE(log.has_line("Repeated correction: number 'ate' -> '8' x0.90 = 0.864"));

    EXPECT_TRUE(db->would_unlearn(u, 0.5));
    // The reason is optional. Without one the penalty still counts and still leaves a "repeat"
    // entry, and the time passed in becomes unlearned_at in place of the clock's.
    const auto off = db->penalize_repeated_correction(u, 0.5, 600.0);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0], (unlearned_mapping{"number", "ate", "8"}));
    EXPECT_NEAR(confidence("number", "ate"), 0.432, 1e-12);
    EXPECT_EQ(status("number", "ate"), "unlearned");
    EXPECT_EQ(value<double>("SELECT unlearned_at FROM adaptive_mappings"), 600.0);
    EXPECT_EQ(value<long long>("SELECT revision FROM adaptive_mappings"), 3);
    EXPECT_TRUE(log.has_line("Repeated correction: number 'ate' -> '8' x0.50 = 0.432 UNLEARNED"));
    EXPECT_FALSE(db->would_unlearn(u, 0.5));  // off already

    const auto repeats = entries("repeat");
    ASSERT_EQ(repeats.size(), 2u);
    std::vector<std::string> keys;
    // The three fields skipped here are set apart from the penalty's own. The rest are compared as
    // a sequence, so a change in their order fails as well as a missing one.
    for (const auto& [k, v] : repeats[0].items())
        if (k != "kind" && k != "t" && k != "session") keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"factor", "before", "after", "unlearn_below", "unlearned", "how", "repeat",
                                              "seconds", "before_send", "type", "word", "to"}));
    EXPECT_EQ(repeats[1]["unlearned"], true);

    // Exactly at the threshold a mapping stays on (0.625 x 0.8 is 0.5 to the last bit).
    typed("number", "won", "1", 0.625);
    const auto at = use("number", "won", "1");
    EXPECT_FALSE(db->would_unlearn(at, 0.8));
    EXPECT_TRUE(db->penalize_repeated_correction(at, 0.8, 700.0).empty());
    EXPECT_EQ(confidence("number", "won"), 0.5);
    EXPECT_EQ(status("number", "won"), "active");
}

TEST_F(ReviewTest, PenaltiesLeaveFlaggedAndCandidateMappingsOn) {
    typed("command", "reload it", "/reload", 0.96);
    typed("command", "relic", "/reload", 0.6, "candidate");
    ASSERT_TRUE(db->set_mapping_flag("command", adaptive_key("reload it"), "/reload", "pinned"));
    EXPECT_TRUE(db->penalize_repeated_correction(use("command", "reload it", "/reload"), 0.5, 10.0).empty());
    // A factor of 0.1 would bring 0.96 far below the threshold, but a pinned mapping is exempt.
    // The penalty above therefore left its confidence alone and logged no entry.
    EXPECT_FALSE(db->would_unlearn(use("command", "reload it", "/reload"), 0.1));
    EXPECT_DOUBLE_EQ(confidence("command", "reload it"), 0.96);
    EXPECT_TRUE(entries("repeat").empty());

    // A candidate does lose confidence, 0.6 x 0.5 = 0.3, but it is not in use, so there is nothing
    // to switch off. It stays a candidate and is not reported.
    EXPECT_TRUE(db->penalize_repeated_correction(use("command", "relic", "/reload"), 0.5, 10.0).empty());
    EXPECT_DOUBLE_EQ(confidence("command", "relic"), 0.3);
    EXPECT_EQ(status("command", "relic"), "candidate");
    // a mapping whose rows vanished changes nothing
    EXPECT_TRUE(db->penalize_repeated_correction(use("command", "gone", "/reload"), 0.5, 10.0).empty());
    // An unknown kind is answered with an empty list and not an exception.
    EXPECT_TRUE(db->penalize_repeated_correction(use("unknown", "gone", "/reload"), 0.5, 10.0).empty());
}

TEST_F(ReviewTest, PenaltyOnAnEmoteWordSwitchesItsTwinAndAnswersItsOwn) {
    // Both rows start at 0.51, so a factor of 0.9 takes each to 0.459 and below the threshold in
    // the same call.
    typed("emote_action", "shat", "sit", 0.51);
    typed("command", "shat", "/sit", 0.51);
    const auto off = db->penalize_repeated_correction(use("emote_action", "shat", "sit"), 0.9, 50.0);
    ASSERT_EQ(off.size(), 1u);
    // The twin went off too, but only the mapping the caller asked about is reported, and its
    // target is in display form, "/sit" and not "sit". The decisions log has an entry for each of
    // the two.
    EXPECT_EQ(off[0], (unlearned_mapping{"emote_action", "shat", "/sit"}));
    EXPECT_EQ(status("emote_action", "shat"), "unlearned");
    EXPECT_EQ(status("command", "shat"), "unlearned");
    EXPECT_EQ(entries("repeat").size(), 2u);
}

TEST_F(ReviewTest, NameAndWordFixPenalties) {
    alias("tabby", "Tavi Moss", 0.51);
    alias("tab by", "Tavi Moss", 0.9);
    // The column holds valid JSON of the wrong shape here. The penalty must get past it and leave
    // the text as it was.
    conn().run("UPDATE learned_aliases SET reasons_json = '{\"not\": \"an array\"}'");
    const auto name_use = use("name", "tabby", "Tavi Moss");
    const auto off = db->penalize_repeated_correction(name_use, 0.9, 70.0);
    ASSERT_EQ(off.size(), 1u);
    // The row heard as "tabby" falls from 0.51 to 0.459. Name rows have no status text: going off
    // means active = 0 together with unlearned_at.
    EXPECT_EQ(off[0], (unlearned_mapping{"name", "tabby", "Tavi Moss"}));
    auto st = conn().query("SELECT confidence, active, penalized_at, unlearned_at FROM learned_aliases ORDER BY rowid");
    ASSERT_TRUE(st.step());
    EXPECT_NEAR(st.get_double("confidence"), 0.459, 1e-12);
    EXPECT_EQ(st.get_int("active"), 0);
    EXPECT_EQ(st.get_double("penalized_at"), 70.0);
    EXPECT_EQ(st.get_double("unlearned_at"), 70.0);
    ASSERT_TRUE(st.step());
    EXPECT_DOUBLE_EQ(st.get_double("confidence"), 0.9);  // rows after the switched-off one wait
    EXPECT_TRUE(st.is_null("penalized_at"));
    EXPECT_EQ(value<std::string>("SELECT reasons_json FROM learned_aliases LIMIT 1"), "{\"not\": \"an array\"}");

    // A word fix needs a row in vocab_fixes before its confidence can be lowered, and record_use
    // creates it on the first use.
    ASSERT_TRUE(record_use(conn(), {"vocab", "fun thread", "fine thread", "fun thread", "Fine Thread", 5.0, false}));
    const correction_use fix{"vocab", "fun thread", "fine thread", "fun thread", "Fine Thread", 5.0, false};
    // The first factor, 0.9, leaves the fix at or above 0.5, so nothing is reported. The second
    // halves what is left, and that falls below.
    EXPECT_TRUE(db->penalize_repeated_correction(fix, 0.9, 80.0).empty());
    const auto fix_off = db->penalize_repeated_correction(fix, 0.5, 90.0);
    ASSERT_EQ(fix_off.size(), 1u);
    EXPECT_EQ(fix_off[0], (unlearned_mapping{"vocab", "fun thread", "Fine Thread"}));
    EXPECT_EQ(value<std::string>("SELECT status FROM vocab_fixes"), "unlearned");
    EXPECT_EQ(value<double>("SELECT unlearned_at FROM vocab_fixes"), 90.0);
}

TEST_F(ReviewTest, GoodUsesStrengthenUpToTheCap) {
    typed("number", "ate", "8", 0.93);
    typed("number", "for", "4", 0.98);
    typed("number", "tree", "3", 0.9, "unlearned");
    LogCapture log;
    // The use raises 0.93 to 0.98, which is the cap, and the new value is returned. The next use
    // finds no room left and gives nullopt, as does "for", which starts at the cap.
    const auto first = db->strengthen_used_mapping(use("number", "ate", "8"));
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(*first, 0.98);
    EXPECT_DOUBLE_EQ(confidence("number", "ate"), 0.98);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_TRUE(log.has_line("Good use: number 'ate' -> '8' 0.930 -> 0.980"));
    EXPECT_EQ(db->strengthen_used_mapping(use("number", "ate", "8")), std::nullopt);
    EXPECT_EQ(db->strengthen_used_mapping(use("number", "for", "4")), std::nullopt);
    // A good use does not bring an unlearned mapping back, and its confidence stays put.
    EXPECT_EQ(db->strengthen_used_mapping(use("number", "tree", "3")), std::nullopt);
    EXPECT_DOUBLE_EQ(confidence("number", "tree"), 0.9);
    EXPECT_EQ(db->strengthen_used_mapping(use("number", "nothing", "0")), std::nullopt);
    ASSERT_TRUE(db->set_mapping_flag("number", "ate", "8", "pinned"));
    typed("number", "fife", "5", 0.5);
    ASSERT_TRUE(db->set_mapping_flag("number", "fife", "5", "rejected"));
    // At 0.5 there was plenty of room to rise, so the refusal here comes from the rejection.
    EXPECT_EQ(db->strengthen_used_mapping(use("number", "fife", "5")), std::nullopt);
    const auto good = entries("good_use");
    // One call changed a value and five gave nullopt, so a single entry shows that refused uses
    // leave no trace.
    ASSERT_EQ(good.size(), 1u);
    EXPECT_EQ(good[0]["cap"], 0.98);
    EXPECT_EQ(good[0]["word"], "ate");
}

TEST_F(ReviewTest, FindLearnedMappingPerKind) {
    typed("command", "reload it", "/Reload", 0.2, "candidate");
    alias("tabby", "Tavi Moss", 0.2, false);
    // The search takes keys and returns the texts as stored, whatever state the row is in: this
    // one is a candidate and the name below is switched off. A flag can therefore be set on
    // either.
    EXPECT_EQ(db->find_learned_mapping("command", adaptive_key("reload it"), "/reload"),
              (learned_texts{"reload it", "/Reload"}));
    EXPECT_EQ(db->find_learned_mapping("name", "tabby", "tavi moss"), (learned_texts{"tabby", "Tavi Moss"}));
    // No vocab_fixes row exists in this test, so the texts come from the shipped table, which
    // supplies the written form with its capitals.
    EXPECT_EQ(db->find_learned_mapping("vocab", "kel thuzad", "kel'thuzad"), (learned_texts{"kel thuzad", "Kel'Thuzad"}));
    EXPECT_EQ(db->find_learned_mapping("vocab", "kel thuzad", "arthas"), std::nullopt);
    EXPECT_EQ(db->find_learned_mapping("other", "a", "b"), std::nullopt);
    // a shipped fix can be flagged whether or not it ever fired; one that is not shipped cannot
    EXPECT_TRUE(db->set_mapping_flag("vocab", "kel thuzad", "kel'thuzad", "rejected"));
    EXPECT_FALSE(db->set_mapping_flag("vocab", "kel thuzad", "arthas", "rejected"));
    EXPECT_EQ(db->mapping_flag("vocab", "kel thuzad", "Kel'Thuzad"), "rejected");
    // The flag was set with a lower-case target, but it keeps the shipped spelling.
    EXPECT_EQ(db->mapping_flags().at(0).target_text, "Kel'Thuzad");
}

TEST_F(ReviewTest, SnapshotIsAConsistentCopyWhileAnotherConnectionWrites) {
    player("Tavi Moss");
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    // Lets the waiting loop below end if the writer dies before its fifth write. Otherwise that
    // loop would spin for ever.
    std::atomic<bool> failed{false};
    std::string writer_error;  // read only after the join
    std::thread writer([&] {
        try {
            sql::Connection other(dir / "social_context.sqlite3");
            for (int i = 0; !stop; ++i) {
                // The keys repeat after 50 and the insert turns into an update, so the writes go
                // on without the table growing.
                other.run("INSERT INTO meta (key, value) VALUES (?, 'x') ON CONFLICT(key) DO UPDATE SET value = 'y'",
                          {"k" + std::to_string(i % 50)});
                ++writes;
            }
        } catch (const std::exception& e) {
            writer_error = e.what();
            failed = true;
        }
    });
    while (writes < 5 && !failed) std::this_thread::yield();
    fs::path copy;
    // A std::thread destroyed while still joinable ends the whole process, so a throwing snapshot
    // must stop and join the writer before the exception travels on.
    try {
        copy = db->snapshot_for_review(dir / "backups");
    } catch (...) {
        stop = true;
        writer.join();
        throw;
    }
    stop = true;
    writer.join();
    // The snapshot must not disturb the other connection either, for example by making one of its
    // writes fail on a lock.
    EXPECT_EQ(writer_error, "");
    EXPECT_EQ(copy.parent_path(), dir / "backups");
    // The name is built from the fake clock's local time down to the second, so it can be
    // predicted here.
    EXPECT_EQ(copy.filename().string(), format_local(clock, clock.wall(), "social-before-review-%Y%m%d-%H%M%S.sqlite3"));
    sql::Connection check(copy, {.read_only = true});
    EXPECT_EQ(std::get<std::string>(*check.scalar("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(std::get<std::string>(*check.scalar("SELECT display_name FROM players")), "Tavi Moss");
}

TEST_F(ReviewTest, SnapshotsKeepTheNewestFive) {
    const fs::path backups = dir / "backups";
    fs::create_directories(backups);
    // Pruning must touch its own files only. The second of these begins like a snapshot but has
    // another ending, so matching on the prefix alone would delete it.
    std::ofstream(backups / "notes.txt") << "mine";
    std::ofstream(backups / "social-before-review-old.sqlite3.bak") << "mine";
    std::vector<fs::path> made;
    for (int i = 0; i < 6; ++i) {
        // Names differ only by their second, so the clock has to move between snapshots. The sixth
        // one pushes out the first.
        made.push_back(db->snapshot_for_review(backups));
        clock.advance(1.0);
    }
    EXPECT_FALSE(fs::exists(made[0]));
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(fs::exists(made[static_cast<std::size_t>(i)])) << i;
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(backups / "social-before-review-old.sqlite3.bak"));

    TempDir again;
    // The clock stands still for this pair, so both get the same name and the second takes the
    // place of the first. The count of one also shows that no helper file stays behind in the
    // folder.
    const fs::path a = db->snapshot_for_review(again.path());
    const fs::path b = db->snapshot_for_review(again.path());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::distance(fs::directory_iterator(again.path()), fs::directory_iterator()), 1);
}

TEST_F(ReviewTest, SnapshotFailsClearlyWhenTheFolderCannotBeMade) {
    // A regular file cannot hold a folder, so creating "backups" below it has to fail. The caller
    // should get a NimError that says what went wrong, and the file in the way must survive.
    std::ofstream(dir / "blocker") << "a file where the folder would go";
    try {
        db->snapshot_for_review(dir / "blocker" / "backups");
        FAIL() << "no error";
    } catch (const NimError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot make the backups folder"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "blocker"));
    EXPECT_FALSE(fs::exists(dir / "blocker" / "backups"));
}

}  // namespace
