/*
 * Splits the input at its first newline into a text and up to eight known names, builds the name
 * indexes from them and runs the matching rules on the text. Spans are held against the text's
 * UTF-8 length, not its bytes, and token positions against the token count; a breach aborts.
 * Several calls have their results ignored and only need to return.
 */
#pragma once
// Any bytes through the player-name rules: the first line is a heard text, the other lines
// known players. No crash, and every answer stays inside the text and its bounds.
#include "nim_utf8.hpp"
#include "social_names.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nim::fuzz {

inline void name_matching(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string text = input.substr(0, cut);
    KnownNames known;
    std::string first_name;
    if (cut != std::string::npos) {
        std::size_t at = cut + 1;
        // A trailing newline leaves at equal to the size, which still gives one last empty line.
        // For "ab\ncd" at is 3, end is 5 and the name is "cd"; at then becomes 6 and the loop
        // ends.
        while (at <= input.size() && known.size() < 8) {
            const std::size_t end = std::min(input.find('\n', at), input.size());
            const std::string name = input.substr(at, end - at);
            if (!name.empty()) {
                known.emplace(name, name);
                if (first_name.empty()) first_name = name;
            }
            at = end + 1;
        }
    }
    const std::size_t length = utf8_length(text);
    const auto structural = build_structural_name_index(known);
    const auto [first, last] = build_component_name_indexes(known);
    const auto one_word = build_one_word_name_index(known);
    std::vector<AppliedName> applied;
    canonicalize_structural_names(text, structural, false, &applied);
    canonicalize_structural_names(text, structural, true, &applied, true);
    if (const auto span = one_word_name_span(text, one_word); span && (span->start >= span->end || span->end > length))
        std::abort();
    known_name_at_start(text, structural);
    _canonical_mentions(text, structural);
    anchored_candidate_keys(text, first, last);
    const auto tokens = _name_token_matches(text);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (extend_name_span(text, tokens, i, i, first_name) >= tokens.size()) std::abort();
    if (!first_name.empty()) {
        if (const auto s = name_alias_similarity(text, first_name); s && (s->confidence < 0.0 || s->confidence > 0.89))
            std::abort();
        for (const auto& c : _candidate_name_spans(text, first_name))
            if (c.start >= c.end || c.end > length || c.width < 2) std::abort();
        if (const auto a = distinctive_anchor_span(text, first_name, first, last); a && a->end > length) std::abort();
    }
    // Starting from 0 with a strict comparison also refuses token 0 as a target start: 1, 3
    // passes, while 0 or a repeated 3 aborts.
    std::size_t previous = 0;
    for (std::size_t s : name_target_starts(text, text, {"whisper", true, "/invite x"})) {
        if (s <= previous || s >= tokens.size()) std::abort();
        previous = s;
    }
}

}  // namespace nim::fuzz
