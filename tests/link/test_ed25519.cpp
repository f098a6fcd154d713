#include "nim_updates.hpp"
#include "nim_random.hpp"
#include "nim_utf8.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

namespace {

using namespace nim;
using namespace nim::ed25519_detail;

std::string unhex(std::string_view h) { return *from_hex(h); }

struct Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    std::string message;
    const char* signature;
};

const std::string TEST_1024_MESSAGE =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
    "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
    "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
    "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
    "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
    "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
    "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
    "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
    "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
    "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
    "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
    "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
    "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
    "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
    "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

// RFC 8032, section 7.1.
const Vector VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", TEST_1024_MESSAGE,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, RfcVectorsVerifyAndMatchTheOracle) {
    for (const Vector& v : VECTORS) {
        const std::string pub = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
        EXPECT_TRUE(ed25519_verify(pub, msg, sig)) << v.name;
        // The table itself is checked against OpenSSL, so a typo cannot pass unnoticed.
        const test::TestKey key = test::key_from_seed(unhex(v.seed));
        EXPECT_EQ(key.public_key, pub) << v.name;
        EXPECT_EQ(key.sign(msg), sig) << v.name;
        // Our arithmetic derives the same public key from the clamped secret scalar.
        std::string h = test::sha512(unhex(v.seed)).substr(0, 32);
        h[0] = static_cast<char>(h[0] & 248);
        h[31] = static_cast<char>((h[31] & 127) | 64);
        const auto a = compress(mul(from_le_bytes(reinterpret_cast<const unsigned char*>(h.data())), base_point()));
        EXPECT_EQ(std::string(a.begin(), a.end()), pub) << v.name;

        for (std::size_t i = 0; i < sig.size(); ++i) {
            std::string bad = sig;
            bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
            EXPECT_FALSE(ed25519_verify(pub, msg, bad)) << v.name << " signature byte " << i;
        }
        std::string bad_msg = msg + "x";
        EXPECT_FALSE(ed25519_verify(pub, bad_msg, sig)) << v.name;
    }
}

TEST(Ed25519, AgreesWithOpenSslOnRandomKeysAndTampering) {
    for (int round = 0; round < 24; ++round) {
        const test::TestKey key = test::make_key();
        const std::string msg = random_bytes(static_cast<std::size_t>(round * 37));
        const std::string sig = key.sign(msg);
        ASSERT_TRUE(ed25519_verify(key.public_key, msg, sig));
        std::string bad = sig;
        const std::size_t at = static_cast<unsigned char>(random_bytes(1)[0]) % 64;
        bad[at] = static_cast<char>(bad[at] ^ 0x04);
        EXPECT_EQ(ed25519_verify(key.public_key, msg, bad), test::openssl_verify(key.public_key, msg, bad));
        std::string bad_key = key.public_key;
        bad_key[round % 32] = static_cast<char>(bad_key[round % 32] ^ 0x10);
        EXPECT_EQ(ed25519_verify(bad_key, msg, sig), test::openssl_verify(bad_key, msg, sig));
    }
}

TEST(Ed25519, MalformedLengthsAreFalse) {
    const test::TestKey key = test::make_key();
    const std::string sig = key.sign("m");
    EXPECT_FALSE(ed25519_verify(key.public_key.substr(0, 31), "m", sig));
    EXPECT_FALSE(ed25519_verify(key.public_key + "x", "m", sig));
    EXPECT_FALSE(ed25519_verify(key.public_key, "m", sig.substr(0, 63)));
    EXPECT_FALSE(ed25519_verify(key.public_key, "m", sig + "x"));
    EXPECT_FALSE(ed25519_verify("", "", ""));
}

// Little-endian 32-byte spellings.
std::string le_bytes(const U256& n) {
    std::string out(32, '\0');
    for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(n[i / 8] >> (8 * (i % 8)));
    return out;
}

const std::string IDENTITY = unhex("0100000000000000000000000000000000000000000000000000000000000000");
// y = p + 1: the identity's y, not reduced.
const std::string IDENTITY_PLUS_P = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// y = 1 with the sign bit set: x = 0 claimed odd.
const std::string NEGATIVE_ZERO = unhex("0100000000000000000000000000000000000000000000000000000000000080");
const std::string Y_EQUALS_P = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string ZERO32(32, '\0');

// With A and R both the identity and S = 0 the equation [S]B = R + [k]A holds for every
// message, so each spelling below is accepted exactly when decoding accepts it.
TEST(Ed25519, SpellingsOfTheIdentityShowTheDecodingRules) {
    struct Case {
        const char* what;
        std::string key, r, s;
        bool expected;
    } cases[] = {
        // Accepted: RFC 8032 refuses no small-order key; our readers only ever use the key
        // fixed at build time, never one that came with the data.
        {"canonical identity key and R", IDENTITY, IDENTITY, ZERO32, true},
        {"key y = p + 1", IDENTITY_PLUS_P, IDENTITY, ZERO32, false},
        {"R y = p + 1", IDENTITY, IDENTITY_PLUS_P, ZERO32, false},
        {"key x = 0 with the sign bit", NEGATIVE_ZERO, IDENTITY, ZERO32, false},
        {"R x = 0 with the sign bit", IDENTITY, NEGATIVE_ZERO, ZERO32, false},
        {"key y = p", Y_EQUALS_P, IDENTITY, ZERO32, false},
        {"R y = p", IDENTITY, Y_EQUALS_P, ZERO32, false},
        // [L]B is the identity, so S = L satisfies the equation: only S < L refuses it.
        {"S = L", IDENTITY, IDENTITY, le_bytes(group_order()), false},
        {"key y = 2 is not on the curve", unhex("0200000000000000000000000000000000000000000000000000000000000000"),
         IDENTITY, ZERO32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ed25519_verify(c.key, "any message", c.r + c.s), c.expected) << c.what;
}

TEST(Ed25519, SPlusLIsRefusedAlthoughTheEquationHolds) {
    const Vector& v = VECTORS[2];
    const std::string pub = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
    std::string s = sig.substr(32);
    unsigned carry = 0;
    const std::string l = le_bytes(group_order());
    for (int i = 0; i < 32; ++i) {
        carry += static_cast<unsigned char>(s[i]) + static_cast<unsigned char>(l[i]);
        s[i] = static_cast<char>(carry & 0xff);
        carry >>= 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ed25519_verify(pub, msg, sig.substr(0, 32) + s));
    // The all-zero signature: R = (sqrt(-1), 0) of order 4 decodes and S = 0 is in range.
    EXPECT_FALSE(ed25519_verify(pub, msg, std::string(64, '\0')));
}

Point torsion_point_of_order_8() {
    // [L]P lies in the small subgroup for every curve point P; keep one of full order 8.
    for (unsigned char y0 = 3;; ++y0) {
        std::string enc(32, '\0');
        enc[0] = static_cast<char>(y0);
        const auto p = decompress(reinterpret_cast<const unsigned char*>(enc.data()));
        if (!p) continue;
        const Point t = mul(group_order(), *p);
        if (!equal(mul(U256{4, 0, 0, 0}, t), neutral_point())) return t;
    }
}

std::string enc(const Point& p) {
    const auto b = compress(p);
    return std::string(b.begin(), b.end());
}

U256 k_of(const std::string& r, const std::string& a, const std::string& msg) {
    const std::string h = test::sha512(r + a + msg);
    return reduce_mod_l(reinterpret_cast<const unsigned char*>(h.data()), h.size());
}

// Accepted: a key of order 8 with an R from the small subgroup for which the equation
// holds exactly. Cofactorless checking accepts what the equation accepts.
TEST(Ed25519, SmallOrderKeyPassesOnlyWhereTheEquationHoldsExactly) {
    const Point t = torsion_point_of_order_8();
    ASSERT_TRUE(equal(mul(U256{8, 0, 0, 0}, t), neutral_point()));
    const std::string a = enc(t);
    int accepted = 0, refused = 0;
    for (int m = 0; m < 16; ++m) {
        const std::string msg = "message " + std::to_string(m);
        Point r = neutral_point();
        for (int j = 0; j < 8; ++j, r = add(r, t)) {
            const std::string renc = enc(r);
            const bool holds = equal(add(r, mul(k_of(renc, a, msg), t)), neutral_point());
            const bool verified = ed25519_verify(a, msg, renc + ZERO32);
            EXPECT_EQ(verified, holds);
            (verified ? accepted : refused)++;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn_le(const std::string& le) {
    return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()), static_cast<int>(le.size()), nullptr),
              BN_free);
}
std::string le_of(const BIGNUM* n) {
    std::string out(32, '\0');
    BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
    return out;
}

// A key with a small-order part added: a signature that a check multiplied by 8 would take
// is refused, because nothing is multiplied by 8.
TEST(Ed25519, MixedOrderKeyIsCheckedWithoutTheCofactor) {
    const test::TestKey key = test::make_key();
    std::string h = test::sha512(key.seed).substr(0, 32);
    h[0] = static_cast<char>(h[0] & 248);
    h[31] = static_cast<char>((h[31] & 127) | 64);
    const Point a = mul(from_le_bytes(reinterpret_cast<const unsigned char*>(h.data())), base_point());
    ASSERT_EQ(enc(a), key.public_key);
    const Point t = torsion_point_of_order_8();
    const std::string mixed = enc(add(a, t));

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn l = bn_le(le_bytes(group_order())), secret = bn_le(h);
    int cofactor_only = 0;
    for (int m = 0; m < 8; ++m) {
        const std::string msg = "release " + std::to_string(m);
        const std::string r_scalar = random_bytes(31) + std::string(1, '\0');
        const std::string renc = enc(mul(from_le_bytes(reinterpret_cast<const unsigned char*>(r_scalar.data())),
                                         base_point()));
        const U256 k = k_of(renc, mixed, msg);
        // S = r + k * a (mod L): [S]B = R + [k]A, and R + [k](A + T) differs by [k]T.
        Bn s(BN_new(), BN_free), kb = bn_le(le_bytes(k)), rb = bn_le(r_scalar);
        BN_mod_mul(s.get(), kb.get(), secret.get(), l.get(), ctx.get());
        BN_mod_add(s.get(), s.get(), rb.get(), l.get(), ctx.get());
        const bool k_kills_t = equal(mul(k, t), neutral_point());
        EXPECT_EQ(ed25519_verify(mixed, msg, renc + le_of(s.get())), k_kills_t) << msg;
        if (!k_kills_t) ++cofactor_only;
    }
    EXPECT_GT(cofactor_only, 0);
}

TEST(Ed25519, ReduceModLMatchesBignum) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn l = bn_le(le_bytes(group_order()));
    for (int i = 0; i < 50; ++i) {
        const std::string wide = i == 0 ? std::string(64, '\xff') : random_bytes(64);
        Bn n = bn_le(wide), r(BN_new(), BN_free);
        BN_nnmod(r.get(), n.get(), l.get(), ctx.get());
        EXPECT_EQ(le_bytes(reduce_mod_l(reinterpret_cast<const unsigned char*>(wide.data()), 64)), le_of(r.get()));
    }
}

}  // namespace
