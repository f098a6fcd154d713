/*
 * Covers the shipped word fixes and the way stored decisions reach the word fixer. record_use
 * writes a fix's first use to vocab_fixes and flags sit in mapping_flags; push_overrides reads
 * both and hands the result to the fixer, whose fix_is_on then answers from memory.
 * read_vocab_mappings combines the same tables with the shipped fixes into the pinned, rejected,
 * learned, unlearned and proposed lists. A change in the database has no effect on the fixer until
 * it is pushed.
 */
#include "nim_text.hpp"
#include "nim_wow_words.hpp"
#include "social_db.hpp"
#include "social_vocab.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace nim;
using nim::test::TempDir;

namespace {

// The word fixer's level and overrides are process-wide: each test starts and ends clean.
class VocabTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_fix_level("balanced");
        set_fix_overrides({}, {});
        db = std::make_unique<SocialContextDB>(dir / "social_context.sqlite3");
    }
    void TearDown() override {
        set_fix_level("balanced");
        set_fix_overrides({}, {});
    }
    sql::Connection& conn() { return *db->db; }
    // Writes the flag straight into the table, so the fixer hears nothing of it until a test calls
    // push_overrides.
    void flag(const std::string& heard, const std::string& written, const std::string& f) {
        conn().run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
                   "VALUES ('vocab', ?, ?, ?, ?, ?, 1.0)",
                   {heard_key(heard), target_key(written), f, heard, written});
    }
    // Stores a fix in a given state without going through record_use. With no switch-off time the
    // column is left null, which the list ids have to cope with.
    void stored(const std::string& heard, const std::string& written, const std::string& status,
                std::optional<double> unlearned_at = std::nullopt) {
        conn().run("INSERT INTO vocab_fixes (heard_key, target_key, heard, target, status, confidence, first_seen, "
                   "unlearned_at) VALUES (?, ?, ?, ?, ?, 0.9, 50.0, ?)",
                   {heard_key(heard), target_key(written), heard, written, status, sql::opt(unlearned_at)});
    }
    static correction_use use(const std::string& heard, const std::string& written, std::optional<double> at = 10.0) {
        return {VOCAB_KIND, heard_key(heard), target_key(written), heard, written, at, false};
    }

    // The folder is declared before the database so that it is destroyed after it, once the file
    // is closed.
    TempDir dir;
    std::unique_ptr<SocialContextDB> db;
};


TEST(VocabKeys, KeysQueriesAndMatches) {
    EXPECT_EQ(heard_key("  Kel   THUZAD\t"), "kel thuzad");
    // The key uses full case folding, which turns one sharp s into two letters. Plain lower-casing
    // would leave it as it is.
    EXPECT_EQ(target_key("Stra\u00dfe"), "strasse");
    EXPECT_EQ(heard_key(""), "");
    // A search key drops spaces and apostrophes alike, so a query finds the written form and the
    // heard form by the same text. heard_key keeps the space.
    EXPECT_EQ(search_key("Kel'Thuzad"), "kelthuzad");
    EXPECT_EQ(search_key("kel thuzad"), "kelthuzad");
    // A bar separates alternatives, and parts with nothing left after the key is made drop out. An
    // empty list of keys then matches everything, while a key such as "thuz" matches anywhere
    // inside a text.
    EXPECT_EQ(query_keys("kel'thuzad|Gnome"), (std::vector<std::string>{"kelthuzad", "gnome"}));
    EXPECT_TRUE(query_keys("'|-| ").empty());
    EXPECT_TRUE(matches({}, {"anything"}));
    EXPECT_TRUE(matches({"thuz"}, {"x", "Kel'Thuzad"}));
    EXPECT_FALSE(matches({"thuz"}, {"x", "y"}));
}

// Two threads may both be the first to ask. Equal addresses show that they got one table, and the
// pointers are compared only after both joins.
TEST(VocabKeys, ShippedTableFirstRowWinsAndIsBuiltOnce) {
    const ShippedFixes* seen[2] = {};
    std::thread a([&] { seen[0] = &shipped(); });
    std::thread b([&] { seen[1] = &shipped(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    // Both arguments are turned into keys first, so the double space and the lower-case target
    // still find the row, which keeps its own spelling.
    const ShippedFix* fix = shipped_fix("Kel  Thuzad", "kel'thuzad");
    ASSERT_NE(fix, nullptr);
    EXPECT_EQ(fix->heard, "kel thuzad");
    EXPECT_EQ(fix->written, "Kel'Thuzad");
    EXPECT_EQ(fix->level, 0);
    EXPECT_EQ(shipped_fix("kel thuzad", "Arthas"), nullptr);
    // every pair once, in the table's order
    EXPECT_EQ(shipped().rows().size(), FIXES.size());
}

TEST(VocabKeys, CurrentLevelFollowsTheFixer) {
    const int levels[] = {0, 1, 2, 3};
    // A level's number is its index in FIX_LEVELS, so the order of that array matters to the
    // comparisons with a fix's lowest level.
    for (int level : levels) {
        set_fix_level(FIX_LEVELS[static_cast<std::size_t>(level)]);
        EXPECT_EQ(current_level(), level);
    }
    // This test has no fixture to restore the process-wide level, so it does so itself.
    set_fix_level("balanced");
}

TEST_F(VocabTest, RecordUseStoresTheFirstUseOnly) {
    EXPECT_TRUE(record_use(conn(), use("fun thread", "Fine Thread", 123.5)));
    // The stored confidence is changed by hand so that a second write would show, either here or
    // in the first_seen time, where 999.0 would replace 123.5.
    conn().run("UPDATE vocab_fixes SET confidence = 0.5");
    EXPECT_FALSE(record_use(conn(), use("fun thread", "Fine Thread", 999.0)));
    auto st = conn().query("SELECT heard, target, status, confidence, first_seen FROM vocab_fixes");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text("heard"), "fun thread");
    EXPECT_EQ(st.get_text("target"), "Fine Thread");
    EXPECT_EQ(st.get_text("status"), "active");
    EXPECT_DOUBLE_EQ(st.get_double("confidence"), 0.5);  // the second use left it as it was
    EXPECT_DOUBLE_EQ(st.get_double("first_seen"), 123.5);
    EXPECT_FALSE(st.step());
    EXPECT_FALSE(conn().in_transaction());

    EXPECT_FALSE(record_use(conn(), use("fun thread", "Arthas")));  // not shipped
    // A use without a time is stored as 0.0 and not as the current time.
    EXPECT_TRUE(record_use(conn(), use("rage fire cavern", "Ragefire Chasm", std::nullopt)));
    EXPECT_EQ(std::get<double>(*conn().scalar("SELECT first_seen FROM vocab_fixes WHERE heard = 'rage fire cavern'")),
              0.0);
    EXPECT_EQ(std::get<long long>(*conn().scalar("SELECT COUNT(*) FROM vocab_fixes")), 2);
}

TEST_F(VocabTest, OverridesReachTheWordFixerAtEveryLevel) {
    flag("radiant stuff", "Radiant Staff", "pinned");     // lowest level 2
    flag("kel thuzad", "Kel'Thuzad", "rejected");         // level 0
    // One recorded use makes this fix learned, and that alone must switch it on at levels where it
    // is not shipped as on.
    record_use(conn(), use("fun thread", "Fine Thread"));  // level 3, learned
    stored("rage fire cavern", "Ragefire Chasm", "unlearned", 70.0);  // level 1
    stored("marauder on", "Maraudon", "active");          // level 2, but rejected as well
    flag("marauder on", "Maraudon", "rejected");

    struct Case {
        const char* heard;
        const char* right;
        int lowest;
        bool on;
    };
    // The number is the lowest level at which the fixer has the fix on by itself, and the last
    // field is the answer expected at every level once the overrides are pushed.
    const Case cases[] = {
        {"radiant stuff", "Radiant Staff", 2, true},
        {"kel thuzad", "Kel'Thuzad", 0, false},
        {"fun thread", "Fine Thread", 3, true},
        {"rage fire cavern", "Ragefire Chasm", 1, false},
        {"marauder on", "Maraudon", 2, false},
    };
    // The decisions are already stored, yet at this level every fix is still on, the rejected ones
    // included, because fix_is_on does not look at the database.
    set_fix_level("bold");
    for (const auto& c : cases) EXPECT_TRUE(fix_is_on(c.heard, c.right, c.lowest)) << c.heard;  // not pushed yet
    push_overrides(conn());
    // The overrides outrank the level in both directions: the pinned level 2 fix is on at level 0,
    // and the rejected level 0 fix is off at the boldest. Where a fix is both active and rejected,
    // the rejection wins.
    for (const char* level : FIX_LEVELS) {
        set_fix_level(level);
        for (const auto& c : cases) EXPECT_EQ(fix_is_on(c.heard, c.right, c.lowest), c.on) << c.heard << " " << level;
    }

    // a failed read pushes nothing: the fixer keeps what it had
    TempDir other;
    sql::Connection empty(other / "empty.sqlite3");
    push_overrides(empty);
    // Had the failed read been pushed as empty overrides, this level 0 fix would be back on.
    EXPECT_FALSE(fix_is_on("kel thuzad", "Kel'Thuzad", 0));
    EXPECT_TRUE(fix_is_on("radiant stuff", "Radiant Staff", 2));
}

TEST_F(VocabTest, ListsPartitionTheFixes) {
    flag("radiant stuff", "Radiant Staff", "pinned");
    flag("kel thuzad", "Kel'Thuzad", "rejected");
    record_use(conn(), use("fun thread", "Fine Thread", 40.0));
    stored("rage fire cavern", "Ragefire Chasm", "unlearned");  // no switch-off time
    stored("no more again", "Gnomeregan", "unlearned", 1234.9);
    // Two later uses of one fix, at 41.0 and 45.0, while vocab_fixes has its first at 40.0.
    conn().run("INSERT INTO correction_uses (kind, source_key, target_key, source_text, target_text, used_at) "
               "VALUES ('vocab', 'fun thread', 'fine thread', 'fun thread', 'Fine Thread', 41.0), "
               "('vocab', 'fun thread', 'fine thread', 'fun thread', 'Fine Thread', 45.0)");

    // With no list named, the answer holds the fixes that have a decision or a use behind them.
    // Proposed ones are left out, or the total would be far above five.
    const auto all = read_vocab_mappings(conn(), std::nullopt);
    ASSERT_EQ(all.total, 5u);
    std::map<std::string, std::string> by_source;
    for (const auto& line : all.lines) by_source[line.source] = line.list;
    EXPECT_EQ(by_source, (std::map<std::string, std::string>{{"radiant stuff", "pinned"},
                                                              {"kel thuzad", "rejected"},
                                                              {"fun thread", "learned"},
                                                              {"rage fire cavern", "unlearned"},
                                                              {"no more again", "unlearned"}}));
    // sorted by written word
    EXPECT_EQ(all.lines.front().target, "Fine Thread");
    EXPECT_EQ(all.lines.back().target, "Ragefire Chasm");

    const auto learned = read_vocab_mappings(conn(), "learned").lines;
    ASSERT_EQ(learned.size(), 1u);
    // The last use comes from the newest correction_uses row, and the first from vocab_fixes.
    EXPECT_EQ(learned[0].used_at, 45.0);
    EXPECT_EQ(learned[0].first_seen, 40.0);
    EXPECT_EQ(learned[0].id, "fun thread\u2192Fine Thread");
    EXPECT_EQ(learned[0].flag, std::nullopt);

    const auto unlearned = read_vocab_mappings(conn(), "unlearned").lines;
    ASSERT_EQ(unlearned.size(), 2u);
    // The id of a switched-off fix carries the whole seconds of its time, so 1234.9 is cut to
    // 1234. A missing time gives 1, as the next line shows.
    EXPECT_EQ(unlearned[0].id, "unlearned@1234:no more again\u2192Gnomeregan");
    EXPECT_EQ(unlearned[1].id, "unlearned@1:rage fire cavern\u2192Ragefire Chasm");

    const auto pinned = read_vocab_mappings(conn(), "pinned").lines;
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].flag, "pinned");
    // Pinned without ever being used, this fix has no vocab_fixes row, so its first use reads as
    // 0.0.
    EXPECT_EQ(pinned[0].first_seen, 0.0);

    // Proposed: on at the level, unflagged, never used
    const auto proposed = read_vocab_mappings(conn(), "proposed", "az", "", 100000);
    for (const auto& line : proposed.lines) {
        // The level here is "balanced", number 1, so a fix of a higher level must not be proposed.
        EXPECT_LE(shipped_fix(line.source, line.target)->level, 1) << line.source;
        EXPECT_NE(line.source, "kel thuzad");
        EXPECT_NE(line.source, "fun thread");
        EXPECT_EQ(line.list, "proposed");
    }
    set_fix_level("bold");
    const auto bold = read_vocab_mappings(conn(), "proposed", "az", "", 100000);
    EXPECT_GT(bold.total, proposed.total);
    // At this level each shipped fix is on, so all are proposed but the five with a flag or a
    // stored row.
    EXPECT_EQ(bold.total, shipped().rows().size() - 5);

    // An unknown list name gives nothing, and so does an empty one. Only nullopt means all lists.
    EXPECT_EQ(read_vocab_mappings(conn(), "everything").total, 0u);
    EXPECT_EQ(read_vocab_mappings(conn(), std::string("")).total, 0u);
}

TEST_F(VocabTest, QuerySortAndPaging) {
    // The database is empty in this test, so at this level every shipped fix is proposed and the
    // totals can be checked against the table.
    set_fix_level("bold");
    const auto kel = read_vocab_mappings(conn(), "proposed", "az", "kel'thuzad");
    ASSERT_GE(kel.total, 1u);
    // The query may match the written word or the heard phrase, both compared by search key.
    for (const auto& line : kel.lines) EXPECT_TRUE(matches({"kelthuzad"}, {line.target, line.source}));
    EXPECT_TRUE(std::any_of(kel.lines.begin(), kel.lines.end(), [](const mapping_row& r) { return r.target == "Kel'Thuzad"; }));

    const auto either = read_vocab_mappings(conn(), "proposed", "az", "kel'thuzad|gnomeregan");
    EXPECT_GT(either.total, kel.total);
    // Nothing is left of this query once the keys are made, so it filters nothing out.
    const auto every = read_vocab_mappings(conn(), "proposed", "az", "'.-|");
    EXPECT_EQ(every.total, shipped().rows().size());

    const auto az = read_vocab_mappings(conn(), "proposed", "az", "gnomeregan");
    const auto za = read_vocab_mappings(conn(), "proposed", "za", "gnomeregan");
    // An unknown sort name falls back to "az".
    const auto other = read_vocab_mappings(conn(), "proposed", "sideways", "gnomeregan");
    ASSERT_GE(az.lines.size(), 2u);
    EXPECT_EQ(other.lines, az.lines);
    // one written word: ordered by heard phrase, reversed by "za"
    for (std::size_t i = 1; i < az.lines.size(); ++i) {
        EXPECT_LE(az.lines[i - 1].source, az.lines[i].source);
        EXPECT_GE(za.lines[i - 1].source, za.lines[i].source);
    }
    const auto wide = read_vocab_mappings(conn(), "proposed", "za", "", 100000).lines;
    EXPECT_GE(casefold(wide.front().target), casefold(wide.back().target));

    // The total counts the matches before paging, so it stays the same even when the offset lies
    // past the last line.
    const auto beyond = read_vocab_mappings(conn(), "proposed", "az", "gnomeregan", 300, 10000);
    EXPECT_TRUE(beyond.lines.empty());
    EXPECT_EQ(beyond.total, az.total);
    // A limit of 0 is raised to 1, and below a negative offset counts as 0.
    EXPECT_EQ(read_vocab_mappings(conn(), "proposed", "az", "gnomeregan", 0).lines.size(), 1u);
    const auto paged = read_vocab_mappings(conn(), "proposed", "az", "gnomeregan", 1, -5);
    ASSERT_EQ(paged.lines.size(), 1u);
    EXPECT_EQ(paged.lines[0], az.lines[0]);
    EXPECT_EQ(read_vocab_mappings(conn(), "proposed", "az", "gnomeregan", 1, 1).lines[0], az.lines[1]);
}

}  // namespace
