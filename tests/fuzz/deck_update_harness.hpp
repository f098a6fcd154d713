#pragma once
// The Deck updater's parsers of downloaded bytes, shared by the fuzz targets and the test
// that replays their seeds.
#include "nim_deck_updates.hpp"
#include "nim_errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace nim::fuzz {

namespace fs = std::filesystem;

// One scratch folder per process, removed at exit.
inline const fs::path& fuzz_folder() {
    struct Scratch {
        fs::path path;
        Scratch() {
            std::string pattern = (fs::temp_directory_path() / "nim-deck-fuzz-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

// A zip's central directory, then the whole unpack with a small size limit: any refusal is
// fine, a crash or a file outside the staging folder is not.
inline void deck_zip_directory(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& e : deck::read_zip_directory(bytes)) deck::archive_name_ok(e.name);
    } catch (const NimError&) {
        return;
    }
    const fs::path root = fuzz_folder() / "zip";
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "a.zip", std::ios::binary) << bytes;
    try {
        deck::unpack_plugin_zip(root / "a.zip", root / "staging", 1 << 20);
    } catch (const std::exception&) {
    }
    for (const auto& e : fs::directory_iterator(root)) {
        const auto name = e.path().filename();
        if (name != "a.zip" && name != "staging") std::abort();
    }
    if (fs::exists(root / "staging")) {
        for (const auto& e : fs::directory_iterator(root / "staging"))
            if (e.path().filename() != deck::PLUGIN_FOLDER) std::abort();
    }
}

// A version file read from a file address on a development install, and a state file,
// split at the first zero byte. The status keeps its shape whatever they hold.
inline void deck_version_file(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto zero = input.find('\0');
    const std::string version_file = input.substr(0, zero);
    const std::string state = zero == std::string::npos ? "" : input.substr(zero + 1);
    const fs::path root = fuzz_folder() / "check";
    fs::remove_all(root);
    fs::create_directories(root / "plugin" / "bin");
    fs::create_directories(root / "data" / "updates");
    fs::create_directories(root / "config");
    std::ofstream(root / "plugin" / "bin" / "nim_build.json") << R"({"version": "1.0.0", "build": 100, "dev": true})";
    std::ofstream(root / "v.json", std::ios::binary) << version_file;
    std::ofstream(root / "config" / "update_url.txt") << "file://" << (root / "v.json").string();
    if (!state.empty()) std::ofstream(root / "data" / "updates" / "state.json", std::ios::binary) << state;
    deck::UpdaterOptions o;
    o.public_key_hex = std::string(64, 'a');
    o.apply = [](const fs::path&, const fs::path&, const fs::path&) { std::abort(); };
    deck::Updater u(root / "plugin", root / "data", root / "config", o);
    const Json s = u.check_now();
    for (const char* key : {"success", "installed_version", "installed_build", "available", "phase", "progress",
                            "error", "last_check", "copyright", "unsupported", "message", "toast_due"})
        if (!s.contains(key)) std::abort();
    if (s["phase"] != "idle" || !s["error"].is_string()) std::abort();
    u.toast_shown(5);
    u.unsupported();
    u.available();
}

}  // namespace nim::fuzz
