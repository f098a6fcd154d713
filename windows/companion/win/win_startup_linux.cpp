// This machine's body of the Run value: an XDG autostart entry, written through a
// temporary file. There is no installer entry here.
#include "win_startup.hpp"

#include "nim_files.hpp"
#include "nim_paths.hpp"

#include <cstdlib>
#include <system_error>

namespace nim {
namespace {

void remove_entry(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);  // a missing entry is no error
    if (ec) throw std::system_error(ec, "could not remove " + file.string());
}

bool present(const fs::path& file) {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

fs::path autostart_folder() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && fs::path(config).is_absolute())
        return fs::path(config) / "autostart";
    return user_home() / ".config" / "autostart";
}

std::string desktop_exec(const fs::path& exe, bool hidden) {
    std::string quoted = "\"";
    for (const char c : exe.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';  // a lone % would start a field code
    }
    quoted += '"';
    if (hidden) quoted += std::string(" ") + MINIMIZED_ARG;
    // The file's own string escapes apply on top: each backslash doubles again, and a line
    // end in a path can't end the line.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += c;
        }
    }
    return value;
}

bool start_with_windows_enabled() {
    const fs::path folder = autostart_folder();
    return present(folder / AUTOSTART_FILE) || present(folder / OLD_AUTOSTART_FILE);
}

void set_start_with_windows(const fs::path& exe, bool enabled, bool hidden) {
    const fs::path folder = autostart_folder();
    if (enabled) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw std::system_error(ec, "could not make " + folder.string());
        write_file_atomic(folder / AUTOSTART_FILE, "[Desktop Entry]\nType=Application\nName=Nimbrel\nExec=" +
                                                       desktop_exec(exe, hidden) +
                                                       "\nX-GNOME-Autostart-enabled=true\n");
    } else {
        remove_entry(folder / AUTOSTART_FILE);
    }
    remove_entry(folder / OLD_AUTOSTART_FILE);
}

void keep_installed_version(const fs::path&, const std::string&) {}

}  // namespace nim
