// The Deck's own system as the link client sees it.
#include "nim_companion.hpp"
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"

#if __has_include("nim_updates.hpp")
#include "nim_updates.hpp"
#define NIM_HAVE_UPDATES 1
#endif

#include <cstdlib>
#include <unistd.h>

namespace nim {

std::string DeckHost::host_name() const {
    // One byte of the zeroed buffer is kept from gethostname, so a name that fills the rest still
    // ends in a null.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::optional<std::string> DeckHost::env(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path DeckHost::program_dir() const {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, the working directory stands in; the error_code form keeps a
    // failure here from throwing.
    if (ec || exe.empty()) return fs::current_path(ec);
    return exe.parent_path();
}

const DeckHost& deck_host() {
    static const DeckHost host;
    return host;
}

// An empty string stands for each kind of failure: the variable unset, the file missing or
// unreadable, JSON that doesn't parse, or an exception. Callers can't tell these apart from a
// build that carries no version.
std::string installed_version(const DeckHost& host) {
    try {
        const auto dir = host.env("DECKY_PLUGIN_DIR");
        if (!dir) return {};
#ifdef NIM_HAVE_UPDATES
        const Json build = read_installed_build(*dir);
        return json_string(build, "version");
#else
        const auto raw = read_file_status(fs::path(*dir) / "package.json");
        if (raw.status != ReadStatus::ok) return {};
        const auto doc = parse_json_bounded(raw.data);
        return doc && doc->is_object() ? json_string(*doc, "version") : std::string();
#endif
    } catch (...) {
        return {};
    }
}

}  // namespace nim
