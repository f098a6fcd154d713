#pragma once
// WoW word fixes for the body of a chat message: misheard WoW names become their written
// form, known names get their capitals, and item names can be put in square brackets for a
// chat-link addon. Spans the caller protects (recognised player names) are never touched.
#include "nim_wow_words_data.hpp"

#include <array>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

inline constexpr std::array<const char*, 4> FIX_LEVELS = {"careful", "balanced", "eager", "bold"};
inline constexpr const char* DEFAULT_FIX_LEVEL = "balanced";

// (start, end) in characters, end exclusive.
using Span = std::pair<std::size_t, std::size_t>;
// (heard in lower case, right as written)
using FixPair = std::pair<std::string, std::string>;

std::string normalize_fix_level(const std::optional<std::string>& name);
std::string set_fix_level(const std::optional<std::string>& name);
std::string fix_level();
void set_fix_overrides(const std::set<FixPair>& off, const std::set<FixPair>& pinned);
bool fix_is_on(std::string_view heard, std::string_view right, int level);

struct FixedBody {
    std::string body;
    std::vector<Span> spans;  // the protected spans moved, plus every span written, by start
};
// A vocabulary indexed by first word: the shipped one, or tables of another size (the
// benchmark's at a full release's size). A first word's row entries (each row's pattern
// with its quick checks) are made the first time a body holds the word, and kept;
// prepare() makes them all ahead, so no turn pays for them.
class WordTables {
public:
    WordTables(std::span<const FixRow> fixes, std::span<const CapitalRow> capitals,
               std::span<const char* const> items);
    ~WordTables();
    WordTables(const WordTables&) = delete;
    WordTables& operator=(const WordTables&) = delete;
    static const WordTables& shipped();  // FIXES, CAPITALS and ITEM_NAMES

    // Makes every row's entry. Safe beside lines being fixed: a line that reaches a first
    // word sooner makes its entries itself, and none is made twice.
    // Returns early, unprepared, once stop answers true (checked between first words).
    void prepare(const std::function<bool()>& stop = {}) const;
    bool prepared() const;

    struct Indexes;
    const Indexes& indexes() const { return *indexes_; }

private:
    std::unique_ptr<Indexes> indexes_;
};

// applied (when given) receives each (heard, right) pair of a spelling fix that changed
// the body, once, in the order chosen.
FixedBody fix_message_body(std::string_view body, const std::vector<Span>& protected_spans,
                           std::vector<FixPair>* applied, bool brackets);
FixedBody fix_message_body(const WordTables& tables, std::string_view body, const std::vector<Span>& protected_spans,
                           std::vector<FixPair>* applied, bool brackets);

}  // namespace nim
