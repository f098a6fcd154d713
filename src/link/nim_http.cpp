/*
 * Downloads through libcurl in two ways. http_fetch blocks until the whole body is in memory,
 * under a size limit, while http_open returns a stream that moves forward only while its caller
 * reads. Both take their handle from make_easy and so share the protocol, certificate and time-out
 * settings, and failures are thrown as NimError.
 */
#include "nim_http.hpp"

#include "nim_errors.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace nim {

namespace {

void curl_once() {
    static std::once_flag once;
    // The global set-up must come before any handle is made, and call_once keeps two first
    // downloads on different threads from both running it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes curl abort the transfer.
    return stop && static_cast<const StopEvent*>(stop)->is_set() ? 1 : 0;
}

// Full certificate and host checks stay on; only https (and file while allowed) is
// spoken, and redirects go to https addresses only.
Easy make_easy(const std::string& address, double timeout_seconds, const HttpOptions& o, char* errbuf) {
    curl_once();
    Easy h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw NimError("could not start a download");
    CURL* c = h.get();
    // Cut to whole seconds, so 30.9 counts as 30. Pass at least 1: curl takes 0 as its default
    // connect time-out and as no stall check.
    const long timeout = static_cast<long>(timeout_seconds);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.allow_file ? "https,file" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    // No byte for the time-out: the read has stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // There is no limit on the total time, so a long download may go on while bytes keep coming.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    // Keeps curl from using signals for time-outs, which does not suit a program with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Without this, the error page of a 404 would be taken for the wanted body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    if (o.stop) {
        // Curl calls the progress function only when this is 0. The stop event must outlive the
        // handle.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<StopEvent*>(o.stop));
    }
    if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
    // curl_text reads an empty first byte as "no message", and http_fetch passes an uninitialised
    // buffer.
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
    // Tested before appending: with a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3
    // is refused. Returning 0 then makes curl fail the transfer.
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
        // The easy handle leaves the multi handle before either is freed; easy_ is freed after
        // this body.
        curl_multi_remove_handle(multi_, easy_.get());
        curl_multi_cleanup(multi_);
    }

    std::string read(std::size_t max) override {
        // Bytes beyond max wait for the next read. An empty result for a max above 0 means the
        // download has ended well.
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
            // Waits at most 200 ms, so a stop request is noticed on a quiet connection too.
            if (!done_ && buffer_.size() < max) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
        }
        // Bytes that arrived before a failure are handed out first; the error follows once the
        // buffer is empty.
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

    // Stands before easy_ because members are made in this order and make_easy already writes to
    // it.
    char errbuf_[CURL_ERROR_SIZE] = {};
    Easy easy_;
    CURLM* multi_;
    const StopEvent* stop_;
    std::string buffer_;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

std::string http_fetch(const std::string& address, std::size_t limit, const HttpOptions& options) {
    char errbuf[CURL_ERROR_SIZE];
    Easy h = make_easy(address, HTTP_TIMEOUT_SECONDS, options, errbuf);
    Body body;
    body.limit = limit;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h.get());
    // Tested before rc, since the refused write also sets rc and would hide the real reason.
    if (body.too_big) throw NimError("too big");
    if (rc != CURLE_OK) throw NimError(curl_text(rc, errbuf));
    return body.data;
}

std::unique_ptr<DownloadStream> http_open(const std::string& address, double timeout_seconds,
                                          const HttpOptions& options) {
    return std::make_unique<CurlStream>(address, timeout_seconds, options);
}

}  // namespace nim
