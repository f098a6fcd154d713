// Which handheld the firmware's texts name, the test switch, and this machine's DMI read.
#include "win_handheld.hpp"

#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

BiosFields bios(const char* maker, const char* product, const char* family = "", const char* version = "") {
    return {{"SystemManufacturer", maker}, {"SystemProductName", product}, {"SystemFamily", family},
            {"SystemVersion", version}};
}

TEST(Handheld, NamesFromTheFirmwareTexts) {
    struct Case {
        BiosFields fields;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {bios("ASUSTeK COMPUTER INC.", "ROG Ally RC71L_RC71L", "ROG Ally"), "ROG Ally"},
        {bios("ASUSTeK COMPUTER INC.", "ROG Xbox Ally RC73YA"), "ROG Ally"},
        {bios("ASUSTeK COMPUTER INC.", "RC72LA"), "ROG Ally"},
        {bios("ASUSTeK COMPUTER INC.", "ROG Strix G16"), std::nullopt},
        {bios("Micro-Star International Co., Ltd.", "Claw A1M", "Claw"), "MSI Claw"},
        {bios("MSI", "Claw 8 AI+"), "MSI Claw"},
        {bios("Claw", "by MSI"), "MSI Claw"},
        {bios("Valve", "Jupiter"), "Steam Deck"},
        {bios("Valve", "Galileo"), "Steam Deck"},
        {bios("Valve", "Index"), std::nullopt},
        {bios("LENOVO", "83E1", "Legion Go 8APU1"), "Legion Go"},
        {bios("LENOVO", "83E1", "LegionGo"), "Legion Go"},
        {bios("LENOVO", "83E1", "Go 8APU1"), std::nullopt},
        {bios("AYANEO", "AIR Plus"), "AYANEO"},
        {bios("AYA NEO", "2S"), "AYANEO"},
        {bios("ONE-NETBOOK", "ONEXPLAYER X1"), "OneXPlayer"},
        {bios("ZOTAC", "ZOTAC GAMING ZONE"), "Zotac Zone"},
        {bios("GPD", "G1618-04"), "GPD Win"},
        {bios("GPD", "WIN 4"), "GPD Win"},
        {bios("Dell Inc.", "XPS 15 9520"), std::nullopt},
        // ROG Ally's row comes first, whatever else the texts hold
        {bios("Valve", "Jupiter ROG Ally"), "ROG Ally"},
        {bios("", "", "", ""), std::nullopt},
        {bios(" ", "\t", "", "\n"), std::nullopt},
        {{}, std::nullopt},
        {{{"SystemProductName", "rog ally"}}, "ROG Ally"},
        // texts outside the four fields are not looked at
        {{{"BaseBoardProduct", "ROG Ally"}}, std::nullopt},
        // text that is not UTF-8 matches nothing, and does not throw
        {bios("\xff\xfe", "ROG Ally"), std::nullopt},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.fields) label += k + "=" + v + " ";
        EXPECT_EQ(handheld_name(c.fields), c.name) << label;
    }
}

TEST(Handheld, OnlyAJsonTruthValueOverridesDetection) {
    const BiosFields ally = bios("ASUSTeK COMPUTER INC.", "ROG Ally RC71L");
    const BiosFields plain = bios("Dell Inc.", "XPS 15");
    EXPECT_EQ(detect(true, plain), HANDHELD_TEST_SWITCH);
    EXPECT_EQ(detect(false, ally), std::nullopt);
    for (const Json& other : {Json(nullptr), Json("true"), Json(1), Json(0), Json::array({true}), Json::object()}) {
        EXPECT_EQ(detect(other, ally), "ROG Ally") << other.dump();
        EXPECT_EQ(detect(other, plain), std::nullopt) << other.dump();
    }
}

TEST(Handheld, TheDmiFolderGivesTheFourFields) {
    test::TempDir dir;
    write_file_atomic(dir / "sys_vendor", "  Valve\n");
    write_file_atomic(dir / "product_name", "Jupiter\n");
    write_file_atomic(dir / "product_family", std::string("Aerith\0garbage", 14));
    write_file_atomic(dir / "board_name", "ignored\n");
    // product_version missing
    const BiosFields fields = read_dmi(dir.path());
    EXPECT_EQ(fields, (BiosFields{{"SystemManufacturer", "Valve"},
                                  {"SystemProductName", "Jupiter"},
                                  {"SystemFamily", "Aerith"}}));
    EXPECT_EQ(detect(nullptr, fields), "Steam Deck");
}

TEST(Handheld, UnreadableDmiFilesAreLeftOut) {
    test::TempDir dir;
    write_file_atomic(dir / "sys_vendor", "Valve\n");
    write_file_atomic(dir / "product_name", "Galileo\n");
    fs::create_directory(dir / "product_family");  // not a file
    {
        test::FailReadOnce fail(dir / "product_name");
        EXPECT_EQ(read_dmi(dir.path()), (BiosFields{{"SystemManufacturer", "Valve"}}));
        EXPECT_TRUE(fail.used());
    }
    EXPECT_TRUE(read_dmi(dir / "missing").empty());
    // The machine's own folder reads without throwing, whatever it holds.
    EXPECT_NO_THROW(detect());
}

}  // namespace
}  // namespace nim
