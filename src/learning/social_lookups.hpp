#pragma once
// The learning service's in-memory lookups: everything the push-to-talk path reads, built
// by the worker in one pass and swapped in whole, so a reader holding one snapshot never
// sees part of an old rebuild beside part of a new one.
//
//     const auto lookups = manager.lookups();          // one short lock
//     auto it = lookups->adaptive_indexes.find("command");  // no lock at all
#include "social_db.hpp"
#include "social_names.hpp"
#include "social_starters.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace nim {

// (kind, heard key)
using StarterPairs = std::set<std::pair<std::string, std::string>>;
// (kind, heard key, target key)
using PendingOneShots = std::set<std::tuple<std::string, std::string, std::string>>;

struct SocialLookups {
    // the best players, max(keyword_limit, 25) + 5 of them, best first
    std::vector<ranking_row> rankings;
    // the names of the first keyword_limit of them
    std::vector<std::string> keyword_names;
    // from the known players
    NameIndex structural_name_index;
    NameIndex one_word_name_index;
    // heard text -> canonical name, the player's flags applied
    NameCorrections learned_corrections;
    // structural key of a heard text -> its one canonical name / the first heard text
    std::map<std::string, std::string, std::less<>> learned_alias_index;
    std::map<std::string, std::string, std::less<>> learned_alias_heard;
    // kind -> heard key -> target: the switched-on mappings with flags applied, then the
    // hidden starters
    AdaptiveIndexes adaptive_indexes;
    // the (kind, heard key) pairs that are in adaptive_indexes only as hidden starters
    StarterPairs starter_virtual;
    // loose command key -> heard key of the "command" index
    std::map<std::string, std::string, std::less<>> adaptive_loose_commands;
    AdaptiveBlocked adaptive_blocked;
    AdaptiveUses target_uses;
    // adaptive_indexes as stored, before the starters joined
    AdaptiveIndexes stored_indexes;
};

// One rebuild's lookups read from the database (a failing read throws, nothing built);
// pushes the shipped-fix overrides to the word fixer on the way.
// starters: none for the shipped table.
std::shared_ptr<SocialLookups> build_lookups(SocialContextDB& db, long long keyword_limit,
                                             const StarterTable* starters = nullptr);

// A display name the lookups may hold: no "|" and no control character.
bool listable_name(std::string_view display);

// Case-folded; runs of characters other than letters, digits, "_" and "'" become a blank;
// apostrophes stripped from both ends of each word; words joined by single blanks.
std::string loose_command_key(std::string_view text);

// Adds each starter whose heard key has no entry of its kind yet and whose target is not
// blocked for it, in the table's order; answers the pairs it added.
StarterPairs add_starters(AdaptiveIndexes& indexes, const AdaptiveBlocked& blocked,
                          const StarterTable& table = starter_table());

// Structural key -> canonical name for keys whose heard texts all lead to one name, and
// structural key -> the first heard text with that key.
void build_alias_indexes(const NameCorrections& corrections, std::map<std::string, std::string, std::less<>>& index,
                         std::map<std::string, std::string, std::less<>>& heard);

// Loose key -> heard key: the stored mappings first, then the starters, a later entry
// winning over an earlier one.
std::map<std::string, std::string, std::less<>> build_loose_commands(const AdaptiveIndexes& indexes,
                                                                     const StarterPairs& starters);

}  // namespace nim
