#include "companion_swap.hpp"

#include "nim_files.hpp"
#include "nim_process.hpp"

#include <string>

namespace nim {
namespace {

class RealFileOps final : public FileOps {
public:
    bool exists(const fs::path& path) override {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
    }
    void rename(const fs::path& from, const fs::path& to) override { fs::rename(from, to); }
    void copy(const fs::path& from, const fs::path& to) override {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::last_write_time(to, fs::last_write_time(from));
        sync_file(to);
    }
    void remove(const fs::path& path) override { fs::remove(path); }
    void remove_all(const fs::path& path) override { fs::remove_all(path); }
    std::vector<fs::directory_entry> list(const fs::path& folder) override {
        std::vector<fs::directory_entry> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e);
        return out;
    }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows names compare without regard to case.
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

bool ends_with_nocase(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower(s[s.size() - suffix.size() + i]) != lower(suffix[i])) return false;
    return true;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

FileOps& real_file_ops() {
    static RealFileOps ops;
    return ops;
}

bool BuildClaims::try_claim(long long build) {
    std::lock_guard lock(mutex_);
    return builds_.insert(build).second;
}

void BuildClaims::release(long long build) {
    std::lock_guard lock(mutex_);
    builds_.erase(build);
}

bool BuildClaims::claimed(long long build) const {
    std::lock_guard lock(mutex_);
    return builds_.count(build) > 0;
}

BuildClaim& BuildClaim::operator=(BuildClaim&& o) noexcept {
    if (this != &o) {
        reset();
        claims_ = o.claims_;
        build_ = o.build_;
        o.claims_ = nullptr;
    }
    return *this;
}

void BuildClaim::reset() {
    if (claims_) claims_->release(build_);
    claims_ = nullptr;
}

BuildClaim claim_build(BuildClaims& claims, long long build) {
    if (!claims.try_claim(build)) return {};
    return BuildClaim(claims, build);
}

void remove_old_copies(const fs::path& current, FileOps& ops) {
    const std::string prefix = current.stem().string() + ".old", ext = current.extension().string();
    std::vector<fs::directory_entry> entries;
    try {
        entries = ops.list(current.parent_path());
    } catch (const std::exception&) {
        return;
    }
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (name.size() < prefix.size() + ext.size() || !starts_with_nocase(name, prefix) ||
            !ends_with_nocase(name, ext))
            continue;
        try {
            ops.remove(e.path());
        } catch (const std::exception&) {
            // a copy still runs from it: a later start deletes it
        }
    }
}

fs::path install_update(const fs::path& current, const fs::path& new_exe, FileOps& ops) {
    remove_old_copies(current, ops);
    const fs::path folder = current.parent_path();
    const std::string stem = current.stem().string(), ext = current.extension().string();
    const std::string pid = std::to_string(this_process_id());
    fs::path aside = folder / (stem + ".old" + ext);
    if (ops.exists(aside)) aside = folder / (stem + ".old-" + pid + ext);
    // The new build is copied in full beside the installed one first, so the installed path
    // never holds a cut executable. Its name matches the moved-aside pattern, so a copy
    // left by a crash goes with the next clean-up.
    const fs::path incoming = folder / (stem + ".old-new-" + pid + ext);
    auto drop_incoming = [&] {
        try {
            ops.remove(incoming);
        } catch (const std::exception&) {
        }
    };

    try {
        ops.copy(new_exe, incoming);
    } catch (const std::exception&) {
        drop_incoming();
        return new_exe;
    }
    try {
        ops.rename(current, aside);
    } catch (const std::exception&) {
        drop_incoming();
        return new_exe;
    }
    try {
        ops.rename(incoming, current);
    } catch (const std::exception&) {
        try {
            ops.rename(aside, current);
        } catch (const std::exception&) {
        }
        drop_incoming();
        return new_exe;
    }
    return current;
}

void remove_old_updates(const fs::path& updates, std::optional<long long> keep, const fs::path& running_exe,
                        const BuildClaims* claims, FileOps& ops) {
    std::vector<fs::directory_entry> entries;
    try {
        entries = ops.list(updates);
    } catch (const std::exception&) {
        return;
    }
    const fs::path running_folder = running_exe.parent_path();
    for (const auto& e : entries) {
        std::error_code ec;
        if (!e.is_directory(ec)) continue;
        const std::string name = e.path().filename().string();
        if (keep && name == std::to_string(*keep)) continue;
        if (!running_exe.empty() && same_folder(e.path(), running_folder)) continue;
        if (claims) {
            try {
                std::size_t used = 0;
                const long long build = std::stoll(name, &used);
                if (used == name.size() && claims->claimed(build)) continue;
            } catch (const std::exception&) {
            }
        }
        try {
            ops.remove_all(e.path());
        } catch (const std::exception&) {
        }
    }
}

}  // namespace nim
