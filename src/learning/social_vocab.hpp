#pragma once
// The shipped WoW word fixes as mappings of kind "vocab": the lists the Vocabulary page
// shows, the first use that makes a fix Learned, and the word fixer's overrides that keep
// learned, unlearned, pinned and rejected fixes in force at every fix level. The database
// holds only fixes that fired; the shipped ones cost nothing there until they do.
#include "nim_sqlite.hpp"
#include "social_mapping_types.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

inline constexpr const char* VOCAB_KIND = "vocab";
inline constexpr double FIRST_USE_CONFIDENCE = 0.96;
inline constexpr std::size_t VOCAB_LISTED_MAX = 300;

// Case-folded, white-space runs made one blank, none at the ends.
std::string heard_key(std::string_view text);
std::string target_key(std::string_view text);
// Case-folded, only a-z and 0-9 kept: "kel'thuzad" and "Kel Thuzad" meet.
std::string search_key(std::string_view text);
// The query split at "|", each part's search key, empty ones dropped.
std::vector<std::string> query_keys(std::string_view query);
bool matches(const std::vector<std::string>& keys, std::initializer_list<std::string_view> texts);

struct ShippedFix {
    std::string heard;    // the shipped heard phrase
    std::string written;  // the written word
    int level = 0;        // the lowest fix level it is on at
};

// (heard key, target key) -> fix, with the rows in the table's order.
class ShippedFixes {
public:
    using Key = std::pair<std::string, std::string>;
    const std::vector<std::pair<Key, ShippedFix>>& rows() const { return rows_; }
    const ShippedFix* find(const std::string& heard, const std::string& target) const;

private:
    friend const ShippedFixes& shipped();
    std::vector<std::pair<Key, ShippedFix>> rows_;
    std::map<Key, std::size_t> index_;
};

// Built once, on first use, from the shipped fixes in their order (the first row of a
// pair wins); any thread may ask.
const ShippedFixes& shipped();
const ShippedFix* shipped_fix(std::string_view heard, std::string_view written);
// The word fixer's level as its place in FIX_LEVELS (0 to 3).
int current_level();

// Hands the word fixer the fixes that are off and those that always fire. A failed read
// pushes nothing: the fixer keeps its previous overrides.
void push_overrides(sql::Connection& db);
// Stores a shipped fix's first use as Learned and commits; true when this was the first.
bool record_use(sql::Connection& db, const correction_use& use);

struct VocabList {
    std::vector<mapping_row> lines;
    std::size_t total = 0;
};
// One list ("pinned", "rejected", "learned", "unlearned", "proposed"; none: all but
// proposed) sorted by written word then heard phrase ("za" descending), paged.
VocabList read_vocab_mappings(sql::Connection& db, const std::optional<std::string>& which,
                              std::string_view sort = "az", std::string_view query = "",
                              long long limit = static_cast<long long>(VOCAB_LISTED_MAX), long long offset = 0);

}  // namespace nim
