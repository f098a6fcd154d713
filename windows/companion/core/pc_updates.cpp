#include "pc_updates.hpp"

#include "companion_core.hpp"
#include "nim_log.hpp"
#include "nim_utf8.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#ifndef NIM_UPDATE_URL
#error "the build sets NIM_UPDATE_URL (cmake/updates.cmake)"
#endif

namespace nim {

const std::string UPDATE_URL = NIM_UPDATE_URL;

namespace {

std::mutex current_mutex;
WebUpdates* current = nullptr;  // CURRENT: the last WebUpdates built, under current_mutex

void curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stop && static_cast<const StopEvent*>(stop)->is_set() ? 1 : 0;
}

// Full certificate and host checks stay on; only https (and file while allowed) is
// spoken, and redirects go to https addresses only.
Easy make_easy(const std::string& address, double timeout_seconds, const HttpOptions& o, char* errbuf) {
    curl_once();
    Easy h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw NimError("could not start a download");
    CURL* c = h.get();
    const long timeout = static_cast<long>(timeout_seconds);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.allow_file ? "https,file" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    // No byte for the time-out: the read has stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (o.stop) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<StopEvent*>(o.stop));
    }
    errbuf[0] = '\0';
    return h;
}

std::string curl_text(CURLcode code, const char* errbuf) {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

struct Body {
    std::string data;
    std::size_t limit = 0;
    bool too_big = false;
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    const std::size_t len = size * n;
    if (b->data.size() + len > b->limit) {
        b->too_big = true;
        return 0;
    }
    b->data.append(p, len);
    return len;
}

class CurlStream final : public DownloadStream {
public:
    CurlStream(const std::string& address, double timeout_seconds, const HttpOptions& o)
        : easy_(make_easy(address, timeout_seconds, o, errbuf_)), multi_(curl_multi_init()), stop_(o.stop) {
        if (!multi_) throw NimError("could not start a download");
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, this);
        curl_multi_add_handle(multi_, easy_.get());
    }
    ~CurlStream() override {
        curl_multi_remove_handle(multi_, easy_.get());
        curl_multi_cleanup(multi_);
    }

    std::string read(std::size_t max) override {
        while (buffer_.size() < max && !done_) {
            if (stop_ && stop_->is_set()) throw NimError("stopped");
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi_, &running);
            if (mc != CURLM_OK) throw NimError(curl_multi_strerror(mc));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done_ = true;
                    result_ = msg->data.result;
                }
            }
            if (!done_ && buffer_.size() < max) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
        }
        if (buffer_.empty() && done_ && result_ != CURLE_OK) throw NimError(curl_text(result_, errbuf_));
        const std::size_t n = std::min(max, buffer_.size());
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

private:
    static std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
        static_cast<CurlStream*>(user)->buffer_.append(p, size * n);
        return size * n;
    }

    char errbuf_[CURL_ERROR_SIZE] = {};
    Easy easy_;
    CURLM* multi_;
    const StopEvent* stop_;
    std::string buffer_;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

std::optional<long long> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
}

class PartFile {
public:
    explicit PartFile(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not open " + path.string());
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "could not write " + path_.string());
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        const bool ok = ::fsync(fd_) == 0;
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (!ok) throw std::system_error(err, std::generic_category(), "could not flush " + path_.string());
    }

private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace

std::string http_fetch(const std::string& address, std::size_t limit, const HttpOptions& options) {
    char errbuf[CURL_ERROR_SIZE];
    Easy h = make_easy(address, TIMEOUT_SECONDS, options, errbuf);
    Body body;
    body.limit = limit;
    const std::string agent = options.user_agent.empty() ? "Nimbrel-PC/" + VERSION : options.user_agent;
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h.get());
    if (body.too_big) throw NimError("too big");
    if (rc != CURLE_OK) throw NimError(curl_text(rc, errbuf));
    return body.data;
}

std::unique_ptr<DownloadStream> http_open(const std::string& address, double timeout_seconds,
                                          const HttpOptions& options) {
    return std::make_unique<CurlStream>(address, timeout_seconds, options);
}

WebUpdates::WebUpdates(Settings& settings, CompanionUpdates& server, WebUpdatesOptions options)
    : settings_(settings), server_(server), options_(std::move(options)) {
    if (!options_.fetch) {
        options_.fetch = [this](const std::string& address, std::size_t limit) {
            return http_fetch(address, limit, HttpOptions{allowed_file(), options_.ca_file, &stop_});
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

WebUpdates::~WebUpdates() {
    {
        std::lock_guard lock(current_mutex);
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
    return UPDATE_URL;
}

bool WebUpdates::allowed(const std::string& address) const {
    if (address.rfind("https://", 0) == 0) return true;
    return address.rfind("file://", 0) == 0 && allowed_file();
}

void WebUpdates::start() {
    if (thread_.joinable()) return;
    thread_ = NamedThread("pc-updates", [this](const StopEvent&) { loop(); });
}

void WebUpdates::stop() { stop_.set(); }

bool WebUpdates::wait(double seconds) {
    if (options_.clock) {
        options_.clock->sleep(seconds);
        return stop_.is_set();
    }
    return stop_.wait(seconds);
}

void WebUpdates::loop() {
    if (wait(FIRST_CHECK_SECONDS)) return;
    while (!stop_.is_set()) {
        bool ok = false;
        try {
            ok = check();
        } catch (const std::exception& e) {
            log_line(std::string("Update check failed: ") + e.what());
        }
        if (wait(ok ? CHECK_EVERY_SECONDS : RETRY_SECONDS)) return;
    }
}

void WebUpdates::fail(const std::string& text, bool log) {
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
        m = parse_signed_manifest(file, options_.public_key_hex,
                                  ManifestLimits{.product = PRODUCT, .max_size = UPDATE_MAX_BYTES});
    } catch (const std::exception& e) {
        fail(std::string("Update check failed: ") + e.what(), true);
        return false;
    }

    if (whole(settings_.get("min_build", 0)).value_or(0) != m.min_build) store("min_build", m.min_build);
    if (message() != m.message) store("update_message", m.message);
    if (unsupported())
        log_line("This build (" + std::to_string(server_.build()) + ") is no longer supported; oldest allowed: " +
                 std::to_string(m.min_build));

    if (m.build <= server_.build() || older_line(m.version, server_.version())) return true;
    if (const auto ready = server_.update_ready(); ready && ready->build >= m.build) return true;
    if (!allowed(m.url)) {
        fail("Update check failed: the download address isn't https", false);
        return false;
    }
    // The Deck may be bringing this very build right now; look again later.
    BuildClaim claim = claim_build(server_.claims(), m.build);
    if (!claim) return false;
    log_line("Update " + m.version + " found on the website, downloading");
    return download(m);
}

bool WebUpdates::download(const Manifest& m) {
    const fs::path folder = server_.updates_folder() / std::to_string(m.build);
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
        if (done != m.size || sha != m.sha256) throw NimError("didn't check out");
        fs::rename(part, target);
    } catch (const std::exception& e) {
        fail(std::string("Update download failed: ") + e.what(), true);
        std::error_code ec;
        fs::remove_all(folder, ec);
        downloading_.set(std::nullopt);
        return false;
    }
    downloading_.set(std::nullopt);
    log_line("Update " + m.version + " downloaded and checked");
    try {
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
    return min_build && build > 0 && build < *min_build;
}

std::optional<std::pair<std::string, double>> WebUpdates::progress() const {
    const auto p = downloading_.get();
    if (!p) return std::nullopt;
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
    const auto ready = current->ready_update();
    if (!ready || ready->version.empty()) return std::nullopt;
    return ready->version;
}

}  // namespace nim
