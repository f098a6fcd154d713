/*
 * Keeps one downloaded update ready to install, in memory as ready_ and on disk as the setting
 * "pending_update". The constructor checks the stored record again before it counts; later a
 * source hands over a finished file through update_downloaded, which replaces an older ready
 * update, stores the record and cleans the updates folder. A start that was requested before the
 * file arrived is passed on from there too. ready_ and requested_ are read and written under
 * mutex_, while the settings writes and the callbacks run outside it.
 */
#include "companion_updates.hpp"

#include "companion_core.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_utf8.hpp"
#include "win_system.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace nim {

Json ReadyUpdate::to_json() const {
    return Json{{"build", build}, {"version", version}, {"path", path.string()}, {"sha256", sha256}};
}

std::optional<std::string> file_sha256(const fs::path& path) {
    std::error_code ec;
    const InFile f(path, ec);
    if (!f.is_open()) return std::nullopt;
    // The unique_ptr frees the context on each early return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string buf(1 << 16, '\0');
    for (std::uint64_t at = 0;;) {
        const std::size_t n = f.read_at(at, buf.data(), buf.size(), ec);
        if (ec) return std::nullopt;
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
        // A short read is taken as the end of the file. A file of exactly 65536 bytes needs a
        // second read, which gives 0; an empty file gets the digest of no bytes, not nullopt.
        if (n < buf.size()) break;
        at += n;
    }
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<ReadyUpdate> usable_pending_update(const Json& record, const fs::path& settings_folder,
                                                 long long running_build, std::string_view running_version) {
    if (!record.is_object()) return std::nullopt;
    ReadyUpdate u;
    const Json& b = record.contains("build") ? record["build"] : Json();
    // A build that is missing or not a number stays 0, which the next test refuses for a running
    // build of 0 or more.
    if (b.is_number_integer()) u.build = b.get<long long>();
    else if (b.is_number_unsigned() || b.is_number_float()) return std::nullopt;
    // Equal counts as old: the record of build 120 stops counting once build 120 itself is
    // running.
    if (u.build <= running_build) return std::nullopt;
    u.version = json_string(record, "version");
    if (older_line(u.version, running_version)) return std::nullopt;
    const std::string path = json_string(record, "path");
    if (path.empty()) return std::nullopt;
    u.path = path;
    u.sha256 = ascii_lower(json_string(record, "sha256"));
    // Only the file this app put in its own updates folder counts, unchanged since.
    const fs::path expected = settings_folder / UPDATES_FOLDER / std::to_string(u.build) / EXE_NAME;
    std::error_code ec;
    // equivalent compares the files and not the spelling of the paths; when either is missing it
    // answers false.
    if (!fs::is_regular_file(u.path, ec) || !fs::equivalent(u.path, expected, ec)) return std::nullopt;
    // Last, because it reads the whole file.
    const auto sha = file_sha256(u.path);
    if (!sha || *sha != u.sha256) return std::nullopt;
    return u;
}

// options_ is declared after the fields filled from options, so options is moved from only once
// they have been read.
CompanionUpdates::CompanionUpdates(Settings& settings, UpdateOptions options)
    : settings_(settings), build_(options.build >= 0 ? options.build : BUILD),
      version_(options.version.empty() ? VERSION : options.version), running_exe_(options.running_exe),
      updates_folder_(settings.folder() / UPDATES_FOLDER), options_(std::move(options)) {
    // Must come before take_pending_update, whose clean-up is given this path.
    if (running_exe_.empty()) running_exe_ = make_win_system()->executable_path();
    take_pending_update();
}

// A record that counts ends the method early and leaves the updates folder as it is. Otherwise the
// clean-up runs with no build to keep, even when reading or clearing the setting threw.
void CompanionUpdates::take_pending_update() {
    try {
        const Json record = settings_.get("pending_update");
        auto ready = usable_pending_update(record, settings_.folder(), build_, version_);
        if (ready) {
            std::lock_guard lock(mutex_);
            ready_ = std::move(ready);
            return;
        }
        if (!record.is_null()) settings_.set("pending_update", nullptr);
    } catch (const std::exception& e) {
        log_line(std::string("Could not clear the pending update: ") + e.what());
    }
    remove_old_updates(updates_folder_, std::nullopt, running_exe_, &claims_, file_ops());
}

std::optional<ReadyUpdate> CompanionUpdates::update_ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

bool CompanionUpdates::update_requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void CompanionUpdates::set_update_requested() {
    std::lock_guard lock(mutex_);
    requested_ = true;
}

void CompanionUpdates::update_downloaded(long long build, const std::string& version, const fs::path& exe,
                                         const std::string& sha256) {
    ReadyUpdate u{build, version, exe, sha256};
    {
        // One hand-over at a time from check to clean-up: two builds arriving together
        // never leave the older one stored, or the ready one's folder removed.
        std::lock_guard handover(handover_mutex_);
        {
            std::lock_guard lock(mutex_);
            // An equal build returns as well: a second delivery of build 120 stores nothing, calls
            // nothing back and leaves a waiting request set.
            if (ready_ && ready_->build >= build) return;
            ready_ = u;
        }
        try {
            // mutex_ is free again here, so update_ready doesn't wait for the settings write.
            settings_.set("pending_update", u.to_json());
        } catch (const std::exception& e) {
            // It stays ready for this run; the next start finds no record and checks again.
            log_line(std::string("Could not store the ready update: ") + e.what());
        }
        remove_old_updates(updates_folder_, build, running_exe_, &claims_, file_ops());
    }
    // Both locks are released by now, so a callback may call this object again without a deadlock.
    changed();
    if (update_requested()) start_requested_update();
}

void CompanionUpdates::start_requested_update() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the callback runs, so a request made inside it is kept.
        requested_ = false;
    }
    if (options_.on_update_requested) options_.on_update_requested();
}

FileOps& CompanionUpdates::file_ops() const { return options_.file_ops ? *options_.file_ops : real_file_ops(); }

void CompanionUpdates::changed() {
    if (options_.on_change) options_.on_change();
}

}  // namespace nim
