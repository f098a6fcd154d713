// The pieces of the lookups' rebuild that need no database: the name filter, the loose
// command keys, the hidden starters and the learned alias indexes.
#include "social_lookups.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_starters.hpp"

namespace nim {

bool listable_name(std::string_view display) {
    if (display.find('|') != std::string_view::npos) return false;
    for (char32_t c : decode_utf8(display))
        if (unicode_category(c) == "Cc") return false;
    return true;
}

std::string loose_command_key(std::string_view text) {
    const std::u32string folded = decode_utf8(casefold(text));
    std::vector<std::u32string> words(1);
    for (char32_t c : folded) {
        if (py_is_word_char(c) || c == U'\'') words.back() += c;
        else if (!words.back().empty()) words.emplace_back();
    }
    std::string out;
    for (std::u32string& w : words) {
        const auto first = w.find_first_not_of(U'\'');
        if (first == std::u32string::npos) continue;
        const auto last = w.find_last_not_of(U'\'');
        if (!out.empty()) out += ' ';
        out += encode_utf8(std::u32string_view(w).substr(first, last - first + 1));
    }
    return out;
}

// Both the table's rows and the index are sorted by heard key, so each kind is one merge
// walk, and every insert is at the place the walk stands (the table's kinds and heard keys
// come in the pairs' own order too).
StarterPairs add_starters(AdaptiveIndexes& indexes, const AdaptiveBlocked& blocked, const StarterTable& table) {
    StarterPairs added;
    for (const auto& [kind, rows] : table) {
        auto& index = indexes[kind];
        const auto blocked_kind = blocked.find(kind);
        auto at = index.begin();
        for (const auto& [heard, target] : rows) {
            while (at != index.end() && at->first < heard) ++at;
            if (at != index.end() && at->first == heard) continue;
            if (blocked_kind != blocked.end()) {
                const auto b = blocked_kind->second.find(heard);
                if (b != blocked_kind->second.end() && b->second.contains(adaptive_key(target))) continue;
            }
            index.emplace_hint(at, heard, target);
            added.emplace_hint(added.end(), kind, heard);
        }
    }
    return added;
}

void build_alias_indexes(const NameCorrections& corrections, std::map<std::string, std::string, std::less<>>& index,
                         std::map<std::string, std::string, std::less<>>& heard) {
    std::map<std::string, std::set<std::string>, std::less<>> names_of;
    for (const auto& [text, canonical] : corrections) {
        std::string key = structural_name_key(text);
        if (key.empty()) continue;
        heard.emplace(key, text);
        names_of[std::move(key)].insert(canonical);
    }
    for (auto& [key, names] : names_of)
        if (names.size() == 1) index.emplace(key, *names.begin());
}

std::map<std::string, std::string, std::less<>> build_loose_commands(const AdaptiveIndexes& indexes,
                                                                     const StarterPairs& starters) {
    std::map<std::string, std::string, std::less<>> loose;
    const auto commands = indexes.find("command");
    if (commands == indexes.end()) return loose;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [heard, target] : commands->second) {
            const bool starter = starters.contains({"command", heard});
            if (starter != (pass == 1)) continue;
            const std::string key = loose_command_key(heard);
            if (!key.empty()) loose.insert_or_assign(key, heard);
        }
    return loose;
}

}  // namespace nim
