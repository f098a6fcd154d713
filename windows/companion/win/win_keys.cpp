/*
 * Turns text and key names into key-down and key-up records and passes them to a send function the
 * caller supplies. Text is cleaned by typing_units, cut up by unicode_batches and sent batch by
 * batch. A key name goes through normal_key_name before named_key_records, which knows upper-case
 * names only and builds its records with vk_tap; unknown_key_error words the failure. Both kinds
 * of record can go out through send_records, which lets go of keys left down by a partial send.
 * Nothing is kept between calls.
 */
#include "win_keys.hpp"

#include "nim_utf8.hpp"

#include <cstdio>

namespace nim {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded, so word must be given in lower case.
bool starts_with_folded(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() < at + word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

bool short_tail(std::string_view text, std::size_t from, std::size_t to) {
    // The order test comes first because the subtraction is unsigned and would wrap. An empty tail
    // fits.
    if (to < from || to - from > 3) return false;
    for (std::size_t i = from; i < to; ++i) {
        const char c = lower(text[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// The white space Python's str.strip removes.
bool blank(char32_t c) {
    // Past the first range this means 0x1C to 0x20, so the plain space is covered here.
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

bool wow_exe_name(std::string_view name) {
    // Seven is "wow" plus ".exe"; with fewer characters the two could overlap.
    if (!starts_with_folded(name, 0, "wow") || name.size() < 7) return false;
    const std::size_t ext = name.size() - 4;
    if (!starts_with_folded(name, ext, ".exe")) return false;
    // "classic" is optional, so the tail after "wow" alone may also fit.
    if (short_tail(name, 3, ext)) return true;
    // "WowClassic.exe" gets here because "classic" is longer than a three-character tail; what
    // follows it, from index 10, is empty and fits.
    return starts_with_folded(name, 3, "classic") && short_tail(name, 10, ext);
}

std::u16string typing_units(std::string_view text) {
    std::u16string units = to_utf16(text);
    for (char16_t& unit : units)
        if (unit == u'\r' || unit == u'\n') unit = u' ';
    return units;
}

std::vector<std::vector<KeyRecord>> unicode_batches(std::u16string_view units) {
    std::vector<std::vector<KeyRecord>> batches;
    std::size_t at = 0;
    while (at < units.size()) {
        std::size_t n = std::min(UNICODE_BATCH_UNITS, units.size() - at);
        // A surrogate pair stays in one batch: with a limit of 4, three letters and an emoji go as
        // 3 units, then 2. The limit must be at least 2, or n could fall to 0 and the loop would
        // never advance.
        if (at + n < units.size() && high_surrogate(units[at + n - 1])) --n;
        std::vector<KeyRecord> batch;
        batch.reserve(n * 2);
        for (std::size_t i = at; i < at + n; ++i) {
            // Unicode records have key code 0 and carry the UTF-16 unit in the scan field.
            batch.push_back({0, units[i], KEY_UNICODE_FLAG});
            batch.push_back({0, units[i], KEY_UNICODE_FLAG | KEY_UP_FLAG});
        }
        batches.push_back(std::move(batch));
        at += n;
    }
    return batches;
}

std::vector<KeyRecord> vk_tap(std::uint16_t vk, const std::vector<std::uint16_t>& modifiers,
                              const std::function<std::uint16_t(std::uint16_t)>& scan_of) {
    std::vector<KeyRecord> records;
    for (std::uint16_t modifier : modifiers) records.push_back({modifier, scan_of(modifier), 0});
    const std::uint16_t scan = scan_of(vk);
    records.push_back({vk, scan, 0});
    records.push_back({vk, scan, KEY_UP_FLAG});
    // Modifiers are released in reverse, after the key: Ctrl+A goes as Ctrl down, A down, A up,
    // Ctrl up.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        records.push_back({*it, scan_of(*it), KEY_UP_FLAG});
    return records;
}

std::string normal_key_name(std::string_view name) {
    // Trimmed as code points, since blanks such as U+00A0 take several bytes in UTF-8.
    std::u32string cps = decode_utf8(name);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && blank(cps[begin])) ++begin;
    while (end > begin && blank(cps[end - 1])) --end;
    std::string out = encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
    return ascii_upper(out);
}

std::optional<std::vector<KeyRecord>> named_key_records(const std::string& name,
                                                        const std::function<std::uint16_t(std::uint16_t)>& scan_of) {
    if (name == "ENTER") return vk_tap(VK_RETURN_KEY, {}, scan_of);
    if (name == "BACKSPACE") return vk_tap(VK_BACK_KEY, {}, scan_of);
    // The letter's character code serves as its key code: "CTRL+A" taps 65.
    if (name.size() == 6 && name.rfind("CTRL+", 0) == 0 && name[5] >= 'A' && name[5] <= 'Z')
        return vk_tap(static_cast<std::uint16_t>(name[5]), {VK_CONTROL_KEY}, scan_of);
    return std::nullopt;
}

std::string unknown_key_error(const std::string& name) {
    // The quoting of the link server's texts, for the names a key can have.
    const bool has_single = name.find('\'') != std::string::npos;
    const bool has_double = name.find('"') != std::string::npos;
    // Double quotes are used only for a name with a single quote and no double one; with both, the
    // single quotes inside are escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "unknown key ";
    out += quote;
    for (char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be escaped as
        // control characters below.
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::optional<std::string> send_records(const std::vector<KeyRecord>& records, const SendRecords& send) {
    if (records.empty()) return std::nullopt;
    const SendOutcome outcome = send(records);
    if (outcome.accepted == records.size()) return std::nullopt;
    // Keys whose down went in without their up: released, last pressed first.
    std::vector<KeyRecord> held;
    // Replays the accepted records to find what is still down: if Ctrl+A stops after 2 of 4, Ctrl
    // and A are both held.
    for (std::size_t i = 0; i < outcome.accepted && i < records.size(); ++i) {
        const KeyRecord& r = records[i];
        const KeyRecord up{r.vk, r.scan, r.flags | KEY_UP_FLAG};
        if (!(r.flags & KEY_UP_FLAG)) {
            held.push_back(up);
        } else {
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                // Unicode records share key code 0, so they are told apart by their scan field.
                if (it->vk == r.vk && (r.vk != 0 || it->scan == r.scan)) {
                    // The base of the next reverse iterator is the forward iterator to this same
                    // element, which erase needs.
                    held.erase(std::next(it).base());
                    break;
                }
            }
        }
    }
    // The result of this release is ignored; the error below reports the first send's counts.
    if (!held.empty()) send(std::vector<KeyRecord>(held.rbegin(), held.rend()));
    return "Windows blocked the input (SendInput sent " + std::to_string(outcome.accepted) + " of " +
           std::to_string(records.size()) + ", error " + std::to_string(outcome.error) + ")";
}

std::optional<std::string> send_text(std::string_view text, const SendRecords& send,
                                     const std::function<void()>& pause) {
    const auto batches = unicode_batches(typing_units(text));
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (i > 0) pause();
        // Batches sent before the failing one stay typed, so a caller that retries the whole text
        // would repeat them.
        if (auto error = send_records(batches[i], send)) return error;
    }
    return std::nullopt;
}

}  // namespace nim
