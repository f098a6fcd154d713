// What the suites that drive Windows programs under Wine from this side share: Linux paths as
// a prefix's programs see them, the installer the Windows build made, and the text that
// Wine's reg and NSIS's log give back.
#pragma once

#include "nim_utf8.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace nim::test {

// A Linux path as the programs of prefix see it, through the drive whose folder holds it (the
// deepest such drive). Throws when no drive of the prefix reaches it: the Windows stage's
// prefixes have no drive for this machine's root, only for the folders their tests need.
inline std::string wine_path_in(const fs::path& prefix, const fs::path& p) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::absolute(p), ec);
    std::string drive;
    fs::path root;
    std::size_t depth = 0;
    for (const auto& entry : fs::directory_iterator(prefix / "dosdevices", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 2 || name[1] != ':') continue;
        std::error_code gone;
        const fs::path folder = fs::canonical(entry.path(), gone);
        if (gone) continue;
        const std::size_t parts = static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
        if (std::mismatch(folder.begin(), folder.end(), target.begin(), target.end()).first != folder.end()) continue;
        if (drive.empty() || parts > depth) {
            drive = name;
            root = folder;
            depth = parts;
        }
    }
    if (drive.empty()) throw std::runtime_error("no drive of " + prefix.string() + " reaches " + p.string());
    std::string rest = fs::relative(target, root).string();
    if (rest == ".") rest.clear();
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":\\" + rest;
}

// The installer the build made: the one NimbrelCompanion-Setup-*.exe in the build folder.
inline std::optional<fs::path> find_setup(const fs::path& build) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(build, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("NimbrelCompanion-Setup-") && name.ends_with(".exe")) {
            if (found) return std::nullopt;
            found = entry.path();
        }
    }
    return found;
}

// NSIS's /LOG file, UTF-16LE, as UTF-8.
inline std::string installer_log_text(const std::string& raw) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return from_utf16(units);
}

// Whether Wine ended an installer or uninstaller start before it ran: each of their own
// endings logs its reason and exits 0, 2 or 3, so exit 1 with no log and no output is Wine's.
// Such a start is made again, once, and said.
inline bool wine_never_ran_installer(int exit_code, const fs::path& log, const std::string& output) {
    return exit_code == 1 && !fs::exists(log) && output.empty();
}

// The string values in what Wine's "reg query KEY" printed.
inline std::map<std::string, std::string> reg_query_values(const std::string& out) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "    Name    REG_SZ    Value"
        if (!line.starts_with("    ")) continue;
        const std::size_t type = line.find("    REG_", 4);
        if (type == std::string::npos) continue;
        const std::size_t value = line.find("    ", type + 4);
        values[line.substr(4, type - 4)] = value == std::string::npos ? "" : line.substr(value + 4);
    }
    return values;
}

}  // namespace nim::test
