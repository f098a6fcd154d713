/*
 * Checks how player names in a chat message are corrected and how the user's choices about them
 * are kept. Ranked players become rows with default ticks, the rows give the sets of enabled names
 * and of players called by first name, and the fixer takes those sets together with the known and
 * learned name indexes. The choices are stored by player key in a JSON file, which the settings
 * object reads when it is built and writes on each successful change. Damaged input falls back to
 * defaults, and a failed write leaves both memory and file as they were.
 */
#include "social_message_names.hpp"

#include <gtest/gtest.h>

#include "nim_common_words.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

using namespace nim;
using nim::test::TempDir;

namespace {

// Sets only the fields these tests vary; the rest of the row keeps its defaults.
ranking_row ranked(std::string name, double score, bool own = false, long long guild = 0) {
    ranking_row r;
    r.name = std::move(name);
    r.score = score;
    r.is_own = own;
    r.guild = guild;
    return r;
}

// Maps the structural key of a name to its proper spelling, which is the text the fixer puts into
// the message.
NameIndex index_of(std::initializer_list<const char*> names) {
    NameIndex out;
    for (const char* n : names) out.emplace(structural_name_key(n), n);
    return out;
}

}  // namespace

TEST(MessageNames, CommonWords) {
    // The exact size guards the word list against lost or added entries, so a wanted change of the
    // list has to change this number as well.
    EXPECT_EQ(COMMON_WORDS.size(), 10902u);
    EXPECT_TRUE(COMMON_WORDS.count("a"));
    EXPECT_TRUE(COMMON_WORDS.count("color"));
    EXPECT_FALSE(COMMON_WORDS.count("colour"));
    EXPECT_FALSE(COMMON_WORDS.count("i"));
    EXPECT_TRUE(is_everyday_name("I Stone"));  // "i" counts through the non-name words
    EXPECT_TRUE(is_everyday_name("Stone River"));
    EXPECT_FALSE(is_everyday_name("Tavi Fernholt"));
    // A name without words must not pass as everyday just because no word of it is uncommon.
    EXPECT_FALSE(is_everyday_name(""));
}

// A two-word name is two words parted by blanks, with an apostrophe allowed but no hyphen or bar.
// The player key folds case and squeezes blanks yet keeps the hyphen, while the first-name key
// also ends at a hyphen: "Tavi-Emberhold" gives "tavi-emberhold" and "tavi".
TEST(MessageNames, NameShapes) {
    struct Case {
        const char* name;
        bool two_words;
        const char* key;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"Tavi Fernholt", true, "tavi fernholt", "tavi"},
        {"  Tavi \t Fernholt ", true, "tavi fernholt", "tavi"},
        {"Tavi-Emberhold", false, "tavi-emberhold", "tavi"},
        {"Tavi Fern-holt", false, "tavi fern-holt", "tavi"},
        {"Oneword", false, "oneword", "oneword"},
        {"Tavi |cffName", false, "tavi |cffname", "tavi"},
        {"O'Neil Brightwater", true, "o'neil brightwater", "o'neil"},
        {"A B C", false, "a b c", "a"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_two_word_name(c.name), c.two_words);
        EXPECT_EQ(player_key(c.name), c.key);
        EXPECT_EQ(first_name_key(c.name), c.first);
    }
}

// Eight ranked names give four rows. "Tavi-Realm" and "Solo" are not two-word names despite their
// score of 50, the second "tavi  fernholt" has the key of the first, and "Low Score" is dropped at
// 1.0.
TEST(MessageNames, PlayerRows) {
    const std::vector<ranking_row> rankings = {
        ranked("Tavi Fernholt", 9.0, false, 3), ranked("Stone River", 8.0, false, 5), ranked("Tavi Emberhold", 7.0),
        ranked("Low Score", 1.0),                ranked("Vaeloth Dawnspire", 0.0, true),         ranked("Tavi-Realm", 50.0),
        ranked("tavi  fernholt", 6.0),           ranked("Solo", 50.0),
    };
    std::vector<message_name_row> rows = player_rows(rankings, {});
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    // The own character leads with a score of 0, so neither the score limit nor the order by score
    // applies to it.
    EXPECT_EQ(names, (std::vector<std::string>{"Vaeloth Dawnspire", "Tavi Fernholt", "Stone River", "Tavi Emberhold"}));
    EXPECT_TRUE(rows[0].on && rows[0].own && rows[0].first);
    EXPECT_TRUE(rows[1].on && rows[1].guild && rows[1].shared_first);
    EXPECT_FALSE(rows[1].first);  // shared first name: no default
    EXPECT_TRUE(rows[2].risky && rows[2].guild);
    EXPECT_FALSE(rows[2].on);  // everyday words never start ticked
    EXPECT_FALSE(rows[3].on);  // friends and others do not start ticked
    EXPECT_FALSE(rows[3].first);

    // Choices are looked up by player key, hence the lower case. A stored choice wins over the
    // default in both directions, for the tick and for the first name.
    const PlayerFlags players = {{"stone river", true}, {"tavi emberhold", true}};
    const PlayerFlags first = {{"tavi emberhold", true}, {"stone river", false}};
    rows = player_rows(rankings, players, &first, true);
    // A tick set by hand holds even for a name made of everyday words.
    EXPECT_TRUE(rows[2].on);
    EXPECT_FALSE(rows[2].first);
    // The first name is shared with another player, which only takes away the default; a choice
    // made by hand still counts.
    EXPECT_TRUE(rows[3].first);
    EXPECT_EQ(enabled_names(rows), (std::set<std::string>{"Vaeloth Dawnspire", "Tavi Fernholt", "Stone River", "Tavi Emberhold"}));
    // "Tavi Fernholt" is enabled but not in this set: the shared first name leaves it without a
    // default, and no choice was stored for it.
    EXPECT_EQ(first_name_players(rows), (std::set<std::string>{"Vaeloth Dawnspire", "Tavi Emberhold"}));
    rows = player_rows(rankings, {}, nullptr, false);
    // With first names switched off and no stored choices, even the own character loses its
    // default.
    EXPECT_FALSE(rows[0].first);
}

// Spans mark names in the resulting text, with the end exclusive and positions counted in
// characters: in "héllo Tavi Fernholt ok" the name covers 6 to 19, where bytes would give 7 to 20.
TEST(MessageNames, FixesNamesInMessages) {
    const NameIndex known = index_of({"Tavi Fernholt", "Stone River", "Tavi-Realm"});
    // A learned name maps a misheard form to a player. Unlike a known name, it is neither changed
    // nor marked while that player is not enabled.
    const NameIndex learned = {{structural_name_key("bob marly"), "Bob Marley"}};
    struct Case {
        const char* body;
        std::set<std::string> enabled;
        std::set<std::string> first;
        const char* text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
    };
    // A known name that is not enabled keeps its text but still gets a span. After a replacement,
    // later spans follow the new length: "Tavi and Tavi" has its second name at 9 to 13, not at
    // its old place. A hyphenated name and a lone first name are left alone even when enabled.
    const std::vector<Case> cases = {
        {"tavi fern holt is here", {"Tavi Fernholt"}, {"Tavi Fernholt"}, "Tavi is here", {{0, 4}}},
        {"tavi fern holt is here", {"Tavi Fernholt"}, {}, "Tavi Fernholt is here", {{0, 13}}},
        {"tavi fern holt is here", {}, {}, "tavi fern holt is here", {{0, 14}}},
        {"tavi fern holt and tavi fern holt", {"Tavi Fernholt"}, {"Tavi Fernholt"}, "Tavi and Tavi", {{0, 4}, {9, 13}}},
        {"ask bob marly now", {"Bob Marley"}, {}, "ask Bob Marley now", {{4, 14}}},
        {"ask bob marly now", {}, {}, "ask bob marly now", {}},
        {"the stone river flows", {}, {}, "the stone river flows", {{4, 15}}},
        {"the stone river flows", {"Stone River"}, {}, "the Stone River flows", {{4, 15}}},
        {"tavi realm", {"Tavi-Realm"}, {}, "tavi realm", {}},
        {"héllo tavi fernholt ok", {"Tavi Fernholt"}, {}, "héllo Tavi Fernholt ok", {{6, 19}}},
        {"", {"Tavi Fernholt"}, {}, "", {}},
        {"tavi", {"Tavi Fernholt"}, {}, "tavi", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const MessageNameFix fix = fix_names_in_message(c.body, known, learned, c.enabled, c.first);
        EXPECT_EQ(fix.text, c.text);
        EXPECT_EQ(fix.spans, c.spans);
    }
}

// The two switches accept only real booleans, so 0, "no" and null leave them on. Player values go
// by truth instead: zero, empty text, an empty list and null are false, while "x" and a filled
// object are true. A players entry that is a list is ignored.
TEST(MessageNames, ReadRules) {
    struct Case {
        std::string text;
        bool on;
        bool first_only;
        PlayerFlags players;
    };
    const std::vector<Case> cases = {
        {"not json", true, true, {}},
        {"\xff\xfe{}", true, true, {}},
        {"[false]", true, true, {}},
        {R"({"on": false, "first_names_only": false})", false, false, {}},
        {R"({"on": 0, "first_names_only": "no"})", true, true, {}},
        {R"({"on": null, "players": ["a b"]})", true, true, {}},
        {R"({"players": {"a b": 1, "c d": 0, "e f": "", "g h": "x", "i j": null, "k l": [], "m n": {"x": 1},
             "o p": 0.0, "q r": true}})",
         true,
         true,
         {{"a b", true}, {"c d", false}, {"e f", false}, {"g h", true}, {"i j", false}, {"k l", false},
          {"m n", true}, {"o p", false}, {"q r", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const MessageNameFile f = read_message_names(c.text);
        EXPECT_EQ(f.on, c.on);
        EXPECT_EQ(f.first_names_only, c.first_only);
        EXPECT_EQ(f.players, c.players);
        EXPECT_TRUE(f.first.empty());
    }
    std::string big = R"({"players": {)";
    // Every entry here ends in a comma, so the closing entry is needed to make valid JSON. It also
    // brings the count to 40001, which shows that a large file is not cut short.
    for (int i = 0; i < 40000; ++i) big += "\"p" + std::to_string(i) + " x\": true,";
    big += R"("z z": false}})";
    EXPECT_EQ(read_message_names(big).players.size(), 40001u);
}

TEST(MessageNames, SettingsFile) {
    TempDir dir;
    // The folder "sub" does not exist yet, so the first save has to create it.
    const fs::path path = dir / "sub" / "message_names.json";
    MessageNameSettings a(path);
    EXPECT_TRUE(a.on());
    EXPECT_TRUE(a.first_names_only());
    ASSERT_TRUE(a.set_first("Tävi  Fernholt", true));
    // Choosing the first name also ticks the player, and the key is stored folded with its double
    // blank squeezed.
    EXPECT_EQ(a.chosen(), (PlayerFlags{{"tävi fernholt", true}}));
    ASSERT_TRUE(a.set_on(false));
    // Pins the exact file format: sorted keys, one blank of indent for each level, letters outside
    // ASCII escaped, and no newline at the end.
    EXPECT_EQ(*read_file(path),
              "{\n \"first\": {\n  \"t\\u00e4vi fernholt\": true\n },\n \"first_names_only\": true,\n \"on\": false,\n"
              " \"players\": {\n  \"t\\u00e4vi fernholt\": true\n }\n}");
    MessageNameSettings b(path);
    EXPECT_FALSE(b.on());
    EXPECT_EQ(b.first_chosen(), a.first_chosen());
    // unticking drops the hand-set icon
    ASSERT_TRUE(a.set_player("TÄVI FERNHOLT", false));
    EXPECT_TRUE(a.first_chosen().empty());
    // A settings object does not look at the file again after it is built, so changes made through
    // another object stay unseen.
    EXPECT_EQ(b.first_chosen().size(), 1u);  // b read the file before
    // Replaces the whole set of choices instead of adding to it, so the earlier player is absent
    // from the file afterwards.
    ASSERT_TRUE(b.set_players({{"𝔸 b", true}}));
    // A character above U+FFFF needs two escapes, a surrogate pair; here U+1D538 becomes d835 and
    // dd38.
    EXPECT_NE(read_file(path)->find("\\ud835\\udd38 b"), std::string::npos);
    EXPECT_EQ(MessageNameSettings(path).chosen(), (PlayerFlags{{"𝔸 b", true}}));
    ASSERT_TRUE(b.set_firsts({}));
    ASSERT_TRUE(b.set_first_names_only(false));
    // A new object reads the value back from disk, which shows that the change was saved and not
    // just held in memory.
    EXPECT_FALSE(MessageNameSettings(path).first_names_only());
}

TEST(MessageNames, FailedWriteKeepsOldValue) {
    TempDir dir;
    const fs::path path = dir / "message_names.json";
    MessageNameSettings s(path);
    ASSERT_TRUE(s.set_player("Tavi Fernholt", true));
    const std::string before = *read_file(path);
    // the temporary file cannot be made: a folder that is not empty stands in its place
    fs::create_directory(dir / "message_names.json.tmp");
    // The file inside matters: an empty folder could be removed like a file, and the write might
    // then succeed.
    write_file_atomic(dir / "message_names.json.tmp" / "x", "x");
    EXPECT_FALSE(s.set_on(false));
    // The setter reports the failure and memory goes back to the old value, so it never differs
    // from what a restart would load.
    EXPECT_TRUE(s.on());
    EXPECT_FALSE(s.set_player("Tavi Fernholt", false));
    EXPECT_EQ(s.chosen(), (PlayerFlags{{"tavi fernholt", true}}));
    EXPECT_EQ(*read_file(path), before);
}

TEST(MessageNames, DamagedFileGivesDefaultsAndIsReplaced) {
    TempDir dir;
    const fs::path path = dir / "message_names.json";
    // The text breaks off after a readable "on": false. The expected value is still true, because
    // nothing is taken from a file that does not parse as a whole.
    write_file_atomic(path, "{\"on\": false, \"players\": ");
    MessageNameSettings s(path);
    EXPECT_TRUE(s.on());
    EXPECT_TRUE(s.chosen().empty());
    ASSERT_TRUE(s.set_on(true));
    EXPECT_TRUE(read_message_names(*read_file(path)).on);
}
