#pragma once
// Regular expressions in Python's syntax over UTF-8 text, through PCRE2 with UTF and UCP,
// so that \w, \d and \b mean what they mean in Python for str patterns. \s is rewritten
// to Python's white-space set (which also holds U+001C-U+001F) and \Z to the end of the
// text. Offsets are byte offsets. A subject that is not valid UTF-8 matches nothing.
#include "nim_errors.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

class RegexError : public NimError {
public:
    using NimError::NimError;
};

struct RegexCode;

class RegexMatch {
public:
    std::size_t group_count() const { return spans_.size(); }  // group 0 included
    bool matched(std::size_t group) const;
    std::size_t start(std::size_t group = 0) const;  // npos when the group did not take part
    std::size_t end(std::size_t group = 0) const;
    std::string group(std::size_t group = 0) const;  // "" when it did not take part
    std::string group(std::string_view name) const;
    std::size_t start(std::string_view name) const;
    std::size_t end(std::string_view name) const;

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::shared_ptr<const RegexCode> code_;
};

class Regex {
public:
    enum Flags : unsigned { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8 };
    // Throws RegexError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);

    // re.search from byte offset pos.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t pos = 0) const;
    // search again in a subject that an earlier search from offset 0 has already read
    // without error: its UTF-8 is not checked a second time.
    std::optional<RegexMatch> search_again(std::string_view subject, std::size_t pos) const;
    // re.match: anchored at pos.
    std::optional<RegexMatch> match(std::string_view subject, std::size_t pos = 0) const;
    // re.fullmatch of the whole subject.
    std::optional<RegexMatch> fullmatch(std::string_view subject) const;
    // re.finditer, with Python's rule for empty matches.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // re.sub with a function; count 0 replaces all.
    std::string sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                    std::size_t count = 0) const;
    // re.sub with a literal replacement (no group references).
    std::string sub_literal(std::string_view subject, std::string_view replacement,
                            std::size_t count = 0) const;
    // re.split without groups in the pattern.
    std::vector<std::string> split(std::string_view subject) const;
    std::size_t group_number(std::string_view name) const;  // npos when unknown
    const std::string& pattern() const { return pattern_; }

private:
    std::optional<RegexMatch> run(std::string_view subject, std::size_t pos, unsigned options) const;
    // match_data: a PCRE2 match block made for this pattern, reused across calls.
    std::optional<RegexMatch> run(std::string_view subject, std::size_t pos, unsigned options, void* match_data) const;
    std::string pattern_;
    std::shared_ptr<const RegexCode> code_;
};

// The pattern text that matches the text literally (re.escape).
std::string regex_escape(std::string_view text);
// The character-class body of Python's white-space set, for use inside [...].
extern const char* const PY_SPACE_CLASS;

}  // namespace nim
