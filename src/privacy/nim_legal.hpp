#pragma once
// The app's licence and the third-party licence notices: finding the two resource files,
// filling the licence's company section in, and cutting both into pieces that fit on the
// Licences page.
#include "nim_json.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim::legal {

namespace fs = std::filesystem;

inline const std::string LICENCE_VERSION = "1.0";
inline const std::string LICENCE_DATE = "4 November 2026";
inline const std::string LICENCE_FILE = "LICENSE.txt";
inline const std::string NOTICES_FILE = "THIRD_PARTY_NOTICES.txt";

// Which wording of the licence's section 2 applies: the installer's, or the one for a
// plain zip of the app.
inline constexpr bool INSTALLER_SHIPS = true;
extern const std::array<std::string, 2> INSTALLER_SENTENCES;
extern const std::array<std::string, 2> ZIP_SENTENCES;

inline const std::string RULE(72, '=');
inline const std::string KVK_MARKER = "[KvK number]";
inline const std::string PLACEHOLDER = "LICENCE TEXT TO FOLLOW";
inline const std::string WHO_WE_ARE = "1. Who we are.";
inline const std::string AGREEING = "2. Agreeing to this licence.";
inline const std::string ABOUT_NOTICES = "About these notices";

// Page limits, in characters (code points).
inline constexpr std::size_t MAX_CHARS = 1200;
inline constexpr std::size_t MAX_LINES = 25;
inline constexpr std::size_t MAX_SENTENCES = 20;
inline constexpr std::size_t PACK_CHARS = 400;
inline constexpr std::size_t WORD_SLICE_CHARS = MAX_CHARS / 2;

// Where the two files are looked for, first match wins: the program's resource folder alone
// once the host sets it (the folder of its own file); until then the folder above the code
// folder, the code folder, and "packaging" beside it. Tests replace the whole list.
void set_resource_folder(std::optional<fs::path> folder);
void set_search_folders(std::optional<std::vector<fs::path>> folders);
std::vector<fs::path> search_folders();
std::optional<fs::path> find_file(std::string_view name);

// Fills section 1 in and puts the wording of section 2 that applies; rendering a rendered
// text changes nothing.
std::string render(std::string_view licence);
std::optional<std::string> licence_text();
std::optional<std::string> notices_text();

struct NoticeSection {
    std::string title;
    std::string text;
};
std::vector<NoticeSection> notices_sections();
std::vector<NoticeSection> notices_sections(std::string_view notices);

// A text fits on one page piece.
bool fits(std::string_view text);
std::vector<std::string> pieces(std::string_view text, bool pack = true);
std::vector<std::string> licence_pieces(std::string_view text);
std::vector<std::string> chunks(std::string_view text);

// The Licences page: kind "list", "licence", "notices" or "notice" (with index).
Json page(std::string_view kind, const Json& index = nullptr);

// The release check of a licence file: a problem text per fault found.
std::vector<std::string> release_problems(const std::optional<fs::path>& licence_file);

}  // namespace nim::legal
