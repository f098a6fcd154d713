/*
 * Finds the licence and notices files on disk, fills the licence in, and answers page requests
 * with JSON holding text cut to a size that can be shown. A request enters at page, which fetches
 * text through find_file and read_text, passes it through render or notices_sections, cuts it with
 * pieces and wraps it with text_page. Cutting works on code points, so UTF-8 is decoded on the way
 * in and encoded again on the way out. The folder settings are the one shared state, kept under a
 * mutex; the files themselves are read again at each request.
 */
#include "nim_legal.hpp"

#include "nim_company.hpp"
#include "nim_files.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <unicode/unistr.h>

#ifndef NIM_SOURCE_DIR
#define NIM_SOURCE_DIR "."
#endif

namespace nim::legal {

// Paired by position with ZIP_SENTENCES: render swaps sentence i of one array for sentence i of
// the other. The search is for exact text, so a change of wording here must also be made in the
// licence file, or the old sentence there stays.
const std::array<std::string, 2> INSTALLER_SENTENCES = {
    "The Nimbrel installer asks you to accept this licence before it installs the app.",
    "If you do not accept it, cancel the installation.",
};
const std::array<std::string, 2> ZIP_SENTENCES = {
    "You accept this licence when you unpack or run the app.",
    "If you do not accept it, delete the app's files.",
};

namespace {

// Guards the two settings below. search_folders copies them out under it, so no file is touched
// while it is held.
std::mutex g_mutex;
std::optional<fs::path> g_resource_folder;
// No value means no override; an override with an empty list means that no file is found.
std::optional<std::vector<fs::path>> g_folders;

// Python's str.isspace set.
bool is_space(char32_t c) {
    // The zero width space U+200B is outside these ranges, so a line holding just that counts as
    // text, not as blank.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The second loop stops at b, so text that is all white space gives an empty string.
std::u32string strip(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

// Leading white space stays: paragraphs uses this to drop a line's break and keep its indent.
std::u32string rstrip(std::u32string_view s) {
    std::size_t e = s.size();
    while (e > 0 && is_space(s[e - 1])) --e;
    return std::u32string(s.substr(0, e));
}

// An empty text counts as blank too.
bool blank(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), is_space);
}

// Counts the sentence ends that have more text after them, so the last sentence is left out: "One.
// Two! Three." gives 2. A full stop with no white space after it, as in "1.5", is no end.
std::size_t sentence_ends(std::u32string_view t) {
    std::size_t count = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!is_space(t[i]) || (t[i - 1] != U'.' && t[i - 1] != U'!' && t[i - 1] != U'?')) continue;
        std::size_t j = i;
        while (j < t.size() && is_space(t[j])) ++j;
        if (j < t.size()) ++count;
        i = j;
    }
    return count;
}

// Line breaks and sentence ends are one fewer than the lines and sentences they divide, so the
// strict comparisons still allow 25 lines and 20 sentences. The length may be 1200 exactly.
bool fits32(std::u32string_view t) {
    return t.size() <= MAX_CHARS && static_cast<std::size_t>(std::count(t.begin(), t.end(), U'\n')) < MAX_LINES &&
           sentence_ends(t) < MAX_SENTENCES;
}

using Units = std::vector<std::u32string>;

// Fills a piece with units in order until the next one would break a limit, then starts a new
// piece with that unit. The test is made on stripped text, as that is what gets stored. A unit
// that breaks the limits alone still comes out whole; split_paragraph counts on that and passes it
// to a finer cut.
Units greedy(const Units& units) {
    Units out;
    std::u32string piece;
    for (const auto& unit : units) {
        if (!piece.empty() && !fits32(strip(piece + unit))) {
            std::u32string closed = strip(piece);
            if (!closed.empty()) out.push_back(std::move(closed));
            piece = unit;
        } else {
            piece += unit;
        }
    }
    if (!blank(piece)) out.push_back(strip(piece));
    return out;
}

// Each sentence runs to the end of the white space after its sentence end.
Units sentences(std::u32string_view t) {
    Units out;
    std::size_t start = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!is_space(t[i]) || (t[i - 1] != U'.' && t[i - 1] != U'!' && t[i - 1] != U'?')) continue;
        std::size_t j = i;
        while (j < t.size() && is_space(t[j])) ++j;
        // White space at the very end starts no new unit but goes out with the last one, so the
        // units joined together give back t exactly.
        if (j < t.size()) {
            out.emplace_back(t.substr(start, j - start));
            start = j;
        }
        i = j;
    }
    if (start < t.size()) out.emplace_back(t.substr(start));
    return out;
}

// The breaks stay on the units so that greedy can join them by plain appending.
Units lines_kept(std::u32string_view t) {
    Units out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == U'\n') {
            out.emplace_back(t.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < t.size()) out.emplace_back(t.substr(start));
    return out;
}

// White space between words becomes one space, so line breaks are lost here. A word over 600
// characters is sliced: 1300 gives 600, 600 and 100. From those, greedy makes pieces of 600 and
// 701 characters, because 600 + 1 + 600 is 1201, one over the limit.
Units words(std::u32string_view t) {
    Units out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_space(t[i])) ++i;
        std::size_t j = i;
        while (j < t.size() && !is_space(t[j])) ++j;
        for (std::size_t k = i; k < j; k += WORD_SLICE_CHARS)
            out.push_back(std::u32string(t.substr(k, std::min(WORD_SLICE_CHARS, j - k))) + U' ');
        i = j;
    }
    return out;
}

// Cuts from coarse to fine: by sentence, then by line, then by word. The finer cuts are applied
// just to parts that still break a limit, so text keeps its line breaks where it can.
Units split_paragraph(const std::u32string& para) {
    if (fits32(para)) return {para};
    Units by_sentence = sentences(para);
    Units first = by_sentence.size() > 1 ? greedy(by_sentence) : Units{para};
    Units second;
    for (auto& piece : first) {
        if (fits32(piece)) { second.push_back(std::move(piece)); continue; }
        Units by_line = lines_kept(piece);
        if (by_line.size() > 1) {
            for (auto& part : greedy(by_line)) second.push_back(std::move(part));
        } else {
            second.push_back(std::move(piece));
        }
    }
    Units out;
    for (auto& part : second) {
        if (fits32(part)) { out.push_back(std::move(part)); continue; }
        // A slice has at most 600 characters and no white space inside, so it fits alone, and
        // greedy joins slices only while the result fits. Everything returned from here is
        // therefore within the limits.
        for (auto& w : greedy(words(part))) out.push_back(std::move(w));
    }
    return out;
}

// Lines of a paragraph are joined again with single newlines, without the white space that ended
// them.
Units paragraphs(std::u32string_view t) {
    Units out;
    std::u32string current;
    bool open = false;
    // Does nothing when no paragraph is open, so blank lines in a row or at the start make no
    // empty paragraphs. The clear is needed because a moved-from string has no defined content.
    auto close = [&] {
        if (open) out.push_back(std::move(current));
        current.clear();
        open = false;
    };
    for (const auto& line : lines_kept(t)) {
        if (blank(line)) { close(); continue; }
        if (open) current += U'\n';
        current += rstrip(line);
        open = true;
    }
    close();
    return out;
}

std::vector<std::string> to_utf8(const Units& units) {
    std::vector<std::string> out;
    out.reserve(units.size());
    for (const auto& u : units) out.push_back(encode_utf8(u));
    return out;
}

// Without pack, a piece never spans two paragraphs.
Units pieces32(std::u32string_view t, bool pack) {
    Units out;
    for (const auto& para : paragraphs(t)) {
        for (auto& piece : split_paragraph(para)) {
            // The sizes are added without the blank line between them: 250 + 150 is 400 and joins
            // into 402 characters, while 250 + 151 starts a new piece. The second test still
            // matters, since a few hundred characters of very short lines can pass the line limit.
            if (pack && !out.empty() && out.back().size() + piece.size() <= PACK_CHARS &&
                fits32(out.back() + U"\n\n" + piece)) {
                out.back() += U"\n\n" + piece;
            } else {
                out.push_back(std::move(piece));
            }
        }
    }
    return out;
}

// Python's str.splitlines boundaries.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    // Decoded first, because boundaries such as U+0085 and U+2028 take more than one byte in
    // UTF-8.
    const std::u32string t = decode_utf8(text);
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        const bool end = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
                         c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!end) continue;
        out.push_back(encode_utf8(t.substr(start, i - start)));
        // CR LF is one boundary: "a\r\nb" gives "a" and "b", with no empty line between.
        if (c == U'\r' && i + 1 < t.size() && t[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    if (start < t.size()) out.push_back(encode_utf8(t.substr(start)));
    return out;
}

// Full case folding can change the length: "Straße" and "STRASSE" both become "strasse".
std::string casefold(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
    return out;
}

// The search goes on after the text just put in, so a replacement that contains the searched text
// can't loop for ever.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

std::optional<std::string> read_text(std::string_view name) {
    const auto path = find_file(name);
    if (!path) return std::nullopt;
    auto data = read_file(*path);
    // Text that is not UTF-8 counts as unreadable, like a file that cannot be opened.
    if (!data || !valid_utf8(*data)) return std::nullopt;
    return data;
}

Json error(const std::string& text) { return Json{{"success", false}, {"error", text}}; }

// heading is set on the first piece of a section on the "notices" page; other pieces have none.
struct Piece {
    std::optional<std::string> heading;
    std::string text;
};

// Gives the same content twice, in the same order: chunks as plain strings with the heading built
// in, pieces with heading and text apart.
Json text_page(const std::string& title, const std::vector<Piece>& items) {
    Json chunk_list = Json::array(), piece_list = Json::array();
    for (const auto& p : items) {
        if (p.heading) {
            // Stripping removes the blank line left after a heading whose section has no text.
            chunk_list.push_back(encode_utf8(strip(decode_utf8(*p.heading + "\n\n" + p.text))));
            piece_list.push_back(Json{{"heading", *p.heading}, {"text", p.text}});
        } else {
            chunk_list.push_back(p.text);
            piece_list.push_back(Json{{"heading", nullptr}, {"text", p.text}});
        }
    }
    return Json{{"success", true}, {"title", title}, {"chunks", chunk_list}, {"pieces", piece_list}};
}

// The page's index: a whole number, its decimal text, or a real number cut to its whole part.
std::optional<long long> page_index(const Json& index) {
    if (index.is_number_integer()) return index.get<long long>();
    if (index.is_number_unsigned()) return std::nullopt;  // beyond any list
    if (index.is_number_float()) {
        const double d = index.get<double>();
        // Checked before the cast, because casting a double outside the range of long long is
        // undefined. Cutting goes towards zero: 2.7 gives 2 and -1.9 gives -1.
        if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (index.is_string()) {
        std::u32string s = strip(decode_utf8(index.get_ref<const std::string&>()));
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) neg = s[i++] == U'-';
        // Refuses empty text and a lone sign. The cap of 15 digits, leading zeros included, keeps
        // v from overflowing.
        if (i >= s.size() || s.size() - i > 15) return std::nullopt;
        long long v = 0;
        for (; i < s.size(); ++i) {
            // Only ASCII digits pass: " -2 " gives -2, while "2.5" is refused at its point.
            if (s[i] < U'0' || s[i] > U'9') return std::nullopt;
            v = v * 10 + (s[i] - U'0');
        }
        return neg ? -v : v;
    }
    return std::nullopt;
}

}  // namespace

// Passing no value brings the source tree folders back.
void set_resource_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(g_mutex);
    g_resource_folder = std::move(folder);
}

void set_search_folders(std::optional<std::vector<fs::path>> folders) {
    std::lock_guard lock(g_mutex);
    g_folders = std::move(folders);
}

std::vector<fs::path> search_folders() {
    std::lock_guard lock(g_mutex);
    if (g_folders) return *g_folders;
    // A program that says where its shipped files lie is searched there alone: an installed
    // copy must not take a file from wherever the build machine's folders happen to be.
    if (g_resource_folder) return {*g_resource_folder};
    std::vector<fs::path> out;
    // With NIM_SOURCE_DIR at "." the list is ".", "./src" and "./packaging", relative to the
    // working directory.
    const fs::path code = fs::path(NIM_SOURCE_DIR) / "src";
    out.push_back(code.parent_path());
    out.push_back(code);
    out.push_back(code.parent_path() / "packaging");
    return out;
}

std::optional<fs::path> find_file(std::string_view name) {
    for (const auto& folder : search_folders()) {
        const fs::path candidate = folder / fs::path(name);
        std::error_code ec;
        // With an error code given, a missing or unreadable folder counts as no match instead of
        // throwing, and the search moves on.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string render(std::string_view licence) {
    const auto& from = INSTALLER_SHIPS ? ZIP_SENTENCES : INSTALLER_SENTENCES;
    const auto& to = INSTALLER_SHIPS ? INSTALLER_SENTENCES : ZIP_SENTENCES;
    std::string out;
    bool first = true;
    for (std::string line : split_lines(licence)) {
        if (line.starts_with(WHO_WE_ARE)) {
            // The whole line is replaced, so section 1 must stand on one line in the file: further
            // lines of it would pass through unchanged.
            line = company::licence_who_we_are();
        } else if (line.starts_with(AGREEING)) {
            for (std::size_t i = 0; i < from.size(); ++i) replace_all(line, from[i], to[i]);
        }
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    // split_lines drops the final break, so it is put back here. Other line endings come out as
    // newlines: "a\r\nb\n" becomes "a\nb\n".
    if (!licence.empty() && licence.back() == '\n') out += '\n';
    return out;
}

std::optional<std::string> licence_text() {
    auto text = read_text(LICENCE_FILE);
    if (!text) return std::nullopt;
    return render(*text);
}

std::optional<std::string> notices_text() { return read_text(NOTICES_FILE); }

// A section starts at three lines: a rule, a title and a rule. Its text runs to the next such
// header or the end, and what stands before the first header becomes the intro.
std::vector<NoticeSection> notices_sections(std::string_view notices) {
    std::vector<std::string> lines;
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= notices.size(); ++i) {
            // Going one step past the last character closes a last line that has no newline.
            if (i == notices.size() || notices[i] == '\n') {
                std::string_view line = notices.substr(start, i - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                lines.emplace_back(line);
                start = i + 1;
            }
        }
        if (!lines.empty() && lines.back().empty() && !notices.empty() && notices.back() == '\n') lines.pop_back();
    }
    const auto is_rule = [&](std::size_t i) { return encode_utf8(rstrip(decode_utf8(lines[i]))) == RULE; };
    const auto join_stripped = [](const std::vector<std::string>& part) {
        std::string joined;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (i) joined += '\n';
            joined += part[i];
        }
        return encode_utf8(strip(decode_utf8(joined)));
    };

    std::vector<std::string> intro;
    std::vector<NoticeSection> sections;
    std::vector<std::string> body;
    bool in_section = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A rule without a second one two lines further on is ordinary text.
        if (i + 2 < lines.size() && is_rule(i) && is_rule(i + 2)) {
            if (in_section) sections.back().text = join_stripped(body);
            body.clear();
            sections.push_back({encode_utf8(strip(decode_utf8(lines[i + 1]))), ""});
            in_section = true;
            i += 2;
            continue;
        }
        (in_section ? body : intro).push_back(lines[i]);
    }
    // The loop stores a section's text on meeting the next header, so the last section is stored
    // here.
    if (in_section) sections.back().text = join_stripped(body);

    // Sorted by folded title, so "abc" comes before "Boost"; sections with equal titles keep their
    // file order.
    std::stable_sort(sections.begin(), sections.end(), [](const NoticeSection& a, const NoticeSection& b) {
        return decode_utf8(casefold(a.title)) < decode_utf8(casefold(b.title));
    });
    const std::string intro_text = join_stripped(intro);
    // Inserted after the sort, so that the intro stays first whatever its title.
    if (!intro_text.empty()) sections.insert(sections.begin(), NoticeSection{ABOUT_NOTICES, intro_text});
    return sections;
}

std::vector<NoticeSection> notices_sections() {
    auto text = notices_text();
    if (!text) return {};
    return notices_sections(*text);
}

bool fits(std::string_view text) { return fits32(decode_utf8(text)); }

std::vector<std::string> pieces(std::string_view text, bool pack) { return to_utf8(pieces32(decode_utf8(text), pack)); }
// Not packed, so that paragraphs of the licence stay in pieces of their own.
std::vector<std::string> licence_pieces(std::string_view text) { return pieces(text, false); }
std::vector<std::string> chunks(std::string_view text) { return pieces(text, true); }

// Missing files and unknown kinds come back as an error document. The titles under "list" have the
// same order that "notice" indexes, as both come from notices_sections; a change to the file
// between two requests can shift them.
Json page(std::string_view kind, const Json& index) {
    if (kind == "list") {
        const bool has_licence = licence_text().has_value();
        const auto text = notices_text();
        Json parts = Json::array();
        if (text)
            for (const auto& s : notices_sections(*text)) parts.push_back(s.title);
        return Json{{"success", true},         {"licence_version", LICENCE_VERSION},
                    {"licence_date", LICENCE_DATE}, {"has_licence", has_licence},
                    {"parts", parts},          {"has_notices", text.has_value()}};
    }
    if (kind == "licence") {
        const auto text = licence_text();
        if (!text) return error("The licence isn't included in this build.");
        std::vector<Piece> items;
        for (auto& p : licence_pieces(*text)) items.push_back({std::nullopt, std::move(p)});
        return text_page("Nimbrel licence", items);
    }
    if (kind == "notices") {
        const auto text = notices_text();
        if (!text) return error("The third-party licences aren't included in this build.");
        std::vector<Piece> items;
        for (const auto& section : notices_sections(*text)) {
            auto parts = pieces(section.text, true);
            // A section without text gets one empty piece, or its heading would vanish from the
            // page.
            if (parts.empty()) parts.emplace_back();
            for (std::size_t i = 0; i < parts.size(); ++i)
                items.push_back({i == 0 ? std::optional<std::string>(section.title) : std::nullopt, parts[i]});
        }
        return text_page("Third-party licences", items);
    }
    if (kind == "notice") {
        const auto sections = notices_sections();
        const auto wanted = page_index(index);
        const auto n = static_cast<long long>(sections.size());
        // A negative index counts from the end: with 5 sections, -1 is section 4, while 5 and -6
        // are refused. With no sections, any index is refused.
        if (!wanted || *wanted >= n || *wanted < -n) return error("That part isn't in this build.");
        const auto& section = sections[static_cast<std::size_t>(*wanted < 0 ? *wanted + n : *wanted)];
        std::vector<Piece> items;
        for (auto& p : pieces(section.text, true)) items.push_back({std::nullopt, std::move(p)});
        return text_page(section.title, items);
    }
    return error("Unknown page");
}

// Checks the file as stored, not as render would show it. A missing file ends the check at once;
// otherwise all problems are gathered.
std::vector<std::string> release_problems(const std::optional<fs::path>& licence_file) {
    std::vector<std::string> problems;
    std::optional<std::string> text;
    if (licence_file) text = read_file(*licence_file);
    if (!text) {
        problems.push_back("the licence file " + LICENCE_FILE + " is missing");
        return problems;
    }
    const auto lines = split_lines(*text);
    if (text->starts_with(PLACEHOLDER)) problems.push_back("the licence file still holds the placeholder text");
    if (text->find(KVK_MARKER) != std::string::npos)
        problems.push_back("the licence file still holds the marker " + KVK_MARKER);
    if (std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(WHO_WE_ARE); }))
        problems.push_back("the licence file has no section starting '" + WHO_WE_ARE + "'");
    // An empty file has no first line; the empty string then fails the version and date test.
    const std::string first = lines.empty() ? "" : lines.front();
    if (first.find(LICENCE_VERSION) == std::string::npos || first.find(LICENCE_DATE) == std::string::npos)
        problems.push_back("the licence's first line does not name version " + LICENCE_VERSION + " and date " +
                           LICENCE_DATE);
    return problems;
}

}  // namespace nim::legal
