/*
 * Finds what two sequences share by taking the longest common run, then searching what lies before
 * and after it. A Matcher indexes the second sequence once, and blocks() drives longest() over a
 * stack of ranges before sorting and joining the results. The count and the ratio are sums over
 * those blocks. The matcher keeps views, so both sequences must outlive it.
 */
#include "nim_difflib.hpp"

#include "nim_utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_map>

namespace nim {

namespace {

class Matcher {
public:
    Matcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b) {
        // Positions are added in ascending order, which longest() relies on to stop at bhi.
        for (std::size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(j);
        if (b.size() >= 200) {
            // With 250 elements ntest is 3, so an element found 4 times is dropped from the index
            // and one found 3 times stays.
            const std::size_t ntest = b.size() / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest) it = b2j_.erase(it);
                else ++it;
            }
        }
        // The extra slot lets j = 0 read prev_[0], which is never written and stays 0.
        prev_.assign(b.size() + 1, 0);
        cur_.assign(b.size() + 1, 0);
    }

    // Walks a row by row, keeping run lengths for the previous and current row. Both rows must be
    // all zero on entry, and they are left that way for the next call.
    MatchBlock longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // prev_[j + 1] holds the length of the match ending at (i - 1, j).
        for (std::size_t i = alo; i < ahi; ++i) {
            cur_touched_.clear();
            const auto found = b2j_.find(a_[i]);
            if (found != b2j_.end()) {
                for (std::size_t j : found->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    // A run ending at (i, j) extends the one ending at (i - 1, j - 1). For a =
                    // "xab" and b = "ab", at i = 2, j = 1 prev_[1] is 1, so k is 2 and the run
                    // starts at 1 in a and 0 in b.
                    const std::size_t k = prev_[j] + 1;
                    cur_[j + 1] = k;
                    cur_touched_.push_back(j + 1);
                    if (k > bestsize) {
                        besti = i - k + 1;
                        bestj = j - k + 1;
                        bestsize = k;
                    }
                }
            }
            // Zeroing just the entries that were set keeps a row's cost tied to its matches, not
            // to the length of b. It must come before the swap, so the next row starts from zeros.
            for (std::size_t idx : prev_touched_) prev_[idx] = 0;
            std::swap(prev_, cur_);
            std::swap(prev_touched_, cur_touched_);
        }
        for (std::size_t idx : prev_touched_) prev_[idx] = 0;
        prev_touched_.clear();
        // Extend with equal elements on both sides (no element is junk without a junk
        // function; popular elements may extend a match though they cannot start one).
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    std::vector<MatchBlock> blocks() {
        std::vector<MatchBlock> found;
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue;
        queue.emplace_back(0, a_.size(), 0, b_.size());
        while (!queue.empty()) {
            const auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            const MatchBlock m = longest(alo, ahi, blo, bhi);
            if (m.size == 0) continue;
            found.push_back(m);
            // A side that is empty in either sequence can't match and isn't queued. The order of
            // the stack doesn't matter, as the blocks are sorted afterwards.
            if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
            if (m.a + m.size < ahi && m.b + m.size < bhi)
                queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
        }
        std::sort(found.begin(), found.end(), [](const MatchBlock& x, const MatchBlock& y) {
            return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
        });
        std::vector<MatchBlock> merged;
        for (const auto& m : found) {
            // Blocks join only when they touch in both sequences: {0, 0, 2} and {2, 2, 3} become
            // {0, 0, 5}.
            if (!merged.empty() && merged.back().a + merged.back().size == m.a &&
                merged.back().b + merged.back().size == m.b)
                merged.back().size += m.size;
            else
                merged.push_back(m);
        }
        return merged;
    }

private:
    std::u32string_view a_, b_;
    std::unordered_map<char32_t, std::vector<std::size_t>> b2j_;
    std::vector<std::size_t> prev_, cur_;
    std::vector<std::size_t> prev_touched_, cur_touched_;
};

}  // namespace

std::vector<MatchBlock> matching_blocks(std::u32string_view a, std::u32string_view b) {
    return Matcher(a, b).blocks();
}

std::size_t matched_count(std::u32string_view a, std::u32string_view b) {
    if (a.empty() || b.empty()) return 0;
    std::size_t n = 0;
    for (const auto& m : Matcher(a, b).blocks()) n += m.size;
    return n;
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
    const std::size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    // "abcd" and "bcde" share 3 elements, so the ratio is 2 * 3 / 8 = 0.75.
    return 2.0 * static_cast<double>(matched_count(a, b)) / static_cast<double>(total);
}

double similarity_ratio(std::string_view a, std::string_view b) {
    return similarity_ratio(decode_utf8(a), decode_utf8(b));
}

}  // namespace nim
