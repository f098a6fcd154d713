#define PCRE2_CODE_UNIT_WIDTH 8
#include "speech_tokenizer.hpp"

#include <pcre2.h>

#include <algorithm>
#include <climits>

#include "nim_files.hpp"
#include "nim_utf8.hpp"
#include "speech_model_file.hpp"

namespace nim::speech {

namespace {
// Alternatives are tried in order, so "it's" splits into "it" and "'s". A single space joins the
// word after it, and \s+(?!\S) leaves the last space of a run for that word: "a  b" with two
// spaces gives "a", " " and " b".
constexpr const char* SPLIT_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
}

// Owns the compiled pattern. Copying is disabled because two owners would free the same code
// twice.
struct Tokenizer::Pattern {
    pcre2_code* code = nullptr;
    Pattern() {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // UTF and UCP make the classes work on Unicode characters, and MATCH_INVALID_UTF lets a
        // text with broken UTF-8 be searched instead of being rejected as a whole.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SPLIT_PATTERN), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        if (!code) throw SpeechError("tokenizer pattern does not compile");
    }
    ~Pattern() { pcre2_code_free(code); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
};

Tokenizer::Tokenizer() : pattern_(std::make_unique<Pattern>()) {
    // The GPT-2 byte map: printable bytes stand for themselves, the others take code points from 256 on.
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool keep = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const char32_t cp = keep ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
        std::string s;
        append_utf8(s, cp);
        byte_char_[static_cast<std::size_t>(b)] = s;
        // The inverse is unambiguous, because kept bytes stay below 256 and the others start
        // there.
        char_byte_[cp] = static_cast<std::uint8_t>(b);
    }
}

// The moves and the destructor are defaulted here, where Pattern is a complete type, as unique_ptr
// needs that to delete it. A moved-from tokenizer has no pattern and must be assigned again before
// encode is used.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_json(const Json& doc) {
    // Goes through text to rebuild the document as the sorted type, at the cost of one dump and
    // one parse.
    return from_json(nlohmann::json::parse(doc.dump()));
}

// A plain (sorted) JSON object: an order-keeping one inserts in linear time, far too slow for a
// vocabulary of fifty thousand tokens.
Tokenizer Tokenizer::from_json(const nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object()) {
        throw SpeechError("tokenizer.json has no model");
    }
    const nlohmann::json& model = doc["model"];
    // A missing type is accepted; one that is present must be "BPE".
    if (model.contains("type") && model["type"] != "BPE") throw SpeechError("tokenizer.json is not a BPE tokenizer");
    if (!model.contains("vocab") || !model["vocab"].is_object()) throw SpeechError("tokenizer.json has no vocabulary");
    Tokenizer t;
    // Ids index a table, so a few bytes of JSON naming a huge id would ask for gigabytes;
    // Whisper's vocabularies stop near 52,000.
    constexpr long long id_limit = (1 << 20) - 1;
    auto add_token = [&t](const std::string& token, long long id) {
        // Checked as long long before the cast to int, so a huge id can't wrap into the valid
        // range.
        if (id < 0 || id > id_limit) throw SpeechError("tokenizer.json has a bad token id");
        const int i = static_cast<int>(id);
        // Grows the table to reach the id: id 5 in an empty table makes it 6 long. Ids that are
        // never named keep an empty string, which decode turns into nothing.
        if (static_cast<std::size_t>(i) >= t.id_to_token_.size()) t.id_to_token_.resize(static_cast<std::size_t>(i) + 1);
        t.id_to_token_[static_cast<std::size_t>(i)] = token;
        t.vocab_[token] = i;
    };
    for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it) {
        if (!it.value().is_number_integer()) throw SpeechError("tokenizer.json has a bad token id");
        add_token(it.key(), it.value().get<long long>());
    }
    if (model.contains("merges") && model["merges"].is_array()) {
        int rank = 0;
        for (const nlohmann::json& m : model["merges"]) {
            std::string key;
            if (m.is_string()) {
                key = m.get<std::string>();
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                key = m[0].get<std::string>() + " " + m[1].get<std::string>();
            } else {
                throw SpeechError("tokenizer.json has a bad merge");
            }
            // The position in the list is the rank, lower merging first. A repeated pair keeps its
            // first rank, though the counter still advances.
            t.merge_rank_.emplace(std::move(key), rank++);
        }
    }
    if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
        for (const nlohmann::json& a : doc["added_tokens"]) {
            if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id") ||
                !a["id"].is_number_integer()) {
                throw SpeechError("tokenizer.json has a bad added token");
            }
            const std::string content = a["content"].get<std::string>();
            // Runs after the vocabulary, so an added token replaces an entry with the same text or
            // the same id.
            add_token(content, a["id"].get<long long>());
            // Empty content is kept out of added_, since encode reads content[0] and an empty
            // match would never advance.
            if (!content.empty()) t.added_.emplace_back(content, a["id"].get<int>());
        }
    }
    // encode takes the first added token that fits, so the longer one must come first when one is
    // a prefix of another. Equal lengths keep the file's order.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
}

Tokenizer Tokenizer::load(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) throw SpeechError("cannot read " + path.string());
    // With exceptions turned off a syntax error yields a discarded value, which is reported below
    // as a SpeechError.
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) throw SpeechError(path.filename().string() + " is not valid JSON");
    return from_json(doc);
}

// Expects the spelling used in the file: a vocabulary word with a leading space is found with
// U+0120 in front, not with a plain space.
std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
    auto it = vocab_.find(std::string(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

std::vector<int> Tokenizer::encode_piece(const std::string& piece) const {
    // Symbols: the byte stand-ins of the piece, merged by rank until no pair is in the table.
    std::vector<std::string> parts;
    for (unsigned char c : piece) parts.push_back(byte_char_[c]);
    while (parts.size() > 1) {
        int best = INT_MAX;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = merge_rank_.find(parts[i] + " " + parts[i + 1]);
            // The lowest rank wins over position. With "u g" at rank 0 and "h u" at rank 1, the
            // parts h, u, g become h, ug, and the next round looks for "h ug".
            if (it != merge_rank_.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == INT_MAX) break;
        // Merge every occurrence of the best pair, left to right.
        const std::string a = parts[at], b = parts[at + 1];
        std::vector<std::string> merged;
        for (std::size_t i = 0; i < parts.size();) {
            if (i + 1 < parts.size() && parts[i] == a && parts[i + 1] == b) {
                // Occurrences don't overlap: merging a with a in a, a, a leaves aa, a.
                merged.push_back(a + b);
                i += 2;
            } else {
                merged.push_back(parts[i]);
                ++i;
            }
        }
        parts = std::move(merged);
    }
    std::vector<int> ids;
    for (const auto& p : parts) {
        auto it = vocab_.find(p);
        if (it != vocab_.end()) {
            ids.push_back(it->second);
        } else {  // a symbol outside the vocabulary: fall back to its bytes
            const std::u32string cps = decode_utf8(p);
            for (char32_t cp : cps) {
                std::string one;
                append_utf8(one, cp);
                auto jt = vocab_.find(one);
                if (jt != vocab_.end()) ids.push_back(jt->second);
            }
        }
    }
    return ids;
}

namespace {

// Calls piece() for each part of chunk the pattern cuts out (and for each byte nothing matches).
template <class F>
void for_each_piece(pcre2_code* code, std::string_view chunk, F piece) {
    // Chunks are often empty, for example between two adjacent added tokens or after a final one.
    if (chunk.empty()) return;
    // The holder frees the match data even when piece throws.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> holder(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    pcre2_match_data* md = holder.get();
    if (!md) throw SpeechError("out of memory");
    PCRE2_SIZE start = 0;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(chunk.data());
    while (start < chunk.size()) {
        const int rc = pcre2_match(code, subject, chunk.size(), start, 0, md, nullptr);
        if (rc < 0) {  // nothing matches from here (invalid UTF-8): one byte on its own
            piece(chunk.substr(start, 1));
            ++start;
            continue;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        // A match may begin later than start; the bytes it passed over are handed on as one piece
        // so that no text is lost.
        if (ov[0] > start) piece(chunk.substr(start, ov[0] - start));
        // Each alternative of the pattern takes at least one character; this branch keeps start
        // moving should a match be empty, which would otherwise repeat forever.
        if (ov[1] == ov[0]) {
            start = ov[0] + 1;
            continue;
        }
        piece(chunk.substr(ov[0], ov[1] - ov[0]));
        start = ov[1];
    }
}

}  // namespace

std::vector<std::string> Tokenizer::split(std::string_view text) {
    // Compiled once, on the first call, because a static method has no pattern_ to use. Added
    // tokens aren't recognised here, so their text is split like any other.
    static const Pattern pattern;
    std::vector<std::string> out;
    for_each_piece(pattern.code, text, [&](std::string_view p) { out.emplace_back(p); });
    return out;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
    std::vector<int> ids;
    auto encode_plain = [&](std::string_view chunk) {
        for_each_piece(pattern_->code, chunk, [&](std::string_view p) {
            auto piece = encode_piece(std::string(p));
            ids.insert(ids.end(), piece.begin(), piece.end());
        });
    };
    // plain marks the start of the text not yet encoded and pos the place being tested. In
    // "ab<|x|>c", with "<|x|>" as an added token, the hit at 2 encodes "ab", adds the id and sets
    // both to 7; the "c" is left for the call after the loop.
    std::size_t pos = 0, plain = 0;
    while (pos < text.size()) {
        bool hit = false;
        for (const auto& [content, id] : added_) {
            if (content[0] == text[pos] && text.substr(pos, content.size()) == content) {
                // The text before the token is encoded first to keep the ids in order. As the
                // chunk ends here, the pattern's lookahead doesn't see the token's characters.
                encode_plain(text.substr(plain, pos - plain));
                ids.push_back(id);
                pos += content.size();
                plain = pos;
                hit = true;
                break;
            }
        }
        if (!hit) ++pos;
    }
    encode_plain(text.substr(plain));
    return ids;
}

std::string Tokenizer::decode(std::span<const int> ids, int limit) const {
    std::string bytes;
    for (int id : ids) {
        // Negative ids and ids past the table are skipped too, not reported.
        if (id < 0 || id >= limit || static_cast<std::size_t>(id) >= id_to_token_.size()) continue;
        for (char32_t cp : decode_utf8(id_to_token_[static_cast<std::size_t>(id)])) {
            auto it = char_byte_.find(cp);
            if (it != char_byte_.end()) bytes.push_back(static_cast<char>(it->second));
            else append_utf8(bytes, cp);
        }
    }
    // Done on the joined bytes and not per token, because one character's bytes may be spread over
    // several tokens.
    return sanitize_utf8(bytes);
}

}  // namespace nim::speech
