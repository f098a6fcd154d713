#pragma once
// A small HTTPS server on 127.0.0.1 for the download tests, with a self-signed certificate
// made when it starts. Tests trust that certificate through ca_file().
#include "nim_socket.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <utility>
#include <vector>

namespace nim::test {

namespace fs = std::filesystem;

struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::size_t> claimed_length;  // Content-Length to send; a body shorter than it is cut
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones, say Location
    std::size_t piece = 0;  // > 0: the body goes out in pieces of this size with a short pause between
    double stall_seconds = 0;  // keep the connection open this long after the body
};

inline Reply redirect(const std::string& to) { return Reply{302, "", std::nullopt, {{"Location", to}}}; }

struct Request {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

class TlsServer {
public:
    explicit TlsServer(const fs::path& folder);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void route(const std::string& path, Reply reply);
    std::string url(const std::string& path) const;
    const fs::path& ca_file() const { return ca_file_; }
    std::vector<Request> requests() const;

private:
    void serve();
    void answer(socket_id fd);

    fs::path ca_file_;
    void* ctx_ = nullptr;  // SSL_CTX
    SocketHandle listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace nim::test
