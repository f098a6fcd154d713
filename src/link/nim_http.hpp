#pragma once
// The one HTTPS client of the updaters (PC and Deck): libcurl with full certificate and
// host checks, redirects to https only, and time-outs on connecting and on a stalled read.
#include "nim_thread.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace nim {

inline constexpr double HTTP_TIMEOUT_SECONDS = 30.0;

// An open download: read gives at most max bytes, "" at the end; throws on a failure.
class DownloadStream {
public:
    virtual ~DownloadStream() = default;
    virtual std::string read(std::size_t max) = 0;
};

struct HttpOptions {
    bool allow_file = false;  // "file://" addresses too (only where the caller allows them)
    std::string ca_file;      // trust these certificates instead of the system's
    const StopEvent* stop = nullptr;  // ends a transfer early when set
    std::string user_agent;   // sent when not empty
};

// One GET with the 30 s time-outs, failing with "too big" past limit bytes.
std::string http_fetch(const std::string& address, std::size_t limit, const HttpOptions& options = {});
// A plain GET, read in steps.
std::unique_ptr<DownloadStream> http_open(const std::string& address, double timeout_seconds,
                                          const HttpOptions& options = {});

}  // namespace nim
