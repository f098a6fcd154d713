/*
 * Builds the key sequences for Enter and Ctrl combinations and fits a chat message into one line
 * of limited byte length. A message is cut into chunks at sentence ends, commas or blanks; the
 * first chunk follows the channel prefix and the others are handed back as the part that was cut
 * off. Limits count UTF-8 bytes, while cuts are made on decoded characters, so no character is
 * split. The logger here writes to standard error.
 */
#include "nim_delivery.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <cstdio>

namespace nim {

const key_events ENTER = {{KEY_ENTER_CODE, 1}, {KEY_ENTER_CODE, 0}};
// Each pair is a key code and 1 for press or 0 for release. Ctrl must go down first and come up
// last, or the letter arrives without it.
const key_events CTRL_V = {{KEY_LEFTCTRL_CODE, 1}, {47, 1}, {47, 0}, {KEY_LEFTCTRL_CODE, 0}};
const std::vector<std::pair<char, int>> CTRL_LETTER_KEYS = {{'A', 30}, {'C', 46}, {'V', 47},
                                                            {'X', 45}, {'Y', 21}, {'Z', 44}};

// Matches exactly and by case: "CTRL+C" gives code 46 between the Ctrl events, while "ctrl+c",
// "CTRL+B" and "CTRL+" give nothing.
std::optional<key_events> _ctrl_key_events(std::string_view action) {
    const std::size_t plus = action.find('+');
    if (plus == std::string_view::npos || action.substr(0, plus) != "CTRL") return std::nullopt;
    const std::string_view letter = action.substr(plus + 1);
    if (letter.size() != 1) return std::nullopt;
    for (const auto& [ch, code] : CTRL_LETTER_KEYS)
        if (letter[0] == ch)
            return key_events{{KEY_LEFTCTRL_CODE, 1}, {code, 1}, {code, 0}, {KEY_LEFTCTRL_CODE, 0}};
    return std::nullopt;
}

void LeveledLogger::warning(std::string_view message) {
    // A string_view need not end in a zero byte, so the length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

void LeveledLogger::error(std::string_view message) { warning(message); }

namespace {

std::size_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::u32string lstrip_blanks(std::u32string s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == U' ') ++i;
    return s.substr(i);
}

std::u32string strip_all(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && py_isspace(s[b])) ++b;
    while (e > b && py_isspace(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::string> DeliveryMixin::_split_utf8_word_chunks(std::string_view text, long long limit_in) {
    std::vector<std::string> chunks;
    std::u32string rest = decode_utf8(collapse_whitespace(text));
    const std::size_t limit = limit_in < 1 ? 1 : static_cast<std::size_t>(limit_in);
    while (!rest.empty()) {
        // The window is the largest number of whole characters whose bytes fit the limit.
        std::size_t bytes = 0, window = 0;
        while (window < rest.size() && bytes + utf8_size(rest[window]) <= limit) bytes += utf8_size(rest[window++]);
        if (window == rest.size()) {
            chunks.push_back(encode_utf8(rest));
            break;
        }
        // A character wider than the limit goes out alone and over the limit; without this the
        // loop would never advance.
        if (window == 0) {
            chunks.push_back(encode_utf8(rest.substr(0, 1)));
            rest = lstrip_blanks(rest.substr(1));
            continue;
        }
        const std::u32string_view win(rest.data(), window);
        std::size_t cut = window;
        // The last sentence end wins over a later comma or blank, even if the chunk gets short.
        // With limit 10, "Hi. one two three" gives "Hi.", "one two" and "three".
        const std::size_t sentence = win.find_last_of(U".?!");
        if (sentence != std::u32string_view::npos) {
            cut = sentence + 1;
        } else if (const std::size_t comma = win.rfind(U','); comma != std::u32string_view::npos) {
            cut = comma + 1;
        } else if (const std::size_t blank = win.rfind(U' '); blank != std::u32string_view::npos && blank > 0) {
            cut = blank;
        }
        std::u32string chunk = strip_all(std::u32string_view(rest).substr(0, cut));
        if (chunk.empty()) {
            cut = window;
            chunk = strip_all(std::u32string_view(rest).substr(0, cut));
        }
        chunks.push_back(encode_utf8(chunk));
        rest = lstrip_blanks(rest.substr(cut));
    }
    return chunks;
}

ChatLine DeliveryMixin::_build_chat_message(std::string_view channel_prefix, std::string_view text,
                                            const std::optional<std::string>& whisper_target,
                                            const std::optional<std::string>& whisper_body) {
    std::string prefix = sanitize_utf8(channel_prefix);
    std::string content = sanitize_utf8(text);
    // Target and body count only together; the body then replaces the text, and the target's bytes
    // reduce the room.
    if (whisper_target && whisper_body) {
        prefix += sanitize_utf8(*whisper_target) + " ";
        content = sanitize_utf8(*whisper_body);
    }
    // Signed arithmetic lets an overlong prefix give a negative room, raised to 1, instead of
    // wrapping to a huge value.
    const long long room = static_cast<long long>(WOW_CHAT_CHUNK_MAX_BYTES) - static_cast<long long>(prefix.size());
    const std::vector<std::string> chunks = _split_utf8_word_chunks(content, room < 1 ? 1 : room);
    ChatLine out;
    out.line = prefix + (chunks.empty() ? std::string() : chunks.front());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (i > 1) out.cut_off += ' ';
        out.cut_off += chunks[i];
    }
    // Reached when the prefix leaves no room for the first chunk: with a prefix of exactly the
    // maximum, one more byte is already too much.
    if (out.line.size() > WOW_CHAT_CHUNK_MAX_BYTES) {
        // nothing goes out: the whole message stays unsent
        out.fits = false;
        out.line.clear();
        out.cut_off = collapse_whitespace(content);
    }
    return out;
}

}  // namespace nim
