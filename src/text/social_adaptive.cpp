#include "social_adaptive.hpp"

#include "nim_commands.hpp"
#include "nim_difflib.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>

namespace nim {

namespace {

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// str.replace: every occurrence, left to right, without overlaps.
std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(s, pos);
    return out;
}

std::string only_ascii_letters(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= 'a' && c <= 'z') out += c;
    return out;
}

std::string soft_c(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == 'c' && (s[i + 1] == 'e' || s[i + 1] == 'i' || s[i + 1] == 'y')) out[i] = 's';
    return out;
}

std::string collapse_repeats(const std::string& s) {
    std::string out;
    for (char c : s)
        if (out.empty() || out.back() != c) out += c;
    return out;
}

}  // namespace

std::string adaptive_key(std::string_view text) {
    const std::string clean = sanitize_utf8(text);
    std::string spaced;
    bool in_run = false;
    for (char c : clean) {
        const bool punct = c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
        if (punct) {
            if (!in_run) spaced += ' ';
            in_run = true;
        } else {
            spaced += c;
            in_run = false;
        }
    }
    return collapse_whitespace(casefold(spaced));
}

std::string mapping_target_key(std::string_view text) {
    return collapse_whitespace(casefold(text));
}

std::vector<std::string> _adaptive_words(std::string_view text) {
    std::vector<std::string> words;
    const std::u32string cps = decode_utf8(text);
    auto apostrophe = [](char32_t c) { return c == U'\'' || c == U'\u2019'; };
    std::size_t i = 0;
    while (i < cps.size()) {
        if (!py_isalnum(cps[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < cps.size() && py_isalnum(cps[i])) ++i;
        while (i + 1 < cps.size() && apostrophe(cps[i]) && py_isalnum(cps[i + 1])) {
            ++i;
            while (i < cps.size() && py_isalnum(cps[i])) ++i;
        }
        words.push_back(encode_utf8(std::u32string_view(cps).substr(start, i - start)));
    }
    return words;
}

std::string _words_key(std::string_view text) {
    std::string out;
    for (const auto& w : _adaptive_words(text)) {
        if (!out.empty()) out += ' ';
        out += casefold(w);
    }
    return out;
}

std::string sound_key(std::string_view text) {
    std::string s = only_ascii_letters(adaptive_key(text));
    const bool short_text = !s.empty() && s.size() <= SHORT_SOUND_LETTERS;
    s = soft_c(s);
    s = replace_all(s, "eigh", "a");
    s = replace_all(s, "igh", "i");
    static const std::pair<const char*, const char*> rows[] = {
        {"ph", "f"}, {"sh", "s"}, {"ch", "k"}, {"ck", "k"}, {"qu", "kw"}, {"wh", "w"}, {"x", "ks"}, {"z", "s"},
        {"v", "f"},  {"c", "k"},  {"q", "k"},  {"d", "t"},  {"b", "p"},   {"g", "k"},  {"y", "i"}};
    for (const auto& [from, to] : rows) s = replace_all(s, from, to);
    if (s.empty()) return "";
    std::string out(1, s[0]);
    bool keep_vowel = short_text && !is_vowel(s[0]);
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (is_vowel(c) && keep_vowel) {
            out += c;
            keep_vowel = false;
            continue;
        }
        if (is_vowel(c) || c == 'h' || c == 'w') continue;
        out += c;
    }
    return collapse_repeats(out);
}

double _sound_score(std::string_view heard, std::string_view said) {
    if (heard.empty() || said.empty()) return 0.0;
    double score = similarity_ratio(heard, said);
    if (heard.size() == 3 && said.size() == 3 && heard[1] == said[1] && is_vowel(heard[1]) &&
        ((heard[0] != said[0]) != (heard[2] != said[2])))
        score = std::max(score, 0.8);
    return score;
}

std::string fine_key(std::string_view text) {
    std::string s = soft_c(only_ascii_letters(casefold(text)));
    static const std::pair<const char*, const char*> rows[] = {
        {"ph", "f"}, {"sh", "s"}, {"ch", "k"}, {"ck", "k"}, {"qu", "kw"}, {"wh", "w"}, {"kn", "n"},
        {"wr", "r"}, {"x", "ks"}, {"z", "s"},  {"v", "f"},  {"c", "k"},   {"q", "k"},  {"d", "t"},
        {"b", "p"},  {"g", "k"},  {"y", "i"},  {"th", "t"}, {"ee", "i"},  {"ea", "i"}, {"oo", "u"},
        {"ou", "u"}, {"ai", "a"}, {"ow", "o"}, {"oa", "o"}, {"ue", "u"},  {"ew", "u"}};
    for (const auto& [from, to] : rows) s = replace_all(s, from, to);
    if (s.size() > 2 && s.back() == 'e') s.pop_back();
    s.erase(std::remove(s.begin(), s.end(), 'h'), s.end());
    return collapse_repeats(s);
}

double _fine_cost(char letter) { return is_vowel(letter) ? 0.5 : 1.0; }

double fine_key_score(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0.0;
    std::vector<double> prev(b.size() + 1), cur(b.size() + 1);
    prev[0] = 0.0;
    for (std::size_t j = 1; j <= b.size(); ++j) prev[j] = prev[j - 1] + _fine_cost(b[j - 1]);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = prev[0] + _fine_cost(a[i - 1]);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const char x = a[i - 1], y = b[j - 1];
            const double sub = x == y ? 0.0 : (is_vowel(x) && is_vowel(y)) ? 0.5 : 1.0;
            cur[j] = std::min({prev[j] + _fine_cost(x), cur[j - 1] + _fine_cost(y), prev[j - 1] + sub});
        }
        std::swap(prev, cur);
    }
    double ta = 0.0, tb = 0.0;
    for (char c : a) ta += _fine_cost(c);
    for (char c : b) tb += _fine_cost(c);
    return std::max(0.0, 1.0 - prev[b.size()] / std::max(ta, tb));
}

double fine_score(std::string_view heard, std::string_view said) {
    return fine_key_score(fine_key(heard), fine_key(said));
}

SoundsAlike sounds_alike(std::string_view heard, std::string_view said) {
    auto letters = [](std::string_view t) {
        std::string k = adaptive_key(t);
        k.erase(std::remove(k.begin(), k.end(), ' '), k.end());
        return k;
    };
    const std::string a = letters(heard), b = letters(said);
    if (a.empty() || b.empty()) return {};
    SoundsAlike r;
    r.letter_score = similarity_ratio(a, b);
    r.sound_score = _sound_score(sound_key(heard), sound_key(said));
    r.passes = r.sound_score >= SOUND_ALIKE_KEY_THRESHOLD || r.letter_score >= SOUND_ALIKE_LETTER_THRESHOLD;
    return r;
}

bool clearly_unlike(double letter_score, double sound_score) {
    return sound_score < SOUND_UNLIKE_KEY_BELOW && letter_score < SOUND_UNLIKE_LETTER_BELOW;
}

double _sound_adjusted(double weight, bool alike, double letter_score, double sound_score) {
    if (alike) return weight < 0.96 ? std::min(0.96, weight + SOUND_ALIKE_BONUS) : weight;
    if (clearly_unlike(letter_score, sound_score)) return std::max(0.0, weight - SOUND_UNLIKE_PENALTY);
    return weight;
}

// ---- typed-mapping rules ----

const std::map<std::string, std::string, std::less<>>& _EMOTE_WORDS_BY_ACTION() {
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> out;
        for (const auto& [phrase, command] : command_tables().WOW_EMOTE_ALL_ACTIONS) {
            const std::string key = casefold(py_strip(command));
            std::size_t slashes = 0;
            while (slashes < key.size() && key[slashes] == '/') ++slashes;
            auto it = out.find(key);
            if (it == out.end()) out.emplace(key, phrase);
            else if (phrase == key.substr(slashes) && it->second != key.substr(slashes)) it->second = phrase;
        }
        return out;
    }();
    return table;
}

std::string _emote_word_for_action(std::string_view action) {
    const auto& table = _EMOTE_WORDS_BY_ACTION();
    auto it = table.find(casefold(py_strip(action)));
    return it == table.end() ? std::string() : it->second;
}

std::pair<std::string, std::string> merged_emote_kind(std::string_view kind, std::string_view target) {
    if (kind == "command") {
        const auto& table = _EMOTE_WORDS_BY_ACTION();
        if (auto it = table.find(casefold(py_strip(target))); it != table.end()) return {"emote_action", it->second};
    }
    return {std::string(kind), std::string(target)};
}

}  // namespace nim
