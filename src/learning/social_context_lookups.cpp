// The manager's in-memory lookups: the worker's rebuild and the readers' snapshot.
#include "social_context.hpp"

#include "nim_log.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_vocab.hpp"

#include <algorithm>

namespace nim {

// The returned pointer keeps its set alive even after a rebuild swaps in another. Take it once per
// operation: two calls may give two different sets.
std::shared_ptr<const SocialLookups> SocialContextManager::lookups() const {
    std::lock_guard lock(_lock);
    return f_->lookups;
}

std::vector<ranking_row> SocialContextManager::get_rankings(std::size_t limit) const {
    const auto l = lookups();
    const std::size_t n = std::min(limit, l->rankings.size());
    return {l->rankings.begin(), l->rankings.begin() + static_cast<std::ptrdiff_t>(n)};
}

void SocialContextManager::add_pending_one_shot(std::string kind, std::string heard_key, std::string target_key) {
    std::lock_guard lock(_lock);
    f_->one_shots_pending.emplace(std::move(kind), std::move(heard_key), std::move(target_key));
}

PendingOneShots SocialContextManager::pending_one_shots() const {
    std::lock_guard lock(_lock);
    return f_->one_shots_pending;
}

std::shared_ptr<SocialLookups> build_lookups(SocialContextDB& db, long long keyword_limit, const StarterTable* starters) {
    auto next = std::make_shared<SocialLookups>();
    // Reads more rows than wanted, because names that listable_name turns down are dropped below
    // and would otherwise leave the list short.
    const long long wanted = std::max(keyword_limit, RANKING_ROWS_MIN) + RANKING_EXTRA;
    for (ranking_row& row : db.rankings(static_cast<std::size_t>(wanted)))
        if (listable_name(row.name)) next->rankings.push_back(std::move(row));
    // Only the best keyword_limit names become keywords, while rankings keeps the further rows. A
    // limit of zero or less gives no keywords.
    for (const ranking_row& row : next->rankings) {
        if (static_cast<long long>(next->keyword_names.size()) >= keyword_limit) break;
        next->keyword_names.push_back(row.name);
    }

    const auto known = db.known_name_indexes();
    next->structural_name_index = known->structural;
    next->one_word_name_index = known->one_word;

    ReviewedLookups reviewed = db.apply_mapping_flags(db.active_corrections(), db.active_adaptive_indexes());
    push_overrides(*db.db);
    next->adaptive_blocked = db.adaptive_blocked_targets();
    next->target_uses = db.target_uses();
    next->learned_corrections = std::move(reviewed.names);
    next->adaptive_indexes = std::move(reviewed.typed);
    // The bare index creates an empty entry for a type without mappings, so each adaptive type has
    // an entry.
    for (const char* kind : ADAPTIVE_TYPES) next->adaptive_indexes[kind];
    // The copy must be taken before the starters are merged in. _refresh_rankings prunes pending
    // one-shots against it; with starters included, a fired starter would look stored and lose its
    // pending entry too early.
    next->stored_indexes = next->adaptive_indexes;
    next->starter_virtual = add_starters(next->adaptive_indexes, next->adaptive_blocked, starters ? *starters : starter_table());
    build_alias_indexes(next->learned_corrections, next->learned_alias_index, next->learned_alias_heard);
    // Comes last because it needs the merged indexes as well as the set of starters just added.
    next->adaptive_loose_commands = build_loose_commands(next->adaptive_indexes, next->starter_virtual);
    return next;
}

// Everything is read and built without the lock; only the swap holds it, so readers see
// the old set or the new one, never a mix.
void SocialContextManager::_refresh_rankings() {
    SocialContextDB* db = db_.load();
    if (!db) return;
    std::shared_ptr<SocialLookups> next = build_lookups(*db, keyword_limit, starters.get());
    // Refers into the new set. Moving the shared pointer below does not move that set.
    const AdaptiveIndexes& stored = next->stored_indexes;

    std::function<void()> callback;
    {
        std::lock_guard lock(_lock);
        // Has to be compared before the swap. The order of the names counts too, so a mere change
        // of rank also triggers the callback.
        const bool changed = f_->lookups->keyword_names != next->keyword_names;
        const SocialLookups& now = *next;
        std::erase_if(f_->one_shots_pending, [&](const auto& pending) {
            const auto& [kind, heard, target] = pending;
            const auto kind_index = stored.find(kind);
            // Any stored mapping for the heard key ends the wait, whatever its target. Without
            // one, the entry goes only if its own target is blocked for that key.
            if (kind_index != stored.end() && kind_index->second.contains(heard)) return true;
            const auto kind_blocked = now.adaptive_blocked.find(kind);
            if (kind_blocked == now.adaptive_blocked.end()) return false;
            const auto b = kind_blocked->second.find(heard);
            return b != kind_blocked->second.end() && b->second.contains(target);
        });
        // The candidate lists come from the same database, so they are dropped with the old
        // lookups and read again on the next request.
        f_->name_candidates.reset();
        f_->name_candidates_own.reset();
        f_->lookups = std::move(next);
        // Only copied here and called after the lock is released, so the callback may itself read
        // the lookups or the rankings.
        if (changed) callback = f_->ranking_callback;
    }
    if (!callback) return;
    try {
        callback();
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext warning: ranking callback failed: ") + e.what());
    } catch (...) {
        log_line("SocialContext warning: ranking callback failed: unknown error");
    }
}

}  // namespace nim
