/*
 * Runs a small HTTPS server on the loopback for tests. The constructor makes a self-signed
 * certificate, writes it out for clients to trust, opens a listener and starts one thread that
 * accepts and answers connections in turn. Tests register replies by path and read back the
 * recorded requests; a mutex guards both, as the test and the server thread share them.
 * Destruction stops the thread before releasing what it uses.
 */
#include "tls_server.hpp"

#include "test_support.hpp"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace nim::test {
namespace {

// The certificate is passed as both issuer and subject because it signs itself. Its public key
// must already be set, since the "hash" key identifier is computed from it. X509_add_ext stores a
// copy, so the extension is freed here.
void add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Tells whether r and s both fill 32 bytes. BN_num_bytes leaves out leading zero bytes, so a value
// that starts with one counts as 31 or less. The bit string still belongs to the certificate; only
// the decoded signature is freed.
bool full_length_signature(const X509* cert) {
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(bits);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
    if (!sig) return false;
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
    ECDSA_SIG_free(sig);
    return full;
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
// which a plain char above 0x7F can be.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TlsServer::TlsServer(const fs::path& folder) {
    ignore_broken_pipes();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The stored number is one less than the version, so 2 means X.509 v3, which extensions
    // require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // CA:TRUE lets this one certificate act as the trusted root and as the server's own.
    add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, NID_subject_key_identifier, "hash");
    add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Wine's certificate check calls an ECDSA signature invalid when r or s is shorter than
    // the curve's 32 bytes (about one signature in 128), so sign again until both are full.
    for (int tries = 0; tries < 64; ++tries) {
        // Signing comes after the extensions because the signature covers them. Each ECDSA
        // signature uses a new random number, so a repeat gives different r and s.
        X509_sign(cert, key, EVP_sha256());
        if (full_length_signature(cert)) break;
    }

    ca_file_ = folder / "test-ca.pem";
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert);
    char* text = nullptr;
    // The pointer leads into the BIO's own memory, so the file is written before BIO_free.
    const long text_size = BIO_get_mem_data(pem, &text);
    std::ofstream(ca_file_, std::ios::binary).write(text, text_size);
    BIO_free(pem);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to certificate and key, which is why both can be freed
    // just below.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    ctx_ = ctx;
    X509_free(cert);
    EVP_PKEY_free(key);

    try {
        // Port 0 lets the system pick a free port, which is then read back for url().
        listener_ = tcp_listen(loopback_endpoint(0), ListenOptions{.backlog = 16, .reuse_address = false});
        port_ = local_port(listener_.get());
    } catch (const std::system_error&) {
        throw std::runtime_error("test server could not listen");
    }
    // Started last, because the thread uses the listener and the context at once.
    thread_ = std::thread([this] { serve(); });
}

// The join must come before the listener and context go, as the thread may still be using them. It
// can wait for a reply in progress.
TlsServer::~TlsServer() {
    stop_ = true;
    thread_.join();
    listener_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

std::string TlsServer::url(const std::string& path) const {
#ifdef _WIN32
    // Schannel here matches only a DNS name against the certificate, never an address, so
    // the loopback goes by the certificate's other name.
    return "https://localhost:" + std::to_string(port_) + path;
#else
    return "https://127.0.0.1:" + std::to_string(port_) + path;
#endif
}

std::vector<Request> TlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The short accept timeout makes the loop look at stop_ about every 50 ms. Connections are served
// one at a time, so a slow or stalled reply holds up the next client.
void TlsServer::serve() {
    while (!stop_) {
        Accepted taken = accept_connection(listener_.get(), 0.05);
        if (taken.status != AcceptStatus::accepted) continue;
        set_io_timeout(taken.socket.get(), 5.0);
        answer(taken.socket.get());
    }
}

void TlsServer::answer(socket_id fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // A SOCKET fits OpenSSL's int on Windows, as OpenSSL itself takes it.
    SSL_set_fd(ssl, static_cast<int>(fd));
    // A client that rejects the certificate ends up here, and its attempt is not recorded.
    // OpenSSL's error queue belongs to the thread, so it is cleared before the next connection.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers; a request body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from 4.
    // With no space at all, sp1 + 1 wraps to 0 and the second search fails too.
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        // Here at marks the line break before the header, so a next break directly after it is the
        // blank line.
        if (next == std::string::npos || next == at + 2) break;
        const std::string line = head.substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are stored in lower case, so tests must look them up that way; a repeated
            // header keeps its last value.
            req.headers[lower(line.substr(0, colon))] = value;
        }
        at = next;
    }
    Reply reply{404, "not here", std::nullopt, {}, 0};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is sent, even for an unknown path, so a client that has its
        // answer can already find its request.
        requests_.push_back(req);
        if (auto it = routes_.find(req.path); it != routes_.end()) reply = it->second;
    }
    const char* reason = reply.status == 200 ? " OK" : reply.status / 100 == 3 ? " Found" : " Error";
    // A claimed length may differ from the body's real size, to imitate a cut-off or overlong
    // reply.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + reason +
                      "\r\nContent-Length: " + std::to_string(reply.claimed_length.value_or(reply.body.size())) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    const std::size_t head_size = out.size();
    out += reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        std::size_t step = std::min<std::size_t>(out.size() - sent, 65536);
        // With piece set, the head goes out alone and the body follows in parts, with a pause
        // before each but the first. A body of 25 bytes and a piece of 10 gives 10, 10 and 5 with
        // two pauses.
        if (reply.piece > 0 && sent >= head_size) {
            step = std::min(step, reply.piece);
            if (sent > head_size) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (reply.piece > 0) {
            step = head_size - sent;
        }
        const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(step));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // A stalled body: the connection stays open with nothing more to read.
    for (double waited = 0; waited < reply.stall_seconds && !stop_; waited += 0.05)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sends the closing alert without waiting for the client's. SSL_free leaves the socket open,
    // as SSL_set_fd does not hand over its ownership.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace nim::test
