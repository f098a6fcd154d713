/*
 * Pins down the spoken command vocabulary and the helpers that read a command line. The first
 * tests guard the shared tables, by size and by phrases that would clash if they landed in the
 * wrong table. The later ones feed small tables of cases through the helpers for remembered
 * channels, whispers, type lines, emotes, game presets and phrases that reject a correction. Emote
 * lookups run both without a service and with a fake one whose aliases and failures the test sets.
 * Many cases are there to show what must not match, so widening a rule usually shows up as a
 * failed refusal.
 */
#include "nim_commands.hpp"
#include "nim_log.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace nim;

namespace {

std::size_t distinct_values(const PhraseTable& t) { return t.values().size(); }

// Adds up the groups without removing repeats; that no alias occurs twice is checked separately by
// the test below.
std::size_t alias_count(const CommandTables& t) {
    std::size_t n = 0;
    for (const auto& g : t.VOICE_CHANNEL_ALIAS_GROUPS) n += g.aliases.size();
    return n;
}

}  // namespace

TEST(CommandVocabulary, TableCounts) {
    const CommandTables& t = command_tables();
    // The exact sizes make an accidental loss or gain visible. Whoever adds a phrase on purpose
    // has to change the number here, and those of the tables built from it as well.
    EXPECT_EQ(t.WOW_UTILITY_VOICE_ACTIONS.size(), 119u);
    // Far fewer values than phrases, since several ways of saying something lead to the same
    // command.
    EXPECT_EQ(distinct_values(t.WOW_UTILITY_VOICE_ACTIONS), 26u);
    EXPECT_EQ(t.RAID_MARKER_NAMES.size(), 10u);
    EXPECT_EQ(t.RAID_MARKER_PHRASES.size(), 40u);
    EXPECT_EQ(t.WOW_SIMPLE_EMOTES.size(), 251u);
    // The difference is the number of phrases added on top of the simple emotes: 330 - 251 = 79.
    EXPECT_EQ(t.WOW_EMOTE_ALL_ACTIONS.size() - t.WOW_SIMPLE_EMOTES.size(), 79u);
    EXPECT_EQ(t.WOW_EMOTE_ALL_ACTIONS.size(), 330u);
    EXPECT_EQ(distinct_values(t.WOW_EMOTE_ALL_ACTIONS), 252u);
    // Twice the 330 emote phrases: the marker word may come before or after the emote, as in
    // "emote moon" and "moon emote".
    EXPECT_EQ(t.WOW_EMOTE_EXPLICIT_ACTIONS.size(), 660u);
    EXPECT_EQ(t.WOW_EXPLICIT_ONLY_EMOTE_TRIGGERS.size(), 94u);
    EXPECT_EQ(t.WOW_EMOTE_VOICE_ACTIONS.size(), 235u);
    EXPECT_EQ(t.EMOTE_WORD_CATEGORIES.size(), 5u);
    EXPECT_EQ(t.VOICE_KEY_ACTIONS.size(), 15u);
    EXPECT_EQ(t.VOICE_CLIPBOARD_ACTIONS.size(), 3u);
    EXPECT_EQ(t.LEARNABLE_KEY_ACTIONS.size(), 6u);
    EXPECT_EQ(t.COMPANION_PAIR_ACTIONS.size(), 15u);
    EXPECT_EQ(t.COMPANION_UNPAIR_ACTIONS.size(), 12u);
    EXPECT_EQ(t.FRIEND_PREFIXES.size(), 11u);
    EXPECT_EQ(t.INVITE_PREFIXES.size(), 13u);
    EXPECT_EQ(t.SOCIAL_ACTION_BARE_PHRASES.size(), 24u);
    EXPECT_EQ(t.SOCIAL_ACTION_NAMED_PATTERNS.size(), 6u);
    EXPECT_EQ(t.SOCIAL_ACTION_NON_NAME_WORDS.size(), 91u);
    EXPECT_EQ(t.SOCIAL_ACTION_TARGET_WORDS.size(), 10u);
    EXPECT_EQ(t.VOICE_CHANNEL_ALIAS_GROUPS.size(), 15u);
    EXPECT_EQ(alias_count(t), 76u);
    EXPECT_EQ(t.REMEMBER_CHANNEL_CHOICES.size(), 13u);
    EXPECT_EQ(t.DEFAULT_REMEMBERED_CHANNELS.size(), 8u);
    EXPECT_EQ(t.REMEMBERABLE_CHANNELS.size(), 14u);
    EXPECT_EQ(t.COMBAT_COMMANDS.size(), 30u);
    EXPECT_EQ(t.LEARNABLE_COMMAND_ACTIONS.size(), 278u);
    EXPECT_EQ(t.KNOWN_COMMAND_PHRASES.size(), 589u);
    EXPECT_EQ(t.REJECT_CORRECTION_PHRASES.size(), 36u);
    EXPECT_EQ(t.STARTER_MAPPINGS.size(), 14u);
    EXPECT_EQ(t.STARTER_COMMAND_WORD_TARGETS.size(), 5u);
    // every alias is in one row only; every category word is an emote phrase
    std::map<std::string, int> seen;
    // The counter is 1 at an alias's first appearance. A second one, in the same group or another,
    // makes it 2 and fails with the alias in the message.
    for (const auto& g : t.VOICE_CHANNEL_ALIAS_GROUPS)
        for (const auto& a : g.aliases) EXPECT_EQ(++seen[a], 1) << a;
    for (const auto& c : t.EMOTE_WORD_CATEGORIES)
        for (const auto& w : c.words) EXPECT_TRUE(t.WOW_EMOTE_ALL_ACTIONS.contains(w)) << w;
    // No utility phrase may lead to a command from the combat set.
    for (const auto& [phrase, command] : t.WOW_UTILITY_VOICE_ACTIONS) EXPECT_FALSE(t.COMBAT_COMMANDS.count(command));
}

TEST(CommandVocabulary, TellingPhrases) {
    const CommandTables& t = command_tables();
    // "moon" is also a raid marker. As an emote it needs the word "emote" beside it, while "mark
    // moon" sets the marker, so the bare word must not be in the voice table.
    EXPECT_FALSE(t.WOW_EMOTE_VOICE_ACTIONS.contains("moon"));
    EXPECT_EQ(*t.WOW_EMOTE_EXPLICIT_ACTIONS.find("emote moon"), "/moon");
    EXPECT_EQ(*t.WOW_EMOTE_EXPLICIT_ACTIONS.find("moon emote"), "/moon");
    EXPECT_TRUE(t.WOW_EMOTE_ALL_ACTIONS.contains("moon"));
    EXPECT_EQ(*t.WOW_UTILITY_VOICE_ACTIONS.find("mark moon"), "/tm 5");
    EXPECT_FALSE(t.WOW_EMOTE_VOICE_ACTIONS.contains("hello"));
    EXPECT_EQ(*t.WOW_EMOTE_EXPLICIT_ACTIONS.find("hello emote"), "/hello");
    EXPECT_EQ(*t.WOW_EMOTE_VOICE_ACTIONS.find("violin"), "/violin");
    EXPECT_EQ(*t.WOW_EMOTE_ALL_ACTIONS.find("congratulations"), "/congrats");
    // Pasting belongs to the clipboard set alone; having it in the key table too would give one
    // phrase two handlers.
    EXPECT_FALSE(t.VOICE_KEY_ACTIONS.contains("ctrl v"));
    EXPECT_TRUE(t.VOICE_CLIPBOARD_ACTIONS.count("ctrl v"));
    EXPECT_EQ(*t.VOICE_KEY_ACTIONS.find("controls a"), "CTRL+A");
    EXPECT_EQ(*t.VOICE_KEY_ACTIONS.find("ctrl z"), "CTRL+Z");
    // The same word is a working utility action and a retired channel word, so the two tables must
    // not be taken as exclusive.
    EXPECT_EQ(*t.WOW_UTILITY_VOICE_ACTIONS.find("trade"), "/trade");
    EXPECT_TRUE(t.RETIRED_CHANNEL_WORDS.count("trade"));
    // These words are in both tables and must give the same command, whichever table is asked
    // first.
    EXPECT_EQ(*t.WOW_UTILITY_VOICE_ACTIONS.find("friend"), *t.SOCIAL_ACTION_BARE_PHRASES.find("friend"));
    EXPECT_EQ(*t.WOW_UTILITY_VOICE_ACTIONS.find("invite"), *t.SOCIAL_ACTION_BARE_PHRASES.find("invite"));
    EXPECT_EQ(*t.WOW_UTILITY_VOICE_ACTIONS.find("leave group"), "/script C_PartyInfo.LeaveParty()");
    EXPECT_TRUE(t.REJECT_CORRECTION_PHRASES.count("delete the mappings"));
    EXPECT_TRUE(t.REJECT_CORRECTION_PHRASES.count("undo a corrections"));
    // "the" and "a" are accepted before the noun, but "my" is not.
    EXPECT_FALSE(t.REJECT_CORRECTION_PHRASES.count("delete my correction"));
    // The known phrases leave out this spelled-out emote form, so a check against them does not
    // recognise "dance emote".
    EXPECT_FALSE(t.KNOWN_COMMAND_PHRASES.count("dance emote"));
    EXPECT_TRUE(t.KNOWN_COMMAND_PHRASES.count("slash rw"));
}

TEST(CommandVocabulary, NamedSocialPatterns) {
    const CommandTables& t = command_tables();
    // Tries the patterns in table order and returns the first that fits the whole line, counted
    // from 1, with the captured name; 0 means none. A pattern moved or inserted earlier can take
    // over a line, which changes the numbers expected below.
    auto first_fit = [&](const std::string& line) -> std::pair<int, std::string> {
        for (std::size_t i = 0; i < t.SOCIAL_ACTION_NAMED_PATTERNS.size(); ++i)
            if (auto m = t.SOCIAL_ACTION_NAMED_PATTERNS[i].pattern.fullmatch(line))
                return {static_cast<int>(i + 1), m->group("name")};
        return {0, ""};
    };
    EXPECT_EQ(first_fit("add to my friends list Keldra"), std::make_pair(5, std::string("Keldra")));
    EXPECT_EQ(first_fit("add Oswin Tarrow as a friend"), std::make_pair(1, std::string("Oswin Tarrow")));
    // Case does not matter, and the two blanks after the name are not captured with it.
    EXPECT_EQ(first_fit("ADD Bo  to my friends list"), std::make_pair(2, std::string("Bo")));
    EXPECT_EQ(first_fit("invite Keldra to the group"), std::make_pair(3, std::string("Keldra")));
    EXPECT_EQ(first_fit("send a party invite to Bo Jo"), std::make_pair(4, std::string("Bo Jo")));
    EXPECT_EQ(first_fit("send a group invite Bo"), std::make_pair(6, std::string("Bo")));
    EXPECT_EQ(t.SOCIAL_ACTION_NAMED_PATTERNS[0].command, "/friend");
    EXPECT_EQ(t.SOCIAL_ACTION_NAMED_PATTERNS[5].command, "/invite");
    // Longer phrases come first, 5 characters, then 3, then 2, because a regex alternation takes
    // the first branch that fits and a short one could hide a longer one. Blanks become \s+ so
    // that uneven spacing still matches.
    EXPECT_EQ(_social_prefix_regex({"ab", "a b c", "xyz"}), "a\\s+b\\s+c|xyz|ab");
}

TEST(CommandHelpers, RememberedChannels) {
    // A missing setting, or one that is not a list, gives the defaults. A list counts as a choice,
    // even an empty one, which stays empty.
    EXPECT_EQ(normalize_remembered_channels(nullptr), command_tables().DEFAULT_REMEMBERED_CHANNELS);
    const Json text = "say";
    EXPECT_EQ(normalize_remembered_channels(&text), command_tables().DEFAULT_REMEMBERED_CHANNELS);
    const Json warning = Json::array({"warning"});
    // Choosing "warning" also remembers "alert", so the result can hold more words than the
    // setting.
    EXPECT_EQ(normalize_remembered_channels(&warning), (WordSet{"alert", "warning"}));
    const Json bogus = Json::array({"say", "bogus", 5});
    // Unknown words and values that are not text are dropped one by one; the valid rest is kept.
    EXPECT_EQ(normalize_remembered_channels(&bogus), (WordSet{"say"}));
    const Json empty = Json::array();
    EXPECT_TRUE(normalize_remembered_channels(&empty).empty());
}

TEST(CommandHelpers, SocialPunctuation) {
    // Apostrophes and hyphens stay inside a word but go at its edges. One literal is split after
    // \x98 because the B that follows is a hex digit and would be read as part of the escape.
    const std::pair<const char*, const char*> cases[] = {
        {"Friend, Bryn-Ella O'Dare.", "Friend Bryn-Ella O'Dare"},
        {"invite  (Bo) \xe2\x80\x94 now", "invite Bo now"},
        {"'quoted' name", "quoted name"},
        {"\xe2\x80\x98" "Bo\xe2\x80\x99s\xe2\x80\x99 [pal] -x-", "Bo\xe2\x80\x99s pal x"},
        {"", ""},
        {"?!...", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_strip_social_action_punctuation(in), out) << in;
}

TEST(CommandHelpers, WhisperTargets) {
    // "one" allows a target of a single word; otherwise two are needed. "cleaned" is the line with
    // the punctuation around the target removed.
    struct Case { const char* in; bool one; std::optional<std::string> target; const char* body; const char* cleaned; };
    // Punctuation touching the target is dropped, but a comma standing apart stays with the body,
    // as in ", hi". Where two words are needed, a single one gives no target and an empty body,
    // with the text still in "cleaned". With a one-word target an empty body is fine, since the
    // name alone was said.
    const Case cases[] = {
        {"Oswin Tarrow, hello there", false, "Oswin Tarrow", "hello there", "Oswin Tarrow hello there"},
        {"Oswin Tarrow: yo", false, "Oswin Tarrow", "yo", "Oswin Tarrow yo"},
        {"Oswin - Tarrow hi", false, "Oswin Tarrow", "hi", "Oswin Tarrow hi"},
        {"Oswin Tarrow!!! hi? ok.", false, "Oswin Tarrow", "hi? ok.", "Oswin Tarrow hi? ok."},
        {"Oswin Tarrow , hi", false, "Oswin Tarrow", ", hi", "Oswin Tarrow , hi"},
        {"Oswin", false, std::nullopt, "", "Oswin"},
        {"Keldra, hi", true, "Keldra", "hi", "Keldra hi"},
        {"Keldra-Ashfall: hi", true, "Keldra-Ashfall", "hi", "Keldra-Ashfall hi"},
        {"Keldra", true, "Keldra", "", "Keldra"},
        {"  \"Keldra\" hi", true, "Keldra\"", "hi", "Keldra\" hi"},
        {"", true, std::nullopt, "", ""},
        {"   ", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = _split_whisper_target_message(c.in, c.one);
        EXPECT_EQ(r.target, c.target) << c.in;
        EXPECT_EQ(r.body, c.body) << c.in;
        EXPECT_EQ(r.cleaned, c.cleaned) << c.in;
    }
    // The opening quote goes but the leading blanks stay.
    EXPECT_EQ(_sanitize_whisper_target_punctuation("  'Oswin Tarrow hi"), "  Oswin Tarrow hi");
}

TEST(CommandHelpers, WhisperBodyCapital) {
    // Leading punctuation is dropped before the first letter is raised, while leading blanks are
    // kept. Words with a capital further in, such as "iPhone", digits, a non-ASCII first letter
    // and a text of mere punctuation come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"hello there", "Hello there"}, {", hello", "Hello"}, {"-- wait", "Wait"},
        {"don't go", "Don't go"},       {"iPhone rocks", "iPhone rocks"}, {"3 pots", "3 pots"},
        {"", ""},                       {"...", "..."},   {"  ok!", "  Ok!"}, {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_capitalize_whisper_body(in), out) << in;
}

TEST(CommandHelpers, FillerWordsAndBareTypeLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(strip_filler_words(V{"uh", "dance"}), (V{"dance"}));
    // A filler that is the only word stays, so the result is not empty.
    EXPECT_EQ(strip_filler_words(V{"uh"}), (V{"uh"}));
    // Just the first word is removed, even if the next one is a filler too.
    EXPECT_EQ(strip_filler_words(V{"uh", "um", "dance"}), (V{"um", "dance"}));
    EXPECT_EQ(bare_type_line("Player name Oswin Tarrow"), "Type Player name Oswin Tarrow");
    // Besides gaining "Type ", the misheard "named" becomes "name". The line above shows that the
    // rest keeps its own capitals.
    EXPECT_EQ(bare_type_line("player named Oswin Tarrow"), "Type player name Oswin Tarrow");
    EXPECT_EQ(bare_type_line("number 42"), "Type number 42");
    EXPECT_EQ(bare_type_line("  number five"), "  Type number five");
    EXPECT_EQ(bare_type_line("number twenty-one"), "Type number twenty-one");
    // Refused are names of four words, a number line with nothing usable after it, and one with a
    // word that is no number. Such lines are more likely ordinary speech than a request to type.
    for (const char* none : {"Player name a b c d", "number one two three four five", "number and a", "numbers five",
                             "number five apples", "number", "", "number ..."})
        EXPECT_FALSE(bare_type_line(none)) << none;
}

TEST(CommandHelpers, TypeLines) {
    // No mode means the line is not a type line, and the body is then the unchanged input.
    struct Case { const char* in; std::optional<std::string> mode; const char* body; };
    // The name and number modes need something after their keyword: "type player name" alone is
    // raw text. A lone "type" is no type line, but "type." is one with an empty body, and "typed"
    // does not count as the keyword.
    const Case cases[] = {
        {"type hello", "raw", "hello"},
        {"type player name Oswin", "name", "Oswin"},
        {"type players named Oswin", "name", "Oswin"},
        {"type numbers five", "number", "five"},
        {"type player name", "raw", "player name"},
        {"type player name.", "raw", "player name."},
        {"type name Oswin", "raw", "name Oswin"},
        {"type player Oswin", "raw", "player Oswin"},
        {"type.", "raw", ""},
        {"... Type, hello", "raw", "hello"},
        {"type", std::nullopt, "type"},
        {"typed hello", std::nullopt, "typed hello"},
    };
    for (const auto& c : cases) {
        const auto [mode, body] = type_line_body(c.in);
        EXPECT_EQ(mode, c.mode) << c.in;
        EXPECT_EQ(body, c.body) << c.in;
    }
}

namespace {

// Answers from a table keyed by kind and heard text, and notes each use reported back, so a test
// can see which aliases led to the result.
struct FakeSocial : SocialHooks {
    std::map<std::pair<std::string, std::string>, std::string> aliases;
    std::vector<std::string> uses;
    bool one_shot_throws = false;
    std::optional<std::optional<std::string>> resolve_adaptive_alias(std::string_view kind,
                                                                     const std::string& text) override {
        const auto it = aliases.find({std::string(kind), text});
        // The typed empty optional fills the outer one and leaves the inner one empty: the service
        // answered, but knows no alias. std::nullopt here would empty the outer one instead.
        if (it == aliases.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    bool note_correction_use(std::string_view kind, const std::string& heard, const std::string& target) override {
        uses.push_back(std::string(kind) + ":" + heard + ">" + target);
        return true;
    }
    std::optional<std::optional<std::string>> one_shot_two_part_emote(const std::string& l,
                                                                      const std::string&) override {
        if (one_shot_throws) throw std::runtime_error("boom");
        // Looks at one of the two words alone; the other parameter is left unnamed.
        if (l == "danse") return std::optional<std::string>("/dance");
        return std::optional<std::string>();
    }
};

}  // namespace

TEST(CommandHelpers, TwoWordEmotes) {
    // A null service leaves just the built-in words. The marker may stand on either side, and a
    // leading filler or a final full stop does no harm.
    EXPECT_EQ(_resolve_two_component_emote_action("emote dance", nullptr), "/dance");
    EXPECT_EQ(_resolve_two_component_emote_action("Dance emote.", nullptr), "/dance");
    EXPECT_EQ(_resolve_two_component_emote_action("uh emote dance", nullptr), "/dance");
    EXPECT_EQ(_resolve_two_component_emote_action("emote moon", nullptr), "/moon");
    // Exactly two words are needed, one the marker and the other an emote, so the marker twice or
    // a third word gives nothing.
    for (const char* none : {"emote", "emote emote", "dance dance", "", "emote dance now"})
        EXPECT_FALSE(_resolve_two_component_emote_action(none, nullptr)) << none;

    FakeSocial s;
    s.aliases[{"emote_marker", "email"}] = "emote";
    s.aliases[{"emote_action", "shit"}] = "sit";
    s.aliases[{"command", "boogie"}] = "/dance";
    s.aliases[{"command", "blast"}] = "/cast";
    // Both words are misheard: "email" stands for the marker and "shit" for "sit", which gives
    // "/sit". The two uses are reported in that order, marker first.
    EXPECT_EQ(_resolve_two_component_emote_action("email shit", &s), "/sit");
    EXPECT_EQ(s.uses, (std::vector<std::string>{"emote_marker:email>emote", "emote_action:shit>sit"}));
    s.uses.clear();
    EXPECT_EQ(_resolve_two_component_emote_action("boogie emote", &s), "/dance");
    // An alias that leads straight to a command is reported once, with the command as its target.
    EXPECT_EQ(s.uses, (std::vector<std::string>{"command:boogie>/dance"}));
    EXPECT_FALSE(_resolve_two_component_emote_action("blast emote", &s));  // not an emote command
    // Neither word has an alias, so the one-shot step decides and turns "danse" into "/dance".
    EXPECT_EQ(_resolve_two_component_emote_action("danse emoat", &s), "/dance");
    s.one_shot_throws = true;
    LogCapture log;
    // An error in the one-shot step must not leave the function: the line counts as no emote, and
    // the error is logged.
    EXPECT_FALSE(_resolve_two_component_emote_action("danse emoat", &s));
    EXPECT_TRUE(log.has_line("Emote one-shot warning: boom"));
}

TEST(CommandHelpers, WowPresetAndReject) {
    // One sign is enough: the name, the context file, the prompt or the channels. Blanks around
    // the name do not matter.
    EXPECT_TRUE(_is_wow_preset(Json{{"name", " World of Warcraft "}}));
    EXPECT_TRUE(_is_wow_preset(Json{{"context_file", "/home/deck/WoW_Context.json"}}));
#ifdef _WIN32
    // A backslash separates folders in paths on Windows alone, so elsewhere the file name would
    // not be found in this text.
    EXPECT_TRUE(_is_wow_preset(Json{{"context_file", "C:\\Games\\WoW_Context.json"}}));
#endif
    EXPECT_TRUE(_is_wow_preset(Json{{"whisper_prompt", "Chat in World of Warcraft."}}));
    EXPECT_TRUE(_is_wow_preset(Json{{"channels", {{"say", "/s "}, {"type", ""}, {"guild", "/g "}, {"party", "/p "}}}}));
    // "say" and "type" alone are too common to identify the game; the row above also has guild and
    // party.
    EXPECT_FALSE(_is_wow_preset(Json{{"channels", {{"say", "/s "}, {"type", ""}}}}));
    EXPECT_FALSE(_is_wow_preset(Json::array({"World of Warcraft"})));
    // Values of the wrong type are passed over and must not throw.
    EXPECT_FALSE(_is_wow_preset(Json{{"name", nullptr}, {"context_file", 5}}));
    // Case, hyphens and a final full stop are evened out first, but then the whole line must be a
    // known phrase: an extra "please" is refused.
    EXPECT_TRUE(is_reject_correction_phrase("Undo the correction."));
    EXPECT_TRUE(is_reject_correction_phrase("UNDO-CORRECTION"));
    EXPECT_TRUE(is_reject_correction_phrase("Reject the mapping\u017f"));  // casefold: long s is s
    EXPECT_FALSE(is_reject_correction_phrase("undo correction please"));
    EXPECT_FALSE(is_reject_correction_phrase("undo my correction"));
    // Invalid UTF-8 counts as no match and must not throw.
    EXPECT_FALSE(is_reject_correction_phrase("\xff"));
}
