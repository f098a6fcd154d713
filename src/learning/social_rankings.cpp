/*
 * Scores the known players by their stored contact with the user and answers the best of them in
 * order. Answers come from a small cache while the data generation and the clock's zone stay the
 * same; otherwise the sessions, players, per-session counts and friendships are read in turn and
 * scored. Age is measured in played days, numbered from 1 by local date, so dates without play age
 * nobody. The friend bonus is added in a second pass because it is built from the best base score
 * of all rows.
 */
#include "nim_text.hpp"
#include "social_db.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <cmath>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace nim {

namespace {

// The count columns, then "adjacency", by place: the player-session loop runs for every row.
constexpr std::size_t ADJACENCY = COUNT_COLUMNS.size();
using Counts = std::array<double, COUNT_COLUMNS.size() + 1>;

// Any name that is not a count column, "adjacency" included, gives the slot after the counts, so
// the result is a valid index into Counts for every input.
constexpr std::size_t place_of(std::string_view column) {
    for (std::size_t i = 0; i < COUNT_COLUMNS.size(); ++i)
        if (column == COUNT_COLUMNS[i]) return i;
    return ADJACENCY;
}

// The days are played-day numbers, not dates or session ids: two sessions on one date count once,
// and the last element of the ordered set is the most recent day.
struct Sums {
    std::string display;
    bool is_own = false;
    Counts counts{};
    std::set<long long> days;
};

// SQLite may hand back an integer or a real for the same column; null and text count as 0.
double number(const sql::Value& v) {
    if (const auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

}  // namespace

std::vector<ranking_row> SocialContextDB::rankings(std::size_t limit, double recency_floor) {
    // The played days are local dates, so a change of the clock's zone counts as a change.
    const double now = clock->wall();
    const std::tm local = clock->local(now);
    const long long utc_minutes = static_cast<long long>(std::floor(now / 60.0));
    // Local minute of the day minus UTC minutes, brought into 0..1439. At 10:30 UTC and 12:30
    // local this is 750 - 630 = 120. The second modulo is needed because the first leaves a
    // negative remainder for a negative difference.
    const long long zone = ((local.tm_hour * 60 + local.tm_min - utc_minutes) % 1440 + 1440) % 1440;
    if (rankings_cache_generation_ != rankings_generation || rankings_cache_zone_ != zone) {
        rankings_cache_.clear();
        rankings_cache_generation_ = rankings_generation;
        rankings_cache_zone_ = zone;
    }
    const std::pair<std::size_t, double> key{limit, recency_floor};
    if (const auto it = rankings_cache_.find(key); it != rankings_cache_.end()) return it->second;
    std::vector<ranking_row> rows = compute_rankings(limit, recency_floor);
    // a read that itself changed nothing leaves the generation as it was
    if (rankings_cache_generation_ == rankings_generation) {
        // Holds at most four limit and floor pairs; a fifth empties the cache first instead of
        // choosing one to drop.
        if (rankings_cache_.size() >= 4) rankings_cache_.clear();
        rankings_cache_.emplace(key, rows);
    }
    return rows;
}

std::vector<ranking_row> SocialContextDB::compute_rankings(std::size_t limit, double recency_floor) {
    // Played days: local dates of the imports of session rows that hold players.
    std::unordered_map<long long, long long> day_of_session;
    {
        // The ordered date key makes the numbering below follow the calendar, and puts all
        // sessions of one date under one number.
        std::map<std::tuple<int, int, int>, std::vector<long long>> sessions_by_date;
        auto st = db->query(
            "SELECT id, imported_at FROM sessions s "
            "WHERE EXISTS (SELECT 1 FROM player_sessions ps WHERE ps.session_id = s.id)");
        while (st.step()) {
            const std::tm tm = clock->local(st.opt_double("imported_at").value_or(0.0));
            sessions_by_date[{tm.tm_year, tm.tm_mon, tm.tm_mday}].push_back(st.get_int("id"));
        }
        long long number = 0;
        for (const auto& [date, ids] : sessions_by_date) {
            ++number;
            for (long long id : ids) day_of_session[id] = number;
        }
    }
    long long latest = 0;
    for (const auto& [id, day] : day_of_session) latest = std::max(latest, day);
    // Never below 1, so the division further down holds with no sessions at all. With only 3
    // played days and a longer window the span is 3, so a player seen on all three gets the full
    // recent share.
    const double recent_span = static_cast<double>(std::max<long long>(1, std::min<long long>(RECENT_PLAYED_DAYS, latest)));

    std::map<std::string, Sums> players;
    {
        auto st = db->query("SELECT name_key, display_name, is_own FROM players");
        while (st.step()) {
            Sums& s = players[st.get_text("name_key")];
            s.display = st.get_text("display_name");
            s.is_own = st.get_int("is_own") != 0;
        }
    }
    {
        std::string columns;
        for (const char* c : COUNT_COLUMNS) columns += std::string(", ") + c;
        auto st = db->query("SELECT player_key, session_id, adjacency_points" + columns + " FROM player_sessions");
        constexpr int FIRST_COUNT = 3;  // the columns' places in the query above
        // The views and pointers refer into the nodes of players, so nothing may be erased from
        // that map while this lookup is in use.
        std::unordered_map<std::string_view, Sums*> by_key;
        by_key.reserve(players.size());
        for (auto& [key, sums] : players) by_key.emplace(key, &sums);
        while (st.step()) {
            const sql::Value key = st.value(0);
            const auto* text = std::get_if<std::string>(&key);
            if (!text) continue;
            auto it = by_key.find(*text);
            if (it == by_key.end()) continue;
            Sums& s = *it->second;
            // Each count is cut to a whole number before it is added, while the adjacency points
            // keep their fraction.
            for (std::size_t c = 0; c < COUNT_COLUMNS.size(); ++c)
                s.counts[c] += static_cast<double>(static_cast<long long>(number(st.value(FIRST_COUNT + static_cast<int>(c)))));
            s.counts[ADJACENCY] += number(st.value(2));
            // A row whose session has no day number still adds its counts; it only adds no played
            // day.
            if (auto d = day_of_session.find(static_cast<long long>(number(st.value(1)))); d != day_of_session.end())
                s.days.insert(d->second);
        }
    }
    std::unordered_set<std::string> friends;
    {
        auto st = db->query("SELECT player_key FROM player_relationships WHERE is_friend = 1");
        while (st.step()) friends.insert(st.get_text("player_key"));
    }

    std::vector<ranking_row> rows;
    rows.reserve(players.size());
    for (auto& entry : players) {
        const std::string& key = entry.first;
        Sums& s = entry.second;
        double raw = 0.0;
        // The logarithm flattens large counts: a count of 1 gives 0.69 and a count of 9 gives
        // 2.30, each times its weight, so many lines in one channel do not drown the others.
        for (const auto& w : CHANNEL_WEIGHTS) raw += w.weight * std::log1p(s.counts[place_of(w.count)]);
        const long long seen = static_cast<long long>(s.days.size());
        // Counts the days inside the window that ends at the latest played day: with latest 12 and
        // a window of 5, days 8 to 12.
        long long recent_seen = 0;
        for (long long d : s.days)
            if (d > latest - RECENT_PLAYED_DAYS) ++recent_seen;
        // Ranges from 1.0 to 2.76. Seen on 3 days, all recent, with a span of 5: 1 + 0.36 + 0.8 *
        // 0.6 = 1.84. Days beyond the eighth add nothing to the middle term.
        const double recurrence = 1.0 + 0.12 * static_cast<double>(std::min<long long>(seen, 8)) +
                                  0.8 * std::min(1.0, static_cast<double>(recent_seen) / recent_span);
        // A player with no played day is as old as the whole history, not new.
        const long long days_ago = s.days.empty() ? latest : latest - *s.days.rbegin();
        double recency, own_bonus = 0.0;
        if (s.is_own) {
            // Own characters fade from the first day, with neither grace days nor floor: 10 played
            // days give about 0.86, and so a bonus of about 31.
            recency = std::pow(0.985, static_cast<double>(days_ago));
            own_bonus = 36.0 * recency;
        } else {
            // Inside the grace days the exponent is 0 and the factor 1; after them it shrinks by
            // the decay for each played day until the caller's floor stops it.
            recency = std::max(recency_floor,
                               std::pow(RECENCY_DECAY, static_cast<double>(std::max<long long>(0, days_ago - RECENCY_GRACE_DAYS))));
        }
        ranking_row r;
        r.name = s.display;
        r.base_score = r.score = raw * recurrence * recency + own_bonus;
        r.is_friend = friends.count(key) > 0;
        r.is_own = s.is_own;
        r.sessions = seen;
        r.recent_sessions = recent_seen;
        r.sessions_ago = days_ago;
        auto n = [&](const char* c) { return static_cast<long long>(s.counts[place_of(c)]); };
        r.whisper_in = n("whisper_in");
        r.whisper_out = n("whisper_out");
        r.reciprocal = n("whisper_reciprocal");
        r.guild = n("guild");
        r.guild_event = n("guild_event");
        r.party = n("party");
        r.raid = n("raid");
        r.say = n("say");
        r.yell = n("yell");
        r.direct_name_entry = n("direct_name_entry");
        r.own_name_reference = n("own_name_reference");
        r.party_join = n("party_join");
        r.adjacency = s.counts[ADJACENCY];
        rows.push_back(std::move(r));
    }
    double best = 0.0;
    bool any = false;
    for (const auto& r : rows) {
        best = any ? std::max(best, r.base_score) : r.base_score;
        any = true;
    }
    // One more than the best base score lifts a friend over every other player, as long as the
    // friend's own base score is not negative: with a best of 42.5, a friend at 0 reaches at least
    // 43.5. Only score takes the bonus; base_score stays as computed.
    const double friend_bonus = std::max(FRIEND_MINIMUM_BONUS, (any ? best : 0.0) + 1.0);
    for (auto& r : rows) {
        if (!r.is_friend) continue;
        r.friend_bonus = friend_bonus;
        r.score += friend_bonus;
    }
    // Only rows scoring at least the limit-th best score can be answered: those alone are
    // keyed (case folding is the costly part) and sorted, which gives the same first rows
    // as sorting them all.
    std::vector<std::size_t> order;
    if (limit < rows.size()) {
        std::vector<double> scores(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) scores[i] = rows[i].score;
        // Works on a copy, since nth_element reorders it. Ties at the cut are all kept so that
        // names can decide: limit 2 with scores 9, 7, 7, 3 cuts at 7 and keeps three rows. A limit
        // of 0 cuts at infinity.
        const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(limit == 0 ? 0 : limit - 1);
        std::nth_element(scores.begin(), nth, scores.end(), std::greater<double>());
        const double cut = limit == 0 ? std::numeric_limits<double>::infinity() : *nth;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].score >= cut) order.push_back(i);
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(i);
    }
    std::vector<std::string> keys(rows.size());
    for (std::size_t i : order) keys[i] = casefold(rows[i].name);
    // Equal scores go by folded name; rows equal in both keep the order of their player keys,
    // because order starts out ascending and rows was filled from the sorted map.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (rows[a].score != rows[b].score) return rows[a].score > rows[b].score;
        return keys[a] < keys[b];
    });
    std::vector<ranking_row> out;
    for (std::size_t i = 0; i < order.size() && out.size() < limit; ++i) out.push_back(rows[order[i]]);
    return out;
}

}  // namespace nim
