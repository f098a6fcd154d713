/*
 * Turns a raw transcript into its final wording. _postprocess_transcription runs the steps in a
 * fixed order: intent and command wording, names, fillers, developer corrections, learned
 * corrections and at last spoken numbers as digits; a later step sees the wording the earlier ones
 * left. The learning steps come from SocialHooks and are skipped without one; a std::exception
 * from them is logged and the text goes on. The developer corrections come from a JSON file and
 * sit in one process-wide cache behind a lock, refreshed when the file's time or size changes.
 */
#include "nim_cleanup.hpp"

#include "nim_commands.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace nim {

namespace {

std::string clean(std::string_view text) { return valid_utf8(text) ? std::string(text) : sanitize_utf8(text); }

// A filler or protected expression stands alone: no word character, hyphen or dash next to it.
constexpr const char* NOT_BEFORE = "(?<![\\w\\-\\x{2010}-\\x{2015}])";
constexpr const char* NOT_AFTER = "(?![\\w\\-\\x{2010}-\\x{2015}])";

// Takes the punctuation after the filler along, so "um..." leaves no stray dots. The guards on
// both sides keep "umbrella" whole.
std::string filler() {
    return std::string(NOT_BEFORE) + "(?:uhm+|um+|uh+|erm+|ehm+)" + NOT_AFTER + "(?:\\s*(?:\\.+|[,;:!?]))?";
}

struct CleanupPatterns {
    // Matches "uh-oh" and "uh huh", which carry meaning; without this the bare filler rule would
    // cut "uh huh" down to "huh".
    Regex protect{std::string(NOT_BEFORE) + "uh(?:[ \\t]+|[\\-\\x{2010}-\\x{2015}])(?:oh|huh)" + NOT_AFTER,
                  Regex::IGNORECASE};
    Regex well{"\\b(well|oh),\\s*" + filler(), Regex::IGNORECASE};
    Regex comma{"[,;]\\s*" + filler(), Regex::IGNORECASE};
    Regex alone{filler(), Regex::IGNORECASE};
    Regex blanks{"[ \\t]+"};
    Regex before_punct{"\\s+(?=[,.;:!?])"};
    Regex placeholder{"__QUORVEL_PROTECTED_(\\d+)__"};
    // The lookahead asks for a name after the phrase but does not consume it, so the caller can
    // swap the phrase and keep the separator and the name as they were.
    Regex player_name{"^[" + std::string(WORD_SEPARATORS) + "]*type" + SEP() + "players?" + SEP() +
                          "(?:names|named|name)(?=" + SEP() + "\\S)",
                      Regex::IGNORECASE};
    Regex ascii_words{"[A-Za-z]+"};
};

// Built on first use and shared from then on; the language makes the first construction of a local
// static thread-safe.
const CleanupPatterns& cleanup_patterns() {
    static const CleanupPatterns p;
    return p;
}

void log_change(const char* what, const std::string& before, const std::string& after) {
    log_line(std::string(what) + py_repr(before) + " -> " + py_repr(after));
}

// One learning-service step: its failure is logged and the text goes on unchanged.
template <typename F>
std::string guarded(const std::string& text, const char* failure_line, F&& step) {
    try {
        // An empty result means the step has nothing to change.
        if (std::optional<std::string> out = step(text)) return *out;
    } catch (const std::exception& e) {
        log_line(std::string(failure_line) + e.what());
    }
    return text;
}

}  // namespace

// Works by masking: protected expressions become numbered marks, the fillers are cut, blanks are
// tidied, and the marks are turned back into the kept text. Text that is nothing but fillers comes
// back empty.
std::string _remove_filler_words(std::string_view text_in) {
    const std::string original = clean(text_in);
    if (original.empty()) return original;
    const CleanupPatterns& p = cleanup_patterns();
    std::vector<std::string> kept;
    std::string text = p.protect.sub(original, [&](const RegexMatch& m) {
        const std::string mark = "__QUORVEL_PROTECTED_" + std::to_string(kept.size()) + "__";
        kept.push_back(m.group());
        return mark;
    });
    text = p.well.sub(text, [](const RegexMatch& m) { return m.group(1) + ", "; });
    text = p.comma.sub_literal(text, " ");
    text = p.alone.sub_literal(text, " ");
    // The rules above put a blank where a filler stood, often next to one already there; runs
    // shrink to one, and line breaks are left alone.
    text = p.blanks.sub_literal(text, " ");
    text = p.before_punct.sub_literal(text, "");
    text = py_strip(text);
    text = p.placeholder.sub(text, [&](const RegexMatch& m) {
        const std::size_t n = std::strtoul(m.group(1).c_str(), nullptr, 10);
        // A mark whose number was not handed out in this call stays as it is.
        return n < kept.size() ? kept[n] : m.group();
    });
    if (text != original) log_change("Filler cleanup: ", original, text);
    return text;
}

// ---- developer corrections ----

namespace {

// Identifies a version of the corrections file without reading it; a difference in either field
// makes the file be read again.
struct Signature {
    long long mtime_ns = 0;
    unsigned long long size = 0;
    bool operator==(const Signature&) const = default;
};

// The pattern is shared, so copying the list out of the cache does not compile anything again.
struct CompiledCorrection {
    std::string misheard, term;
    std::shared_ptr<const Regex> pattern;
};

// The map and the compiled list belong together and hold the last valid file. A rejected version
// is remembered in failed and leaves them in force, so putting the earlier file back matches
// signature again without a reload.
struct ContextCache {
    std::mutex lock;
    std::optional<Signature> signature;
    std::optional<Signature> failed;
    CorrectionMap map;
    std::vector<CompiledCorrection> compiled;  // longest misheard text first
};

ContextCache& cache() {
    static ContextCache c;
    return c;
}

struct ContextError {
    std::string text;
};

// Turns the file's "term: list of mishearings" into pairs of mishearing and term: {"Kubernetes":
// ["cooper netties"]} gives ("cooper netties", "Kubernetes"). One malformed entry throws and so
// rejects the whole file, while null lists and blank strings are passed over.
CorrectionMap parse_context(const std::string& raw) {
    if (!valid_utf8(raw)) throw ContextError{"file is not valid UTF-8 text"};
    const auto doc = parse_json(raw);
    if (!doc) throw ContextError{"file is not valid JSON"};
    if (!doc->is_object()) throw ContextError{"top-level JSON value must be an object"};
    const Json* corrections = nullptr;
    // "terms" counts only when "corrections" is absent or null.
    for (const char* key : {"corrections", "terms"}) {
        const auto it = doc->find(key);
        if (it != doc->end() && !it->is_null()) {
            corrections = &*it;
            break;
        }
    }
    CorrectionMap map;
    // An object with neither key is a valid file without corrections, not an error, and so
    // replaces the ones loaded before.
    if (!corrections) return map;
    if (!corrections->is_object()) throw ContextError{"\"corrections\" must be a JSON object"};
    // Position in map of each mishearing seen so far. The comparison is exact, so spellings that
    // differ in case stay separate entries.
    std::unordered_map<std::string, std::size_t> index;
    for (auto it = corrections->begin(); it != corrections->end(); ++it) {
        const std::string term = py_strip(it.key());
        if (term.empty()) continue;
        if (term.find_first_of("<>\r\n") != std::string::npos)
            throw ContextError{"term contains an unsupported character: " + py_repr(term)};
        if (it->is_null()) continue;
        if (!it->is_array()) throw ContextError{"mishearings for " + py_repr(term) + " must be a list"};
        for (const auto& item : *it) {
            if (!item.is_string()) throw ContextError{"mishearing for " + py_repr(term) + " must be a string"};
            const std::string misheard = py_strip(item.get<std::string>());
            if (misheard.empty()) continue;
            const auto found = index.find(misheard);
            if (found != index.end()) {
                map[found->second].second = term;  // the later term wins, the place stays
            } else {
                index.emplace(misheard, map.size());
                map.emplace_back(misheard, term);
            }
        }
    }
    return map;
}

// The lookarounds ask for no word character on either side. Unlike \b they also work for a
// mishearing that ends in a symbol, such as "c++", where \b would demand a letter right after it.
std::vector<CompiledCorrection> compile(const CorrectionMap& map) {
    std::vector<CompiledCorrection> out;
    for (const auto& [misheard, term] : map)
        out.push_back({misheard, term,
                       std::make_shared<const Regex>("(?<!\\w)" + regex_escape(misheard) + "(?!\\w)",
                                                     Regex::IGNORECASE)});
    // Longer texts go first so that a short mishearing cannot break up a longer one containing it;
    // equal lengths keep the file map's order.
    std::stable_sort(out.begin(), out.end(), [](const CompiledCorrection& a, const CompiledCorrection& b) {
        return utf8_length(a.misheard) > utf8_length(b.misheard);
    });
    return out;
}

// The current compiled corrections (empty unless the developer file is allowed and valid).
std::vector<CompiledCorrection> current_corrections(CorrectionMap* map_out) {
    // Returns copies, so the caller can run the patterns after the lock is released. When the file
    // is not allowed, map_out is left untouched.
    ContextCache& c = cache();
    if (!_context_file_allowed()) return {};
    const fs::path path = config_path(TRANSCRIPTION_CONTEXT_FILE);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        // A file that is there but cannot be examined is no reason to drop corrections that
        // worked, so the last valid ones stay in use.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            log_line("Transcription context warning: could not stat " + path.string() + ": " + ec.message());
            std::lock_guard g(c.lock);
            if (map_out) *map_out = c.map;
            return c.compiled;
        }
        // A missing file switches the corrections off. Clearing both signatures makes a file put
        // back later load again even if its time and size are unchanged.
        std::lock_guard g(c.lock);
        c.signature.reset();
        c.failed.reset();
        c.map.clear();
        c.compiled.clear();
        return {};
    }
    Signature sig;
    const auto mtime = fs::last_write_time(path, ec);
    // Skipped after a failed time query, since a successful size query would clear the error
    // checked below.
    const auto size = ec ? 0 : fs::file_size(path, ec);
    if (ec) {
        log_line("Transcription context warning: could not stat " + path.string() + ": " + ec.message());
        std::lock_guard g(c.lock);
        if (map_out) *map_out = c.map;
        return c.compiled;
    }
    // Taken before the contents are read: if the file changes in between, the stored signature is
    // the older one and the next call loads it again.
    sig.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    sig.size = size;
    {
        std::lock_guard g(c.lock);
        // A version already rejected is not parsed again either; it returns the last valid
        // corrections.
        if (c.signature == sig || c.failed == sig) {
            if (map_out) *map_out = c.map;
            return c.compiled;
        }
    }
    std::string failure;
    CorrectionMap map;
    // Reading and parsing run without the lock, so other callers need not wait for the disk. Two
    // threads may load the same version at once; the second then stores its result over the first.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ContextError{"could not read the file"};
        std::stringstream ss;
        ss << in.rdbuf();
        map = parse_context(ss.str());
    } catch (const ContextError& e) {
        failure = e.text;
    }
    std::lock_guard g(c.lock);
    if (!failure.empty()) {
        // Logs a broken version once; another thread may have recorded it since the check above.
        if (c.failed != sig) {
            log_line("Transcription context warning: keeping last valid configuration; could not load " +
                     path.string() + ": " + failure);
            c.failed = sig;
        }
    } else {
        c.signature = sig;
        c.map = std::move(map);
        c.compiled = compile(c.map);
        c.failed.reset();
        log_line("Transcription context file loaded: 0 manual keywords, " + std::to_string(c.map.size()) +
                 " local corrections");
    }
    if (map_out) *map_out = c.map;
    return c.compiled;
}

}  // namespace

// Read from the environment at each call. Just the exact value "1" counts; "true" or "yes" leave
// the file unused.
bool _context_file_allowed() {
    const char* v = std::getenv("NIM_DEV_CONTEXT");
    return v != nullptr && std::string_view(v) == "1";
}

// Empty when the file is not allowed or does not exist; after a failed load, the last valid map.
CorrectionMap _load_transcription_context() {
    CorrectionMap map;
    current_corrections(&map);
    return map;
}

std::string _apply_transcription_corrections(std::string_view text_in) {
    std::string text = clean(text_in);
    if (text.empty()) return text;
    // The corrections run one after another on the same text, so a term put in by one can be
    // matched by a later one.
    for (const auto& c : current_corrections(nullptr)) {
        std::size_t n = 0;
        text = c.pattern->sub(text, [&](const RegexMatch&) {
            ++n;
            return c.term;
        });
        if (n)
            log_line("Transcription correction: " + py_repr(c.misheard) + " -> " + py_repr(c.term) + " (" +
                     std::to_string(n) + "x)");
    }
    return text;
}

// ---- spoken numbers ----

namespace {

enum class Kind { none, unit, tens, scale, joiner };

struct NumberWord {
    Kind kind;
    long long value;
};

// Expects lower case. "and" is in the table as a joiner with no value, because it can stand inside
// a number.
NumberWord number_word(const std::string& w) {
    static const std::unordered_map<std::string, NumberWord> table = [] {
        std::unordered_map<std::string, NumberWord> t;
        const char* units[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                               "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                               "seventeen", "eighteen", "nineteen"};
        for (int i = 0; i < 20; ++i) t[units[i]] = {Kind::unit, i};
        const char* tens[] = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
        for (int i = 0; i < 8; ++i) t[tens[i]] = {Kind::tens, (i + 2) * 10};
        t["hundred"] = {Kind::scale, 100};
        t["thousand"] = {Kind::scale, 1000};
        t["million"] = {Kind::scale, 1000000};
        t["and"] = {Kind::joiner, 0};
        return t;
    }();
    const auto it = table.find(w);
    return it == table.end() ? NumberWord{Kind::none, 0} : it->second;
}

bool is_number_word(const std::string& w) { return number_word(w).kind != Kind::none; }
// Unlike is_number_word, leaves out "and", which alone is no sign of a number nearby.
bool is_value_word(const std::string& w) {
    const Kind k = number_word(w).kind;
    return k != Kind::none && k != Kind::joiner;
}
// Words that ordinary speech uses without counting; alone they become digits only if their
// surroundings speak for it.
bool is_word_like(const std::string& w) {
    return w == "one" || w == "hundred" || w == "thousand" || w == "million";
}
bool is_link(const std::string& w) { return w == "or" || w == "to" || w == "and"; }

}  // namespace

// Splits a run of number words into (first, one past last, value). It adds words up while they can
// still belong to one number and starts the next where they cannot: "nineteen eighty four" gives
// 19 and 84, "two hundred and five" gives 205. The first word of a number is accepted in any case,
// so a range is not empty and the loop moves on.
std::vector<std::tuple<std::size_t, std::size_t, long long>> _split_number_words(
    const std::vector<std::string>& words) {
    std::vector<std::tuple<std::size_t, std::size_t, long long>> out;
    std::size_t i = 0;
    const std::size_t n = words.size();
    while (i < n) {
        const NumberWord first = number_word(words[i]);
        if (first.kind == Kind::none || first.kind == Kind::joiner) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        // group collects the part below the next thousand or million, total what those have
        // already closed. The seen flags mark the places taken in group.
        long long total = 0, group = 0;
        bool hundred_seen = false, tens_seen = false, units_seen = false, last_scale = false;
        long long last_big = 0;  // the last thousand or million taken; 0 for none
        // The point just after the last scale word, with the sums reached there: where the number
        // is cut if the words after it turn out to begin another one.
        std::size_t restart = begin;
        long long restart_total = 0, restart_group = 0;
        std::size_t k = begin;
        bool cut = false;
        for (; k < n; ++k) {
            const NumberWord w = number_word(words[k]);
            bool ends = false;
            switch (w.kind) {
                case Kind::joiner: {
                    const Kind next = k + 1 < n ? number_word(words[k + 1]).kind : Kind::none;
                    // "and" continues a number just after a scale word and before a unit or ten.
                    // "five and six" stays two numbers, and the "and" itself falls outside both.
                    if (last_scale && (next == Kind::unit || next == Kind::tens)) last_scale = false;
                    else ends = true;
                    break;
                }
                case Kind::unit:
                    // Zero can open a number but not continue one: "twenty zero" gives 20 and 0.
                    if (w.value == 0 && k != begin) ends = true;
                    else if (w.value >= 10) {
                        // Ten to nineteen fill both the tens and the units place, so "twenty
                        // fifteen" gives 20 and 15.
                        if (tens_seen || units_seen) ends = true;
                        else tens_seen = units_seen = true;
                    } else {
                        if (units_seen) ends = true;
                        else units_seen = true;
                    }
                    if (!ends) {
                        group += w.value;
                        last_scale = false;
                    }
                    break;
                case Kind::tens:
                    if (tens_seen || units_seen) ends = true;
                    else {
                        tens_seen = true;
                        group += w.value;
                        last_scale = false;
                    }
                    break;
                case Kind::scale:
                    if (w.value == 100) {
                        // A second "hundred" means the words since the first belong to a new
                        // number: "two hundred five hundred" is cut back to 200, and 500 follows.
                        if (hundred_seen || group >= 100) {
                            ends = true;
                            cut = restart > begin && (tens_seen || units_seen);
                        } else {
                            // A bare "hundred" counts as 100, and "nineteen hundred" gives 1900.
                            // The lower places are free again afterwards.
                            group = std::max(group, 1LL) * 100;
                            hundred_seen = true;
                            tens_seen = units_seen = false;
                        }
                    } else {
                        // Big scales have to fall. In "two thousand five thousand" the second
                        // "thousand" ends the number, and the cut returns "five" to the next one:
                        // 2000 and 5000 rather than 2005 and 1000.
                        if (last_big != 0 && last_big <= w.value) {
                            ends = true;
                            cut = restart > begin && (hundred_seen || tens_seen || units_seen);
                        } else {
                            total += std::max(group, 1LL) * w.value;
                            group = 0;
                            last_big = w.value;
                            hundred_seen = tens_seen = units_seen = false;
                        }
                    }
                    if (!ends) {
                        last_scale = true;
                        restart = k + 1;
                        restart_total = total;
                        restart_group = group;
                    }
                    break;
                case Kind::none: ends = true; break;
            }
            if (ends) break;
        }
        if (cut) {
            out.emplace_back(begin, restart, restart_total + restart_group);
            i = restart;
        } else {
            out.emplace_back(begin, k, total + group);
            i = k;
        }
    }
    return out;
}

// Collects the ASCII words with their byte ranges, joins neighbouring number words into runs, and
// replaces the numbers _split_number_words finds in them. A lone "one", "hundred", "thousand" or
// "million" stays a word unless its context shows a number.
std::string _normalize_spoken_numbers(std::string_view text_in) {
    const std::string original = clean(text_in);
    if (original.empty()) return original;
    struct Word {
        std::size_t start, end;
        std::string lower;
    };
    std::vector<Word> words;
    for (const auto& m : cleanup_patterns().ascii_words.find_all(original))
        words.push_back({m.start(), m.end(), ascii_lower(m.group())});
    // Blanks and hyphens join number words, other characters part them: "twenty-five" is one run,
    // "twenty, five" is two.
    auto between_only_blanks = [&](std::size_t a, std::size_t b) {
        for (std::size_t p = a; p < b; ++p) {
            const char c = original[p];
            if (c != '-' && !py_isspace(static_cast<unsigned char>(c))) {
                // a non-ASCII white-space character is checked as a code point
                if (static_cast<unsigned char>(c) < 0x80) return false;
                const std::u32string cps = decode_utf8(std::string_view(original).substr(a, b - a));
                for (char32_t cp : cps)
                    if (cp != U'-' && !py_isspace(cp)) return false;
                return true;
            }
        }
        return true;
    };
    struct Replacement {
        std::size_t start, end;
        std::string digits;
    };
    std::vector<Replacement> replacements;
    std::size_t i = 0;
    while (i < words.size()) {
        // A run cannot begin with "and", but may end with one; the split leaves it out of the
        // range, so it stays in the text.
        if (!is_number_word(words[i].lower) || words[i].lower == "and") {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < words.size() && is_number_word(words[j + 1].lower) &&
               between_only_blanks(words[j].end, words[j + 1].start))
            ++j;
        // Does the run stay a word?
        std::vector<std::size_t> real;
        for (std::size_t k = i; k <= j; ++k)
            if (words[k].lower != "and") real.push_back(k);
        bool stays = real.size() == 1 && is_word_like(words[real[0]].lower);
        if (stays) {
            const std::string* before = i > 0 ? &words[i - 1].lower : nullptr;
            const std::string* after = j + 1 < words.size() ? &words[j + 1].lower : nullptr;
            // A value word next door but outside the run means counting: "one, two" becomes "1,
            // 2".
            if ((before && is_value_word(*before)) || (after && is_value_word(*after))) stays = false;
            // The same across a link word: in "two or one" the "two" makes the last word a number
            // as well.
            if (stays && before && is_link(*before) && i > 1 && is_value_word(words[i - 2].lower)) stays = false;
            if (stays && after && is_link(*after) && j + 2 < words.size() && is_value_word(words[j + 2].lower))
                stays = false;
            if (stays) {
                // With no ASCII letter or digit outside the run, the word is the whole utterance
                // and becomes a digit: "One." gives "1.", while "one of them" stays.
                bool outside = false;
                auto scan = [&](std::size_t a, std::size_t b) {
                    for (std::size_t p = a; p < b && !outside; ++p) {
                        const char c = original[p];
                        outside = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                    }
                };
                scan(0, words[i].start);
                scan(words[j].end, original.size());
                stays = outside;
            }
        }
        if (!stays) {
            std::vector<std::string> run;
            for (std::size_t k = i; k <= j; ++k) run.push_back(words[k].lower);
            // The split counts words within the run; adding i leads back to the byte ranges of the
            // original text.
            for (const auto& [a, b, value] : _split_number_words(run))
                replacements.push_back({words[i + a].start, words[i + b - 1].end, std::to_string(value)});
        }
        i = j + 1;
    }
    std::string text = original;
    // Back to front, because a replacement changes the length and would shift the offsets of those
    // after it.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
        text.replace(it->start, it->end - it->start, it->digits);
    if (text != original) log_change("Number normalization: ", original, text);
    return text;
}

// ---- the pipeline ----

std::string _fix_names(const std::string& text, SocialHooks& social, const NameFix& fix) {
    const SocialHooks::PrefixLookup lookup = [&social](const std::string& words) -> std::optional<std::string> {
        try {
            // Both levels can be empty, and either one means there is no mapping.
            auto r = social.resolve_adaptive_alias("social_prefix", words);
            if (r && *r) return **r;
        } catch (const std::exception&) {
            // a failing lookup counts as no mapping
        }
        return std::nullopt;
    };
    const std::optional<std::size_t> start = social.name_target_offset(text, &lookup);
    if (!start) return text;
    // The offset counts characters while substr counts bytes; they differ as soon as a non-ASCII
    // letter comes before the name.
    const std::size_t at = utf8_prefix_chars(text, *start).size();
    // The fix sees just the part from the name on, so the words before it come back unchanged.
    const std::optional<std::string> fixed = fix(text.substr(at), true);
    if (!fixed) return text;
    return text.substr(0, at) + *fixed;
}

// A null social leaves the command wording, the fillers, the developer corrections and the
// numbers.
std::string _postprocess_transcription(std::string_view text_in, SocialHooks* social) {
    std::string text = clean(text_in);
    if (text.empty()) return text;
    if (social) {
        text = guarded(text, "Adaptive intent-correction warning: ",
                       [&](const std::string& t) { return social->apply_adaptive_intent_correction(t); });
        text = guarded(text, "Name/number word correction warning: ",
                       [&](const std::string& t) { return social->apply_bare_type_word_correction(t); });
    }
    if (auto bare = bare_type_line(text)) text = *bare;
    if (social)
        text = guarded(text, "Type word correction warning: ",
                       [&](const std::string& t) { return social->apply_type_word_correction(t); });
    if (auto m = cleanup_patterns().player_name.match(text)) text = "Type player name" + text.substr(m->end());
    // The "raw" and "number" modes leave here, so none of the name, filler, correction and number
    // steps below touch their text.
    if (auto split = split_type_line(text); split && (split->mode == "raw" || split->mode == "number"))
        return text;
    if (social) {
        const std::string before = text;
        text = guarded(text, "SocialContext name-normalization warning: ", [&](const std::string& t) {
            return std::optional<std::string>(_fix_names(t, *social, [&](const std::string& s, bool first) {
                return social->canonicalize_transcript_names(s, first);
            }));
        });
        if (text != before) log_change("SocialContext name normalization: ", before, text);
    }
    // Fillers go before the corrections, so one spoken in the middle of a misheard phrase no
    // longer keeps it from matching.
    text = _remove_filler_words(text);
    text = _apply_transcription_corrections(text);
    if (social) {
        text = guarded(text, "SocialContext name one-shot warning: ",
                       [&](const std::string& t) { return social->apply_name_one_shot(t, 1.0); });
        text = guarded(text, "SocialContext learned-correction warning: ", [&](const std::string& t) {
            return std::optional<std::string>(_fix_names(t, *social, [&](const std::string& s, bool first) {
                return social->apply_learned_corrections(s, first);
            }));
        });
    }
    // Last, so that the name and correction steps above still see number words as words.
    return _normalize_spoken_numbers(text);
}

}  // namespace nim
