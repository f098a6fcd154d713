// This machine's stand-in for DPAPI: AES-256-GCM under a random per-user key kept in a
// file only the user can read. The description is bound in as associated data, and a
// blob from another key (another user) fails to open, as DPAPI's would.
#include "win_crypt.hpp"

#include "nim_files.hpp"
#include "nim_paths.hpp"
#include "nim_random.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace nim {
namespace {

// A blob is MAGIC, nonce, ciphertext and tag in that order, so 5 bytes protected make 4 + 12 + 5 +
// 16 = 37.
constexpr std::string_view MAGIC = "NPK1";
constexpr std::size_t KEY_BYTES = 32, NONCE_BYTES = 12, TAG_BYTES = 16;

// The code is EACCES whatever went wrong; only the text tells protecting from unprotecting.
[[noreturn]] void fail(const char* what) { throw std::system_error(EACCES, std::generic_category(), what); }

// Reads the key, or makes it when the file is missing. The second attempt serves a caller that
// lost the race to create the file: it goes back and reads the winner's key.
std::string load_or_make_key(const fs::path& file, const char* what) {
    std::error_code ec;
    // The error is dropped because a folder that could not be made shows up as a failing open
    // below.
    fs::create_directories(file.parent_path(), ec);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            std::string key(KEY_BYTES, '\0');
            // Only a regular file of this user with no group or other bits passes: mode 0600 does,
            // 0640 leaves 040 and is refused. A file shorter than the key is refused too.
            const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                            (st.st_mode & 077) == 0 &&
                            ::read(fd, key.data(), KEY_BYTES) == static_cast<ssize_t>(KEY_BYTES);
            ::close(fd);
            // A key others could read protects nothing: refuse it.
            if (!ok) fail(what);
            return key;
        }
        // Only a missing file leads to a new key. Replacing one that merely failed to open would
        // make every blob under it unreadable.
        if (errno != ENOENT) fail(what);
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            if (errno == EEXIST) continue;  // another process made it first
            fail(what);
        }
        const std::string key = random_bytes(KEY_BYTES);
        // The key is flushed to disk before anything is encrypted with it, since a blob can't be
        // opened once its key is lost.
        const bool ok = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
        ::close(out);
        // A partly written file left behind would fail the length check on every later call.
        if (!ok) {
            ::unlink(file.c_str());
            fail(what);
        }
        return key;
    }
    fail(what);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

fs::path protection_key_file() { return user_home() / ".local" / "share" / "Nimbrel" / "protect.key"; }

// Each call draws a fresh nonce, because GCM must not use one twice under the same key. The same
// bytes therefore give a different blob each time.
std::string protect_with_key_file(const fs::path& key_file, std::string_view bytes) {
    constexpr const char* what = "CryptProtectData failed";
    const std::string key = load_or_make_key(key_file, what);
    const std::string nonce = random_bytes(NONCE_BYTES);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(MAGIC);
    out += nonce;
    std::string ct(bytes.size() + 16, '\0');
    int len = 0, total = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // A null output buffer marks the description as associated data: it is authenticated but not
    // stored in the blob.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(PROTECT_DESCRIPTION),
                          static_cast<int>(std::char_traits<char>::length(PROTECT_DESCRIPTION))) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        fail(what);
    // The last update overwrote the description's count, so len is the ciphertext's length alone.
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + total, &len) != 1) fail(what);
    total += len;
    ct.resize(static_cast<std::size_t>(total));
    std::string tag(TAG_BYTES, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) != 1) fail(what);
    return out + ct + tag;
}

std::string unprotect_with_key_file(const fs::path& key_file, std::string_view blob) {
    constexpr const char* what = "CryptUnprotectData failed";
    // The shortest blob is 32 bytes, from protecting nothing. Checking before the key is loaded
    // keeps a malformed blob from creating a key file.
    if (blob.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES || blob.substr(0, MAGIC.size()) != MAGIC) fail(what);
    const std::string key = load_or_make_key(key_file, what);
    const std::string nonce(blob.substr(MAGIC.size(), NONCE_BYTES));
    // For a 37-byte blob this starts at 16 and takes 37 - 4 - 12 - 16 = 5 bytes.
    const std::string_view ct = blob.substr(MAGIC.size() + NONCE_BYTES, blob.size() - MAGIC.size() - NONCE_BYTES - TAG_BYTES);
    std::string tag(blob.substr(blob.size() - TAG_BYTES));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(ct.size() + 16, '\0');
    int len = 0, total = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(PROTECT_DESCRIPTION),
                          static_cast<int>(std::char_traits<char>::length(PROTECT_DESCRIPTION))) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1)
        fail(what);
    total = len;
    // The tag has to be set before the final call, which compares it. Until that succeeds the
    // decrypted bytes are unverified, so they are returned only afterwards.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
        fail(what);
    total += len;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
}

std::string protect(std::string_view bytes) { return protect_with_key_file(protection_key_file(), bytes); }
std::string unprotect(std::string_view blob) { return unprotect_with_key_file(protection_key_file(), blob); }

}  // namespace nim
