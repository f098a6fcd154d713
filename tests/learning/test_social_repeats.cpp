/*
 * Checks how a line said again soon after a corrected one counts against the corrections used in
 * it. Tests feed finished lines with made-up times to a tracker, which compares each with the line
 * before, so the order of feeding matters. Penalties come back from finish_line at once, while gap
 * samples and credits for uses that went unpunished are fetched separately. The last tests compare
 * pairs of lines directly, without a tracker, to pin down when other words count as said instead.
 */
#include "nim_decisions.hpp"
#include "social_repeats.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace nim;

namespace {

// The heard and target words serve as both key and text, so they must already be in key form if a
// test depends on the keys.
correction_use use_of(const char* kind, const char* heard, const char* target) {
    return {kind, heard, target, heard, target, 1.0, false};
}

const correction_use ATE = use_of("number", "ate", "8");

line_intent typed(const char* message) { return {"type", std::nullopt, message, true, std::nullopt}; }

// A line sent at `sent`, pressed one second before.
finished_line line(double sent, const char* raw, const char* processed, std::vector<correction_use> uses = {},
                   std::optional<line_intent> intent = std::nullopt) {
    finished_line l;
    l.time = sent;
    l.sent_at = sent;
    // Gaps are measured from the previous send to this press, so lines sent at 100 and 102 are 1
    // second apart, not 2.
    l.pressed_at = sent - 1.0;
    l.raw = raw;
    l.processed = processed;
    l.uses = std::move(uses);
    l.intent = std::move(intent);
    return l;
}

finished_line type_ate(double sent) { return line(sent, "type ate", "type 8", {ATE}, typed("8")); }

// The decision log in a folder of its own while the object lives.
class DecisionFile {
public:
    // The log keeps its path and a pointer to clock_ outside this object, so two of these must not
    // be alive at once: the later one would take over and the first to go would reset both.
    DecisionFile() {
        decisions::set_path(dir_ / "decisions.jsonl");
        decisions::set_clock(&clock_);
        decisions::reset_session();
    }
    ~DecisionFile() {
        // The pointer has to be cleared before clock_ is destroyed, and the destructor body runs
        // before the members go.
        decisions::set_clock(nullptr);
        decisions::set_path(std::nullopt);
        decisions::reset_session();
    }
    // Reads the whole log back and keeps the entries of one kind, in the order read.
    std::vector<Json> entries(std::string_view kind) const {
        std::vector<Json> out;
        for (const auto& e : decisions::read())
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }

private:
    test::TempDir dir_;
    FakeClock clock_;
};

}  // namespace

TEST(RepeatFactor, HarsherAfterTheFirst) {
    // The factor is 0.9 up to the first repeat, also for 0 and -1, and 0.5 from the second on.
    const std::pair<int, double> cases[] = {{-1, 0.9}, {0, 0.9}, {1, 0.9}, {2, 0.5}, {3, 0.5}, {10, 0.5}};
    for (const auto& [repeat, factor] : cases) {
        EXPECT_DOUBLE_EQ(repeat_factor(repeat), factor) << repeat;
        EXPECT_DOUBLE_EQ(repeat_factor(repeat, 100.0), factor) << repeat;
    }
}

TEST(RepeatTracker, TimerWindowPenalisesMeasuresOrIgnores) {
    struct Case {
        double timer;
        double gap;  // from the first line's send to the second's press
        bool penalised;
        bool measured;
    };
    // A gap within the timer is penalised and measured, one slightly past it is just measured, and
    // a longer one is ignored. The second timer shows that the measuring limit moves with it: 9.0
    // is too long for 5 but 9.5 still counts for 8.
    const Case cases[] = {
        {5.0, 4.0, true, true},  {5.0, 6.5, false, true}, {5.0, 9.0, false, false},
        {8.0, 9.5, false, true}, {8.0, 10.5, false, false},
    };
    for (const auto& c : cases) {
        DecisionFile log;
        RepeatTracker tracker([&] { return c.timer; });
        EXPECT_TRUE(tracker.finish_line(type_ate(100.0)).empty());
        // The added second makes up for line() placing the press one second before the send, so
        // the measured gap is exactly c.gap.
        const auto penalties = tracker.finish_line(type_ate(100.0 + c.gap + 1.0));
        ASSERT_EQ(penalties.size(), c.penalised ? 1u : 0u) << c.gap;
        if (c.penalised) {
            EXPECT_EQ(penalties[0].use, ATE);
            EXPECT_EQ(penalties[0].how, "same");
            EXPECT_EQ(penalties[0].repeat, 1);
            EXPECT_DOUBLE_EQ(penalties[0].factor, 0.9);
            EXPECT_DOUBLE_EQ(penalties[0].seconds, c.gap);
        }
        EXPECT_EQ(tracker.take_samples(), c.measured ? std::vector<double>{c.gap} : std::vector<double>{}) << c.gap;
        // Taking the samples empties the list, so a caller can't store the same gap twice.
        EXPECT_TRUE(tracker.take_samples().empty());
        // an unpunished first use is a good use, credited once
        const auto credits = tracker.take_credits(100.0 + c.gap + 1.0);
        EXPECT_EQ(credits.size(), c.penalised ? 0u : 1u) << c.gap;
    }
}

TEST(RepeatTracker, ChainsGrowHarshAndRestart) {
    RepeatTracker tracker;
    std::vector<double> factors;
    double t = 100.0;
    // Collects the factors alone; a line that brings no penalty adds nothing to the list.
    auto feed = [&](finished_line l) {
        for (const auto& p : tracker.finish_line(std::move(l))) factors.push_back(p.factor);
    };
    feed(type_ate(t += 2));
    feed(type_ate(t += 2));
    feed(type_ate(t += 2));
    feed(type_ate(t += 2));
    // Four equal lines give three penalties, since the first has nothing before it to repeat.
    EXPECT_EQ(factors, (std::vector<double>{0.9, 0.5, 0.5}));
    factors.clear();
    // An unrelated line breaks the chain. The next "type ate" follows a line without uses and
    // costs nothing, and the one after it starts again at 0.9.
    feed(line(t += 2, "hello", "hello"));
    feed(type_ate(t += 2));
    feed(type_ate(t += 2));
    EXPECT_EQ(factors, (std::vector<double>{0.9}));
}

TEST(RepeatTracker, SaidInsteadEndsTheChain) {
    RepeatTracker tracker;
    tracker.finish_line(type_ate(100.0));
    ASSERT_EQ(tracker.finish_line(type_ate(102.0)).size(), 1u);
    // Another number said in place of the corrected one also shows that the correction was wrong.
    // It counts as the second repeat of the running chain, hence 0.5.
    const auto instead = tracker.finish_line(line(104.0, "type seven", "type 7", {}, typed("7")));
    ASSERT_EQ(instead.size(), 1u);
    EXPECT_EQ(instead[0].how, "instead");
    EXPECT_EQ(instead[0].repeat, 2);
    EXPECT_DOUBLE_EQ(instead[0].factor, 0.5);
    tracker.finish_line(type_ate(106.0));  // the line before had no uses
    const auto again = tracker.finish_line(type_ate(108.0));
    ASSERT_EQ(again.size(), 1u);
    // The count is back at 1 because the chain ended with "type seven"; a chain still running
    // would give 3.
    EXPECT_EQ(again[0].repeat, 1);
    EXPECT_DOUBLE_EQ(again[0].factor, 0.9);
}

TEST(RepeatTracker, LinesThatCannotRepeat) {
    DecisionFile log;
    RepeatTracker tracker;
    // a previous line without uses: no penalty, credit or decision
    tracker.finish_line(line(100.0, "type ate", "type ate"));
    EXPECT_TRUE(tracker.finish_line(type_ate(101.0)).empty());
    EXPECT_TRUE(log.entries("no_repeat").empty());
    // a line whose time is not after the previous one's
    EXPECT_TRUE(tracker.finish_line(type_ate(101.0)).empty());
    // The second line has the same send time as the first, so its gap would be negative and must
    // not become a sample for the timer.
    EXPECT_TRUE(tracker.take_samples().empty());
    // a different line only checks: one "no_repeat" entry per use
    RepeatTracker other;
    // This tracker writes to the same log as the first one. The check above found no such entry
    // yet, so exactly one is expected below.
    other.finish_line(type_ate(200.0));
    EXPECT_TRUE(other.finish_line(line(202.0, "hello there", "hello there")).empty());
    const auto entries = log.entries("no_repeat");
    ASSERT_EQ(entries.size(), 1u);
    // The press at 201 comes one second after the send at 200.
    EXPECT_EQ(entries[0]["seconds"], 1.0);
    EXPECT_EQ(entries[0]["words"], Json::array({2, 2}));
    EXPECT_EQ(entries[0]["same_processed"], false);
    EXPECT_EQ(entries[0]["corrected_again"], false);
    EXPECT_EQ(entries[0]["type"], "number");
    EXPECT_EQ(entries[0]["word"], "ate");
    EXPECT_EQ(entries[0]["to"], "8");
}

TEST(RepeatTracker, SameLineBeforeRoutingComparesRawWordsAndRecordsNothing) {
    // The second argument of same_line_repeats is the press time, so with a send at 100 and a
    // timer of 5, a press at 103 is inside and 105.5 is not.
    RepeatTracker tracker([] { return 5.0; });
    tracker.finish_line(type_ate(100.0));
    EXPECT_TRUE(tracker.same_line_repeats("type 8", 103.0).empty());  // the sent words are not the heard ones
    EXPECT_TRUE(tracker.same_line_repeats("", 103.0).empty());
    EXPECT_TRUE(tracker.same_line_repeats("type ate", 105.5).empty());  // past the timer
    // Case and punctuation don't matter: this compares equal to the raw "type ate".
    const auto before = tracker.same_line_repeats("Type, ATE!", 103.0);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].how, "same");
    EXPECT_DOUBLE_EQ(before[0].factor, 0.9);
    EXPECT_DOUBLE_EQ(before[0].seconds, 3.0);
    // nothing was recorded: the sent repeat is still the first of its chain
    const auto after = tracker.finish_line(type_ate(104.0));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].repeat, 1);
    // The line sent at 104 is now the previous one and already a first repeat, so a further one
    // would be the second. Asking twice gives the same answer, because the question leaves the
    // chain as it is.
    EXPECT_TRUE(tracker.same_line_repeats("type ate", 105.0).size() == 1u &&
                tracker.same_line_repeats("type ate", 105.0)[0].repeat == 2);
}

TEST(RepeatTracker, CreditsAndEndedChains) {
    double timer = 5.0;
    RepeatTracker tracker([&] { return timer; });
    tracker.finish_line(type_ate(100.0));
    // Four seconds after the send the timer of 5 is still running, and a repeat could yet come, so
    // the use isn't credited.
    EXPECT_TRUE(tracker.take_credits(104.0).empty());
    timer = 3.0;  // read anew at every use
    // The same moment is past the shortened timer of 3, so the use is credited now, and the next
    // call shows that this happens once.
    EXPECT_EQ(tracker.take_credits(104.0), std::vector<correction_use>{ATE});
    EXPECT_TRUE(tracker.take_credits(200.0).empty());

    tracker.finish_line(type_ate(300.0));
    // Ending the chain also drops the use that was waiting for credit, and a later unrelated line
    // doesn't bring it back.
    tracker.end_chain(ATE);
    EXPECT_TRUE(tracker.take_credits(400.0).empty());
    tracker.finish_line(line(500.0, "hello", "hello"));
    EXPECT_TRUE(tracker.take_credits(600.0).empty());
}

TEST(SaidInstead, EachKindHasItsOwnIntentRule) {
    // Each case holds a corrected line, the line said after it and whether the second one means
    // that the correction was wrong. What decides differs by kind: the channel for intent and
    // name, a similar sound for command.
    struct Case {
        const char* name;
        correction_use use;
        const char* before_raw;
        const char* before_processed;
        std::optional<line_intent> before_intent;
        const char* now_raw;
        const char* now_processed;
        std::optional<line_intent> now_intent;
        bool instead;
    };
    const line_intent guild{"chat", "guild", "hi", true, std::nullopt};
    const line_intent party{"chat", "party", "hi", true, std::nullopt};
    const line_intent wave{"emote", std::nullopt, "", false, "/wave"};
    const line_intent dance{"emote", std::nullopt, "", false, "/dance"};
    const line_intent invite{"voice_action", std::nullopt, "", false, "/invite Tavi"};
    const line_intent friend_{"voice_action", std::nullopt, "", false, "/friend Tavi"};
    const line_intent say{"chat", "say", "hi tavi", false, std::nullopt};
    const Case cases[] = {
        {"number", ATE, "type ate", "type 8", typed("8"), "type seven", "type 7", typed("7"), true},
        {"number same digit", ATE, "type ate", "type 8", typed("8"), "type eight", "type 8", typed("8"), false},
        {"number said the same", ATE, "type ate", "type 8", typed("8"), "type ate", "type 9", typed("9"), false},
        {"intent", use_of("intent", "gilled", "guild"), "gilled hi", "/g hi", guild, "party hi", "/p hi", party, true},
        {"intent same channel", use_of("intent", "gilled", "guild"), "gilled hi", "/g hi", guild, "guild hi", "/g hi!",
         guild, false},
        {"emote_action", use_of("emote_action", "waive", "wave"), "waive emote", "/wave", wave, "dance emote",
         "/dance", dance, true},
        {"command, no sound alike", use_of("command", "waive", "/wave"), "waive", "/wave", wave, "dance", "/dance",
         dance, false},
        {"command, sounds alike", use_of("command", "waive", "/wave"), "waive", "/wave", wave, "waived", "/dance",
         dance, true},
        {"social_prefix", use_of("social_prefix", "in fight", "invite"), "in fight tavi", "/invite Tavi", invite,
         "friend tavi", "/friend Tavi", friend_, true},
        {"name, same channel", use_of("name", "tabby", "Tavi"), "hi tabby", "hi Tavi", say, "hi tavy", "hi tavy", say,
         true},
        {"name, other channel", use_of("name", "tabby", "Tavi"), "hi tabby", "hi Tavi", say, "hi tavy", "hi tavy",
         guild, false},
        {"heard not in the line", ATE, "type 8", "type 8", typed("8"), "type seven", "type 7", typed("7"), false},
        {"other kind", use_of("command_word", "ate", "8"), "type ate", "type 8", typed("8"), "type seven", "type 7",
         typed("7"), false},
    };
    for (const auto& c : cases) {
        finished_line prev = line(100.0, c.before_raw, c.before_processed, {c.use}, c.before_intent);
        // The second line carries no uses, so find_repeats can't report the correction as applied
        // again; what it finds must come from the said-instead rule.
        finished_line cur = line(102.0, c.now_raw, c.now_processed, {}, c.now_intent);
        EXPECT_EQ(_said_instead(prev, cur, c.use), c.instead) << c.name;
        const auto found = find_repeats(&prev, cur);
        // The rule and its caller are checked together, so a case must not pass in one and fail in
        // the other. One second between the lines keeps time from deciding.
        EXPECT_EQ(found.size(), c.instead ? 1u : 0u) << c.name;
    }
}

TEST(FindRepeats, WordFixPartSaidAgain) {
    const correction_use fix = use_of("vocab", "kel thuzad", "Kel'Thuzad");
    const line_intent say{"chat", "say", "", false, std::nullopt};
    finished_line prev = line(100.0, "we killed kel thuzad", "we killed Kel'Thuzad", {fix}, say);
    // only the fixed part again, as heard: the fix was wrong
    EXPECT_EQ(find_repeats(&prev, line(102.0, "kel thuzad", "kel thuzad", {}, say)).at(0).how, "instead");
    // Here the fix was applied again, so the part counts as the same line repeated and not as
    // other words. at(0) throws on an empty result, which fails the test instead of reading past
    // the end.
    EXPECT_EQ(find_repeats(&prev, line(102.0, "kel thuzad", "Kel'Thuzad", {fix}, say)).at(0).how, "same");
    // in another channel, or as long as the line, it is a new line
    line_intent guild = say;
    // Copied from say with just the channel changed, so nothing else can explain the missing
    // repeat.
    guild.channel = "guild";
    EXPECT_TRUE(find_repeats(&prev, line(102.0, "kel thuzad", "kel thuzad", {}, guild)).empty());
    EXPECT_TRUE(find_repeats(&prev, line(102.0, "so kel thuzad is down", "so kel thuzad is down", {}, say)).empty());
    // A null previous line, as for the first line of all, gives an empty result.
    EXPECT_TRUE(find_repeats(nullptr, prev).empty());
}
