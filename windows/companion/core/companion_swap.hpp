#pragma once
// Putting a verified update in the running executable's place. Windows lets a running
// executable be renamed but not overwritten or deleted, so the running file moves aside
// and is deleted at a later start, once nothing runs from it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* EXE_NAME = "NimbrelCompanion.exe";

// The file operations of the swap, so tests can refuse any one of them as Windows does
// for a file in use. Each throws std::system_error when it fails.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual bool exists(const fs::path& path) = 0;
    virtual void rename(const fs::path& from, const fs::path& to) = 0;  // replaces to
    virtual void copy(const fs::path& from, const fs::path& to) = 0;    // contents, mode, time stamps; flushed
    virtual void remove(const fs::path& path) = 0;
    virtual void remove_all(const fs::path& path) = 0;
    virtual std::vector<fs::directory_entry> list(const fs::path& folder) = 0;
};

FileOps& real_file_ops();

// Builds whose update folder a download is writing right now. A claimed folder is not
// written by a second download and not removed by a clean-up.
class BuildClaims {
public:
    bool try_claim(long long build);
    void release(long long build);
    bool claimed(long long build) const;

private:
    mutable std::mutex mutex_;
    std::set<long long> builds_;
};

// Holds a claim for its life.
class BuildClaim {
public:
    BuildClaim() = default;
    BuildClaim(BuildClaims& claims, long long build) : claims_(&claims), build_(build) {}
    ~BuildClaim() { reset(); }
    BuildClaim(BuildClaim&& o) noexcept : claims_(o.claims_), build_(o.build_) { o.claims_ = nullptr; }
    BuildClaim& operator=(BuildClaim&& o) noexcept;
    BuildClaim(const BuildClaim&) = delete;
    BuildClaim& operator=(const BuildClaim&) = delete;
    explicit operator bool() const { return claims_ != nullptr; }
    void reset();

private:
    BuildClaims* claims_ = nullptr;
    long long build_ = 0;
};
// An empty claim when another download holds the build.
BuildClaim claim_build(BuildClaims& claims, long long build);

// The path to start: current when the swap succeeded, else new_exe in its update folder.
fs::path install_update(const fs::path& current, const fs::path& new_exe, FileOps& ops = real_file_ops());

// Deletes stem + ".old" + anything + extension beside current; files in use stay.
void remove_old_copies(const fs::path& current, FileOps& ops = real_file_ops());

// Deletes every build folder in updates except keep's, the running executable's and any a
// download has claimed. Plain files stay.
void remove_old_updates(const fs::path& updates, std::optional<long long> keep, const fs::path& running_exe,
                        const BuildClaims* claims = nullptr, FileOps& ops = real_file_ops());

}  // namespace nim
