#include "nim_reports.hpp"
#include "nim_utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nim {
namespace {

using reports::NameScrubber;

TEST(ReportFold, FoldsAndKeepsTheWrittenSpans) {
    struct Case {
        std::string in, folded;
    };
    const std::vector<Case> cases = {
        {"Aelric", "aelric"},
        {"Zo\u00EB", "zoe"},
        {"ZOE", "zoe"},
        {"Kel\u2019dor", "kel'dor"},
        {"Kel`dor", "kel'dor"},
        {"Vel\u2013Tari", "vel-tari"},
        {"\u00C6thel", "aethel"},
        {"Stra\u00DFe", "strasse"},
        {"\u0141ukasz \u00D8ya \u0131", "lukasz oya i"},
        {"a\u0301", "a"},  // the lone combining mark is dropped
        {"\uFB01n", "fin"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto f = reports::fold_text(c.in);
        EXPECT_EQ(f.text, c.folded) << c.in;
        EXPECT_EQ(f.spans.size(), utf8_length(f.text)) << c.in;
    }
    // "ß" gives two characters, both standing for the one written character.
    const auto f = reports::fold_text("x\u00DFy");
    ASSERT_EQ(f.spans.size(), 4u);
    EXPECT_EQ(f.spans[1], (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(f.spans[2], (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(f.spans[3], (std::pair<std::size_t, std::size_t>{3, 4}));
    // Bad UTF-8 folds as replacement characters instead of failing.
    EXPECT_TRUE(valid_utf8(reports::fold_text("ab\xff\xfe" "C").text));
}

TEST(ReportFold, NameKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Vel-Tari", "vel tari"},   {"vel tari", "vel tari"},   {"V\u00E9l Tari", "vel tari"},
        {"Kel'dor", "keldor"},      {"Keldor", "keldor"},       {"Kel\u2019dor", "keldor"},
        {"  Ann,,. Lee!? ", "ann lee"}, {"a - - b", "a b"},     {"\"Zo\u00EB\"", "zoe"},
        {"", ""},
    };
    for (const auto& [in, key] : cases) EXPECT_EQ(reports::name_key(in), key) << in;
}

TEST(ReportFold, NameFeatures) {
    const Json f = reports::name_features("Zo\u00EB Ann");
    EXPECT_EQ(dump_json(f), R"({"letters": 6, "words": 2, "accents": 1, "sound_key": 3})");
    EXPECT_EQ(dump_json(reports::name_features("")), R"({"letters": 0, "words": 0, "accents": 0, "sound_key": 0})");
}

TEST(ReportNames, KnownNamesInFreeText) {
    NameScrubber s({{"Aelric", false}, {"Zoe", false}, {"Vel Tari", false}, {"Kel'dor", false}, {"Brightwing", true}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Aelric's shield", "Player1's shield"},
        {"ask aelric now", "ask Player1 now"},
        {"Aelricson and Aelric_x", "Aelricson and Player1_x"},
        {"Zo\u00EB, ZOE and Zoe", "Player2, Player2 and Player2"},
        {"Vel-Tari Vel Tari vel-tari", "Player3 Player3 Player3"},
        {"Kel\u2019dor Keldor", "Player4 Player4"},
        {"Brightwing heals", "Own1 heals"},
        {"zoes' dog, Aelrics", "Player2s' dog, Player1s"},
        {"x'Aelric Aelric'y", "x'Aelric Aelric'y"},
        {"2Aelric", "2Aelric"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(s.text(in), out) << in;
    ASSERT_EQ(s.placeholders().size(), 5u);
    EXPECT_EQ(s.placeholders()[0], (std::pair<std::string, std::string>{"Aelric", "Player1"}));
}

TEST(ReportNames, LongestNameFirstAndAliases) {
    // "Ann Lee" must win over "Ann" at the same place; a heard spelling counts as its player.
    NameScrubber s({{"Ann", false}, {"Ann Lee", false}}, {{"Anlee", "Ann Lee"}, {"x", "x"}});
    EXPECT_EQ(s.text("Ann Lee and Ann and Anlee"), "Player1 and Player2 and Player1");
    EXPECT_EQ(s.canonical("anlee"), "Ann Lee");
    EXPECT_EQ(s.canonical(""), std::nullopt);
    EXPECT_EQ(s.canonical("nobody"), std::nullopt);
}

TEST(ReportNames, Halves) {
    NameScrubber shared({{"Ser Dawnblade", false}, {"Lady Dawnblade", false}, {"Tom Odo", false}});
    EXPECT_EQ(shared.text("Dawnblade pulled, Odo too"), "[name] pulled, Odo too");

    NameScrubber one({{"Ser Dawnblade", false}});
    EXPECT_EQ(one.text("Dawnblades and Dawnblade's and Dawnblade"), "Player1s and Player1's and Player1");
    EXPECT_EQ(one.text("Ser Dawnblade"), "Player1");
}

TEST(ReportNames, ShownPlaceholdersAreKept) {
    NameScrubber s({{"Aelric", false}, {"Brom", false}, {"Mine", true}},
                   {},
                   {{"Player4", "Aelric"}, {"Own2", "Mine"}, {"Heard3", "Gorvak"}, {"Playerx", "Brom"},
                    {"Friend1", "Brom"}, {"Player9", ""}, {"Player99999999999999999999999", "Brom"}});
    EXPECT_EQ(s.text("Aelric and Brom and Mine"), "Player4 and Player5 and Own2");
    EXPECT_EQ(s.text("Gorvak said hi"), "Heard3 said hi");
    EXPECT_EQ(s.field("Zarnak", true), "Heard4");
}

TEST(ReportNames, NameFields) {
    NameScrubber s({{"Aelric", false}}, {{"Alrik", "Aelric"}});
    EXPECT_EQ(s.field("Kel'dor hello there", true), "Heard1");
    EXPECT_EQ(s.field("the", true), "[name]");
    EXPECT_EQ(s.field("Jo", false), "[name]");
    EXPECT_EQ(s.field("Kel'dor", true), "Heard1");
    EXPECT_EQ(s.field("", true), "");
    EXPECT_EQ(s.field("the Zarnak Stone hello", true), "Heard2");  // "Zarnak Stone"
    // A misheard spelling of a known player is counted once, in the order of first use.
    EXPECT_EQ(s.field("Alrik pull now", true), "Player1");
    EXPECT_EQ(s.field("Aelric", true), "Player1");
    EXPECT_EQ(s.field("Alrik", true), "Player1");
    EXPECT_EQ(s.heard_as("Alrik pull now"), 1u);
    EXPECT_EQ(s.heard_as("Aelric"), std::nullopt);
    EXPECT_EQ(s.heard_as("nobody here"), std::nullopt);
    EXPECT_EQ(s.heard_name("Alrik pull now"), "Alrik");
    EXPECT_EQ(s.heard_name("the Zarnak Stone hello"), "Zarnak Stone");
    ASSERT_EQ(s.heard_used().size(), 1u);
    EXPECT_EQ(s.heard_used()[0].second, std::vector<std::string>{"Alrik"});
    // Heard names with a capital leave the free text too; lowercase ones are ordinary words.
    EXPECT_EQ(s.field("gorvak", true), "Heard3");
    EXPECT_EQ(s.text("Kel'dor met gorvak"), "Heard1 met gorvak");
    EXPECT_EQ(s.unknown_text("zarnak stone!"), "Heard2!");
}

TEST(ReportNames, SoundText) {
    NameScrubber one({{"Thrandoril", false}, {"Aelric", false}});
    EXPECT_EQ(one.sound_text("ask Trandoril now"), "ask Player1 now");
    EXPECT_EQ(one.sound_text("ask trandoril now"), "ask trandoril now");
    EXPECT_EQ(one.sound_text(""), "");

    NameScrubber two({{"Thrandoril", false}, {"Thrandorel", false}});
    EXPECT_EQ(two.sound_text("ask Trandoril now"), "ask Trandoril now");

    NameScrubber none({});
    EXPECT_EQ(none.sound_text("ask Trandoril now"), "ask Trandoril now");
    EXPECT_EQ(none.text("ask Trandoril now"), "ask Trandoril now");
}

TEST(ReportNames, BadInputNeverFails) {
    NameScrubber s({{"Aelric", false}, {"bad|name", false}, {"", false}, {"\xff\xfe", false}});
    const std::string out = s.text("Aelric \xff\xfe Aelric\xc3");
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_EQ(out.substr(0, 8), "Player1 ");
    EXPECT_TRUE(valid_utf8(s.sound_text("Aelrik \xff Bob")));
    EXPECT_EQ(s.text("bad|name"), "bad|name");
    const std::string big(1 << 20, 'a');
    EXPECT_EQ(s.text(big), big);
}

}  // namespace
}  // namespace nim
