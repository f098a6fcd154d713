/*
 * Checks how the database ranks players and how it learns its retry timer from measured gaps. The
 * ranking tests import sessions at a fake clock's time, move the clock and compare scores with
 * values worked out from counts, played days, recency and the own and friend bonuses. The timer
 * tests store samples and open the same file again to see what was kept. The write helpers used
 * here leave the commit to their caller, so what a test wants to keep must be committed first.
 */
#include "social_db.hpp"
#include "social_retry_timer.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nim;

namespace {

constexpr double DAY = 86400.0;
// Rounds down to midnight UTC and adds 20 hours: 1780000000 leaves 73600 over a whole day, which
// gives 1779998400. The late hour still leaves room for the ten-minute steps below to stay on one
// day.
constexpr double EVENING = 1780000000.0 - std::fmod(1780000000.0, DAY) + 20 * 3600.0;  // 20:00 UTC

Event ev(const std::string& name, const std::string& kind, double when = 1.0) {
    Event e;
    e.name = name;
    e.kind = kind;
    e.when = when;
    return e;
}

// The result refers into the caller's vector, so don't pass a temporary. A missing name throws,
// which fails the test with that name in the message.
const ranking_row& row(const std::vector<ranking_row>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return r;
    throw std::runtime_error("no row " + name);
}

// The order of the members matters: the database is built with the folder and the clock, so both
// must be declared before it and are destroyed after it.
struct RankFixture : ::testing::Test {
    test::TempDir dir;
    FakeClock clock{EVENING};
    SocialContextDB db{dir / "s.sqlite3", clock};

    // A session imported at the clock's now, with one count for each name.
    void session(const std::vector<std::string>& names, const std::string& kind = "say") {
        const long long id = db._get_or_create_session("/log", 0, 1);
        for (const auto& n : names) db._bump(id, ev(n, kind));
        db.db->commit();
    }
};


TEST_F(RankFixture, WithoutSessionsOnlyTheOwnBonusCounts) {
    db.mark_own("Me");
    // Adds the player without any count, so a row with score 0 is expected rather than no row.
    db._ensure_player(ev("Stranger", "say"));
    db.db->commit();
    const auto rows = db.rankings();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Me");
    EXPECT_DOUBLE_EQ(rows[0].score, 36.0);
    EXPECT_TRUE(rows[0].is_own);
    EXPECT_EQ(rows[1].score, 0.0);
    EXPECT_EQ(rows[1].sessions, 0);
    EXPECT_EQ(rows[1].sessions_ago, 0);
}

TEST_F(RankFixture, PlayedDaysDecideRecencyAndRecurrence) {
    db.mark_own("OwnOld");
    // Day 1 holds the old players; days 1..31 Daily; a week without play before day 31.
    for (int day = 1; day <= 31; ++day) {
        std::vector<std::string> names = {"Daily"};
        if (day == 1) names.insert(names.end(), {"Ancient", "OwnOld"});
        if (day == 27) names.push_back("Old");
        session(names);
        // The jump of eight days after day 30 leaves a week without play. Sessions are counted in
        // played days, so that gap must not age anyone.
        clock.jump_wall(day == 30 ? 8 * DAY : DAY);
    }
    // Takes back the jump made after day 31, so the extra imports fall on that same evening.
    clock.jump_wall(-DAY);
    for (int i = 0; i < 9; ++i) {  // more imports on the evening of day 31
        clock.jump_wall(600);
        session({"Daily"});
    }
    const auto rows = db.rankings(100);
    const double one = 2.0 * std::log(2.0);  // weight 2 x ln(1 + 1 say)

    const auto& daily = row(rows, "Daily");
    // The nine extra imports raise the say count to 31 + 9 = 40 but add no played day, so the
    // sessions stay at 31.
    EXPECT_EQ(daily.sessions, 31);
    EXPECT_EQ(daily.recent_sessions, 8);
    EXPECT_EQ(daily.sessions_ago, 0);
    EXPECT_EQ(daily.say, 40);
    // The factor 2.76 is 1 + 0.12 x 8 + 0.8 x 8/8: both parts stop at eight days although Daily
    // played 31.
    EXPECT_NEAR(daily.score, 2.0 * std::log(41.0) * 2.76, 1e-9);

    const auto& old = row(rows, "Old");
    // Days 28 to 31 were played after day 27, which makes 4, though 11 calendar days passed.
    EXPECT_EQ(old.sessions_ago, 4);
    EXPECT_NEAR(old.score, one * (1.0 + 0.12 + 0.8 / 8) * 0.94, 1e-9);

    const auto& ancient = row(rows, "Ancient");
    EXPECT_EQ(ancient.sessions_ago, 30);
    // Ancient has no recent day, so the 0.8 part is gone, and 0.2 is what recency leaves after
    // thirty played days.
    EXPECT_NEAR(ancient.score, one * 1.12 * 0.2, 1e-9);

    const auto& own = row(rows, "OwnOld");
    // Own characters fade more slowly: 0.985 to the power of 30 is about 0.64, applied to the
    // score and to the bonus of 36. That gives about 23.9 against Daily's 20.5.
    const double r = std::pow(0.985, 30);
    EXPECT_NEAR(own.score, one * 1.12 * r + 36.0 * r, 1e-9);

    EXPECT_EQ(rows[1].name, "Daily");  // the own bonus keeps OwnOld first
    EXPECT_EQ(db.rankings(2).size(), 2u);
}

TEST_F(RankFixture, TheClocksZoneDecidesThePlayedDays) {
    clock.jump_wall(3.5 * 3600);  // 23:30 UTC
    session({"Arlen"});
    clock.jump_wall(3600);  // 00:30 UTC, the next day
    session({"Arlen"});
    EXPECT_EQ(db.rankings()[0].sessions, 2);
    // At two hours behind UTC the imports fall at 21:30 and 22:30 of one day. Days are worked out
    // when ranking, so stored sessions regroup at once.
    clock.set_utc_offset(-2 * 3600);  // both on the same local evening
    EXPECT_EQ(db.rankings()[0].sessions, 1);
}

TEST_F(RankFixture, FriendsRankAboveEveryoneElse) {
    session({"Brisa", "Cato"}, "whisper_out");
    db._apply_friend_event(ev("Dagna", "friend_added", 5.0));
    db.db->commit();
    auto rows = db.rankings();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "Dagna");
    EXPECT_TRUE(rows[0].is_friend);
    EXPECT_EQ(rows[0].friend_bonus, 100.0);  // best base score is far below 99
    EXPECT_EQ(rows[0].base_score, 0.0);
    // Equal scores: case-folded names in order.
    EXPECT_EQ(rows[1].name, "Brisa");
    EXPECT_EQ(rows[2].name, "Cato");

    // A strong stranger: the bonus is the best base score plus 1.
    const long long id = db._get_or_create_session("/log", 0, 1);
    // Solves the score formula backwards for a base score of 250: weight 12 x ln(1 + count) x
    // 1.92, where 1.92 is 1 + 0.12 + 0.8 for one played day out of one.
    db._add_adjacency(id, ev("Eira", "say"), std::exp(250.0 / 12.0 / 1.92) - 1.0);
    db.db->commit();
    rows = db.rankings();
    const auto& eira = row(rows, "Eira");
    EXPECT_NEAR(eira.base_score, 250.0, 1e-6);
    EXPECT_DOUBLE_EQ(rows[0].friend_bonus, eira.base_score + 1.0);
    EXPECT_EQ(rows[0].name, "Dagna");
}

TEST_F(RankFixture, RecurrenceOfThreeOutOfThreeDays) {
    for (int d = 0; d < 3; ++d) {
        session({"Arlen"});
        clock.jump_wall(DAY);
    }
    // Three played days out of three give 1 + 0.12 x 3 + 0.8 = 2.16. The clock already stands on
    // an unplayed fourth day, which costs nothing.
    EXPECT_NEAR(db.rankings()[0].score, 2.0 * std::log(4.0) * 2.16, 1e-9);
}

TEST_F(RankFixture, EqualScoresComeInCaseFoldedOrder) {
    session({"Bravo", "alpha", "Ärger"});
    const auto rows = db.rankings();
    ASSERT_EQ(rows.size(), 3u);
    // Plain byte order would put "Bravo" first, as capitals sort before small letters.
    EXPECT_EQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[1].name, "Bravo");
    EXPECT_EQ(rows[2].name, "Ärger");
}

// ---- retry timer ----

TEST(RetryTimer, StoredSamplesAreReadForgivingly) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    struct Case {
        const char* stored;
        std::vector<double> samples;
    };
    const Case cases[] = {
        {"", {}},
        {"not json", {}},
        {"{\"a\": 1}", {}},
        {"[1.5, \"x\", 2, null, true, 3.25]", {1.5, 2.0, 3.25}},
    };
    for (const auto& c : cases) {
        {
            // The inner scope closes this handle, so the samples are read back by a new one from
            // the file.
            SocialContextDB db(file);
            db.set_meta(META_KEY, c.stored);
            db.db->commit();
        }
        SocialContextDB db(file);
        // Text that isn't a JSON array gives no samples. Within an array just the numbers count,
        // and true is skipped rather than read as 1.
        EXPECT_EQ(db.retry_timer_samples(), c.samples) << c.stored;
        // Even the case with three good samples keeps the default, so that few are not enough to
        // move the timer.
        EXPECT_EQ(db.retry_timer(), DEFAULT_SECONDS);
    }
}

TEST(RetryTimer, AddingKeepsTheNewestTwentyAndLeavesTheCommitToTheCaller) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    {
        SocialContextDB db(file);
        std::vector<double> gaps;
        for (int i = 0; i < 25; ++i) gaps.push_back(1.0 + i * 0.1);
        gaps.back() = -4.0;                      // clamped to 0
        gaps[23] = 2.12345;                      // three decimals
        EXPECT_EQ(db.add_retry_samples({}), DEFAULT_SECONDS);
        const double timer = db.add_retry_samples(gaps);
        const auto kept = db.retry_timer_samples();
        ASSERT_EQ(kept.size(), 20u);
        // The first five of the 25 gaps are dropped, so the oldest one left is 1.0 + 5 x 0.1.
        // Index 23 moves to 18 for the same reason.
        EXPECT_DOUBLE_EQ(kept.front(), 1.5);
        EXPECT_EQ(kept[18], 2.123);
        EXPECT_EQ(kept.back(), 0.0);
        EXPECT_EQ(timer, timer_from_samples(kept));
        EXPECT_EQ(db.retry_timer(), timer);
        // The transaction is still open when the handle closes, so the samples are lost, as the
        // next handle confirms.
        EXPECT_TRUE(db.db->in_transaction());
    }
    SocialContextDB db(file);  // never committed
    EXPECT_TRUE(db.retry_timer_samples().empty());
    db.add_retry_samples({2.0, 2.5});
    db.db->commit();
    EXPECT_EQ(db.get_meta(META_KEY), "[2.0, 2.5]");
}

TEST(RetryTimer, LineTimes) {
    // The gap runs from the first line's send to the next line's press. A press at 99.5 before a
    // send at 100 would give -0.5, which is raised to 0.
    EXPECT_EQ(gap_between(LineTimes{.time = 90.0, .sent_at = 100.0}, LineTimes{.time = 101.0, .pressed_at = 99.5}), 0.0);
    EXPECT_EQ(gap_between(LineTimes{.time = 90.0, .sent_at = 100.0}, LineTimes{.time = 103.0}), 3.0);
    // Without a send time the line's own time stands in: 91 - 90 = 1. The line above does the same
    // for a missing press.
    EXPECT_EQ(gap_between(LineTimes{.time = 90.0}, LineTimes{.time = 92.0, .pressed_at = 91.0}), 1.0);
    EXPECT_EQ(line_sent_at(LineTimes{}), 0.0);
    EXPECT_EQ(line_pressed_at(LineTimes{}), 0.0);
}

}  // namespace
