/*
 * Pins down the rules that decide what a spoken line means: whether it already has a meaning, how
 * it splits into words, how evidence adds up and which target a one-shot guess picks. The helpers
 * are called directly with small inputs, so a changed constant or tie rule shows up as one failing
 * line. The command tables are walked as well, so new entries in them are checked without touching
 * the tests.
 */
#include "nim_commands.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"

#include <gtest/gtest.h>

using namespace nim;

TEST(AdaptiveRules, AlreadyMeansSomething) {
    for (const char* yes : {"party", "Party!", "type", "emote", "trade", "42", "07", "twenty one", "zero"})
        EXPECT_TRUE(already_means_something(yes)) << yes;
    // The whole line has to match, so "party hello" fails although "party" passes. Numbers count
    // from 0 to 99 only, and a hyphen between the number words is not accepted.
    for (const char* no : {"alert", "twenty-one", "100", "", "banana", "party hello"})
        EXPECT_FALSE(already_means_something(no)) << no;
    for (const auto& phrase : command_tables().KNOWN_COMMAND_PHRASES)
        EXPECT_TRUE(already_means_something(phrase)) << phrase;
}

TEST(AdaptiveRules, SplittingLines) {
    using P = std::pair<std::string, std::string>;
    // The first word comes back in lower case without its trailing punctuation, and runs of blanks
    // in the rest shrink to one. The rest otherwise keeps its punctuation, as "go now!" shows
    // below.
    EXPECT_EQ(_adaptive_first_and_rest("party, hello   there "), P("party", "hello there"));
    EXPECT_EQ(_adaptive_first_and_rest("-hello"), P("", ""));
    EXPECT_EQ(_adaptive_first_and_rest(""), P("", ""));
    EXPECT_EQ(_adaptive_first_and_rest("  hello"), P("hello", ""));
    EXPECT_EQ(_adaptive_first_and_rest("Raid- go now!"), P("raid", "go now!"));
    EXPECT_EQ(_adaptive_two_components("emote, dance."), P("emote", "dance"));
    EXPECT_EQ(_adaptive_two_components("the emote dance"), std::nullopt);
    EXPECT_EQ(_adaptive_two_components(",,"), std::nullopt);
    // At most one filler word goes, and only when something remains after it: "um" alone is kept,
    // and "the a flirt" still starts with "a".
    EXPECT_EQ(strip_leading_filler("um flirt"), "flirt");
    EXPECT_EQ(strip_leading_filler("um"), "um");
    EXPECT_EQ(strip_leading_filler("the a flirt"), "a flirt");
}

TEST(AdaptiveRules, CommandWordsAndWhisperBodies) {
    EXPECT_TRUE(_says_command_words("do you duel", "duel"));
    // A line that is nothing but the command does not count as talk containing it. A sound-alike
    // such as "dual" does count, but the words must appear in the order of the command.
    EXPECT_FALSE(_says_command_words("duel", "duel"));
    EXPECT_TRUE(_says_command_words("let's dual now", "duel"));
    EXPECT_FALSE(_says_command_words("duel you do", "you duel"));
    EXPECT_FALSE(_says_command_words("anything at all", "!!"));
    EXPECT_EQ(_whisper_body_after_name("Arlen Brisa, thanks again", "thanks again"), "thanks again");
    EXPECT_EQ(_whisper_body_after_name("Arlen", "thanks"), "");
    EXPECT_EQ(_whisper_body_after_name("Arlen xyz", "q"), "");

    journal_expression emote;
    emote.kind = "emote";
    emote.processed = "Emote, dance";
    // The word "emote" is dropped from either end, so only the emote's own name is left.
    EXPECT_EQ(_command_wording(emote), "dance");
    emote.processed = "wave emote";
    EXPECT_EQ(_command_wording(emote), "wave");
    journal_expression cmd;
    cmd.kind = "voice_action";
    cmd.raw = "Slash dance now";
    EXPECT_EQ(_command_wording(cmd), "dance now");
    EXPECT_TRUE(_line_did_something(cmd));
    journal_expression typed;
    typed.kind = "type";
    typed.explicit_ = true;
    // Being explicit is not enough. Of the explicit lines tried here, the chat line to party
    // counts, while the "type" line and the chat line on the Emote channel do not.
    EXPECT_FALSE(_line_did_something(typed));
    typed.kind = "chat";
    typed.channel = "Emote";
    EXPECT_FALSE(_line_did_something(typed));
    typed.channel = "party";
    EXPECT_TRUE(_line_did_something(typed));
    typed.explicit_ = false;
    EXPECT_FALSE(_line_did_something(typed));
}

TEST(AdaptiveRules, Numbers) {
    const std::pair<long long, const char*> words[] = {
        {0, "zero"}, {13, "thirteen"}, {20, "twenty"}, {21, "twenty one"}, {90, "ninety"}, {99, "ninety nine"},
        {100, "100"}, {-1, "-1"}};
    // Outside 0 to 99 the number comes back as digits instead of words, so 100 and -1 still give
    // usable text.
    for (const auto& [n, w] : words) EXPECT_EQ(_number_words_0_99(n), w) << n;
    EXPECT_EQ(_valid_number_0_99("07"), 7);
    EXPECT_EQ(_valid_number_0_99("Forty two!"), 42);
    EXPECT_EQ(_valid_number_0_99("forty-two"), std::nullopt);
    EXPECT_EQ(_valid_number_0_99("100"), std::nullopt);
    EXPECT_EQ(_valid_number_0_99(""), std::nullopt);
}

TEST(AdaptiveRules, EvidenceArithmetic) {
    // Evidence combines as 1 - (1 - 0.51) * (1 - 0.98) = 1 - 0.49 * 0.02 = 0.9902.
    EXPECT_NEAR(_noisy_or(0.51, 0.98), 0.9902, 1e-12);
    // The plain formula would give 0.9995, but a score of 0.999 rises no further. It therefore
    // stays below the 1.0 that the last check of this test asks for a name.
    EXPECT_EQ(_noisy_or(0.999, 0.5), 0.999);
    EXPECT_EQ(_noisy_or(0.5, 5.0), 1.0 - 0.5 * 0.01);  // the weight stops at 0.99
    EXPECT_EQ(_noisy_or(-3.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(retry_weight(-1.0), 0.245);
    EXPECT_DOUBLE_EQ(retry_weight(0.5), 0.98 * (0.25 + 0.95 * 0.5));
    EXPECT_EQ(retry_weight(2.0), 0.98);
    // The inner sum 0.25 + 0.95 * q reaches 1 at q = 0.75 / 0.95 = 15 / 19, and from there the
    // weight stays at 0.98.
    EXPECT_EQ(retry_weight(15.0 / 19.0 + 1e-9), 0.98);
    EXPECT_EQ(_candidate_decay_factor(0), 1.0);
    EXPECT_EQ(_candidate_decay_factor(-4), 1.0);
    EXPECT_DOUBLE_EQ(_candidate_decay_factor(10), 0.5);
    // Each full 10 halves the factor, and the 0.9 past 20 is not counted.
    EXPECT_DOUBLE_EQ(_candidate_decay_factor(20.9), 0.25);
    EXPECT_EQ(_payload_similarity("", "x"), 0.0);
    EXPECT_EQ(_payload_similarity("Hello!", "hello"), 1.0);
    EXPECT_EQ(adaptive_active_threshold("intent"), 0.96);
    EXPECT_EQ(adaptive_active_threshold("name"), 1.0);
}

TEST(AdaptiveRules, OneShotPick) {
    // Two words give one answer: it is scored by its better word.
    const OneShotTargets targets = {{"zzzz", "party"}, {"partee", "party"}, {"raid", "raid"}};
    const auto pick = one_shot_pick("party", targets, 0.5);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, "party");
    EXPECT_EQ(pick->second, fine_key_score(fine_key("party"), fine_key("partee")));
    EXPECT_EQ(one_shot_pick("xqz", targets, 0.9), std::nullopt);
    EXPECT_EQ(one_shot_pick("", targets, 0.0), std::nullopt);
    // A minimum of 0.0 would let a target through, so it is the excluded answers, compared without
    // regard to case, that leave nothing to pick.
    EXPECT_EQ(one_shot_pick("party", targets, 0.0, {"PARTY", "Raid"}), std::nullopt);

    // An exact tie goes to the one listed first, unless the other has more uses.
    const OneShotTargets tie = {{"dance", "dance"}, {"dance", "/dance"}};
    EXPECT_EQ(one_shot_pick("dance", tie, 0.5)->first, "dance");
    const std::map<std::string, long long, std::less<>> uses = {{"/dance", 3}};
    EXPECT_EQ(one_shot_pick("dance", tie, 0.5, {}, &uses)->first, "/dance");
    // Outside the near-tie band uses do not count.
    const OneShotTargets apart = {{"dance", "dance"}, {"dunce hat", "other"}};
    const std::map<std::string, long long, std::less<>> many = {{"other", 99}};
    EXPECT_EQ(one_shot_pick("dance", apart, 0.1, {}, &many)->first, "dance");
}

TEST(AdaptiveRules, EmoteWordsAndMergedKinds) {
    EXPECT_EQ(_emote_word_for_action(" /DANCE "), "dance");
    using P = std::pair<std::string, std::string>;
    // Only the kind "command" is rewritten, and only when its payload is an emote command. A key
    // chord or another kind passes through unchanged.
    EXPECT_EQ(merged_emote_kind("command", "/dance"), P("emote_action", "dance"));
    EXPECT_EQ(merged_emote_kind("command", "CTRL+C"), P("command", "CTRL+C"));
    EXPECT_EQ(merged_emote_kind("intent", "/dance"), P("intent", "/dance"));
    for (const auto& [phrase, command] : command_tables().WOW_EMOTE_ALL_ACTIONS)
        EXPECT_FALSE(_EMOTE_WORDS_BY_ACTION().at(casefold(py_strip(command))).empty()) << command;
    EXPECT_FALSE(RAID_MARKER_ACTIONS().empty());
}

TEST(AdaptiveRules, RejectLinesAndTypedWords) {
    EXPECT_FALSE(_reject_line_ok("correction"));
    EXPECT_TRUE(_reject_line_ok("drop that corection"));
    EXPECT_FALSE(_reject_line_ok("see you tomorrow"));
    EXPECT_EQ(_typed_words("party hello there"), "hello there");
}
