/*
 * Looks for a newer build in a signed version file, downloads it and hands the checked file to
 * CompanionUpdates. start runs loop on a thread of its own; loop calls check, which verifies the
 * file, stores its oldest allowed build and its message in the settings, and goes on to download
 * only for a newer build that is neither ready nor claimed. Progress, error and state sit in
 * Guarded fields, so other threads can ask for them during a transfer. stop_ ends the waits and is
 * also handed to the default transfers.
 */
#include "pc_updates.hpp"

#include "companion_core.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>

#ifndef NIM_UPDATE_URL
#error "the build sets NIM_UPDATE_URL (windows/companion/core/CMakeLists.txt)"
#endif

namespace nim {

const std::string UPDATE_URL = NIM_UPDATE_URL;

namespace {

// The free functions at the end hold this for their whole call. The destructor needs it to clear
// the pointer, so the object can't go away while they use it.
std::mutex current_mutex;
WebUpdates* current = nullptr;  // CURRENT: the last WebUpdates built, under current_mutex

// A number stored as 12.0 or a text gives nullopt; only a JSON integer counts.
std::optional<long long> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
}

// The download on its way; flushed to disk before it is checked and renamed.
class PartFile {
public:
    explicit PartFile(const fs::path& path) : out_(path) {}
    void write(std::string_view data) { out_.write(data); }
    void close() {
        out_.sync();
        out_.discard();
    }

private:
    OutFile out_;
};

}  // namespace

WebUpdates::WebUpdates(Settings& settings, CompanionUpdates& server, WebUpdatesOptions options)
    : settings_(settings), server_(server), options_(std::move(options)) {
    if (!options_.fetch) {
        // Captures this, which the deleted copy operations keep valid. allowed_file is asked at
        // each call, so a changed setting counts from the next transfer on.
        options_.fetch = [this](const std::string& address, std::size_t limit) {
            return http_fetch(address, limit, HttpOptions{allowed_file(), options_.ca_file, &stop_, "Nimbrel-PC/" + VERSION});
        };
    }
    if (!options_.opener) {
        options_.opener = [this](const std::string& address, double timeout) {
            return http_open(address, timeout, HttpOptions{allowed_file(), options_.ca_file, &stop_});
        };
    }
    std::lock_guard lock(current_mutex);
    current = this;
}

// The global pointer goes first, so the free functions no longer reach an object that is being
// taken down. The join is then given 35 seconds (30 + 5).
WebUpdates::~WebUpdates() {
    {
        std::lock_guard lock(current_mutex);
        // Left alone when a newer object has taken the place.
        if (current == this) current = nullptr;
    }
    stop();
    // A transfer sees the stop event at once, so the thread ends soon.
    if (thread_.joinable()) thread_.join_for(TIMEOUT_SECONDS + 5);
}

bool WebUpdates::allowed_file() const {
    const Json v = settings_.get("update_url");
    return v.is_string() && !v.get<std::string>().empty();
}

std::string WebUpdates::url() const {
    const Json v = settings_.get("update_url");
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    return options_.url.empty() ? UPDATE_URL : options_.url;
}

bool WebUpdates::allowed(const std::string& address) const {
    if (address.rfind("https://", 0) == 0) return true;
    return address.rfind("file://", 0) == 0 && allowed_file();
}

void WebUpdates::start() {
    if (thread_.joinable()) return;
    // The thread's own stop event goes unused, because loop and the transfers watch stop_.
    thread_ = NamedThread("pc-updates", [this](const StopEvent&) { loop(); });
}

void WebUpdates::stop() { stop_.set(); }

bool WebUpdates::wait(double seconds) {
    if (options_.clock) {
        // With a test clock the whole sleep passes before a stop is noticed.
        options_.clock->sleep(seconds);
        return stop_.is_set();
    }
    return stop_.wait(seconds);
}

void WebUpdates::loop() {
    if (wait(FIRST_CHECK_SECONDS)) return;
    while (!stop_.is_set()) {
        // Set anew each round, so an exception counts as a failed check.
        bool ok = false;
        try {
            ok = check();
        } catch (const std::exception& e) {
            log_line(std::string("Update check failed: ") + e.what());
        }
        // The answer of check picks the pause: true waits 86400 seconds, a day; false or an
        // exception waits 600, ten minutes.
        if (wait(ok ? CHECK_EVERY_SECONDS : RETRY_SECONDS)) return;
    }
}

void WebUpdates::fail(const std::string& raw, bool log) {
    const std::string text = cut_text(raw);  // it may carry the website's or a file's text
    last_error_.set(text);
    if (log) log_line(text);
}

void WebUpdates::store(const char* key, const Json& value) {
    try {
        settings_.set(key, value);
    } catch (const std::exception& e) {
        log_line(std::string("Could not store ") + key + ": " + e.what());
    }
}

bool WebUpdates::check() {
    const std::string address = url();
    if (!allowed(address)) return false;
    Manifest m;
    try {
        const std::string file = options_.fetch(address, MANIFEST_MAX_BYTES);
        // When this throws, the stored oldest build and message stay as the last good check left
        // them.
        m = parse_signed_manifest(file, options_.public_key_hex,
                                  ManifestLimits{.product = PRODUCT, .max_size = UPDATE_MAX_BYTES});
    } catch (const std::exception& e) {
        fail(std::string("Update check failed: ") + e.what(), true);
        check_state_.set("failed");
        return false;
    }

    // Stored before the builds are compared, so both take effect even when there is nothing to
    // download. Comparing first spares a settings write on each check, and unsupported below
    // already reads the new value.
    if (whole(settings_.get("min_build", 0)).value_or(0) != m.min_build) store("min_build", m.min_build);
    if (message() != m.message) store("update_message", m.message);
    if (unsupported())
        log_line("This build (" + std::to_string(server_.build()) + ") is no longer supported; oldest allowed: " +
                 std::to_string(m.min_build));

    // The same two tests that usable_pending_update makes at the next start, so a build it would
    // drop isn't downloaded.
    if (m.build <= server_.build() || older_line(m.version, server_.version())) {
        check_state_.set("up_to_date");
        return true;
    }
    check_state_.set("newer");
    if (const auto ready = server_.update_ready(); ready && ready->build >= m.build) return true;
    if (!allowed(m.url)) {
        fail("Update check failed: the download address isn't https", false);
        return false;
    }
    // The Deck may be bringing this very build right now; look again later.
    BuildClaim claim = claim_build(server_.claims(), m.build);
    // The claim object lives until check returns, so it spans the download and the hand-over.
    if (!claim) return false;
    log_line("Update " + cut_text(m.version) + " found on the website, downloading");
    return download(m);
}

bool WebUpdates::download(const Manifest& m) {
    const fs::path folder = server_.updates_folder() / std::to_string(m.build);
    // The bytes go to a ".part" file and get the final name only after size and hash match, so a
    // broken-off download can't pass for a finished one.
    const fs::path part = folder / (std::string(EXE_NAME) + ".part");
    const fs::path target = folder / EXE_NAME;
    downloading_.set(WebProgress{m.version, 0, m.size});
    std::string sha;
    try {
        fs::create_directories(folder);
        std::unique_ptr<DownloadStream> stream = options_.opener(m.url, TIMEOUT_SECONDS);
        PartFile out(part);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw NimError("no SHA-256");
        long long done = 0;
        for (;;) {
            const std::string block = stream->read(CHUNK_BYTES);
            if (block.empty()) break;
            done += static_cast<long long>(block.size());
            // Tested before the write, so no more than m.size bytes reach the disk. With a size of
            // 1000000 and full blocks, three are written (786432) and the fourth, reaching
            // 1048576, throws.
            if (done > m.size) throw NimError("bigger than the version file says");
            EVP_DigestUpdate(ctx.get(), block.data(), block.size());
            out.write(block);
            downloading_.set(WebProgress{m.version, done, m.size});
        }
        out.close();
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        sha = to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
        // The size test also catches a stream that ended early.
        if (done != m.size || sha != m.sha256) throw NimError("didn't check out");
        fs::rename(part, target);
    } catch (const std::exception& e) {
        fail(std::string("Update download failed: ") + e.what(), true);
        std::error_code ec;
        // Leaving the try block has already destroyed out and the stream, so neither still uses
        // the part file here.
        fs::remove_all(folder, ec);
        downloading_.set(std::nullopt);
        return false;
    }
    downloading_.set(std::nullopt);
    log_line("Update " + cut_text(m.version) + " downloaded and checked");
    try {
        // An exception here is only logged and the check still counts as a success, since the file
        // itself passed.
        server_.update_downloaded(m.build, m.version, target, sha);
    } catch (const std::exception& e) {
        log_line(std::string("Could not keep the update: ") + e.what());
    }
    return true;
}

std::string WebUpdates::message() const {
    const Json v = settings_.get("update_message", "");
    return v.is_string() ? v.get<std::string>() : "";
}

bool WebUpdates::unsupported() const {
    const auto min_build = whole(settings_.get("min_build", 0));
    const long long build = server_.build();
    // With an oldest build of 120, build 119 is unsupported and 120 is not. A running build of 0
    // and a stored value that isn't an integer both answer false.
    return min_build && build > 0 && build < *min_build;
}

std::optional<std::pair<std::string, double>> WebUpdates::progress() const {
    const auto p = downloading_.get();
    if (!p) return std::nullopt;
    // The lower bound of 1 keeps a size of 0 from dividing by zero. 50 of 200 bytes gives 0.25.
    return std::pair{p->version, static_cast<double>(p->done) / static_cast<double>(std::max(p->size, 1LL))};
}

std::string WebUpdates::last_error() const { return last_error_.get(); }

bool unsupported_now() {
    std::lock_guard lock(current_mutex);
    return current && current->unsupported();
}

std::optional<std::string> waiting_version() {
    std::lock_guard lock(current_mutex);
    if (!current) return std::nullopt;
    // This takes the update side's mutex_ while current_mutex is held, so code holding that mutex_
    // must not call in here.
    const auto ready = current->ready_update();
    if (!ready || ready->version.empty()) return std::nullopt;
    return ready->version;
}

}  // namespace nim
