/*
 * Checks the keys that make differently written or spoken texts comparable, the scores built on
 * those keys, the rules that depend on the game client's version folder and the wait time learned
 * from retry samples. A text first becomes a key and pairs of keys become scores, so a change to a
 * key also moves the scores further down. Apart from the add-on test, which builds a temporary
 * folder tree, the checks work on plain values.
 */
#include "social_adaptive.hpp"
#include "social_retry_timer.hpp"
#include "social_wow_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace nim;
namespace fs = std::filesystem;

TEST(TextKeys, WorkedExamples) {
    // The adaptive key keeps the spelling, while the other two follow the sound. The fine key
    // tells more apart than the sound key: "be" and "bee" share the sound key "pe", but their fine
    // keys are "pe" and "pi". Digits have no sound, so "42" leaves both sound keys empty.
    struct Row { const char* text; const char* adaptive; const char* sound; const char* fine; };
    const Row rows[] = {
        {"Knight", "knight", "knt", "nikt"},
        {"day", "day", "ta", "ta"},
        {"Five", "five", "fif", "fif"},
        {"The Cheese!", "the cheese", "tks", "tekis"},
        {"Quick, look?", "quick look", "klk", "kwikluk"},
        {"Stra\xc3\x9f" "e", "strasse", "strs", "stras"},
        {"", "", "", ""},
        {",,!?", "", "", ""},
        {"42", "42", "", ""},
        {"city", "city", "sit", "siti"},
        {"sit", "sit", "sit", "sit"},
        {"set", "set", "set", "set"},
        {"sixes", "sixes", "siks", "sikses"},
        {"axe", "axe", "aks", "aks"},
        {"be", "be", "pe", "pe"},
        {"bee", "bee", "pe", "pi"},
        {"ape", "ape", "ap", "ap"},
        {"  Hello,,,World!! ", "hello world", "hlrlt", "elorlt"},
        {"Hello-World", "hello-world", "hlrlt", "elorlt"},
        {"/Dance!", "/dance", "tans", "tans"},
        {"\xff", "\xef\xbf\xbd", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(adaptive_key(r.text), r.adaptive) << r.text;
        EXPECT_EQ(sound_key(r.text), r.sound) << r.text;
        EXPECT_EQ(fine_key(r.text), r.fine) << r.text;
    }
    // Unlike the adaptive key, this one keeps punctuation, since it matters in a script command.
    // Case and runs of blanks are still evened out.
    EXPECT_EQ(mapping_target_key(("  /script C_PartyInfo.LeaveParty()  ")),
              "/script c_partyinfo.leaveparty()");
    EXPECT_EQ(mapping_target_key(("Stra\xc3\x9f" "e\t Dance!")), "strasse dance!");
}

TEST(TextKeys, WordsOfALine) {
    using V = std::vector<std::string>;
    // An apostrophe inside a word belongs to it, straight or curly, while quotes around a word and
    // underscores separate words.
    EXPECT_EQ(_adaptive_words(("don't rock_n 'roll' it\xe2\x80\x99s")),
              (V{"don't", "rock", "n", "roll", "it\xe2\x80\x99s"}));
    EXPECT_EQ(_words_key("Stra\xc3\x9f" "e, DON'T!"), "strasse don't");
    EXPECT_TRUE(_adaptive_words("").empty());
}

TEST(TextKeys, Scores) {
    // Two of three letters agree in both this pair and the next, which alone gives 2 * 2 / 6. The
    // different last letter here still earns more, 0.8.
    EXPECT_DOUBLE_EQ(_sound_score("fin", "fif"), 0.8);
    EXPECT_DOUBLE_EQ(_sound_score("fin", "fan"), 2.0 * 2 / 6);  // a different middle letter
    EXPECT_DOUBLE_EQ(_sound_score("", "fif"), 0.0);
    const auto fine_five = sounds_alike("fine", "five");
    EXPECT_TRUE(fine_five.passes);
    // "fine" and "five" share f, i and e, so the letters give 2 * 3 / 8 = 0.75.
    EXPECT_DOUBLE_EQ(fine_five.letter_score, 0.75);
    EXPECT_DOUBLE_EQ(fine_five.sound_score, 0.8);
    EXPECT_DOUBLE_EQ(fine_score("fine", "five"), 0.6);
    // Digits have no sound key, so the sound score is 0 and the half match in letters does not
    // pass by itself.
    EXPECT_EQ(sounds_alike("42", "24"), (SoundsAlike{false, 0.5, 0.0}));
    EXPECT_EQ(sounds_alike("", "x"), (SoundsAlike{}));
    EXPECT_DOUBLE_EQ(fine_key_score("a", "xyz"), 0.0);
    EXPECT_DOUBLE_EQ(fine_key_score("tan", "tan"), 1.0);
    // A vowel costs 0.5 and a consonant 1, so "tan" weighs 2.5. Swapping one vowel gives 1 - 0.5 /
    // 2.5 = 0.8.
    EXPECT_DOUBLE_EQ(fine_key_score("tan", "ten"), 1.0 - 0.5 / 2.5);
    EXPECT_DOUBLE_EQ(_fine_cost('a'), 0.5);
    EXPECT_DOUBLE_EQ(_fine_cost('k'), 1.0);
    EXPECT_TRUE(clearly_unlike(0.49, 0.39));
    EXPECT_FALSE(clearly_unlike(0.5, 0.39));
    // A passing sound adds 0.03 but lifts the score no higher than 0.96. A score already above
    // that, like 0.97 in the next check, is not pulled down.
    EXPECT_DOUBLE_EQ(_sound_adjusted(0.95, true, 0.9, 0.9), 0.96);
    EXPECT_DOUBLE_EQ(_sound_adjusted(0.97, true, 0.9, 0.9), 0.97);
    EXPECT_DOUBLE_EQ(_sound_adjusted(0.5, true, 0.9, 0.9), 0.53);
    EXPECT_DOUBLE_EQ(_sound_adjusted(0.02, false, 0.1, 0.1), 0.0);
    EXPECT_DOUBLE_EQ(_sound_adjusted(0.5, false, 0.6, 0.1), 0.5);
}

TEST(WowClientRules, VersionFolders) {
    using A = std::vector<std::optional<std::string>>;
    EXPECT_EQ(wow_client_folder(A{std::string("C:\\Games\\World of Warcraft\\_classic_era_")}), "_classic_era_");
    EXPECT_EQ(wow_client_folder(A{std::string("/games/x_retail_y/Wow.exe")}), "");
    EXPECT_EQ(wow_client_folder(A{std::nullopt, std::string(""), std::string("\"Z:\\WoW\\_PTR_\\Wow.exe\" -launch")}),
              "_ptr_");
    // Of two version folders side by side the first is taken, but when another folder lies between
    // them the last one is.
    EXPECT_EQ(wow_client_folder(A{std::string("/a/_retail_/_classic_/x")}), "_retail_");
    EXPECT_EQ(wow_client_folder(A{std::string("/a/_retail_/b/_classic_/x")}), "_classic_");
    // A path without a version folder is passed over, and the search goes on with the next
    // candidate.
    EXPECT_EQ(wow_client_folder(A{std::string("/none/here"), std::string("/w/_beta_/Wow.exe")}), "_beta_");
    EXPECT_EQ(wow_client_folder(A{}), "");
    EXPECT_FALSE(wow_one_word_names(std::string("")));
    EXPECT_FALSE(wow_one_word_names(std::nullopt));
    EXPECT_TRUE(wow_one_word_names(std::string("_RETAIL_")));
    EXPECT_TRUE(wow_chat_closes_itself(std::string("_classic_era_ptr_")));
    EXPECT_FALSE(wow_chat_closes_itself(std::string("_cata_")));
}

TEST(WowClientRules, LinkAddon) {
    test::TempDir dir;
    EXPECT_FALSE(link_addon_installed(std::nullopt));
    EXPECT_FALSE(link_addon_installed(dir.path()));
    fs::create_directories(dir / "Interface" / "AddOns");
    // The temporary stream closes at the end of this statement, so the file exists before the
    // check. A plain file with the right name does not count as an installed add-on.
    std::ofstream(dir.path() / "Interface" / "AddOns" / "Linkerator") << "not a folder";
    EXPECT_FALSE(link_addon_installed(dir.path()));
    fs::create_directories(dir.path() / "Interface" / "AddOns" / "!Linkerator");
    EXPECT_TRUE(link_addon_installed(dir.path()));
    EXPECT_FALSE(link_addon_installed(dir / "missing"));
}

TEST(RetryTimer, DefaultAndSamples) {
    EXPECT_EQ(DEFAULT_SECONDS, 5.0);
    // Nine samples are too few and give the default. The answer follows the samples from ten on,
    // as in the next check.
    EXPECT_EQ(timer_from_samples(std::vector<double>(9, 1.0)), 5.0);
    EXPECT_EQ(timer_from_samples({1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9}), 3.0);
    // The result stops at 8.0 however slow the samples are.
    EXPECT_EQ(timer_from_samples(std::vector<double>(10, 9.5)), 8.0);
    std::vector<double> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(0.5 * i);
    EXPECT_EQ(timer_from_samples(twenty), 8.0);
    std::vector<double> split(10, 1.0);
    split.insert(split.end(), 10, 2.0);
    // The answer comes from the slower half: 2.0 gives 3.0, one more than the sample, just as 4.0
    // gives 5.0 below.
    EXPECT_EQ(timer_from_samples(split), 3.0);
    std::vector<double> eleven = {4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.5, 6.0, -1.0};
    EXPECT_EQ(timer_from_samples(eleven), 5.0);  // rank 9 of 11, the -1 counted as 0
    EXPECT_EQ(measure_limit(8.0), 10.0);
    EXPECT_EQ(measure_limit(3.0), 6.0);
}
