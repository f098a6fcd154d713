#include "win_handheld.hpp"

#include "nim_files.hpp"

namespace nim {

namespace {

// A file the firmware did not fill, or one that can't be read, gives nothing; text past a
// NUL byte is not part of the value.
std::optional<std::string> read_field(const std::filesystem::path& file) {
    auto content = read_file(file);
    if (!content) return std::nullopt;
    std::string text = std::move(*content);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

BiosFields read_dmi(const std::filesystem::path& folder) {
    static constexpr const char* files[] = {"sys_vendor", "product_name", "product_family", "product_version"};
    BiosFields fields;
    for (std::size_t i = 0; i < BIOS_FIELDS.size(); ++i) {
        if (auto value = read_field(folder / files[i])) fields[BIOS_FIELDS[i]] = std::move(*value);
    }
    return fields;
}

BiosFields read_bios() { return read_dmi(DMI_FOLDER); }

}  // namespace nim
