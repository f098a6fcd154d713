/*
 * Turns starter rows into lookup tables by kind and normalised heard text, with a set of rejected
 * pairs beside them. Each accessor asks the switch first, then returns a reference to one of two
 * function-local statics. A reference taken earlier stays valid when the switch changes.
 */
#include "social_starters.hpp"

#include "nim_commands.hpp"
#include "nim_starter_data.hpp"
#include "social_adaptive.hpp"

#include <cstdlib>

namespace nim {

namespace {

StarterTable build_table(bool lab) {
    StarterTable table;
    auto add = [&table](const std::string& kind, std::string_view heard, const std::string& target) {
        std::string key = adaptive_key(heard);
        if (key.empty()) return;
        table[kind].emplace(std::move(key), target);  // the first row of a key wins
    };
    for (const StarterMapping& row : command_tables().STARTER_MAPPINGS) add(row.kind, row.heard, row.target);
    // Added second, so a shipped row cannot replace a hand-picked one with the same kind and key.
    if (lab)
        for (const StarterRow& row : STARTERS) add(row.kind, row.heard, row.target);
    return table;
}

RejectedSet build_rejected() {
    RejectedSet out;
    for (const StarterRow& row : REJECTED) out.emplace(row.kind, adaptive_key(row.heard), mapping_target_key(row.target));
    return out;
}

}  // namespace

bool lab_starters_on() {
    const char* value = std::getenv("NIM_LAB_STARTERS");
    // Unset, empty or "false" all count as on; just the exact text "0" turns it off.
    return !(value && std::string_view(value) == "0");
}

const StarterTable& starter_table() {
    if (lab_starters_on()) {
        static const StarterTable with_lab = build_table(true);
        return with_lab;
    }
    static const StarterTable hand_picked = build_table(false);
    return hand_picked;
}

const RejectedSet& rejected_pairs() {
    if (lab_starters_on()) {
        static const RejectedSet shipped = build_rejected();
        return shipped;
    }
    static const RejectedSet none;
    return none;
}

bool shipped_rejected(std::string_view kind, std::string_view heard_key, std::string_view target_text) {
    const RejectedSet& set = rejected_pairs();
    // heard_key must already be in adaptive_key form, while target_text is raw and is keyed here.
    return set.count(std::make_tuple(std::string(kind), std::string(heard_key), mapping_target_key(target_text))) > 0;
}

}  // namespace nim
