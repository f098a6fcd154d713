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

}  // namespace nim
