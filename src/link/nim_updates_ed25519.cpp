// Ed25519 verification on our own integer arithmetic: numbers mod p = 2^255 - 19 in four
// 64-bit limbs, kept below 2^256 and reduced fully only where they are compared or
// written out. Nothing here handles a secret, so nothing needs to run in constant time.
#include "nim_updates.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace nim {
namespace ed25519_detail {
namespace {

// Holds a full 64 by 64 bit product; __extension__ keeps pedantic builds from warning about the
// non-standard type.
__extension__ typedef unsigned __int128 u128;

// Limbs run from lowest to highest, so the 0x7fff... limb is the top one. P is the field prime for
// coordinates and L the group order for scalars; the two moduli must not be mixed.
constexpr U256 P = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};
constexpr U256 L = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0x0ULL, 0x1000000000000000ULL};
constexpr U256 ZERO = {0, 0, 0, 0};
constexpr U256 ONE = {1, 0, 0, 0};

// Compares from the top limb down. Equal numbers answer true, which canonical needs in order to
// turn P itself into 0.
bool geq(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

// r may be the same object as a or b, since each limb is read before it is written; add_small and
// the doubling in reduce_mod_l depend on that.
std::uint64_t add_into(U256& r, const U256& a, const U256& b) {
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(a[i]) + b[i];
        r[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    return static_cast<std::uint64_t>(c);
}

std::uint64_t sub_into(U256& r, const U256& a, const U256& b) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t bi = b[i] + borrow;
        // Worked out before r[i] is written, because r may be a. The first test catches b[i] +
        // borrow wrapping to 0, when the borrow must still be passed on.
        const std::uint64_t next = (bi < borrow) || (a[i] < bi) ? 1 : 0;
        r[i] = a[i] - bi;
        borrow = next;
    }
    return borrow;
}

std::uint64_t add_small(U256& r, std::uint64_t k) {
    return add_into(r, r, U256{k, 0, 0, 0});
}

std::uint64_t sub_small(U256& r, std::uint64_t k) {
    return sub_into(r, r, U256{k, 0, 0, 0});
}

// 2^256 = 38 (mod p): a carry out of the top limb folds back in as 38.
U256 fadd(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t c = add_into(r, a, b);
    while (c) c = add_small(r, 38 * c);
    return r;
}

U256 fsub(const U256& a, const U256& b) {
    U256 r;
    // A borrow means r is 2^256 too large, which is 38 mod p, so 38 is taken off again. That can
    // borrow once more when r is below 38, hence the loop.
    std::uint64_t borrow = sub_into(r, a, b);
    while (borrow) borrow = sub_small(r, 38);
    return r;
}

U256 fmul(const U256& a, const U256& b) {
    std::uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            // Cannot overflow: (2^64 - 1)^2 plus two more values of 2^64 - 1 is exactly 2^128 - 1.
            carry += static_cast<u128>(a[i]) * b[j] + t[i + j];
            t[i + j] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
        t[i + 4] = static_cast<std::uint64_t>(carry);
    }
    U256 r;
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        // Folds the upper half of the 512-bit product onto the lower, each upper limb weighing 38
        // times the one four places below.
        c += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
        r[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    std::uint64_t top = static_cast<std::uint64_t>(c);
    while (top) top = add_small(r, top * 38);
    return r;
}

// Any four-limb value is at most 2p + 37, so at most two subtractions are needed.
U256 canonical(U256 a) {
    while (geq(a, P)) sub_into(a, a, P);
    return a;
}

bool feq(const U256& a, const U256& b) { return canonical(a) == canonical(b); }

bool bit(const U256& n, int i) { return (n[i / 64] >> (i % 64)) & 1; }

// Square and multiply from the top bit down. Leading zero bits only square 1, so small exponents
// work unchanged.
U256 fpow(const U256& a, const U256& e) {
    U256 r = ONE;
    for (int i = 255; i >= 0; --i) {
        r = fmul(r, r);
        if (bit(e, i)) r = fmul(r, a);
    }
    return r;
}

// By Fermat's little theorem a^(p-2) is the inverse of a. Zero has none and comes back as zero.
U256 finv(const U256& a) {
    U256 e = P;
    sub_small(e, 2);
    return fpow(a, e);
}

U256 shr(U256 a, int n) {
    for (int k = 0; k < n; ++k) {
        for (int i = 0; i < 4; ++i) a[i] = (a[i] >> 1) | (i < 3 ? a[i + 1] << 63 : 0);
    }
    return a;
}

struct Curve {
    U256 d, d2, sqrt_m1, exp_sqrt;
    Point base;
};

// Derives the constants once, on first use: d = -121665/121666, a square root of -1 as
// 2^((p-1)/4), and the exponent (p+3)/8 for square roots. Both divisions are exact, so the shifts
// lose nothing.
const Curve& curve() {
    static const Curve c = [] {
        Curve k{};
        k.d = fmul(fsub(ZERO, U256{121665, 0, 0, 0}), finv(U256{121666, 0, 0, 0}));
        k.d2 = fadd(k.d, k.d);
        U256 pm1 = P;
        sub_small(pm1, 1);
        k.sqrt_m1 = fpow(U256{2, 0, 0, 0}, shr(pm1, 2));
        U256 pp3 = P;
        add_small(pp3, 3);
        k.exp_sqrt = shr(pp3, 3);
        return k;
    }();
    return c;
}

}  // namespace

const U256& group_order() { return L; }

U256 from_le_bytes(const unsigned char* b) {
    U256 r{};
    for (int i = 0; i < 32; ++i) r[i / 8] |= static_cast<std::uint64_t>(b[i]) << (8 * (i % 8));
    return r;
}

std::optional<U256> recover_x(const U256& y, int sign) {
    const Curve& c = curve();
    // Refuses a y of p or more, so that a point has just one accepted spelling.
    if (geq(y, P)) return std::nullopt;
    const U256 y2 = fmul(y, y);
    // The curve equation solved for x^2: (y^2 - 1) / (d*y^2 + 1). The divisor is never zero,
    // because -1/d is not a square mod p.
    const U256 x2 = fmul(fsub(y2, ONE), finv(fadd(fmul(c.d, y2), ONE)));
    if (feq(x2, ZERO)) {
        // x = 0 is its own negative, so a set sign bit would be a second spelling of the same
        // point.
        if (sign) return std::nullopt;
        return ZERO;
    }
    // If x2 has a root, this power squares to x2 or to -x2; in the second case multiplying by the
    // root of -1 corrects it. If neither fits, no curve point has this y.
    U256 x = fpow(x2, c.exp_sqrt);
    if (!feq(fmul(x, x), x2)) x = fmul(x, c.sqrt_m1);
    if (!feq(fmul(x, x), x2)) return std::nullopt;
    x = canonical(x);
    // Parity means something only on the reduced value. p is odd, so x and p - x differ in parity
    // and negating gives the other root.
    if (static_cast<int>(x[0] & 1) != sign) x = fsub(ZERO, x);
    return canonical(x);
}

std::optional<Point> decompress(const unsigned char* bytes32) {
    U256 y = from_le_bytes(bytes32);
    const int sign = static_cast<int>(y[3] >> 63);
    // Bit 255 carries the parity of x and must be cleared before y is read as a number.
    y[3] &= 0x7fffffffffffffffULL;
    const auto x = recover_x(y, sign);
    if (!x) return std::nullopt;
    return Point{*x, y, ONE, fmul(*x, y)};
}

std::array<unsigned char, 32> compress(const Point& p) {
    const U256 zinv = finv(p.Z);
    const U256 x = canonical(fmul(p.X, zinv)), y = canonical(fmul(p.Y, zinv));
    std::array<unsigned char, 32> out{};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(y[i / 8] >> (8 * (i % 8)));
    // A reduced y is below 2^255, so the top bit is free for the parity of x.
    out[31] |= static_cast<unsigned char>((x[0] & 1) << 7);
    return out;
}

// The one unified formula, doublings included.
Point add(const Point& p, const Point& q) {
    // On this curve the formula has no exceptional inputs, so mul can add the neutral point or
    // double without special cases. The local d below is 2*Z1*Z2, not the curve constant.
    const Curve& c = curve();
    const U256 a = fmul(fsub(p.Y, p.X), fsub(q.Y, q.X));
    const U256 b = fmul(fadd(p.Y, p.X), fadd(q.Y, q.X));
    const U256 cc = fmul(fmul(p.T, c.d2), q.T);
    const U256 d = fmul(fadd(p.Z, p.Z), q.Z);
    const U256 e = fsub(b, a), f = fsub(d, cc), g = fadd(d, cc), h = fadd(b, a);
    return Point{fmul(e, f), fmul(g, h), fmul(f, g), fmul(e, h)};
}

const Point& neutral_point() {
    static const Point n{ZERO, ONE, ONE, ZERO};
    return n;
}

// Double and add from the lowest bit: addend is 2^i * p at step i. For scalar 5, p and 4p are
// added.
Point mul(const U256& scalar, const Point& p) {
    Point q = neutral_point(), addend = p;
    for (int i = 0; i < 256; ++i) {
        if (bit(scalar, i)) q = add(q, addend);
        addend = add(addend, addend);
    }
    return q;
}

// Compares X/Z and Y/Z by cross-multiplying, which avoids two inversions; the same point can have
// many X, Y, Z triples.
bool equal(const Point& a, const Point& b) {
    return feq(fmul(a.X, b.Z), fmul(b.X, a.Z)) && feq(fmul(a.Y, b.Z), fmul(b.Y, a.Z));
}

const Point& base_point() {
    static const Point b = [] {
        const U256 y = fmul(U256{4, 0, 0, 0}, finv(U256{5, 0, 0, 0}));
        // y must be canonical here: fmul only keeps results below 2^256, and recover_x refuses
        // anything from p up. Sign 0 picks the even x.
        const U256 x = *recover_x(canonical(y), 0);
        return Point{x, canonical(y), ONE, fmul(x, canonical(y))};
    }();
    return b;
}

U256 reduce_mod_l(const unsigned char* bytes, std::size_t length) {
    U256 r{};
    for (std::size_t k = length * 8; k-- > 0;) {
        // r < L < 2^253, so doubling never leaves the four limbs.
        add_into(r, r, r);
        if ((bytes[k / 8] >> (k % 8)) & 1) add_small(r, 1);
        // Before this step r is at most 2(L - 1) + 1 = 2L - 1, so one subtraction brings it below
        // L again.
        if (geq(r, L)) sub_into(r, r, L);
    }
    return r;
}

}  // namespace ed25519_detail

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    using namespace ed25519_detail;
    if (public_key.size() != 32 || signature.size() != 64) return false;
    const auto* key = reinterpret_cast<const unsigned char*>(public_key.data());
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    const auto a = decompress(key);
    if (!a) return false;
    const auto r = decompress(sig);
    if (!r) return false;
    const U256 s = from_le_bytes(sig + 32);
    // Without this limit s + L would pass as well, giving one message a second valid signature.
    if (geq(s, group_order())) return false;

    unsigned char digest[64];
    unsigned int digest_len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), sig, 32) != 1 || EVP_DigestUpdate(ctx.get(), key, 32) != 1 ||
        EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len != 64)
        return false;
    // k is SHA-512 over R, the public key and the message, in that order, read as a little-endian
    // number mod L.
    const U256 k = reduce_mod_l(digest, 64);
    // Accepts when s*B = R + k*A, with B the base point and A the public key.
    return equal(mul(s, base_point()), add(*r, mul(k, *a)));
}

}  // namespace nim
