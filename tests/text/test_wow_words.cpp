#include "nim_log.hpp"
#include "nim_text_path.hpp"
#include "nim_wow_words.hpp"
#include "nim_wow_words_data.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace nim;

namespace {

// Every test starts at Balanced with no overrides.
class WowWords : public ::testing::Test {
protected:
    void SetUp() override {
        set_fix_level("balanced");
        set_fix_overrides({}, {});
    }
    void TearDown() override { SetUp(); }
    static std::string fix(const std::string& body, bool brackets = false) {
        return fix_message_body(body, {}, nullptr, brackets).body;
    }
};

const FixRow* find_fix(std::string_view heard) {
    for (const FixRow& r : FIXES)
        if (heard == r.heard) return &r;
    return nullptr;
}


TEST_F(WowWords, TablesKeepTheirRulesAndOrder) {
    ASSERT_FALSE(FIXES.empty());
    std::set<std::string> heard;
    for (std::size_t i = 0; i < FIXES.size(); ++i) {
        const FixRow& r = FIXES[i];
        const std::string h = r.heard;
        EXPECT_TRUE(heard.insert(h).second) << h;
        EXPECT_GE(h.size(), 3u);
        EXPECT_LE(h.size(), 50u);
        EXPECT_GE(r.priority, 0);
        EXPECT_LE(r.priority, 4);
        EXPECT_GE(r.level, 0);
        EXPECT_LE(r.level, 3);
        if (i) {
            const FixRow& p = FIXES[i - 1];
            const auto key = [](const FixRow& x) { return std::make_tuple(-static_cast<long>(std::string(x.heard).size()), x.priority, std::string(x.heard)); };
            EXPECT_LT(key(p), key(r)) << p.heard << " / " << r.heard;
        }
    }
    std::map<std::string, std::string> written_mode;
    for (std::size_t i = 0; i < CAPITALS.size(); ++i) {
        written_mode[CAPITALS[i].written] = CAPITALS[i].mode;
        if (i) {
            const std::string a = CAPITALS[i - 1].key, b = CAPITALS[i].key;
            EXPECT_TRUE(a.size() > b.size() || (a.size() == b.size() && a < b)) << a << " / " << b;
        }
    }
    std::map<std::string, int> item_modes;
    for (const char* item : ITEM_NAMES) {
        ASSERT_TRUE(written_mode.count(item)) << item;
        ++item_modes[written_mode[item]];
    }
    EXPECT_EQ(item_modes["after_trade_word"], 10);
    EXPECT_EQ(item_modes["with_clue_word"], 8);
    // the rows the tables must show
    const std::tuple<const char*, const char*, int, int> shown[] = {
        {"all the dates guide to caring for your demonic pet", "A Luddite's Guide to Caring for Your Demonic Pet", 3, 0},
        {"razor can crawl", "Razorfen Kraul", 0, 0}, {"the barrow deep", "the Barrow Deeps", 0, 0},
        {"arthy highlands", "Arathi Highlands", 1, 0}, {"kelai ruins", "Kal'ai Ruins", 1, 0},
        {"idle of swiftness", "Idol of Swiftness", 2, 0}, {"10t", "T.N.T.", 2, 0},
        {"black lettuce", "Black Lotus", 4, 0}, {"health stone", "healthstone", 4, 0}, {"said gee", "ZG", 4, 0},
        {"wfg", "WSG", 4, 0}, {"commanding shoulders", "Commanding Shout", 2, 1},
        {"radiant stuff", "Radiant Staff", 2, 2}, {"fun thread", "Fine Thread", 1, 3}};
    for (const auto& [h, right, priority, level] : shown) {
        const FixRow* r = find_fix(h);
        ASSERT_NE(r, nullptr) << h;
        EXPECT_STREQ(r->right, right);
        EXPECT_EQ(r->priority, priority);
        EXPECT_EQ(r->level, level);
    }
}

TEST_F(WowWords, SpellingCapitalsAndClues) {
    const std::pair<const char*, const char*> cases[] = {
        {"heavy. stone", "Heavy Stone"},
        {"heavy stones", "Heavy Stones"},
        {"thrall's blade", "Thrall's blade"},
        {"thrall\xe2\x80\x99s blade", "Thrall\xe2\x80\x99s blade"},
        {"thrall'S blade", "Thrall'S blade"},  // a possessive exactly as heard
        {"heavy stone's price", "Heavy Stone's price"},
        {"the barrow deeps", "the Barrow Deeps"},  // no plural on a fix whose written form adds the s
        {"seal of light is up", "Seal of Light is up"},  // a spell name that needs no clue word
        {"first aid kit", "first aid kit"},              // one that does
        {"casting first aid", "casting First Aid"},
        {"meet in brill", "meet in Brill"},
        {"at the crossroads", "at the Crossroads"},
        {"brill is nice", "brill is nice"},
        {"casting wrath", "casting Wrath"},
        {"wrath is good", "wrath is good"},
        {"wrath spell", "Wrath spell"},
        {"wts 20 coal", "wts 20 Coal"},
        {"x20 coal", "x20 Coal"},
        {"coal is cheap", "coal is cheap"},
        {"don't troll me", "don't troll me"},
        {"a troll mage", "a Troll Mage"},
        {"only human", "only human"},
        {"human error", "human error"},
        {"a human mage", "a Human Mage"},
        {"lf lock", "lf Lock"},
        {"gnome lock", "Gnome Lock"},
        {"lock the door", "lock the door"},
        {"TANARIS", "TANARIS"},
        {"tanaris", "Tanaris"},
        {"we need a health stone", "we need a healthstone"},
        {"razor can crawl anyone", "Razorfen Kraul anyone"},
        {"lfm razor can crawl, need heals", "lfm Razorfen Kraul, need heals"},
        {"double stitched woolen shoulders", "Double-Stitched Woolen Shoulders"},
        {"meet at venture co. mine", "meet at Venture Co. Mine"},
        {"the bis trinket", "the BiS trinket"},
        {"icc tonight", "ICC tonight"},
        // case ignored as Python's re ignores it: dotted and dotless i match i, long s matches s
        {"\xc4\xb0ronforge", "Ironforge"},
        {"tanar\xc4\xb0s", "Tanaris"},
        {"tanar\xc4\xb1s", "Tanaris"},
        {"meet in \xc5\xbftonard", "meet in Stonard"},
        {"heavy \xc5\xbftone", "Heavy Stone"},
        {"razor can crawl\xc5\xbf", "Razorfen Krauls"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix(in), out) << in;
}

// The edges of a row's match: apostrophes, endings, what may follow a name, case.
TEST_F(WowWords, WhereARowsMatchBeginsAndEnds) {
    const std::pair<const char*, const char*> cases[] = {
        // an apostrophe of the row matches a curly one; the written form keeps its own
        {"for drek\xe2\x80\x99thar", "for Drek'Thar"},
        {"for drek'thar", "for Drek'Thar"},
        // plurals of rows of two or more words: "es" after s, x, z, ch or sh, else "s"
        {"two weak fluxes", "two Weak Fluxes"},
        {"two weak flux", "two Weak Flux"},
        {"two heavy stones", "two Heavy Stones"},
        {"two heavy stonees", "two Heavy Stones"},
        // a row of one word takes no plural
        {"drek'thars", "drek'thars"},
        {"kalimdors", "kalimdors"},
        {"tanaris", "Tanaris"},
        // a name runs into no other word character, ASCII or not, on either side
        {"tanaris\xc3\xa9", "tanaris\xc3\xa9"},
        {"heavy stone\xc3\xa9", "heavy stone\xc3\xa9"},
        {"heavy stone\xe4\xb8\xad", "heavy stone\xe4\xb8\xad"},
        {"\xc3\xa9tanaris", "\xc3\xa9tanaris"},
        {"tanaris_ now", "tanaris_ now"},
        {"tanaris2", "tanaris2"},
        // the Kelvin sign matches k when case is ignored
        {"\xe2\x84\xaa" "alimdor", "Kalimdor"},
        {"\xe2\x84\xaa" "elai ruins", "Kal'ai Ruins"},
        // a hyphen of the row matches a hyphen or a blank; a word run together is looked up
        // as that one word, which no row starts with
        {"double-stitched woolen shoulders", "Double-Stitched Woolen Shoulders"},
        {"doublestitched woolen shoulders", "doublestitched woolen shoulders"},
        // marks between words, with or without blanks around them
        {"heavy\xe2\x80\xa6stone", "Heavy Stone"},
        {"heavy \xc2\xab stone", "Heavy Stone"},
        {"heavy \xe2\x80\x93 stone", "Heavy Stone"},
        {"heavy / stone", "heavy / stone"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix(in), out) << in;

    // a possessive in any case and with either apostrophe belongs to the match: it is
    // inside the written span, and keeps an item name out of brackets
    const std::pair<const char*, std::size_t> possessives[] = {
        {"thrall's blade", 8}, {"thrall'S blade", 8}, {"thrall\xe2\x80\x99S blade", 8}, {"thrall blade", 6}};
    for (const auto& [in, end] : possessives) {
        const auto r = fix_message_body(in, {}, nullptr, false);
        EXPECT_EQ(r.spans, (std::vector<Span>{{0, end}})) << in;
    }
    for (const char* in : {"Arcanite Bar'S", "Arcanite Bar\xe2\x80\x99s", "arcanite bar's"})
        EXPECT_EQ(fix(in, true).find('['), std::string::npos) << in;
}

// Dotted and dotless i and the long s are folded before the word lookup as the row's
// pattern folds them, so these names are fixed although a plain lower-casing of the word
// would find no row for them.
TEST_F(WowWords, DottedAndDotlessIAndLongSFindTheirRows) {
    const std::pair<const char*, const char*> cases[] = {
        {"İronforge", "Ironforge"},
        {"ıronforge", "Ironforge"},
        {"meet in ſtonard", "meet in Stonard"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix(in), out) << in;
}

TEST_F(WowWords, AppliedPairsAndSpans) {
    std::vector<FixPair> applied;
    auto r = fix_message_body("the barrow deep", {}, &applied, false);
    EXPECT_EQ(r.body, "the Barrow Deeps");
    EXPECT_EQ(applied, (std::vector<FixPair>{{"the barrow deep", "the Barrow Deeps"}}));
    EXPECT_EQ(r.spans, (std::vector<Span>{{0, 16}}));
    applied.clear();
    r = fix_message_body("razor can crawl and razor can crawl", {}, &applied, false);
    EXPECT_EQ(r.body, "Razorfen Kraul and Razorfen Kraul");
    EXPECT_EQ(applied.size(), 1u);
    // a recognised player name over a place word stays; fixes around it apply and the span moves
    applied.clear();
    r = fix_message_body("razor can crawl with tanaris now", {{21, 28}}, &applied, false);
    EXPECT_EQ(r.body, "Razorfen Kraul with tanaris now");
    EXPECT_EQ(r.spans, (std::vector<Span>{{0, 14}, {20, 27}}));
    // spans count characters, not bytes
    r = fix_message_body("\xc3\xa9 tanaris", {}, nullptr, false);
    EXPECT_EQ(r.body, "\xc3\xa9 Tanaris");
    EXPECT_EQ(r.spans, (std::vector<Span>{{2, 9}}));
}

TEST_F(WowWords, ItemBrackets) {
    const std::pair<const char*, const char*> cases[] = {
        {"arcanite bars", "[Arcanite Bar]s"},
        {"wts 20 coal", "wts 20 [Coal]"},
        {"black lettuce for sale", "[Black Lotus] for sale"},
        {"Arcanite Bar's", "Arcanite Bar's"},
        {"[Arcanite Bar] here", "[Arcanite Bar] here"},
        {"coal is cheap", "coal is cheap"},
        {"Black Lotus", "[Black Lotus]"},
        {"ARCANITE BAR", "ARCANITE BAR"},
        {"casting wrath", "casting [Wrath]"},
        {"heavy \xc5\xbftone", "[Heavy Stone]"},
        {"seal of light leather", "Seal of Light leather"},  // never a bracket that cuts a written name
        {"thunder fury blessed blade of the wind seeker", "[Thunderfury Blessed Blade of the Windseeker]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix(in, true), out) << in;
    // a name span keeps its item word unbracketed
    const auto r = fix_message_body("coal black lotus", {{0, 4}}, nullptr, true);
    EXPECT_EQ(r.body, "coal [Black Lotus]");
    EXPECT_EQ(r.spans, (std::vector<Span>{{0, 4}, {5, 18}}));
}

TEST_F(WowWords, LevelsAndOverrides) {
    EXPECT_EQ(fix("some fun thread"), "some fun thread");  // level 3 at Balanced
    EXPECT_EQ(set_fix_level("Bold"), "bold");
    EXPECT_EQ(fix_level(), "bold");
    EXPECT_EQ(fix("some fun thread"), "some Fine Thread");
    EXPECT_EQ(set_fix_level("careful"), "careful");
    EXPECT_EQ(fix("commanding shoulders"), "commanding shoulders");
    set_fix_overrides({}, {{"FUN THREAD", "Fine Thread"}});
    EXPECT_EQ(fix("some fun thread"), "some Fine Thread");
    EXPECT_TRUE(fix_is_on("fun thread", "Fine Thread", 3));
    set_fix_overrides({{"fun thread", "Fine Thread"}}, {{"fun thread", "Fine Thread"}});
    EXPECT_FALSE(fix_is_on("fun thread", "Fine Thread", 3));
    set_fix_level("bold");
    EXPECT_EQ(fix("some fun thread"), "some fun thread");
    EXPECT_EQ(set_fix_level("warp speed"), "balanced");
    EXPECT_EQ(set_fix_level(std::nullopt), "balanced");
    EXPECT_EQ(normalize_fix_level(std::string(" EAGER ")), "eager");
}

TEST_F(WowWords, OddInputNeverBreaks) {
    const char* odd[] = {"\xff\xfe razor can crawl", "\xe2\x80\x94\xe2\x80\x94", "cafe\xcc\x81 tanaris",
                         "\xe2\x80\x9cheavy stone\xe2\x80\x9d", "'''", "[[[]]]", "razor-can-crawl", "s"};
    for (const char* in : odd) {
        const auto r = fix_message_body(in, {{0, 1000}, {5, 2}}, nullptr, true);
        EXPECT_FALSE(r.body.empty()) << in;
    }
    EXPECT_EQ(fix("\xe2\x80\x9cheavy stone\xe2\x80\x9d"), "\xe2\x80\x9cHeavy Stone\xe2\x80\x9d");
    std::string longtext;
    for (int i = 0; i < 300; ++i) longtext += "razor can crawl tanaris ";
    const auto r = fix_message_body(longtext, {}, nullptr, true);
    EXPECT_EQ(r.body.substr(0, 23), "Razorfen Kraul Tanaris ");
}

TEST_F(WowWords, LinesFixedWhileTheTablesArePreparedComeOutAsAfter) {
    const WordTables tables(FIXES, CAPITALS, ITEM_NAMES);
    EXPECT_FALSE(tables.prepared());
    const char* lines[] = {"lfm razor can crawl, need heals", "heavy \xc5\xbftone", "casting wrath at the crossroads",
                           "wts 20 coal and black lettuce", "tanar\xc4\xb0s"};
    std::vector<std::string> during;
    std::thread preparing([&] { tables.prepare(); });
    for (int round = 0; round < 20; ++round)
        for (const char* line : lines) during.push_back(fix_message_body(tables, line, {}, nullptr, true).body);
    preparing.join();
    EXPECT_TRUE(tables.prepared());
    for (std::size_t i = 0; i < during.size(); ++i) {
        const char* line = lines[i % std::size(lines)];
        EXPECT_EQ(during[i], fix_message_body(tables, line, {}, nullptr, true).body) << line;
    }
    // asked to stop, it leaves the rest to the lines that need it
    const WordTables stopped(FIXES, CAPITALS, ITEM_NAMES);
    stopped.prepare([] { return true; });
    EXPECT_FALSE(stopped.prepared());
    EXPECT_EQ(fix_message_body(stopped, "heavy stone", {}, nullptr, false).body, "Heavy Stone");
    {
        LogCapture log;
        EXPECT_TRUE(prepare_text_path());
        EXPECT_TRUE(log.lines().empty());  // nothing of its own in the player's log
    }
    EXPECT_TRUE(text_path_ready());
    EXPECT_TRUE(WordTables::shipped().prepared());
}

}  // namespace
