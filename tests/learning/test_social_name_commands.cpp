/*
 * Pins down how a spoken name command becomes a player, without a database. Text is parsed into a
 * command and a set of growing name spans, the spans are scored by sound and by letters against
 * ranked candidates, and one player is picked. Picks are then held as attempts for a time window,
 * so that a repeated message can be matched to an earlier one. The small helpers build inputs, and
 * the table-driven tests trace each failing row by its text.
 */
#include "social_name_commands.hpp"

#include <gtest/gtest.h>

#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_names.hpp"

using namespace nim;

namespace {

std::vector<std::string> heards(const NameCommand& c) {
    std::vector<std::string> out;
    for (const auto& s : c.spans) out.push_back(s.heard);
    return out;
}

ranking_row row(std::string name, double score, bool own = false) {
    ranking_row r;
    r.name = std::move(name);
    r.score = score;
    r.is_own = own;
    return r;
}

// The key is the casefolded name with its whitespace collapsed, the form that exclusion sets are
// compared with. The sound is passed in separately so that a test can pair a name with a sound key
// that is not its own.
NameCandidate cand(std::string name, double score, std::string sound) {
    return {casefold(collapse_whitespace(name)), name, score, std::move(sound)};
}

}  // namespace

TEST(NameCommands, ListsHoldTheirWords) {
    // The exact count makes any added or removed word fail this test, so a change to the list must
    // be made in both places.
    EXPECT_EQ(NON_NAME_WORDS.size(), 94u);
    EXPECT_TRUE(is_non_name_word("hello"));
    EXPECT_FALSE(is_non_name_word("tavi"));
}

TEST(NameCommands, ParsesSpansOfTheTarget) {
    struct Case {
        const char* text;
        std::optional<std::string> command;
        std::vector<std::string> spans;
    };
    // A nullopt command means the text is no name command at all, while a command with no spans
    // means it was recognized but holds no usable name. Spans start at two words and grow: "tavi
    // fern holt hello there" yields two, three and four words, but not five. A full stop ends the
    // growth, the single digit 7 may be part of a name, and 21 or x7 may not.
    const std::vector<Case> cases = {
        {"whisper tavi", std::nullopt, {}},
        {"whisper tavi fern holt hello there", "whisper", {"tavi fern", "tavi fern holt", "tavi fern holt hello"}},
        {"invite the tavi fern", "invite", {"tavi fern"}},
        {"w tavi fern. hello there", "whisper", {"tavi fern"}},
        {"w tavi 7 fern", "whisper", {"tavi 7", "tavi 7 fern"}},
        {"w tavi 21 fern", "whisper", {}},
        {"w tavi x7 fern", "whisper", {}},
        {"whisper you all tavi there", "whisper", {"you all tavi", "you all tavi there"}},
        {"whisper hello", std::nullopt, {}},
        {"friend o'neil brightwater", "friend", {"o'neil brightwater"}},
        {"type player name tavi fern", "name", {"tavi fern"}},
        {"add tavi fern", std::nullopt, {}},
        {"hello tavi fern", std::nullopt, {}},
        {"whisper you all", "whisper", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_name_command(c.text);
        // Both sides must agree on being empty before either optional is dereferenced below. A
        // mismatch ends the whole test, so later rows are then not run.
        ASSERT_EQ(parsed.has_value(), c.command.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->command, *c.command);
        EXPECT_EQ(heards(*parsed), c.spans);
    }
}

TEST(NameCommands, SpanStartCoversFillerAndRestFollowsTheEnd) {
    const auto parsed = parse_name_command("invite uh tavi fern now");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->spans.size(), 2u);
    const NameSpan& s = parsed->spans[0];
    // The start is at "uh" (offset 7), not at "tavi" (offset 10), so replacing the text from start
    // to end also removes the filler. The end, 19, is just past "fern", and the rest keeps its
    // leading space.
    EXPECT_EQ(s.start, 7u);
    EXPECT_EQ(s.end, 19u);
    EXPECT_EQ(s.heard, "tavi fern");
    EXPECT_EQ(s.key, structural_name_key("tavi fern"));
    EXPECT_EQ(s.rest, " now");
}

TEST(NameCommands, LookupOpensACommand) {
    int asked = 0;
    NamePrefixLookup lookup = [&](const std::string& words) -> std::optional<std::string> {
        ++asked;
        if (words == "add") return "friend";
        if (words == "in white") return "invite";
        if (words == "say") return "whisper";  // only invite and friend count
        return std::nullopt;
    };
    auto parsed = parse_name_command("add tavi fern", &lookup);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, "friend");
    EXPECT_EQ(heards(*parsed), std::vector<std::string>{"tavi fern"});
    // An opening phrase may be two words long, and the name then starts after both of them.
    parsed = parse_name_command("in white tavi fern", &lookup);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, "invite");
    EXPECT_FALSE(parse_name_command("say tavi fern", &lookup));
    // Shows that the results above came through the callback and not from built-in words.
    EXPECT_GT(asked, 0);
}

// The offset needs less than the parser does: one word after the command is enough, and "add"
// counts without a lookup. Filler is skipped, so "invite the tavi" gives 11, but when only filler
// follows, as in "invite the", the offset is that of the filler, 7.
TEST(NameCommands, TargetOffset) {
    struct Case {
        const char* text;
        std::optional<std::size_t> offset;
    };
    const std::vector<Case> cases = {
        {"whisper tavi", 8},        {"add tavi fern", 4},     {"invite the tavi", 11},
        {"invite the", 7},          {"hello tavi", std::nullopt}, {"tavi", std::nullopt},
        {"w to tavi fern hi", 5},   {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(name_target_offset(c.text), c.offset);
    }
    NamePrefixLookup lookup = [](const std::string& w) -> std::optional<std::string> {
        return w == "in fight" ? std::optional<std::string>("invite") : std::nullopt;
    };
    // The phrase "in fight" takes 8 characters and the space one more, so the target starts at 9.
    EXPECT_EQ(name_target_offset("in fight tavi", &lookup), 9u);
}

TEST(NameCommands, RestsNearlySame) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Case and punctuation do not count. Short rests must agree exactly, so the five letters of
    // "hello" and "hallo" differ, while one changed sound in a long message is tolerated.
    const std::vector<Case> cases = {
        {"", "", true},
        {" hello", " hallo", false},
        {" Are you there?", " are you there", true},
        {" hi!", " hi", true},
        {" are you coming to the raid", " are you coming to the rate", true},
        {" are you coming", " where is the bank", false},
        {" a b", " a c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "|" + c.b);
        EXPECT_EQ(rest_nearly_same(c.a, c.b), c.same);
    }
    const RestComparison r = rest_compare(" are you coming", " are you comin");
    EXPECT_EQ(r.words, (std::pair<std::size_t, std::size_t>(3, 3)));
    EXPECT_FALSE(r.exact);
    // The first rest has 12 letters without spaces and the second 11, and the smaller number is
    // reported. It lies above exact_only_at, so the sound score decides.
    EXPECT_EQ(r.letters, 11u);
    EXPECT_EQ(r.exact_only_at, 5u);
    EXPECT_DOUBLE_EQ(r.rest_needed, 0.85);
    EXPECT_EQ(r.nearly_same, r.rest_sound >= 0.85);
    // One empty rest against a filled one scores zero, whereas two empty rests count as the same.
    EXPECT_DOUBLE_EQ(rest_compare("", " x").rest_sound, 0.0);
}

TEST(NameCommands, Scores) {
    // Only the single digit is spelled out; 21 stays as digits, and the comma is dropped.
    EXPECT_EQ(_spell_numbers("tavi 7, fern 21"), "tavi seven fern 21");
    EXPECT_DOUBLE_EQ(name_sound_score("tavi fernholt", sound_key("Tavi Fernholt")), 1.0);
    EXPECT_DOUBLE_EQ(name_sound_score("ab", sound_key("Tavi Fernholt")), 0.0);
    EXPECT_DOUBLE_EQ(name_sound_score("tavi fernholt", "abc"), 0.0);
    EXPECT_DOUBLE_EQ(name_letter_score("Tavi-Fern holt", "tavi fernholt"), 1.0);
    // Two empty names score a full match by letters, so this score alone cannot reject empty
    // input. The sound check below does refuse an empty name.
    EXPECT_DOUBLE_EQ(name_letter_score("", ""), 1.0);
    EXPECT_LT(name_letter_score("zzzz", "tavi fernholt"), 0.35);
    EXPECT_TRUE(names_sound_alike("tavi fern holt", "tavy fernholt"));
    EXPECT_FALSE(names_sound_alike("", "tavi"));
    EXPECT_FALSE(names_sound_alike("tavi fernholt", "bob marley"));
}

TEST(NameCommands, CandidateRows) {
    const std::vector<ranking_row> rankings = {
        row("Low Player", 1.9),      row("Mid Player", 5.0),   row("Oneword", 50.0), row("Pipe|Name x", 40.0),
        row("Own Character", 0.0, true), row("Top  Player", 9.0), row("Same Score", 5.0),
    };
    std::vector<std::string> names;
    for (const auto& c : candidate_rows(rankings)) names.push_back(c.name);
    // Low Player falls under the score limit, Oneword has a single word, the name with a pipe is
    // refused, and the own character is left out. The others come in falling score order. The name
    // keeps its double space; only the key collapses it.
    EXPECT_EQ(names, (std::vector<std::string>{"Top  Player", "Mid Player", "Same Score"}));
    // Asking for own characters keeps one even at score 0.0, which the limit would otherwise drop.
    const auto with_own = candidate_rows(rankings, true);
    ASSERT_EQ(with_own.size(), 4u);
    EXPECT_EQ(with_own.back().name, "Own Character");
    EXPECT_EQ(with_own.front().key, "top player");
    EXPECT_EQ(with_own.front().sound, sound_key("Top  Player"));
}

TEST(NameCommands, PickBreaksNearTiesByRank) {
    const std::string HEARD = "bartholomew fernholtsworth montgomery";
    const std::string exact = sound_key(HEARD);
    const std::string near = exact + "s";  // a sound score just below 1.0, within the tie
    // Guards the setup: if the tie width shrank, the pick below would no longer test a tie.
    ASSERT_GT(name_sound_score(HEARD, near), 1.0 - NAME_RANK_TIE);
    const NameSpan span{0, 37, HEARD, structural_name_key(HEARD), ""};
    // best-ranked first: the near tie keeps the higher-ranked player
    std::vector<NameCandidate> cands = {cand("Bartholomew Fernholtsworths", 10.0, near), cand("Bartholomew Fernholtsworth", 5.0, exact)};
    auto p = pick_candidate({span}, cands);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->candidate.name, "Bartholomew Fernholtsworths");
    // a clearly better sound wins over rank
    const std::string far = exact + "sss";
    // The weaker sound must lie outside the tie yet still reach the one-shot limit, or it would
    // lose for the wrong reason.
    ASSERT_LT(name_sound_score(HEARD, far), 1.0 - NAME_RANK_TIE);
    ASSERT_GE(name_sound_score(HEARD, far), NAME_ONE_SHOT_SOUND);
    cands = {cand("Bartholomew Fernholtsworthsss", 10.0, far), cand("Bartholomew Fernholtsworth", 5.0, exact)};
    p = pick_candidate({span}, cands);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->candidate.name, "Bartholomew Fernholtsworth");
    // exclusions by span key
    const auto q = pick_candidate({span}, cands, [&](const std::string&) { return std::set<std::string>{"bartholomew fernholtsworth"}; });
    // The callback gets a span's key and returns the candidate keys to skip, so the second-best
    // sound is now picked.
    ASSERT_TRUE(q);
    EXPECT_EQ(q->candidate.name, "Bartholomew Fernholtsworthsss");
    EXPECT_FALSE(pick_candidate({span}, cands, [&](const std::string&) {
        return std::set<std::string>{"bartholomew fernholtsworth", "bartholomew fernholtsworthsss"};
    }));
    // a sound match whose letters are far off is no pick
    EXPECT_FALSE(pick_candidate({span}, {cand("Qqqq Zzzzzzz", 99.0, exact)}));
    EXPECT_FALSE(pick_candidate({}, cands));
}

TEST(NameCommands, AttemptsFollowTheWindow) {
    double window = 5.0;
    // The window is passed as a function, so a changed setting applies to attempts that are
    // already stored.
    NameAttempts attempts([&] { return window; });
    attempts.add({100.0, "whisper", "tavi fern", "tavifern", "Tavi Fernholt", "tavi fernholt", " are you coming", {}, {"name", "u1"}});
    attempts.add({103.0, "invite", "bob mar", "bobmar", "Bob Marley", "bob marley", "", {}, {"name", "u2"}});
    EXPECT_EQ(attempts.live(105.0).size(), 2u);  // exactly one window old: still live
    EXPECT_EQ(attempts.live(105.5).size(), 1u);
    // The command must be equal, but the rest is compared loosely, so the capital letter and
    // question mark do not matter.
    EXPECT_EQ(attempts.same_message(105.0, "whisper", " Are you coming?").size(), 1u);
    EXPECT_TRUE(attempts.same_message(105.0, "invite", " are you coming").empty());
    EXPECT_EQ(attempts.pending_pairs().size(), 2u);
    EXPECT_TRUE(attempts.take_due(105.0).empty());  // not yet due
    // At 106 the first attempt is 6 s old and past the window of 5, and the second is only 3 s
    // old. Taking an attempt also removes it.
    const auto due = attempts.take_due(106.0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].use.source_key, "u1");
    window = 100.0;  // read at each call
    // With a window of 100 the first attempt would be exactly 100 s old and still live, so a count
    // of one proves that it was removed.
    EXPECT_EQ(attempts.live(200.0).size(), 1u);
    // Both the heard key and the player must match for an attempt to be dropped.
    EXPECT_TRUE(attempts.drop_mapping("bobmar", "tavi fernholt").empty());
    EXPECT_EQ(attempts.drop_mapping("bobmar", "bob marley").size(), 1u);
    EXPECT_EQ(attempts.size(), 0u);
    NameAttempts fixed;
    fixed.add({0.0, "whisper", "", "", "", "", "", {}, ""});
    // With no window function, an attempt is still live at 60 s and due at 61 s.
    EXPECT_EQ(fixed.live(60.0).size(), 1u);
    EXPECT_TRUE(fixed.take_due(60.0).empty());
    EXPECT_EQ(fixed.take_due(61.0).size(), 1u);
}
