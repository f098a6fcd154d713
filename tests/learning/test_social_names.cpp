/*
 * Checks how heard text is cut into tokens, folded into keys and matched to known player names.
 * Most tests build a small set of names, turn it into an index and pass that index with a line of
 * text to the function under test. Structural keys find exact names however they were split, while
 * the similarity, span and anchor tests cover names that were heard slightly wrong. The tests
 * share no state, so they can run in any order.
 */
#include "social_names.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nim;

namespace {

// Maps each lower-cased name to its display form. Spaces stay in the key, which is why the
// component indexes below answer with "tavi fernholt". Names differing only in case would collide,
// and emplace keeps the first. The cast to unsigned char is needed because tolower is undefined
// for negative values.
KnownNames known(std::initializer_list<const char*> names) {
    KnownNames out;
    for (const char* n : names) {
        std::string key;
        for (char c : std::string(n)) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.emplace(key, n);
    }
    return out;
}

std::vector<std::string> token_texts(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& t : _name_token_matches(text)) out.push_back(t.text);
    return out;
}

}  // namespace

TEST(NameTokens, RunsOfLettersAndNumbersJoinedByApostrophes) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // An apostrophe, straight or curly, joins only when letters stand on both sides, so "dogs'"
    // and a quoted word lose theirs. Hyphens and underscores always split.
    const Case cases[] = {
        {"tor'vek", {"tor'vek"}},
        {"dogs' bones", {"dogs", "bones"}},
        {"kel\u2019thuzad", {"kel\u2019thuzad"}},
        {"'quoted'", {"quoted"}},
        {"snake_case", {"snake", "case"}},
        {"tavi--fern", {"tavi", "fern"}},
        {"e\u0301clair", {"e", "clair"}},              // a combining mark is no part of a token
        {"\u05e9\u05dc\u05d5\u05dd abc", {"\u05e9\u05dc\u05d5\u05dd", "abc"}},  // right-to-left letters
        {"hi \U0001F600 there", {"hi", "there"}},
        {"", {}},
        {"... !!", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(token_texts(c.text), c.tokens) << c.text;
}

// Each accented letter here takes two bytes in UTF-8, so a byte count would place "tavi" at 6
// instead of 4. The end position is one past the last character.
TEST(NameTokens, PositionsCountCodePoints) {
    const auto tokens = _name_token_matches("\u00e9t\u00e9 tavi");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].start, 0u);
    EXPECT_EQ(tokens[0].end, 3u);
    EXPECT_EQ(tokens[1].start, 4u);
    EXPECT_EQ(tokens[1].end, 8u);
}

TEST(NameKeys, StructuralAndAliasKeys) {
    struct Case {
        const char* text;
        const char* structural;
        const char* alias;
    };
    // The structural key drops word breaks and spells out some numbers: 2 becomes "two" and 20
    // "twenty", while 21 and 02 keep their digits. The alias key keeps breaks and digits, so "Tavi
    // Fernholt" and "tavi fern holt" share the first key but not the second.
    const Case cases[] = {
        {"Tavi Fernholt", "tavifernholt", "tavi fernholt"},
        {"tavi fern-holt", "tavifernholt", "tavi fern holt"},
        {"TAVI FERN HOLT", "tavifernholt", "tavi fern holt"},
        {"Orrin 2 Feather", "orrintwofeather", "orrin 2 feather"},
        {"orrin 20 feather", "orrintwentyfeather", "orrin 20 feather"},
        {"orrin 21 feather", "orrin21feather", "orrin 21 feather"},
        {"orrin 02 feather", "orrin02feather", "orrin 02 feather"},
        {"Stra\u00dfe", "strasse", "strasse"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(structural_name_key(c.text), c.structural) << c.text;
        EXPECT_EQ(alias_key(c.text), c.alias) << c.text;
    }
}

TEST(NameIndexes, SharedKeysLeaveTheIndex) {
    // "Ab Cd" and "Abcd" both fold to "abcd". A key that could mean two players is left out
    // altogether, as picking either could address the wrong one.
    const auto index = build_structural_name_index(known({"Ab Cd", "Abcd", "Tavi Fernholt", "Orrin Twofeather"}));
    EXPECT_EQ(index.count("abcd"), 0u);
    EXPECT_EQ(index.at("tavifernholt"), "Tavi Fernholt");
    EXPECT_EQ(index.at("orrintwofeather"), "Orrin Twofeather");

    // Unlike the structural index, a shared half keeps all its owners: "tavi" lists both players.
    // "Abcd" is a single word and has no halves to index.
    const auto [first, last] = build_component_name_indexes(known({"Tavi Fernholt", "Tavi Moss", "Abcd"}));
    EXPECT_EQ(first.at("tavi"), (std::set<std::string>{"tavi fernholt", "tavi moss"}));
    EXPECT_EQ(last.at("fernholt"), (std::set<std::string>{"tavi fernholt"}));
    EXPECT_EQ(first.count("abcd"), 0u);

    // Only the part before the hyphen becomes the key, while the value keeps the full name. The
    // size of 2 shows that the two-word name was left out.
    const auto one = build_one_word_name_index(known({"Tavi-Emberhold", "Orrin Twofeather", "Kessa"}));
    EXPECT_EQ(one.at("tavi"), "Tavi-Emberhold");
    EXPECT_EQ(one.at("kessa"), "Kessa");
    EXPECT_EQ(one.size(), 2u);
    // two realms' players keyed "tavi" make neither findable
    EXPECT_EQ(build_one_word_name_index(known({"Tavi-Emberhold", "Tavi-Stormreach"})).count("tavi"), 0u);
}

TEST(Canonicalize, ExactNamesThroughTheStructuralIndex) {
    const auto index = build_structural_name_index(known({"Tavi Fernholt", "Orrin Twofeather", "Ab Cd", "Abcd", "Tavi"}));
    struct Case {
        const char* text;
        const char* out;
        bool only_first = false;
    };
    // "tavi" is in the index, yet a single token is never rewritten; only "ta vi", heard as two,
    // is joined. "ab cd" stays because its key was shared and dropped. With the last field true, a
    // name counts only where the line starts.
    const Case cases[] = {
        {"tavi fern holt is here", "Tavi Fernholt is here"},
        {"whisper tavi fernholt, hi", "whisper Tavi Fernholt, hi"},
        {"orrin 2 feather", "Orrin Twofeather"},
        {"Orrin two feather", "Orrin Twofeather"},
        {"orrin 02 feather", "orrin 02 feather"},
        {"ab cd and abcd", "ab cd and abcd"},
        {"tavi", "tavi"},                   // one token: never
        {"ta vi", "Tavi"},                  // a one-word name heard as two tokens
        {"", ""},
        {"tavi fernholt hi", "Tavi Fernholt hi", true},
        {"hi tavi fernholt", "hi tavi fernholt", true},  // only a name at the start
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonicalize_structural_names(c.text, index, false, nullptr, c.only_first), c.out) << c.text;
}

// Both mentions resolve to the same player, but the second is already written correctly and isn't
// listed. The entry holds the key, the words as heard and the name put in their place.
TEST(Canonicalize, AppliedListsChangedNamesOnly) {
    const auto index = build_structural_name_index(known({"Tavi Fernholt"}));
    std::vector<AppliedName> applied;
    canonicalize_structural_names("tavi fern holt and Tavi Fernholt", index, false, &applied);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0], (AppliedName{"tavifernholt", "tavi fern holt", "Tavi Fernholt"}));
}

TEST(Canonicalize, FragmentsAndExtensionThroughTheAliasIndex) {
    // a learned alias "fern holt" -> "Tavi Fernholt"
    const NameIndex aliases = {{"fernholt", "Tavi Fernholt"}};
    struct Case {
        const char* text;
        const char* out;
    };
    // The alias covers only "fern holt", so scraps of the name around it must go too or they would
    // be left beside the full name. "f" is such a scrap; "a" and "i" are words and stay. A single
    // hyphen ties a neighbour to the name, a double one doesn't.
    const Case cases[] = {
        {"whisper f fern holt hi", "whisper Tavi Fernholt hi"},  // a lone letter is swallowed
        {"a fern holt", "a Tavi Fernholt"},                     // "a" is a word
        {"i fern holt", "i Tavi Fernholt"},
        {"whisper fern holt", "whisper Tavi Fernholt"},          // a command word stays
        {"tavi-fern holt", "Tavi Fernholt"},                     // hyphen-joined to the start
        {"fern holt\u2011x ok", "Tavi Fernholt ok"},             // and to the end
        {"fern holt. tavi", "Tavi Fernholt. tavi"},              // never across a full stop
        {"tavi--fern holt", "tavi--Tavi Fernholt"},              // a run of hyphens joins nothing
        {"fern holt", "Tavi Fernholt"},
        {"fern", "fern"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize_structural_names(c.text, aliases, true), c.out) << c.text;
    // with fragments off nothing around the name goes
    EXPECT_EQ(canonicalize_structural_names("f fern holt", aliases, false), "f Tavi Fernholt");
}

// The second name directly follows one that has just been replaced. The words before it are
// finished output, so the search for scraps must not reach back into them.
TEST(Canonicalize, FragmentIsNeverTakenFromAnEarlierReplacement) {
    const NameIndex aliases = {{"abcd", "Ab Cd"}, {"efgh", "Ef Gh"}};
    EXPECT_EQ(canonicalize_structural_names("ab cd ef gh", aliases, true), "Ab Cd Ef Gh");
}

TEST(ExtendNameSpan, TakesWordsThatRaiseTheScore) {
    struct Case {
        const char* text;
        std::size_t last;
        const char* name = "Orrin Twofeather";
    };
    // A 57-letter name: a first span of 18 letters scores 0.48, one more letter 0.50, a gain of
    // exactly 0.02 that joins the word; from 19 letters the gain is 0.0195, which does not.
    const char* long_name = "Abcdefghi Jklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcde";
    // span "orrin two" against "Orrin Twofeather"
    const Case cases[] = {
        {"abcdefghi jklmnopqr s", 2, long_name},
        {"abcdefghi jklmnopqrs t", 1, long_name},
        {"orrin two feather", 2},
        {"orrin two, feather", 2},
        {"orrin two. feather", 1},
        {"orrin two\nfeather", 1},
        {"orrin two whisper feather", 1},
        {"orrin two", 1},
        {"orrin two x y z feather", 1},  // beyond three words
    };
    for (const auto& c : cases) {
        const auto tokens = _name_token_matches(c.text);
        // The result is the index of the span's last token; the 1 passed in comes back unchanged
        // when no word joins.
        EXPECT_EQ(extend_name_span(c.text, tokens, 0, 1, c.name), c.last) << c.text;
    }
}

TEST(OneWordNames, SplitUpToThreeWords) {
    const auto index = build_one_word_name_index(known({"Tavi-Emberhold"}));
    struct Case {
        const char* text;
        std::optional<OneWordSpan> span;
    };
    // The name has to open the line. Its end leaves out a trailing comma, so "tavi," ends at 4,
    // while a name split in two counts the space and ends at 5. A comma between the pieces means
    // they aren't one name.
    const Case cases[] = {
        {"tavi hello", OneWordSpan{0, 4, "Tavi-Emberhold"}},
        {"ta vi hello", OneWordSpan{0, 5, "Tavi-Emberhold"}},
        {"tavi, hello", OneWordSpan{0, 4, "Tavi-Emberhold"}},
        {"ta, vi", std::nullopt},
        {"hello tavi", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(one_word_name_span(c.text, index), c.span) << c.text;
}

TEST(KnownNames, AtTheStartAndMentions) {
    const auto index = build_structural_name_index(known({"Tavi Fernholt", "Orrin Twofeather", "Ab Cd", "Abcd"}));
    // Words after the name don't matter here. "ab cd" fails even at the start, because its shared
    // key never entered the index.
    EXPECT_EQ(known_name_at_start("tavi fernholt two two", index), "Tavi Fernholt");
    EXPECT_EQ(known_name_at_start("hi tavi fernholt", index), std::nullopt);
    EXPECT_EQ(known_name_at_start("ab cd", index), std::nullopt);
    // Mentions come back as lower-cased keys, not display names, and each player appears once as
    // the result is a set.
    EXPECT_EQ(_canonical_mentions("saw tavi fern holt and orrin 2 feather, ab cd", index),
              (std::set<std::string>{"tavi fernholt", "orrin twofeather"}));
    EXPECT_TRUE(_canonical_mentions("", index).empty());

    const auto [first, last] = build_component_name_indexes(known({"Tavi Fernholt", "Orrin Twofeather"}));
    // One exact half is enough to propose a player: "tavi" does it although "fernhult" is wrong.
    // In the next line "two feather" is joined to match the last half "twofeather". "tavi" alone
    // leaves no word for the other half, so it proposes nobody.
    EXPECT_EQ(anchored_candidate_keys("whisper tavi fernhult", first, last), (std::set<std::string>{"tavi fernholt"}));
    EXPECT_EQ(anchored_candidate_keys("hey two feather", first, last), (std::set<std::string>{"orrin twofeather"}));
    EXPECT_TRUE(anchored_candidate_keys("tavi", first, last).empty());
}

TEST(NameSimilarity, EligibilityAndConfidence) {
    EXPECT_EQ(name_alias_similarity("tavi fern holt", "Tavi Fernholt"), std::nullopt);  // same key
    EXPECT_EQ(name_alias_similarity("tavifernhult", "Tavi Fernholt"), std::nullopt);    // one token
    EXPECT_EQ(name_alias_similarity("tavi fernhult", "Tavi"), std::nullopt);
    EXPECT_EQ(name_alias_similarity("", "Tavi Fernholt"), std::nullopt);
    EXPECT_EQ(name_alias_similarity("bob smith", "Tavi Fernholt"), std::nullopt);

    const auto s = name_alias_similarity("tavi fern hult", "Tavi Fernholt");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->exact_first);
    EXPECT_FALSE(s->exact_last);
    EXPECT_DOUBLE_EQ(s->first, 1.0);
    // "fernhult" and "fernholt" share 7 letters of 8 each, giving 14/16 = 0.875. Over the whole
    // name 11 of 12 match, giving 22/24, about 0.917.
    EXPECT_NEAR(s->last, 2.0 * 7 / 16, 1e-12);
    EXPECT_NEAR(s->whole, 2.0 * 11 / 24, 1e-12);
    // With those scores the sum is about 0.9004, so this example already meets the 0.89 cap. The
    // min is needed for the comparison to hold.
    const double expected = 0.44 + 0.28 * s->whole + 0.08 * 1.0 + 0.05 * s->last + 0.08;
    EXPECT_NEAR(s->confidence, std::min(0.89, expected), 1e-12);

    const auto capped = name_alias_similarity("orrin twofeathr", "Orrin Twofeather");
    ASSERT_TRUE(capped);
    EXPECT_DOUBLE_EQ(capped->confidence, 0.89);
}

TEST(CandidateSpans, OrderPrefersFewerTokens) {
    const auto spans = _candidate_name_spans("whisper tavi fern hult now", "Tavi Fernholt");
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().heard, "tavi fern hult");
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // Each token beyond two costs 0.015 of rank, so a wider span must score clearly better to
        // come first. "tavi fern hult" has three tokens and still leads. Comparing neighbours is
        // enough to prove the order of the whole list.
        const double a = spans[i - 1].confidence - 0.015 * static_cast<double>(spans[i - 1].width - 2);
        const double b = spans[i].confidence - 0.015 * static_cast<double>(spans[i].width - 2);
        EXPECT_GE(a, b);
    }
    EXPECT_TRUE(_candidate_name_spans("tavi", "Tavi Fernholt").empty());
    // a span never cuts a hyphen-joined word
    for (const auto& span : _candidate_name_spans("tavi fern-hult", "Tavi Fernholt")) EXPECT_NE(span.heard, "tavi fern");
}

TEST(DistinctiveAnchor, HalvesAndAnchors) {
    const auto names = known({"Orrin Twofeather", "Tavi Fernholt", "Tavi Moss", "Kessa Twofeather"});
    const auto [first, last] = build_component_name_indexes(names);
    // "twofeather" belongs to Kessa as well, so only the first half points to Orrin alone.
    EXPECT_EQ(distinctive_name_components("Orrin Twofeather", first, last),
              (std::vector<std::pair<std::string, std::string>>{{"first", "orrin"}}));
    // "tavi" has four letters; "fernholt" is only Tavi Fernholt's
    EXPECT_EQ(distinctive_name_components("Tavi Fernholt", first, last),
              (std::vector<std::pair<std::string, std::string>>{{"last", "fernholt"}}));

    // The exact half "orrin" anchors the span, and the misheard words up to the line's end are
    // taken as the other half. "whisper " is 8 characters and the heard name 16, hence the
    // positions 8 and 24.
    const auto anchor = distinctive_anchor_span("whisper orrin two fetter", "Orrin Twofeather", first, last);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->heard, "orrin two fetter");
    EXPECT_EQ(anchor->side, "first");
    EXPECT_EQ(anchor->anchor, "orrin");
    EXPECT_TRUE(anchor->attempt);
    EXPECT_EQ(anchor->start, 8u);
    EXPECT_EQ(anchor->end, 24u);
    // "i saw" is ordinary talk, so nothing shows that a name was meant. In the line after it the
    // name is already right, which leaves nothing to learn.
    EXPECT_EQ(distinctive_anchor_span("i saw orrin two fetter", "Orrin Twofeather", first, last), std::nullopt);
    EXPECT_EQ(distinctive_anchor_span("whisper orrin twofeather", "Orrin Twofeather", first, last), std::nullopt);

    const auto by_last = distinctive_anchor_span("invite tabby fernholt", "Tavi Fernholt", first, last);
    ASSERT_TRUE(by_last);
    EXPECT_EQ(by_last->side, "last");
    EXPECT_EQ(by_last->heard, "tabby fernholt");
    // with a whole-target word the exact half must end the line
    EXPECT_EQ(distinctive_anchor_span("invite tabby fernholt now", "Tavi Fernholt", first, last), std::nullopt);
}

TEST(NamePrefixes, BoostAndPrefixCounts) {
    // The two values combine as 1 - (1 - a)(1 - b), so 0.5 and 0.5 give 0.75. The next check shows
    // the upper limits, 0.999 for one and 0.95 for the other, which keep the result below 1;
    // negative input counts as 0.
    EXPECT_DOUBLE_EQ(_boost_confidence(0.5, 0.5), 0.75);
    EXPECT_NEAR(_boost_confidence(2.0, 2.0), 1 - 0.001 * 0.05, 1e-12);
    EXPECT_DOUBLE_EQ(_boost_confidence(-1.0, -1.0), 0.0);
    using W = std::vector<std::string>;
    // The result is how many leading words to skip before the name. If nothing follows them it is
    // 0, so a caller is never pointed past the end of the line.
    EXPECT_EQ(_type_name_prefix(W{"type", "player", "name", "tavi"}), 3u);
    EXPECT_EQ(_type_name_prefix(W{"type", "player", "name"}), 0u);
    EXPECT_EQ(_leading_prefix(W{"type", "players", "name", "tavi"}), 3u);
    EXPECT_EQ(_leading_prefix(W{"send", "a", "party", "invite", "to", "tavi"}), 5u);
    EXPECT_EQ(_leading_prefix(W{"whisper", "tavi"}), 1u);
    EXPECT_EQ(_leading_prefix(W{}), 0u);
}

TEST(NameTargetStarts, OnlyNameAttempts) {
    struct Case {
        const char* raw;
        const char* processed;
        NameTargetOptions options;
        std::vector<std::size_t> starts;
    };
    // Starts are token positions in the raw text, counted from 0. A command word in the text
    // allows one, and so can the options: the same "hello there" gives 1 with the whisper options
    // and nothing with the say options. A lone "tavi" gives none, even though its processed form
    // has a command in front.
    const Case cases[] = {
        {"whisper tavi fernholt", "whisper tavi fernholt", {}, {1}},
        {"hello there", "hello there", {"whisper", true, std::nullopt}, {1}},
        {"hello there", "hello there", {"say", false, std::nullopt}, {}},
        {"hello there friend", "hello there friend", {std::nullopt, false, "/invite Tavi"}, {1, 2}},
        {"add tavi fernholt", "friend tavi fernholt", {}, {1}},
        {"tavi", "whisper tavi", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(name_target_starts(c.raw, c.processed, c.options), c.starts) << c.raw;
}
