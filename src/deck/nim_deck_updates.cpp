/*
 * Checks a signed manifest for a newer build, downloads and unpacks it, and hands the new folder
 * to a job that swaps it in. One thread repeats the check and another carries out an install;
 * phase_ lets one such operation run at a time, as both start from "idle" alone. State, phase,
 * progress and error are shared under lock_, which must be recursive because holders call methods
 * that take it again. The base class runs the whole sequence, while StandaloneUpdater replaces the
 * steps that differ: unpacking, reading the build, preparing and the folder to swap.
 */
#include "nim_deck_updates.hpp"

#include "nim_company.hpp"
#include "nim_errors.hpp"
#include "nim_files.hpp"
#include "nim_write_via.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#ifndef NIM_DECK_UPDATE_HOST
#error "the build sets NIM_DECK_UPDATE_HOST"
#endif

namespace nim::deck {

const std::string UPDATE_URL = std::string("https://") + NIM_DECK_UPDATE_HOST + "/updates/deck.json";
const std::string STANDALONE_URL = std::string("https://") + NIM_DECK_UPDATE_HOST + "/updates/deck-standalone.json";

namespace {

// Used when the options name no certificate file. The error_code form keeps a failed lookup from
// throwing inside the constructor.
std::string default_ca_file() {
    std::error_code ec;
    return fs::exists("/etc/ssl/cert.pem", ec) ? "/etc/ssl/cert.pem" : "";
}

// Text of blanks alone comes out empty: the first erase then removes everything, and the second
// finds no last character and erases from 0.
std::string strip(std::string s) {
    const char* blanks = " \t\r\n\f\v";
    s.erase(0, s.find_first_not_of(blanks));
    const auto end = s.find_last_not_of(blanks);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Gives a value only for a JSON integer. A missing key, a text such as "5" or a number with a
// fraction all count as absent, so a damaged state file cannot cause a type error here.
std::optional<long long> whole(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    const Json& v = obj[key];
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Hashes block by block, so a download is checked without being held in memory. The context has
// one owner, hence no copying.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw NimError("sha256 unavailable");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
    // Finishes the digest, so call it once and after the last update(). The result is 64
    // lower-case digits; download() compares it as text, so a checksum in capitals would not
    // match.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Owns the descriptor of the file being downloaded. The destructor closes it quietly when an
// exception passes through; the normal path calls close(), which reports a failure.
class OutFile {
public:
    explicit OutFile(const fs::path& path) : path_(path) {
        // Truncating drops what an interrupted download left under the same name, and O_NOFOLLOW
        // refuses a link standing there.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not open " + path.string());
    }
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    void write(std::string_view data) { write_all(fd_, data, path_); }
    void close() {
        const int rc = ::close(fd_);
        // Cleared before the result is tested, so the destructor does not close the same number
        // again when this throws.
        fd_ = -1;
        if (rc != 0) throw std::system_error(errno, std::generic_category(), "could not write " + path_.string());
    }

private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace

std::uint64_t free_space(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "could not read the free space");
    // Counts the blocks open to unprivileged users, in units of the fragment size: 1000 blocks of
    // 4096 give 4096000 bytes. Widening before the multiplication avoids overflow where the fields
    // are 32 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Supplies the settings for the install under Decky Loader; the constructor below does the work
// for both kinds.
Updater::Updater(fs::path plugin_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options)
    : Updater(ClassSettings{UPDATE_URL, PRODUCT, "update_url.txt", "download.zip", "Decky Loader"},
              std::move(plugin_dir), std::move(data_dir), std::move(config_dir), std::move(options)) {}

// The parameters are moved from, so work_ and clock_ are built from the members data_dir_ and
// options_, which therefore have to be declared before them in the class.
Updater::Updater(ClassSettings settings, fs::path plugin_dir, fs::path data_dir, fs::path config_dir,
                 UpdaterOptions options)
    : plugin_dir_(std::move(plugin_dir)),
      options_(std::move(options)),
      settings_(std::move(settings)),
      data_dir_(std::move(data_dir)),
      config_dir_(std::move(config_dir)),
      work_(data_dir_ / "updates"),
      clock_(options_.clock ? *options_.clock : system_clock()) {
    if (options_.ca_file.empty()) options_.ca_file = default_ca_file();
    if (!options_.free_space) options_.free_space = free_space;
    if (!options_.runner) options_.runner = run_system_tool;
    // The job copies the runner, so the runner's default must be filled in first. An apply given
    // by the caller, or by standalone_options, is kept.
    if (!options_.apply) {
        SwapJobOptions job{options_.runner, options_.clock};
        options_.apply = [job](const fs::path& t, const fs::path& n, const fs::path& p) {
            apply_outside_decky(t, n, p, job);
        };
    }
    installed_ = read_installed_build(plugin_dir_);
    // A state file that is missing or is not a JSON object is passed over, and state_ keeps its
    // initial value.
    if (auto text = read_file(work_ / "state.json")) {
        if (auto doc = parse_json(*text); doc && doc->is_object()) state_ = *doc;
    }
    std::error_code ec;
    // A folder left by an install that was cut short would only take up space; no install thread
    // exists yet that could be using it.
    fs::remove_all(work_ / "staging", ec);
    // Comes last because it needs installed_ for the build number and adds to the state_ just
    // loaded.
    note_start();
}

Updater::~Updater() { shutdown(); }

// The stop event is set first, so that loop() comes out of its wait before its thread object is
// replaced. A second call finds empty threads and changes nothing, which matters because both
// destructors of a StandaloneUpdater call it.
void Updater::shutdown() {
    stop();
    std::lock_guard guard(threads_mutex_);
    check_thread_ = NamedThread();
    install_thread_ = NamedThread();
}

void Updater::log(LogLevel level, const std::string& line) const {
    if (options_.logger) options_.logger(level, line);
}

void Updater::note_start() {
    const long long build = json_int(installed_, "build", 0);
    try {
        fs::create_directories(work_);
        // Leaves the running build's number in the work folder as a sign that this version came
        // up. Failing to write it is logged and does not stop the start.
        write_file_atomic(work_ / STARTED_FILE, std::to_string(build) + "\n");
    } catch (const std::exception& e) {
        log(LogLevel::warning, std::string("Updates: could not note the start: ") + e.what());
    }
    const auto text = read_file(work_ / ROLLED_BACK_FILE);
    if (!text) return;
    const std::string body = strip(*text);
    long long rolled = 0;
    if (!body.empty()) {
        // At most 18 digits fit into a long long, so stoll below cannot overflow. Anything else in
        // the file ends the method and leaves the file in place; an empty file counts as build 0.
        if (body.size() > 18 || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return;
        rolled = std::stoll(body);
    }
    std::error_code ec;
    // Removed so that the rollback is reported once; the number lives on in state_, where status()
    // compares it with the build on offer.
    fs::remove(work_ / ROLLED_BACK_FILE, ec);
    log(LogLevel::error, "Updates: build " + std::to_string(rolled) + " did not start; the update job put this version back");
    std::lock_guard guard(lock_);
    state_["rolled_back_build"] = rolled;
    save_state();
}

// Takes lock_ itself although its callers already hold it. A failed save is logged and the state
// stays valid in memory, so a full disk does not break a check.
void Updater::save_state() {
    std::lock_guard guard(lock_);
    try {
        fs::create_directories(work_);
        write_via_temp(work_ / "state.json", work_ / "state.json.tmp", dump_json(state_, JsonStyle{.indent = 1}));
    } catch (const std::exception& e) {
        log(LogLevel::warning, std::string("Updates: could not save state: ") + e.what());
    }
}

// The override is read afresh at each check, so a change needs no restart. A file with nothing but
// blanks counts as no override.
std::string Updater::update_url() {
    if (auto text = read_file(config_dir_ / settings_.override_name)) {
        std::string url = strip(*text);
        if (!url.empty()) return url;
    }
    return settings_.default_url;
}

// Tests the stored record again each time, since it may come from disk and installed_ may have
// moved on: with build 12 installed, a stored 12 is no longer an offer and a 13 is. The caller
// gets its own copy.
std::optional<Json> Updater::available() {
    std::lock_guard guard(lock_);
    if (!state_.contains("available")) return std::nullopt;
    const Json& m = state_["available"];
    if (!m.is_object()) return std::nullopt;
    const auto build = whole(m, "build");
    const auto size = whole(m, "size");
    if (!build || !size || *build <= json_int(installed_, "build", 0) || *size <= 0) return std::nullopt;
    if (!m.contains("version") || !m["version"].is_string() || m["version"].get<std::string>().empty())
        return std::nullopt;
    if (!m.contains("url") || !m["url"].is_string() || m["url"].get<std::string>().empty()) return std::nullopt;
    return m;
}

bool Updater::unsupported() {
    std::lock_guard guard(lock_);
    const long long build = json_int(installed_, "build", 0);
    // Development installs and those without a known build number are left out, as they cannot be
    // compared with a minimum.
    if (build == 0 || json_bool(installed_, "dev", false)) return false;
    const auto min_build = whole(state_, "min_build");
    // The minimum itself is still supported: with min_build 10, build 9 gives true and build 10
    // gives false.
    return min_build && build < *min_build;
}

Json Updater::status() {
    std::lock_guard guard(lock_);
    return status_locked();
}

// The caller must hold lock_, so that phase, progress and error belong to the same moment.
Json Updater::status_locked() {
    const auto avail = available();
    const bool unsup = unsupported();
    Json out = Json::object();
    out["success"] = true;
    out["installed_version"] = json_string(installed_, "version", "");
    out["installed_build"] = json_int(installed_, "build", 0);
    if (avail) {
        Json notes = Json::array();
        if (avail->contains("notes") && (*avail)["notes"].is_array()) notes = (*avail)["notes"];
        // Passes on the four fields meant for display; the address and checksum stay inside.
        out["available"] = {{"version", (*avail)["version"]}, {"build", (*avail)["build"]},
                            {"size", (*avail)["size"]}, {"notes", notes}};
    } else {
        out["available"] = nullptr;
    }
    out["phase"] = phase_;
    out["progress"] = progress_;
    // An error from the current run comes first. The rollback text is shown while the build that
    // failed is still the one on offer, and goes away when a newer one replaces it.
    std::string error = error_;
    if (error.empty() && avail) {
        const auto rolled = whole(state_, "rolled_back_build");
        if (rolled && *rolled == (*avail)["build"].get<long long>())
            error = "Version " + (*avail)["version"].get<std::string>() +
                    " didn't start, so the previous version was put back.";
    }
    out["error"] = error;
    out["last_check"] = whole(state_, "last_check").value_or(0);
    std::string copyright;
    try {
        copyright = company::copyright_line();
    } catch (const std::exception&) {
    }
    out["copyright"] = copyright;
    out["unsupported"] = unsup;
    std::string message;
    // Read from the stored record and not from avail, so that an unsupported build still gets its
    // message when the record does not qualify as an offer.
    if ((avail || unsup) && state_.contains("available") && state_["available"].is_object())
        message = json_string(state_["available"], "message", "");
    out["message"] = message;
    // Compares with the highest build already announced: with toasted_build 12, an offer of 13 is
    // due and 12 is not.
    out["toast_due"] = avail && (*avail)["build"].get<long long>() > whole(state_, "toasted_build").value_or(0);
    return out;
}

std::unique_ptr<DownloadStream> Updater::open_address(const std::string& address) {
    HttpOptions http;
    http.ca_file = options_.ca_file;
    http.user_agent = "Nimbrel/" + json_string(installed_, "version", "");
    // A file address would let whoever owns the settings folder pick what this root
    // service reads; only a development install takes one.
    if (starts_with(address, "file://")) {
        if (!json_bool(installed_, "dev", false)) throw NimError("only https addresses are used");
        http.allow_file = true;
    } else if (!starts_with(address, "https://")) {
        throw NimError("only https addresses are used");
    }
    return http_open(address, options_.timeout_seconds, http);
}

std::string Updater::fetch_manifest_bytes(const std::string& address) {
    auto stream = open_address(address);
    std::string bytes;
    // One byte more than the maximum is allowed in, so a manifest that is too long can be told
    // from one that just fits without reading the rest of it.
    const std::size_t limit = MANIFEST_MAX_BYTES + 1;
    while (bytes.size() < limit) {
        std::string block = stream->read(limit - bytes.size());
        if (block.empty()) break;
        bytes += block;
    }
    return bytes;
}

// Runs in the caller's thread and holds lock_ only at both ends, so status() can answer while the
// network is slow. Failures do not throw; they come back in the status.
Json Updater::check_now(double min_gap) {
    const double now = clock_.wall();
    {
        std::lock_guard guard(lock_);
        if (phase_ != "idle") return status_locked();
        if (min_gap > 0 && check_started_) {
            const double since = now - *check_started_;
            // With a gap of 60 and a check started at 1000, a call at 1030 returns the present
            // status. A call at 900 means the clock was set back; the negative difference is
            // ignored and the check runs.
            if (since >= 0 && since < min_gap) return status_locked();
        }
        check_started_ = now;
        // Set in the same locked section as the test for "idle", so two callers cannot both begin.
        phase_ = "checking";
        error_.clear();
    }
    try {
        const std::string bytes = fetch_manifest_bytes(update_url());
        ManifestLimits limits;
        limits.product = settings_.product;
        // Throws on a manifest it does not accept, before state_ is touched, so the earlier offer
        // and last_check survive a failed check.
        const Manifest m = parse_signed_manifest(bytes, options_.public_key_hex, limits);
        std::lock_guard guard(lock_);
        state_["available"] = m.record;
        state_["last_check"] = static_cast<long long>(std::floor(clock_.wall()));
        state_["min_build"] = m.min_build;
        save_state();
        const long long build = json_int(installed_, "build", 0);
        if (unsupported())
            log(LogLevel::warning, "Updates: build " + std::to_string(build) +
                                       " is no longer supported (oldest allowed: " + std::to_string(m.min_build) + ")");
        if (m.build > build)
            log(LogLevel::info, "Updates: " + m.version + " (build " + std::to_string(m.build) +
                                    ") is available; this is build " + std::to_string(build));
    } catch (const std::exception& e) {
        log(LogLevel::warning, std::string("Updates: check failed: ") + e.what());
        std::lock_guard guard(lock_);
        error_ = CHECK_FAILED_TEXT;
    }
    std::lock_guard guard(lock_);
    // Reached after success and failure alike; without it no later check or install could start.
    phase_ = "idle";
    return status_locked();
}

// The number only goes up, so a late call for an older build does not make a newer one's notice
// due again.
void Updater::toast_shown(long long build) {
    std::lock_guard guard(lock_);
    if (build > whole(state_, "toasted_build").value_or(0)) {
        state_["toasted_build"] = build;
        save_state();
    }
}

// True means that stopping was asked for and the caller should return. The wait goes through
// stop_, so shutdown does not have to sit out a long pause.
bool Updater::wait(double seconds) { return stop_.wait(seconds * options_.wait_scale); }

void Updater::loop(const StopEvent&) {
    if (wait(FIRST_CHECK_SECONDS)) return;
    for (;;) {
        for (;;) {
            long long last = 0;
            {
                std::lock_guard guard(lock_);
                last = whole(state_, "last_check").value_or(0);
            }
            const double now = clock_.wall();
            const double due = static_cast<double>(last) + CHECK_EVERY_SECONDS;
            // Waits while the last successful check is recent enough. A last_check later than now
            // means that the clock was set back, and then the check runs at once instead of
            // waiting for a date far ahead.
            if (due > now && static_cast<double>(last) <= now) {
                if (wait(std::min(due - now, CHECK_EVERY_SECONDS))) return;
                // Works the time out again after the wait, because a check started by hand may
                // have moved last_check meanwhile.
                continue;
            }
            break;
        }
        const Json result = check_now();
        // The error can also be the rollback text after a check that went well. The shorter or
        // longer pause then does no harm, as the fresh last_check makes the inner loop wait until
        // the next check is due.
        if (wait(result["error"].get<std::string>().empty() ? CHECK_EVERY_SECONDS : RETRY_SECONDS)) return;
    }
}

void Updater::start() {
    std::lock_guard guard(threads_mutex_);
    // A second call while the thread exists does nothing, and neither does a call after stop().
    if (check_thread_.joinable() || stop_.is_set()) return;
    check_thread_ = NamedThread("nim-updates", [this](const StopEvent& s) { loop(s); });
}

void Updater::stop() { stop_.set(); }

Json Updater::install_async() {
    Json manifest;
    {
        std::lock_guard guard(lock_);
        const auto avail = available();
        if (phase_ != "idle" || !avail) return status_locked();
        // The thread works from its own copy, so what is installed is the record that was on offer
        // at this moment. The phase is taken in the same locked section, which turns a second
        // press into a plain status answer.
        manifest = *avail;
        phase_ = "downloading";
        progress_ = 0;
        error_.clear();
    }
    {
        std::lock_guard guard(threads_mutex_);
        install_thread_ = NamedThread("nim-update-install", [this, manifest](const StopEvent&) {
            // An exception leaving a thread would end the process, so it is logged here and shown
            // as an error. Going back to "idle" allows another try; after success the phase stays
            // "restarting".
            try {
                install(manifest);
            } catch (const std::exception& e) {
                log(LogLevel::error, std::string("Updates: install failed: ") + e.what());
                std::lock_guard g(lock_);
                phase_ = "idle";
                error_ = INSTALL_FAILED_TEXT;
            }
        });
    }
    return status();
}

// Needs a size above 0, which install() has tested, because the progress divides by it. The file
// exists afterwards only if size and checksum both matched.
void Updater::download(const Json& manifest, const fs::path& file) {
    const long long size = json_int(manifest, "size", 0);
    const std::string want = json_string(manifest, "sha256", "");
    try {
        auto stream = open_address(json_string(manifest, "url", ""));
        OutFile out(file);
        Sha256 sha;
        long long count = 0;
        for (;;) {
            const std::string block = stream->read(CHUNK_BYTES);
            if (block.empty()) break;
            count += static_cast<long long>(block.size());
            // Stops at the first block that goes over, so an endless answer cannot fill the disk.
            if (count > size) throw NimError("download bigger than announced");
            sha.update(block);
            out.write(block);
            std::lock_guard guard(lock_);
            // Rounds down: 1500000 of 4000000 bytes show as 37, and 100 appears only with the last
            // byte.
            progress_ = static_cast<int>(count * 100 / size);
        }
        // Closed before the comparison, so that a late write error surfaces here and not in the
        // destructor, which would drop it.
        out.close();
        if (count != size || sha.hex() != want) throw NimError("download damaged (size or checksum differs)");
    } catch (...) {
        std::error_code ec;
        // The stream and the file object are already destroyed at this point, so the file is
        // closed when it is removed.
        fs::remove(file, ec);
        throw;
    }
}

void Updater::install(const Json& manifest) {
    const long long size = json_int(manifest, "size", 0);
    const long long build = json_int(manifest, "build", 0);
    const std::string version = json_string(manifest, "version", "");
    if (size <= 0) throw NimError("download damaged (size or checksum differs)");
    fs::create_directories(work_);
    // Asks for four times the download's size, to leave room for the unpacked files. Dividing the
    // free space instead of multiplying the size avoids overflow: a size of 10 MB needs 40 MB
    // free.
    if (options_.free_space(work_) / 4 < static_cast<std::uint64_t>(size)) throw NimError("not enough free space");
    const fs::path file = work_ / settings_.download_name;
    download(manifest, file);
    const fs::path staging = work_ / "staging";
    try {
        {
            std::lock_guard guard(lock_);
            phase_ = "installing";
        }
        fs::path new_dir;
        try {
            // The unpackers refuse a staging folder that exists, so it has to go first.
            fs::remove_all(staging);
            new_dir = unpack_(file, staging);
        } catch (...) {
            std::error_code ec;
            fs::remove(file, ec);
            throw;
        }
        std::error_code ec;
        fs::remove(file, ec);
        // The manifest's number was compared with the installed build, so the unpacked folder must
        // carry that same number; otherwise an older build could be put in under a newer number.
        if (build_of_(new_dir) != build) throw NimError("the download is not the announced version");
        prepare_(new_dir);
        log(LogLevel::info, "Updates: " + version + " (build " + std::to_string(build) +
                                ") is ready; swapping it in and restarting " + settings_.restart_label);
        {
            std::lock_guard guard(lock_);
            phase_ = "restarting";
        }
        // The outer catch also covers this call: if the swap cannot be started, staging is removed
        // and the installed folder has not been touched by this method.
        options_.apply(swap_target_(), new_dir, work_ / "previous");
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
}

fs::path Updater::unpack_(const fs::path& archive, const fs::path& staging) {
    return unpack_plugin_zip(archive, staging, options_.unpacked_max_bytes);
}

// Reads the number from the unpacked files, in the same way the constructor reads the installed
// one.
long long Updater::build_of_(const fs::path& new_dir) { return json_int(read_installed_build(new_dir), "build", 0); }

// The swap replaces the whole folder, so the owners are carried over beforehand, while the
// installed one is still there to read them from.
void Updater::prepare_(const fs::path& new_dir) { copy_owners(plugin_dir_, new_dir); }

fs::path Updater::swap_target_() { return plugin_dir_; }

namespace {

// Fills in apply before the base constructor sees the options; left empty, it would get the job
// meant for Decky Loader. The runner comes first because the job copies it.
UpdaterOptions standalone_options(UpdaterOptions options) {
    if (!options.runner) options.runner = run_system_tool;
    if (!options.apply) {
        SwapJobOptions job{options.runner, options.clock};
        options.apply = [job](const fs::path& t, const fs::path& n, const fs::path& p) {
            apply_standalone(t, n, p, job);
        };
    }
    return options;
}

}  // namespace

// The base is built before app_dir_, so app_dir is still whole when the plugin folder is derived
// from it and is moved from only afterwards.
StandaloneUpdater::StandaloneUpdater(fs::path app_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options)
    : Updater(ClassSettings{STANDALONE_URL, STANDALONE_PRODUCT, "update_url_standalone.txt", "download.tar.xz",
                            "Nimbrel"},
              app_dir / "plugin", std::move(data_dir), std::move(config_dir), standalone_options(std::move(options))),
      app_dir_(std::move(app_dir)) {}

// Shuts down while this part of the object still exists. In the base destructor the overrides
// below would no longer be in force and app_dir_ would be gone, though an install thread could
// still need them.
StandaloneUpdater::~StandaloneUpdater() { shutdown(); }

fs::path StandaloneUpdater::unpack_(const fs::path& archive, const fs::path& staging) {
    return unpack_standalone_tarball(archive, staging, options_.unpacked_max_bytes);
}

// The plugin and version.json must state the same build. If they differ, -1 makes the comparison
// in install() fail, so a package put together from two builds is refused.
long long StandaloneUpdater::build_of_(const fs::path& new_dir) {
    const long long plugin = json_int(read_installed_build(new_dir / "plugin"), "build", 0);
    long long stated = 0;
    if (auto text = read_file(new_dir / "version.json")) {
        if (auto doc = parse_json(*text); doc && doc->is_object()) stated = json_int(*doc, "build", 0);
    }
    return stated == plugin ? plugin : -1;
}

// There are no owners to carry over, as the unpacker has already set the members to this process's
// own user and group.
void StandaloneUpdater::prepare_(const fs::path&) {}

// The whole application folder is swapped, although plugin_dir_ points at the "plugin" folder
// inside it.
fs::path StandaloneUpdater::swap_target_() { return app_dir_; }

}  // namespace nim::deck
