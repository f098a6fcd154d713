#pragma once
// Byte-level BPE tokenizer read from a tokenizer.json file (vocabulary, merges, added tokens).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nim_json.hpp"

namespace nim::speech {

class Tokenizer {
public:
    // Throws SpeechError for a file that is not a byte-level BPE tokenizer.
    static Tokenizer from_json(const nlohmann::json& doc);
    static Tokenizer from_json(const Json& doc);
    static Tokenizer load(const std::filesystem::path& path);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Text to ids: added tokens written out in the text become their ids; the rest is split by the
    // GPT-2 pattern and merged pair by pair.
    std::vector<int> encode(std::string_view text) const;
    // Ids to text; ids at or above limit (the end-of-text id) are left out; bytes that are not UTF-8
    // become U+FFFD.
    std::string decode(std::span<const int> ids, int limit) const;

    std::optional<int> token_to_id(std::string_view token) const;
    // The pieces the GPT-2 pattern cuts a text into (before merging).
    static std::vector<std::string> split(std::string_view text);
    std::size_t vocabulary_size() const { return id_to_token_.size(); }

private:
    Tokenizer();
    std::vector<int> encode_piece(const std::string& piece) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::string> id_to_token_;
    std::unordered_map<std::string, int> merge_rank_;  // "a b" -> rank
    std::vector<std::pair<std::string, int>> added_;   // longest first
    std::array<std::string, 256> byte_char_;           // byte -> its UTF-8 stand-in
    std::unordered_map<char32_t, std::uint8_t> char_byte_;
    struct Pattern;
    std::unique_ptr<Pattern> pattern_;
};

}  // namespace nim::speech
