#pragma once
// The Ratcliff/Obershelp similarity of two texts, exactly as Python's
// difflib.SequenceMatcher(None, a, b) computes it: the longest matching block first
// (earliest in a, then earliest in b, on ties), then the same on both sides, with the
// automatic junk rule for a second sequence of 200 or more elements (an element that
// occurs more than 1 + len/100 times is not used to start a match). The learning
// thresholds rest on these exact values.
#include <cstddef>
#include <string_view>
#include <vector>

namespace nim {

struct MatchBlock {
    std::size_t a = 0;     // start in the first sequence
    std::size_t b = 0;     // start in the second sequence
    std::size_t size = 0;  // matched elements
    bool operator==(const MatchBlock&) const = default;
};

// get_matching_blocks(): ascending, adjacent blocks merged, without the final empty block.
std::vector<MatchBlock> matching_blocks(std::u32string_view a, std::u32string_view b);
// The number of matched elements (the sum of the block sizes).
std::size_t matched_count(std::u32string_view a, std::u32string_view b);
// ratio(): 2 * matches / (len(a) + len(b)); 1.0 for two empty sequences.
double similarity_ratio(std::u32string_view a, std::u32string_view b);
// Over the code points of two UTF-8 texts.
double similarity_ratio(std::string_view a, std::string_view b);

}  // namespace nim
