/*
 * Checks the short text form of a mapping and the readers that list learned mappings, their counts
 * and recent corrections from the social database. The fixture opens a fresh database in a
 * temporary folder, and its helpers insert rows straight into the tables, so a test sets
 * confidence, age and times without running a learner. The free reader functions then take the
 * file's path, not the open database, and a test compares the lists they answer. A row has to be
 * committed before such a reader can see it, which is the case for each insert made outside an
 * explicit transaction.
 */
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_lists.hpp"
#include "social_names.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>


using namespace nim;
using nim::test::TempDir;

namespace {

// The text is held to 36 characters, counted as code points, and the heard side gives way before
// the target does. With forty a's and "/sit", 28 letters, the ellipsis, the three characters of
// the spaced arrow and the four of the target make exactly 36.
TEST(ShortMappingText, CutsTheHeardSideFirst) {
    const std::string forty(40, 'a');
    // A cut after 28 characters would end on the first blank, so the expected text drops it and
    // puts the ellipsis right behind the 27 b's.
    const std::string padded = std::string(27, 'b') + "   " + std::string(10, 'c');  // blanks where the cut falls
    struct Case {
        std::string source, target, want;
    };
    // When both sides are too long the heard side keeps five letters and the target 26: 5 + 1 + 3
    // + 26 + 1 = 36. The accented source takes two bytes a letter, so a cut made by bytes could
    // split one.
    const Case cases[] = {
        {"hello", "/wave", "hello \u2192 /wave"},
        {forty, "/sit", std::string(28, 'a') + "\u2026 \u2192 /sit"},
        {padded, "/sit", std::string(27, 'b') + "\u2026 \u2192 /sit"},
        {forty, forty, "aaaaa\u2026 \u2192 " + std::string(26, 'a') + "\u2026"},
        {"", "/sit", " \u2192 /sit"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "/sit", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string got = short_mapping_text(c.source, c.target);
        // An empty want means that no exact text is set for the case; the length and UTF-8 checks
        // below still apply.
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want);
        }
        EXPECT_LE(utf8_length(got), 36u);
        EXPECT_TRUE(valid_utf8(got));
    }
    // The loop only asks for at most 36; this shows that the space is used up when both sides are
    // cut.
    EXPECT_EQ(utf8_length(short_mapping_text(forty, forty)), 36u);
}

// Members are built in this order and destroyed in reverse: the path needs the folder, the
// database needs the path, and the database is closed before the folder object goes.
class ListsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "social_context.sqlite3";
    std::unique_ptr<SocialContextDB> db = std::make_unique<SocialContextDB>(path);
    sql::Connection& conn() { return *db->db; }

    // The keys come from adaptive_key and mapping_target_key, as in the two helpers below, so a
    // mapping, its flag and its uses meet on the same kind, source key and target key. A key built
    // in another way would leave the flag or use without its mapping.
    void typed(const std::string& kind, const std::string& heard, const std::string& target, double confidence,
               const std::string& status = "active", long long age = 0, double first_seen = 10.0) {
        conn().run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status, opportunity_age, first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {kind + ":" + heard + ":" + target, kind, adaptive_key(heard), heard, mapping_target_key(target),
                    target, confidence, status, age, first_seen});
    }
    void flag(const std::string& kind, const std::string& heard, const std::string& target, const std::string& f) {
        conn().run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, 1)",
                   {kind, adaptive_key(heard), mapping_target_key(target), f, heard, target});
    }
    // The time is chosen by the caller, so the order in which uses are stored can differ from the
    // order of their times.
    void used(const std::string& kind, const std::string& heard, const std::string& target, double at) {
        conn().run("INSERT INTO correction_uses (kind, source_key, target_key, source_text, target_text, used_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {kind, adaptive_key(heard), mapping_target_key(target), heard, target, at});
    }
    // Keeps the reader's order, so tests can compare sorting as well as content. An empty optional
    // for the list asks for the mappings of all lists.
    std::vector<std::string> sources(std::string_view category, const std::optional<std::string>& which,
                                     std::string_view sort = "used", std::string_view query = "") {
        std::vector<std::string> out;
        for (const auto& r : read_mappings(path, category, which, sort, MAPPINGS_LISTED_MAX, query))
            out.push_back(r.source);
        return out;
    }
    using V = std::vector<std::string>;
};

// The page follows from the target as well as the kind: of two command mappings, "/sit" goes to
// emotes and "/reload" to commands, and of two intents, "party" goes to channels and "type" to
// commands.
TEST_F(ListsTest, CommandsAndIntentsStandOnTheirPage) {
    typed("command", "sit down", "/sit", 0.9);
    typed("command", "reload you eye", "/reload", 0.9);
    typed("intent", "tipe", "type", 0.9);
    typed("intent", "partie", "party", 0.9);
    EXPECT_EQ(sources("emotes", "learned"), V{"sit down"});
    EXPECT_EQ(sources("channels", "learned"), V{"partie"});
    EXPECT_EQ(sources("commands", "learned", "az"), (V{"reload you eye", "tipe"}));
    EXPECT_EQ(sources("commands", "learned", "za"), (V{"tipe", "reload you eye"}));
}

// An emote word mapping and the command mapping of its slash command are one line; the
// rejected half wins over the pinned one, and the id is that of the half listed first.
TEST_F(ListsTest, TwinsMergeWithRejectedOverPinned) {
    typed("emote_action", "shit", "sit", 0.9);
    typed("command", "shit", "/sit", 0.9);
    used("command", "shit", "/sit", 500.0);
    // Two stored rows have to come back as one, although their targets differ as "sit" and "/sit".
    auto rows = read_mappings(path, "emotes", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].list, "learned");
    const std::string id = rows[0].id;
    EXPECT_EQ(rows[0].kind, "command");
    flag("emote_action", "shit", "sit", "pinned");
    flag("command", "shit", "/sit", "rejected");
    rows = read_mappings(path, "emotes", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].list, "rejected");
    EXPECT_EQ(rows[0].id, id);
    // The pinned half must not show up as a line of its own once the merged line counts as
    // rejected.
    EXPECT_TRUE(read_mappings(path, "emotes", std::string("pinned")).empty());

    // Two recent twins count as one line.
    used("emote_action", "shit", "sit", 501.0);
    // These uses have earlier times (400 to 402) than the twins' 500 and 501 but are stored after
    // them, which tells the two possible orders apart.
    for (int i = 0; i < 3; ++i) {
        const std::string w = "word" + std::to_string(i);
        typed("number", w, std::to_string(i), 0.9, "active");
        used("number", w, std::to_string(i), 400.0 + i);
    }
    const auto recent = read_recent_corrections(path);
    ASSERT_EQ(recent.size(), 4u);
    EXPECT_EQ(recent[0].source, "word2");  // newest stored use first
    EXPECT_EQ(recent[3].flag, "rejected");
    // The emote word's use was stored after the command's, so it gives the merged line its kind.
    // The id still shows the target with its slash.
    EXPECT_EQ(recent[3].kind, "emote_action");
    EXPECT_EQ(recent[3].id, "shit\u2192/sit");
    // A limit of 0 is raised to one line rather than read as none or as no limit.
    EXPECT_EQ(read_recent_corrections(path, 0).size(), 1u);
    // The database's own readers over its file.
    EXPECT_EQ(db->recent_corrections(), recent);
    EXPECT_EQ(db->mappings("emotes", std::nullopt), read_mappings(path, "emotes", std::nullopt));
}

// A candidate leaves the proposed list through confidence and age together: at age 1, 0.35 is gone
// while 0.4 stays, and 0.35 at age 0 is still listed.
TEST_F(ListsTest, ProposedFadesAndUnlearnedIds) {
    typed("number", "faded", "1", 0.35, "candidate", 1);
    typed("number", "young", "2", 0.35, "candidate", 0);
    typed("number", "sure", "3", 0.4, "candidate", 1);
    typed("number", "off", "4", 0.9, "unlearned");
    EXPECT_EQ(sources("numbers", "proposed", "az"), (V{"sure", "young"}));
    const auto off = read_mappings(path, "numbers", std::string("unlearned"));
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].id, "unlearned@1:off\u21924");
    // The id carries the time of unlearning in whole seconds, cut and not rounded: 1234.9 gives
    // 1234.
    conn().run("UPDATE adaptive_mappings SET unlearned_at = 1234.9 WHERE source_text = 'off'");
    EXPECT_EQ(read_mappings(path, "numbers", std::string("unlearned"))[0].id, "unlearned@1234:off\u21924");
}

TEST_F(ListsTest, BadArgumentsAnswerEmptyOrBounded) {
    typed("number", "won", "1", 0.9, "active", 0, 5.0);
    typed("number", "too", "2", 0.9, "active", 0, 6.0);
    typed("name", "kel'thuzad", "Kel Thuzad", 0.9);  // a typed name row is ignored: names come from aliases
    conn().run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, active) "
               "VALUES ('kelthuzad', 'kel thoo zad', 'kel thuzad', 'Kel Thuzad', 0.95, 1)");
    EXPECT_TRUE(read_mappings(path, "bogus", std::string("learned")).empty());
    EXPECT_TRUE(read_mappings(path, "numbers", std::string("bogus")).empty());
    EXPECT_EQ(read_mappings(path, "numbers", std::string("learned"), "used", 0).size(), 1u);
    // Zero and negative limits both give one row, although two are stored; SQLite itself would
    // read a negative LIMIT as no limit.
    EXPECT_EQ(read_mappings(path, "numbers", std::string("learned"), "used", -5).size(), 1u);
    EXPECT_EQ(sources("numbers", "learned", "new"), (V{"too", "won"}));
    // An unknown sort name is no error and still lists both rows.
    EXPECT_EQ(sources("numbers", "learned", "whatever"), (V{"too", "won"}));
    // The query has an apostrophe that the alias's heard text lacks, and it still finds the alias.
    // The typed name row with that very spelling stays out.
    EXPECT_EQ(sources("names", "learned", "used", "kel'thuzad"), V{"kel thoo zad"});
    // The bar separates alternatives, so rows matching either word are found.
    EXPECT_EQ(sources("numbers", "learned", "az", "won|too"), (V{"too", "won"}));
    // Wildcards, quotes and bare punctuation may match or not; the query has to run and give no
    // more than the two stored rows.
    for (const char* q : {"%", "'", "|", "?!.,", "' OR 1=1 --"})
        EXPECT_LE(sources("numbers", "learned", "az", q).size(), 2u) << q;
    // The last two arguments are the page size and the offset. An offset past the end gives an
    // empty page, and a negative one below starts at the first row.
    const vocab_page page = read_vocab_list(path, std::string("proposed"), "az", "", 5, 1'000'000);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_EQ(read_vocab_list(path, std::string("proposed"), "az", "", 5, -3).rows.size(), 5u);
    // No file at all: the empty forms.
    EXPECT_TRUE(read_mappings(dir / "missing.sqlite3", "numbers").empty());
    EXPECT_EQ(read_mapping_counts(dir / "missing.sqlite3"), empty_mapping_counts());
    // Opening a SQLite file in the default mode creates it, so a reader must not leave an empty
    // database behind.
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite3"));
}

TEST_F(ListsTest, CountsFollowTheLists) {
    typed("number", "won", "1", 0.9);
    typed("number", "faded", "1", 0.1, "candidate", 3);
    typed("intent", "partie", "party", 0.9, "unlearned");
    used("number", "won", "1", 300.0);
    const Json counts = read_mapping_counts(path);
    // The lists hold ready texts of source, arrow and target, while the totals hold numbers.
    EXPECT_EQ(counts["lists"]["numbers"]["learned"], Json::array({"won\u21921"}));
    // The faded candidate is left out of the totals too, so the numbers agree with what the page
    // lists.
    EXPECT_EQ(counts["totals"]["numbers"]["proposed"], 0);
    EXPECT_EQ(counts["totals"]["channels"]["unlearned"], 1);
    // No vocabulary was stored by this test, yet the proposed words are counted.
    EXPECT_GT(counts["totals"]["vocab"]["proposed"].get<long long>(), 100);
    EXPECT_EQ(counts["recent"], Json::array({300.0}));
    // Lists without entries still have their key, so a caller can look up any category and list
    // without testing for it first.
    for (std::string_view c : MAPPING_CATEGORIES)
        for (std::string_view l : MAPPING_LISTS) EXPECT_TRUE(counts["lists"][std::string(c)].contains(std::string(l)));
}

// The readers use their own connections: a write transaction held open on the worker's
// connection neither blocks them nor shows them its rows. (A reader that waited for the
// writer would give up at its busy time-out and answer the empty forms.)
TEST_F(ListsTest, ReadersDoNotWaitForTheWriter) {
    typed("number", "won", "1", 0.9);
    // The helper writes through this same connection, so the next row belongs to the open
    // transaction until the commit below.
    conn().begin();
    typed("number", "too", "2", 0.9);
    EXPECT_EQ(sources("numbers", "learned"), V{"won"});
    EXPECT_EQ(read_mapping_counts(path)["totals"]["numbers"]["learned"], 1);
    conn().commit();
    EXPECT_EQ(sources("numbers", "learned", "az"), (V{"too", "won"}));
}

}  // namespace
