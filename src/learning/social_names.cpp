/*
 * Finds known player names in free text, also when they are split, joined or slightly misheard.
 * Text is decoded to code points and cut into tokens, and the tokens are folded into keys without
 * separators, so lookups compare keys and not spellings. The index builders fold the known names
 * the same way; the search functions then try windows of tokens and look their keys up or score
 * them against one name. Token and span positions are code point offsets, not bytes. No state is
 * kept between calls, so an index has to be rebuilt when the known names change.
 */
#include "social_names.hpp"

#include "nim_difflib.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_chat_log.hpp"

#include <algorithm>

namespace nim {

namespace {

// The comparison is exact, so callers pass words that are already casefolded.
template <std::size_t N>
bool in_words(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Letters and numbers of any script count. Combining marks have category M and do not, so an
// accent stored as a separate code point ends a token.
bool is_name_char(char32_t c) {
    const std::string cat = unicode_category(c);
    return cat[0] == 'L' || cat[0] == 'N';
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Each token covers text[start, end). An apostrophe belongs to a token just when a name character
// stands on both sides: "O'Neil" is one token with the apostrophe kept in its text, while the one
// at the end of "boys'" is left out.
std::vector<NameToken> tokens_of(std::u32string_view text) {
    std::vector<NameToken> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_name_char(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size()) {
            if (is_name_char(text[i])) {
                ++i;
            } else if (is_apostrophe(text[i]) && i + 1 < text.size() && is_name_char(text[i + 1])) {
                i += 1;  // the apostrophe joins the runs on both sides
            } else {
                break;
            }
        }
        out.push_back({encode_utf8(text.substr(start, i - start)), start, i});
    }
    return out;
}

// The text and its tokens, decoded once.
struct Tokenized {
    // text has to stay declared before tokens: members are initialised in declaration order, and
    // tokens is built from text.
    std::u32string text;
    std::vector<NameToken> tokens;
    explicit Tokenized(std::string_view t) : text(decode_utf8(t)), tokens(tokens_of(text)) {}
    std::size_t size() const { return tokens.size(); }
    // Needs a token after k. The result is a view into text, so it must not outlive this object.
    std::u32string_view gap_after(std::size_t k) const {
        return std::u32string_view(text).substr(tokens[k].end, tokens[k + 1].start - tokens[k].end);
    }
    // Both ends are inclusive, and the original spelling and separators between the tokens are
    // kept, unlike in key().
    std::string span_text(std::size_t first, std::size_t last) const {
        return encode_utf8(std::u32string_view(text).substr(tokens[first].start, tokens[last].end - tokens[first].start));
    }
    // The structural key of tokens first..last.
    std::string key(std::size_t first, std::size_t last) const {
        std::string out;
        for (std::size_t k = first; k <= last; ++k) out += _normalized_name_token(tokens[k].text);
        return out;
    }
};

bool gap_holds_only(std::u32string_view gap, std::u32string_view allowed) {
    return std::all_of(gap.begin(), gap.end(), [&](char32_t c) { return allowed.find(c) != std::u32string_view::npos; });
}

// An empty key scores 0, so a missing part cannot pass as a match with another empty one.
double key_ratio(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0.0;
    return similarity_ratio(a, b);
}

// The pointer refers to the value inside the index and is valid only while that entry exists.
const std::string* find_name(const NameIndex& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

std::vector<std::string> folded_words(const std::vector<NameToken>& tokens) {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(casefold(t.text));
    return out;
}

// The structural key of words[a..b).
std::string words_key(const std::vector<std::string>& words, std::size_t a, std::size_t b) {
    std::string out;
    for (std::size_t k = a; k < b; ++k) out += _normalized_name_token(words[k]);
    return out;
}

// (first half, last half) of a name of two or more tokens.
std::optional<std::pair<std::string, std::string>> name_halves(const std::vector<NameToken>& tokens) {
    // Everything after the first token forms the last half: "Anna Maria Lee" gives "anna" and
    // "marialee". A one-token name has no halves.
    if (tokens.size() < 2) return std::nullopt;
    std::string last;
    for (std::size_t k = 1; k < tokens.size(); ++k) last += _normalized_name_token(tokens[k].text);
    return std::make_pair(_normalized_name_token(tokens[0].text), last);
}

template <std::size_t N>
bool any_in(const std::vector<std::string>& words, std::size_t count, const std::array<std::string_view, N>& set) {
    for (std::size_t k = 0; k < count && k < words.size(); ++k)
        if (in_words(set, words[k])) return true;
    return false;
}

}  // namespace

std::vector<NameToken> _name_token_matches(std::string_view text) { return tokens_of(decode_utf8(text)); }

// Folds case and replaces the plain numbers 0 to 20 by their table word, so a digit and its spoken
// form share a key. The limit of two characters is checked before std::stoi, which keeps long
// digit runs from overflowing; "21" and "007" stay as they are.
std::string _normalized_name_token(std::string_view token) {
    std::string folded = casefold(token);
    if (!folded.empty() && folded.size() <= 2 && std::all_of(folded.begin(), folded.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        const int n = std::stoi(folded);
        // "02" is not "2": only the plain written forms are number words
        if (std::to_string(n) == folded && n <= 20) return std::string(_NUMBER_NAME_EQUIV[static_cast<std::size_t>(n)]);
    }
    return folded;
}

// Tokens are joined with nothing between them, so a name keeps its key however speech recognition
// splits it: "Anna Lee", "anna-lee" and "Annalee" all give "annalee". The result is empty when the
// text has no token.
std::string structural_name_key(std::string_view text) {
    std::string out;
    for (const auto& t : _name_token_matches(text)) out += _normalized_name_token(t.text);
    return out;
}

// Unlike the structural key, this one keeps the token borders as blanks and leaves digits as
// digits. Two heard texts can therefore have different alias keys and still share a structural
// key.
std::string alias_key(std::string_view text) {
    std::string out;
    for (const auto& t : _name_token_matches(text)) {
        if (!out.empty()) out += ' ';
        out += casefold(t.text);
    }
    return out;
}

NameIndex build_structural_name_index(const KnownNames& known) {
    std::map<std::string, std::set<std::string>, std::less<>> by_key;
    for (const auto& [player, display] : known) {
        const std::string key = structural_name_key(display);
        if (!key.empty()) by_key[key].insert(display);
    }
    NameIndex out;
    // A key that stands for two different display names is ambiguous and left out, so a lookup
    // gives no name instead of a wrong one. The same display name under two players counts once
    // and stays.
    for (auto& [key, names] : by_key)
        if (names.size() == 1) out.emplace(key, *names.begin());
    return out;
}

// The values are sets of player keys, not display names, and shared halves are kept: the size of a
// set tells later how distinctive a half is. Names of one token are skipped.
std::pair<ComponentIndex, ComponentIndex> build_component_name_indexes(const KnownNames& known) {
    ComponentIndex first, last;
    for (const auto& [player, display] : known) {
        const auto halves = name_halves(_name_token_matches(display));
        if (!halves) continue;
        first[halves->first].insert(player);
        last[halves->second].insert(player);
    }
    return {std::move(first), std::move(last)};
}

NameIndex build_one_word_name_index(const KnownNames& known) {
    std::map<std::string, std::set<std::string>, std::less<>> by_key;
    for (const auto& [player, display] : known) {
        if (py_split(display).size() != 1) continue;
        // Only the part before the first hyphen is indexed: "Ann-Lee" is found under "ann".
        // Without a hyphen find returns npos and substr takes the whole name. If "Ann-Roe" is
        // known as well, "ann" has two names and is dropped below.
        const std::string head = display.substr(0, display.find('-'));
        const std::string key = structural_name_key(head);
        if (!key.empty()) by_key[key].insert(display);
    }
    NameIndex out;
    for (auto& [key, names] : by_key)
        if (names.size() == 1) out.emplace(key, *names.begin());
    return out;
}

namespace {

// Tries up to _EXTEND_MAX_WORDS further tokens and returns the last token of the best span. A step
// without enough gain does not end the search, so two more tokens can be accepted where one alone
// was not. Every accepted step raises the mark that the next one has to beat by _EXTEND_MIN_GAIN.
std::size_t extend_span(const Tokenized& t, std::size_t first, std::size_t last, std::string_view display_name) {
    const std::string target = structural_name_key(display_name);
    double best = key_ratio(t.key(first, last), target);
    std::size_t best_last = last;
    for (std::size_t step = 1; step <= _EXTEND_MAX_WORDS; ++step) {
        const std::size_t next = last + step;
        if (next >= t.size()) break;
        // sentence punctuation and line breaks end a name
        if (!gap_holds_only(t.gap_after(next - 1), U" ,-\u2010\u2011")) break;
        // A command word ends the name, so the words of a following command are not swallowed.
        if (in_words(NAME_COMMAND_WORDS, casefold(t.tokens[next].text))) break;
        const double score = key_ratio(t.key(first, next), target);
        if (score >= best + _EXTEND_MIN_GAIN) {
            best = score;
            best_last = next;
        }
    }
    return best_last;
}

}  // namespace

std::size_t extend_name_span(std::string_view text, const std::vector<NameToken>& tokens, std::size_t first,
                             std::size_t last, std::string_view display_name) {
    Tokenized t(text);
    // The caller's tokens replace the parsed ones, so their offsets must be code point positions
    // in this same text. An invalid range is answered with last unchanged.
    t.tokens = tokens;
    if (first > last || last >= t.size()) return last;
    return extend_span(t, first, last, display_name);
}

// Replaces names from left to right, taking the longest match of 6 down to 2 tokens at each
// position. applied receives only matches whose spelling differs from the known name, as they
// stood before any fragments were absorbed. With only_first, a name counts just when it starts at
// the first token.
std::string canonicalize_structural_names(std::string_view text, const NameIndex& index, bool absorb_fragments,
                                          std::vector<AppliedName>* applied, bool only_first) {
    if (text.empty() || index.empty()) return std::string(text);
    const Tokenized t(text);
    const std::size_t n = t.size();
    if (n < 2) return std::string(text);

    struct Replacement {
        std::size_t start, end;
        std::string name;
    };
    std::vector<Replacement> replacements;
    std::optional<std::size_t> previous_last;
    std::size_t i = 0;
    while (i < n) {
        if (only_first && i > 0) break;
        const std::string* found = nullptr;
        std::size_t width = 0;
        // With a single token left the start value is 1 and the loop body does not run.
        for (std::size_t w = std::min<std::size_t>(6, n - i); w >= 2; --w) {
            const std::string key = t.key(i, i + w - 1);
            found = find_name(index, key);
            if (found) {
                width = w;
                const std::string candidate = t.span_text(i, i + w - 1);
                if (applied && candidate != *found) applied->push_back({key, candidate, *found});
                break;
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        std::size_t first = i;
        std::size_t last = i + width - 1;
        if (absorb_fragments) {
            // Walks back over leftovers in front of the match, but not into the tokens of the
            // previous replacement, which would make two replacements overlap.
            while (first > 0 && (!previous_last || first - 1 > *previous_last)) {
                const std::size_t before = first - 1;
                const std::string word = casefold(t.tokens[before].text);
                if (in_words(NAME_COMMAND_WORDS, word)) break;
                const std::u32string_view gap = t.gap_after(before);
                // After a joiner any word is absorbed unless it is a command word. After plain
                // blanks only a lone letter is, and not one that is a word by itself.
                const bool fragment = utf8_length(word) == 1 && !in_words(_SINGLE_LETTER_WORDS, word) &&
                                      (is_joiner(gap) || std::all_of(gap.begin(), gap.end(), py_isspace));
                if (!is_joiner(gap) && !fragment) break;
                first = before;
            }
            while (last + 1 < n && is_joiner(t.gap_after(last))) ++last;
            // The joined tail is taken first, so extend_span measures its gain against that wider
            // span.
            last = extend_span(t, first, last, *found);
        }
        replacements.push_back({t.tokens[first].start, t.tokens[last].end, *found});
        previous_last = last;
        // The search goes on behind the absorbed tokens, which keeps the replacements ordered and
        // separate, as the copying below relies on.
        i = last + 1;
    }
    if (replacements.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    const std::u32string_view all(t.text);
    for (const auto& r : replacements) {
        out += encode_utf8(all.substr(at, r.start - at));
        out += r.name;
        at = r.end;
    }
    out += encode_utf8(all.substr(at));
    return out;
}

std::optional<OneWordSpan> one_word_name_span(std::string_view text, const NameIndex& index) {
    const Tokenized t(text);
    if (t.size() == 0) return std::nullopt;
    // Tries the first three tokens, then two, then one, so a one-word name heard in pieces is
    // found whole: "ana bel" matches the key "anabel". Widths with a comma or other punctuation
    // between the tokens are passed over.
    for (std::size_t w = std::min<std::size_t>(3, t.size()); w >= 1; --w) {
        bool joined = true;
        for (std::size_t k = 0; k + 1 < w; ++k)
            if (!gap_holds_only(t.gap_after(k), U" -\u2010\u2011")) joined = false;
        if (!joined) continue;
        if (const std::string* name = find_name(index, t.key(0, w - 1)))
            return OneWordSpan{t.tokens[0].start, t.tokens[w - 1].end, *name};
    }
    return std::nullopt;
}

// The longest match wins. The gaps are not checked, so punctuation between the tokens does not
// prevent a hit.
std::optional<std::string> known_name_at_start(std::string_view text, const NameIndex& index) {
    const Tokenized t(text);
    for (std::size_t w = std::min<std::size_t>(6, t.size()); w >= 2; --w)
        if (const std::string* name = find_name(index, t.key(0, w - 1))) return *name;
    return std::nullopt;
}

// Windows may overlap, so a short name inside a longer one is reported too. The names come back
// casefolded and have to be compared in that form.
std::set<std::string> _canonical_mentions(std::string_view text, const NameIndex& index) {
    std::set<std::string> out;
    if (text.empty() || index.empty()) return out;
    const Tokenized t(text);
    for (std::size_t i = 0; i < t.size(); ++i)
        for (std::size_t w = 2; w <= 6 && i + w <= t.size(); ++w)
            if (const std::string* name = find_name(index, t.key(i, i + w - 1))) out.insert(casefold(*name));
    return out;
}

// Returns the player keys for which some window of 2 to 6 tokens begins with their exact first
// half or ends with their exact last half. One matching half is enough, so the other may be
// garbled beyond recognition.
std::set<std::string> anchored_candidate_keys(std::string_view text, const ComponentIndex& first_index,
                                              const ComponentIndex& last_index) {
    std::set<std::string> out;
    const Tokenized t(text);
    if (t.size() < 2) return out;
    auto collect = [&](const ComponentIndex& index, const std::string& key) {
        const auto it = index.find(key);
        if (it != index.end()) out.insert(it->second.begin(), it->second.end());
    };
    for (std::size_t i = 0; i < t.size(); ++i)
        for (std::size_t w = 2; w <= 6 && i + w <= t.size(); ++w)
            for (std::size_t split = 1; split < w; ++split) {
                collect(first_index, t.key(i, i + split - 1));
                collect(last_index, t.key(i + split, i + w - 1));
            }
    return out;
}

// Tries each place to cut the heard tokens in two and keeps the cut whose parts fit the halves of
// the name best. For "ana marie lee" and "Ana Marielee" the cut after "ana" makes both parts exact
// and scores 1 + 1 + 0.25 + 0.25 = 2.5. On a tie the earlier cut stays.
ComponentSimilarity _aligned_component_similarity(std::string_view heard, std::string_view display_name) {
    ComponentSimilarity best;
    const Tokenized h(heard);
    const auto halves = name_halves(_name_token_matches(display_name));
    if (h.size() < 2 || !halves) return best;
    double best_total = -1.0;
    for (std::size_t split = 1; split < h.size(); ++split) {
        const std::string left = h.key(0, split - 1);
        const std::string right = h.key(split, h.size() - 1);
        ComponentSimilarity s{key_ratio(left, halves->first), key_ratio(right, halves->second),
                              left == halves->first, right == halves->second};
        const double total = s.first + s.last + 0.25 * (s.exact_first ? 1 : 0) + 0.25 * (s.exact_last ? 1 : 0);
        if (total > best_total) {
            best_total = total;
            best = s;
        }
    }
    return best;
}

std::optional<NameSimilarity> name_alias_similarity(std::string_view heard, std::string_view display_name) {
    const std::string a = structural_name_key(heard);
    const std::string c = structural_name_key(display_name);
    // Equal keys mean the name was heard correctly, so there is no alias to score. It follows that
    // at most one half can be exact below.
    if (a.empty() || c.empty() || a == c) return std::nullopt;
    NameSimilarity s;
    s.whole = key_ratio(a, c);
    const ComponentSimilarity parts = _aligned_component_similarity(heard, display_name);
    s.first = parts.first;
    s.last = parts.last;
    s.exact_first = parts.exact_first;
    s.exact_last = parts.exact_last;
    const int exact = (s.exact_first ? 1 : 0) + (s.exact_last ? 1 : 0);
    // One exact half allows a weaker whole; without one, both halves and the whole must be close.
    const bool eligible = (exact > 0 && s.whole >= 0.55) || (s.first >= 0.6 && s.last >= 0.6 && s.whole >= 0.7);
    if (!eligible) return std::nullopt;
    // Both halves at 0.6 and the whole at 0.7 give 0.44 + 0.196 + 0.048 + 0.03 = 0.714. An exact
    // half with the other at 0.8 and the whole at 0.9 would reach 0.892 and is capped at 0.89.
    s.confidence = std::min(0.89, 0.44 + 0.28 * s.whole + 0.08 * std::max(s.first, s.last) +
                                      0.05 * std::min(s.first, s.last) + 0.08 * exact);
    return s;
}

std::vector<CandidateSpan> _candidate_name_spans(std::string_view text, std::string_view display_name) {
    std::vector<CandidateSpan> out;
    const Tokenized t(text);
    const std::size_t n = t.size();
    if (n < 2) return out;
    for (std::size_t i = 0; i < n; ++i) {
        // A window may not start or end inside a group of joined words, so part of a hyphenated
        // word is not taken for a name.
        if (i > 0 && is_joiner(t.gap_after(i - 1))) continue;
        for (std::size_t w = 2; w <= 6 && i + w <= n; ++w) {
            const std::size_t last = i + w - 1;
            if (last + 1 < n && is_joiner(t.gap_after(last))) continue;
            const std::string heard = t.span_text(i, last);
            const auto s = name_alias_similarity(heard, display_name);
            if (!s) continue;
            CandidateSpan c;
            static_cast<NameSimilarity&>(c) = *s;
            c.heard = heard;
            c.start = t.tokens[i].start;
            c.end = t.tokens[last].end;
            c.width = w;
            out.push_back(std::move(c));
        }
    }
    // Each token beyond two costs 0.015 in rank only, not in the stored confidence: four tokens at
    // 0.80 rank as 0.77, behind two tokens at 0.78. Ties go to fewer tokens, then to the longer
    // text.
    std::stable_sort(out.begin(), out.end(), [](const CandidateSpan& x, const CandidateSpan& y) {
        const double sx = x.confidence - 0.015 * static_cast<double>(x.width - 2);
        const double sy = y.confidence - 0.015 * static_cast<double>(y.width - 2);
        if (sx != sy) return sx > sy;
        if (x.width != y.width) return x.width < y.width;
        return x.end - x.start > y.end - y.start;
    });
    return out;
}

std::vector<std::pair<std::string, std::string>> distinctive_name_components(std::string_view display_name,
                                                                             const ComponentIndex& first_index,
                                                                             const ComponentIndex& last_index) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto halves = name_halves(_name_token_matches(display_name));
    if (!halves) return out;
    const std::string self = player_key(display_name);
    auto distinctive = [&](const std::string& key) {
        if (utf8_length(key) < DISTINCTIVE_ANCHOR_MIN_LETTERS) return false;
        // Holders are collected from both indexes, because a half that is one player's first name
        // and another's last name identifies neither. The only holder must be this player, so a
        // name absent from the indexes has no distinctive half.
        std::set<std::string> holders;
        for (const ComponentIndex* index : {&first_index, &last_index}) {
            const auto it = index->find(key);
            if (it != index->end()) holders.insert(it->second.begin(), it->second.end());
        }
        return holders.size() == 1 && *holders.begin() == self;
    };
    if (distinctive(halves->first)) out.emplace_back("first", halves->first);
    if (distinctive(halves->second)) out.emplace_back("last", halves->second);
    return out;
}

// Finds a misheard name by the half that was heard exactly. The name must start right after the
// command prefix; the words beside the exact half are taken as the garbled other half. The first
// half is tried before the last, and the first usable side is returned.
std::optional<NameAnchor> distinctive_anchor_span(std::string_view text, std::string_view display_name,
                                                  const ComponentIndex& first_index,
                                                  const ComponentIndex& last_index) {
    const Tokenized t(text);
    const auto halves = name_halves(_name_token_matches(display_name));
    if (t.size() < 2 || !halves) return std::nullopt;
    const std::vector<std::string> words = folded_words(t.tokens);
    const std::size_t n = words.size();
    std::size_t prefix = _type_name_prefix(words);
    if (prefix == 0)
        while (prefix < std::min<std::size_t>(3, n) && in_words(NAME_COMMAND_WORDS, words[prefix])) ++prefix;
    const bool attempt = any_in(words, prefix, NAME_ATTEMPT_WORDS);
    const bool whole_target = any_in(words, prefix, WHOLE_TARGET_WORDS);

    for (const auto& [side, key] : distinctive_name_components(display_name, first_index, last_index)) {
        std::size_t name_first = 0, name_last = 0;
        std::string garbled;
        std::string other;
        if (side == "first") {
            other = halves->second;
            const std::size_t a = prefix;
            std::optional<std::size_t> found;
            // The exact first half has to begin at the prefix and may be spread over up to four
            // words.
            for (std::size_t b = a + 1; b <= std::min(a + 4, n); ++b)
                if (words_key(words, a, b) == key) {
                    found = b;
                    break;
                }
            if (!found) continue;
            const std::size_t b = *found;
            if (n < b + 1) continue;
            const std::size_t remaining = n - b;
            std::size_t width = 0;
            // When the prefix says that the whole rest is the target, all remaining words belong
            // to the name, and more than four are too many for one.
            if (whole_target) {
                if (remaining > 4) continue;
                width = remaining;
            } else {
                double best = 0.0;
                for (std::size_t w = 1; w <= std::min<std::size_t>(4, remaining); ++w) {
                    // Each further word costs 0.12, so a wider span must fit clearly better: 0.80
                    // with two words counts 0.68 and loses to 0.70 with one. The test for width 0
                    // accepts the first word even at a score of 0.
                    const double score = key_ratio(words_key(words, b, b + w), other) - 0.12 * static_cast<double>(w - 1);
                    if (width == 0 || score > best) {
                        best = score;
                        width = w;
                    }
                }
            }
            name_first = a;
            name_last = b + width - 1;
            garbled = words_key(words, b, b + width);
        } else {
            other = halves->first;
            std::optional<std::pair<std::size_t, std::size_t>> found;
            const std::size_t a_end = std::min(prefix + 4, n);  // a runs below this
            // The search starts one word behind the prefix, which leaves one to three words for
            // the garbled first half.
            for (std::size_t a = prefix + 1; a < a_end && !found; ++a)
                for (std::size_t b = a + 1; b <= std::min(a + 4, n); ++b)
                    if (words_key(words, a, b) == key) {
                        found = std::make_pair(a, b);
                        break;
                    }
            if (!found) continue;
            const auto [a, b] = *found;
            if (whole_target && b != n) continue;
            name_first = prefix;
            name_last = b - 1;
            garbled = words_key(words, prefix, a);
        }
        // If the other half is exact too, the name was heard correctly and there is nothing to
        // learn from this side.
        if (garbled.empty() || garbled == other) continue;
        NameAnchor anchor;
        anchor.heard = t.span_text(name_first, name_last);
        anchor.start = t.tokens[name_first].start;
        anchor.end = t.tokens[name_last].end;
        anchor.side = side;
        anchor.anchor = key;
        anchor.attempt = attempt;
        anchor.whole = key_ratio(structural_name_key(anchor.heard), structural_name_key(display_name));
        return anchor;
    }
    return std::nullopt;
}

// Closes a share of the distance to 1: 0.6 with strength 0.5 becomes 1 - 0.4 * 0.5 = 0.8. The
// clamps keep the result below 1 however often it is applied.
double _boost_confidence(double value, double strength) {
    const double v = std::clamp(value, 0.0, 0.999);
    const double s = std::clamp(strength, 0.0, 0.95);
    return 1.0 - (1.0 - v) * (1.0 - s);
}

std::size_t _type_name_prefix(const std::vector<std::string>& words) {
    // Requires a fourth word, so the prefix is reported only when something follows that can be a
    // name.
    if (words.size() > 3 && words[0] == "type" && in_words(TYPE_NAME_WORDS, words[1]) && words[2] == "name") return 3;
    return 0;
}

// The count can equal the number of words when all of them are prefix words, so callers must check
// that a word is left.
std::size_t _leading_prefix(const std::vector<std::string>& words) {
    if (_type_name_prefix(words) == 3) return 3;
    std::size_t count = 0;
    const std::size_t limit = std::min<std::size_t>(5, words.size());
    while (count < limit && in_words(NAME_TARGET_PREFIX_WORDS, words[count])) ++count;
    return count;
}

// Returns the word positions in raw where a name may begin, in rising order, or nothing when
// neither the words, the channel nor the action point to a name. Both versions of the text are
// read, since the prefix may be intact in just one of them.
std::vector<std::size_t> name_target_starts(std::string_view raw, std::string_view processed,
                                            const NameTargetOptions& options) {
    const std::vector<std::string> raw_words = folded_words(_name_token_matches(raw));
    const std::vector<std::string> proc_words = folded_words(_name_token_matches(processed));
    if (raw_words.size() < 2) return {};
    const std::size_t p = _leading_prefix(proc_words);
    const std::size_t r = _leading_prefix(raw_words);
    const bool proc_attempt = any_in(proc_words, p, NAME_ATTEMPT_WORDS);
    const bool raw_attempt = any_in(raw_words, r, NAME_ATTEMPT_WORDS);
    std::string action_word;
    if (options.action) {
        const auto parts = py_split(*options.action);
        if (!parts.empty()) action_word = casefold(parts[0]);
    }
    const bool attempt = proc_attempt || raw_attempt || (options.channel == "whisper" && options.explicit_) ||
                         action_word == "/friend" || action_word == "/invite";
    if (!attempt) return {};
    std::set<std::size_t> starts;
    if (r > 0) {
        bool named = false;
        // A prefix counts as a start only if it holds an attempt word or "add"; other prefix words
        // alone do not announce a name.
        for (std::size_t k = 0; k < r; ++k)
            if (in_words(NAME_ATTEMPT_WORDS, raw_words[k]) || raw_words[k] == "add") named = true;
        if (named) starts.insert(r);
    }
    if (proc_attempt) starts.insert(p);
    // Reached without a start when only the channel or the action signalled the attempt, so the
    // first few positions are tried. For three raw words the filter below drops 3 and leaves 1 and
    // 2.
    if (starts.empty()) starts = {1, 2, 3};
    std::vector<std::size_t> out;
    for (std::size_t s : starts)
        if (s > 0 && s < raw_words.size()) out.push_back(s);
    return out;
}

}  // namespace nim
