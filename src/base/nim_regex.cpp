/*
 * Compiles patterns written in Python's syntax with PCRE2 and runs them over byte ranges of UTF-8
 * text. A pattern is first rewritten where the two dialects differ, then compiled once into a
 * block that the Regex and its matches share. Searching, anchored matching and iteration all go
 * through run, which turns PCRE2's offset pairs into a RegexMatch; replacing and splitting are
 * built on find_all. A match only views its subject, so the subject's text must outlive it, while
 * the shared block keeps group names usable even after the Regex is gone.
 */
#include "nim_regex.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>

namespace nim {

// Has no brackets of its own, so translate can wrap it as a class, negate it, or splice it into a
// class that is already open.
const char* const PY_SPACE_CLASS =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Held through a shared_ptr, so the compiled code is freed once, when the last Regex or match
// using it goes. The transparent std::less<> lets names be looked up by string_view without
// building a string.
struct RegexCode {
    pcre2_code* code = nullptr;
    std::map<std::string, std::size_t, std::less<>> names;
    ~RegexCode() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

// Copies the pattern in one pass, tracking whether it is inside a character class, because the
// same character needs different treatment there.
std::string translate(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t class_start = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        // An escape is consumed as a pair, so an escaped bracket neither opens nor closes a class.
        // A lone backslash at the end falls through and is copied as it is.
        if (c == '\\' && i + 1 < p.size()) {
            const char n = p[i + 1];
            ++i;
            if (n == 's') {
                if (in_class) out += PY_SPACE_CLASS;
                else out += std::string("[") + PY_SPACE_CLASS + "]";
            } else if (n == 'S' && !in_class) {
                out += std::string("[^") + PY_SPACE_CLASS + "]";
            } else if (n == 'Z' && !in_class) {
                // PCRE2's own \Z would also match before a final newline; \z matches at the very
                // end only.
                out += "\\z";
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            class_start = out.size();
            if (i + 1 < p.size() && p[i + 1] == '^') {
                out += '^';
                ++i;
                class_start = out.size();
            }
            // A "]" first in a class is a literal.
            if (i + 1 < p.size() && p[i + 1] == ']') {
                // Escaped so that it cannot close the class: "[]a]" becomes "[\]a]", and the
                // second bracket is the one that ends it.
                out += "\\]";
                ++i;
            }
            continue;
        }
        if (in_class && c == ']' && out.size() > class_start) in_class = false;
        if (in_class && c == '[') {
            // Python takes an inner "[" literally, but PCRE2 would read "[:alpha:]" inside a class
            // as a POSIX name.
            out += "\\[";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;
    const std::string translated = translate(pattern);
    int err = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                     options, &err, &erroff, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw RegexError("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(msg));
    }
    auto holder = std::make_shared<RegexCode>();
    holder->code = code;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional: the interpreter serves without it
    uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < count; ++k) {
        // A table entry is the group number in two bytes, high byte first, then the
        // zero-terminated name: bytes 0 and 3 followed by "year" give year = 3.
        const PCRE2_SPTR e = table + static_cast<std::size_t>(k) * entry_size;
        const std::size_t number = (static_cast<std::size_t>(e[0]) << 8) | e[1];
        holder->names.emplace(reinterpret_cast<const char*>(e + 2), number);
    }
    code_ = std::move(holder);
}

namespace {
// One match data block per call site: find_all keeps its block across its matches.
struct MatchData {
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() {
        if (md) pcre2_match_data_free(md);
    }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* md;
};
}  // namespace

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
    MatchData data(code_->code);
    return run(subject, pos, options, data.md);
}

// The match block is overwritten by each call, so the offsets are copied into the RegexMatch
// before returning. A pos equal to the subject's size is allowed, since an empty match can sit at
// the end.
std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t pos, unsigned options,
                                     void* match_data) const {
    auto* md = static_cast<pcre2_match_data*>(match_data);
    if (pos > subject.size() || !md) return std::nullopt;
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               pos, options, md, nullptr);
    // No match and PCRE2's errors, such as invalid UTF-8 or an exceeded match limit, are all
    // reported as no match.
    if (rc <= 0) return std::nullopt;
    RegexMatch m;
    m.subject_ = subject;
    m.code_ = code_;
    const uint32_t pairs = pcre2_get_ovector_count(md);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t groups = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    m.spans_.reserve(groups + 1);
    for (uint32_t g = 0; g <= groups && g < pairs; ++g) {
        // A group that took no part keeps its place in spans_ with npos at both ends, so indexes
        // still equal group numbers.
        if (ov[2 * g] == PCRE2_UNSET) m.spans_.emplace_back(std::string::npos, std::string::npos);
        else m.spans_.emplace_back(ov[2 * g], ov[2 * g + 1]);
    }
    return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t pos) const {
    return run(subject, pos, 0);
}

// With the check off, PCRE2's behaviour is undefined on invalid UTF-8 or when pos falls inside a
// character, so the caller must guarantee both.
std::optional<RegexMatch> Regex::search_again(std::string_view subject, std::size_t pos) const {
    return run(subject, pos, PCRE2_NO_UTF_CHECK);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t pos) const {
    return run(subject, pos, PCRE2_ANCHORED);
}

// Anchoring the end within the match makes PCRE2 backtrack to reach it: "a|ab" fully matches "ab",
// though a plain match would stop at "a".
std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    // PCRE2 checks the UTF-8 from the start offset to the end of the subject at each call.
    // The first call, at offset 0, checks the whole subject; the later ones skip the check,
    // so a line with many matches is no longer read once per match.
    MatchData data(code_->code);
    std::size_t pos = 0;
    bool after_empty = false;
    unsigned checked = 0;
    while (pos <= subject.size()) {
        std::optional<RegexMatch> m;
        // After an empty match, a non-empty one is first tried at the same place; failing that,
        // the search moves on one character. This keeps the loop from repeating the same empty
        // match. With "a*" on "baa" the results are 0-0, 1-3 and 3-3.
        if (after_empty) {
            m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED | checked, data.md);
            if (!m) {
                // step over one whole character
                ++pos;
                while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
                after_empty = false;
                if (pos > subject.size()) break;
                continue;
            }
        } else {
            m = run(subject, pos, checked, data.md);
            if (!m) break;
        }
        checked = PCRE2_NO_UTF_CHECK;
        pos = m->end();
        after_empty = m->start() == m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

// All matches are collected before repl is first called, so count limits the replacements, not the
// searching. Replacing "-" by "+" in "a-b-c" with count 1 appends "a" and "+", then the untouched
// tail "b-c". Without a match the subject comes back unchanged.
std::string Regex::sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                       std::size_t count) const {
    std::string out;
    std::size_t last = 0, n = 0;
    for (const auto& m : find_all(subject)) {
        if (count && n == count) break;
        out.append(subject.substr(last, m.start() - last));
        out += repl(m);
        last = m.end();
        ++n;
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::sub_literal(std::string_view subject, std::string_view replacement, std::size_t count) const {
    const std::string r(replacement);
    return sub(subject, [&](const RegexMatch&) { return r; }, count);
}

// Gives one piece more than there are matches, with empty pieces kept: "a,,b" split at "," gives
// "a", "" and "b". Without a match the whole subject is the single piece.
std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.emplace_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    out.emplace_back(subject.substr(last));
    return out;
}

std::size_t Regex::group_number(std::string_view name) const {
    const auto it = code_->names.find(name);
    return it == code_->names.end() ? std::string::npos : it->second;
}

// The range check comes first, so an npos from a failed name lookup reads as a group that did not
// take part.
bool RegexMatch::matched(std::size_t g) const { return g < spans_.size() && spans_[g].first != std::string::npos; }
std::size_t RegexMatch::start(std::size_t g) const { return g < spans_.size() ? spans_[g].first : std::string::npos; }
std::size_t RegexMatch::end(std::size_t g) const { return g < spans_.size() ? spans_[g].second : std::string::npos; }

std::string RegexMatch::group(std::size_t g) const {
    if (!matched(g)) return {};
    return std::string(subject_.substr(spans_[g].first, spans_[g].second - spans_[g].first));
}

namespace {
// A default-constructed RegexMatch has no code, hence the null test.
std::size_t lookup(const std::shared_ptr<const RegexCode>& code, std::string_view name) {
    if (!code) return std::string::npos;
    const auto it = code->names.find(name);
    return it == code->names.end() ? std::string::npos : it->second;
}
}  // namespace

std::string RegexMatch::group(std::string_view name) const { return group(lookup(code_, name)); }
std::size_t RegexMatch::start(std::string_view name) const { return start(lookup(code_, name)); }
std::size_t RegexMatch::end(std::string_view name) const { return end(lookup(code_, name)); }

// Escapes ASCII characters other than letters, digits and "_", so "a.b" becomes "a\.b". Letters
// and digits stay bare because a backslash could give them a special meaning, and bytes from 0x80
// up are copied so that multi-byte characters stay whole. Spaces and "#" are escaped too, which
// keeps them literal under VERBOSE.
std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            if (c == '\n') { out += "\\n"; continue; }
            if (c == '\0') { out += "\\x{0}"; continue; }
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace nim
