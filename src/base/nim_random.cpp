/*
 * Draws random bytes through OpenSSL and formats sixteen of them as a UUID.
 */
#include "nim_random.hpp"

#include "nim_errors.hpp"

#include <openssl/rand.h>

namespace nim {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw NimError("the secure random source failed");
    return out;
}

std::string uuid4() {
    std::string b = random_bytes(16);
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const auto v = static_cast<unsigned char>(b[i]);
        out += hex[v >> 4];
        out += hex[v & 0x0F];
    }
    return out;
}

}  // namespace nim
