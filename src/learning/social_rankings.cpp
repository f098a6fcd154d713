#include "nim_text.hpp"
#include "social_db.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace nim {

namespace {

struct Sums {
    std::string display;
    bool is_own = false;
    std::map<std::string, double> counts;  // by count column, plus "adjacency"
    std::set<long long> days;
};

}  // namespace

std::vector<ranking_row> SocialContextDB::rankings(std::size_t limit, double recency_floor) {
    // Played days: local dates of the imports of session rows that hold players.
    std::unordered_map<long long, long long> day_of_session;
    {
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
        while (st.step()) {
            auto it = players.find(st.get_text("player_key"));
            if (it == players.end()) continue;
            Sums& s = it->second;
            for (const char* c : COUNT_COLUMNS) s.counts[c] += static_cast<double>(st.get_int(c));
            s.counts["adjacency"] += st.get_double("adjacency_points");
            if (auto d = day_of_session.find(st.get_int("session_id")); d != day_of_session.end())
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
        for (const auto& w : CHANNEL_WEIGHTS) raw += w.weight * std::log1p(s.counts[w.count]);
        const long long seen = static_cast<long long>(s.days.size());
        long long recent_seen = 0;
        for (long long d : s.days)
            if (d > latest - RECENT_PLAYED_DAYS) ++recent_seen;
        const double recurrence = 1.0 + 0.12 * static_cast<double>(std::min<long long>(seen, 8)) +
                                  0.8 * std::min(1.0, static_cast<double>(recent_seen) / recent_span);
        const long long days_ago = s.days.empty() ? latest : latest - *s.days.rbegin();
        double recency, own_bonus = 0.0;
        if (s.is_own) {
            recency = std::pow(0.985, static_cast<double>(days_ago));
            own_bonus = 36.0 * recency;
        } else {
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
        auto n = [&](const char* c) { return static_cast<long long>(s.counts[c]); };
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
        r.adjacency = s.counts["adjacency"];
        rows.push_back(std::move(r));
    }
    double best = 0.0;
    bool any = false;
    for (const auto& r : rows) {
        best = any ? std::max(best, r.base_score) : r.base_score;
        any = true;
    }
    const double friend_bonus = std::max(FRIEND_MINIMUM_BONUS, (any ? best : 0.0) + 1.0);
    for (auto& r : rows) {
        if (!r.is_friend) continue;
        r.friend_bonus = friend_bonus;
        r.score += friend_bonus;
    }
    std::vector<std::string> keys(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = casefold(rows[i].name);
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (rows[a].score != rows[b].score) return rows[a].score > rows[b].score;
        return keys[a] < keys[b];
    });
    std::vector<ranking_row> out;
    for (std::size_t i = 0; i < order.size() && out.size() < limit; ++i) out.push_back(rows[order[i]]);
    return out;
}

}  // namespace nim
