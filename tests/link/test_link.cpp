#include "nim_link.hpp"
#include "nim_json_bounded.hpp"
#include "nim_updates.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace nim {
namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }
std::string range(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += static_cast<char>(i);
    return s;
}

// The prime plus a small signed offset, as 512 hex digits.
std::string prime_plus(int delta) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, DH_PRIME_HEX);
    if (delta >= 0) BN_add_word(p, static_cast<BN_ULONG>(delta));
    else BN_sub_word(p, static_cast<BN_ULONG>(-delta));
    std::string out(DH_BYTES, '\0');
    BN_bn2binpad(p, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(DH_BYTES));
    BN_free(p);
    return to_hex(out);
}

std::string small_value(unsigned v) {
    std::string out(DH_BYTES, '\0');
    out[DH_BYTES - 1] = static_cast<char>(v);
    return to_hex(out);
}

TEST(LinkHash, Rfc4231HmacSha256Vectors) {
    struct Case { std::string key, data, expected; };
    const Case cases[] = {
        {rep('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {rep('\xaa', 20), rep('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(1, 25), rep('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {rep('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {rep('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {rep('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const std::string mac = to_hex(hmac_sha256(c.key, c.data));
        EXPECT_EQ(mac.substr(0, c.expected.size()), c.expected) << c.data;
    }
}

TEST(LinkHash, Rfc5869HkdfVectors) {
    struct Case { std::string ikm, salt, info; std::size_t length; std::string okm; };
    const Case cases[] = {
        {rep('\x0b', 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {rep('\x0b', 22), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(hkdf(c.ikm, c.salt, c.info, c.length)), c.okm);
}

TEST(LinkHash, EmptySaltIsThirtyTwoZeroBytes) {
    EXPECT_EQ(hkdf("secret", "", "info", 128), hkdf("secret", rep('\0', 32), "info", 128));
    EXPECT_NE(hkdf("secret", "", "info", 32), hkdf("secret", "x", "info", 32));
}

TEST(LinkHash, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(LinkKeys, PrimeIsTheRfc3526Group) {
    BIGNUM* ours = nullptr;
    BN_hex2bn(&ours, DH_PRIME_HEX);
    BIGNUM* theirs = BN_get_rfc3526_prime_2048(nullptr);
    EXPECT_EQ(BN_cmp(ours, theirs), 0);
    EXPECT_EQ(BN_num_bits(ours), 2048);
    BN_free(ours);
    BN_free(theirs);
}

TEST(LinkKeys, ParseDhPublicRefusesEveryBadValue) {
    struct Case { std::string name, text; bool ok; };
    const Case cases[] = {
        {"zero", small_value(0), false},
        {"one", small_value(1), false},
        {"two", small_value(2), true},
        {"prime - 2", prime_plus(-2), true},
        {"prime - 1", prime_plus(-1), false},
        {"prime", prime_plus(0), false},
        {"all ones", rep('f', 512), false},
        {"two as one byte", "02", false},
        {"511 digits", small_value(2).substr(1), false},
        {"513 digits", small_value(2) + "0", false},
        {"not hex", rep('0', 510) + "0g", false},
        {"blank inside", rep('0', 510) + " 2", false},
        {"upper case", ascii_upper(prime_plus(-2)), true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(parse_dh_public(c.text).size(), DH_BYTES) << c.name;
        } else {
            try {
                parse_dh_public(c.text);
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const LinkError& e) {
                EXPECT_STREQ(e.what(), "bad key exchange value") << c.name;
            }
        }
    }
}

TEST(LinkKeys, PublicHexKeepsLeadingZerosAndBothSidesAgree) {
    auto small = DHKey::with_private_for_test("\x01");  // public value 2
    EXPECT_EQ(small->public_hex(), small_value(2));
    EXPECT_EQ(small->public_hex().size(), 512u);

    DHKey a, b;
    EXPECT_EQ(a.public_hex().size(), 512u);
    EXPECT_NE(a.public_hex(), b.public_hex());
    const std::string s1 = a.shared(b.public_hex()), s2 = b.shared(a.public_hex());
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1.size(), DH_BYTES);
    EXPECT_THROW(a.shared(small_value(1)), LinkError);
}

TEST(LinkKeys, LabelsHaveTheirLengths) {
    EXPECT_EQ(TRANSCRIPT_LABEL.size(), 9u);
    EXPECT_EQ(CODE_LABEL.size(), 9u);
    EXPECT_EQ(PAIR_KEY_LABEL.size(), 13u);
    EXPECT_EQ(SESSION_KEYS_LABEL.size(), 17u);
}

TEST(LinkKeys, TranscriptEncodesEachFieldWithItsLength) {
    std::string data;
    auto field = [&](std::string_view f) {
        const auto n = static_cast<std::uint32_t>(f.size());
        data += static_cast<char>(n >> 24);
        data += static_cast<char>(n >> 16);
        data += static_cast<char>(n >> 8);
        data += static_cast<char>(n);
        data.append(f);
    };
    for (std::string_view f : {TRANSCRIPT_LABEL, std::string_view("1"), std::string_view("pair"),
                               std::string_view("d1"), std::string_view("dd"), std::string_view("p1"),
                               std::string_view("pp")})
        field(f);
    data.append(4, '\0');  // the empty extra still adds its length
    EXPECT_EQ(transcript_hash("pair", "d1", "dd", "p1", "pp"), sha256(data));
    EXPECT_NE(transcript_hash("resume", "d1", "dd", "p1", "pp"), transcript_hash("resume", "d1", "dd", "p1", "pp", "n1n2"));
    // Field boundaries count: moving a character from one field to the next changes it.
    EXPECT_NE(transcript_hash("pair", "d1", "dd", "p1", "pp"), transcript_hash("pair", "d", "1dd", "p1", "pp"));
}

TEST(LinkKeys, PairingCodeIsSixDigitsWithLeadingZeros) {
    const std::regex form("[0-9]{3} [0-9]{3}");
    bool saw_small = false;
    for (int i = 0; i < 400 && !saw_small; ++i) {
        const std::string t = sha256("transcript " + std::to_string(i));
        const std::string code = pairing_code(t);
        ASSERT_TRUE(std::regex_match(code, form)) << code;
        std::string input(CODE_LABEL);
        input += t;
        const std::string d = sha256(input);
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(d[static_cast<std::size_t>(k)]);
        v %= 1000000;
        EXPECT_EQ(std::stoull(code.substr(0, 3) + code.substr(4)), v);
        saw_small = v < 100000;
    }
    EXPECT_TRUE(saw_small);
}

TEST(LinkKeys, ProofsAndKeys) {
    const std::string t = transcript_hash("resume", "d", "dh1", "p", "dh2", "n1n2");
    const std::string key = rep('k', 32);
    const std::string pc = resume_proof(key, "pc", t), deck = resume_proof(key, "deck", t);
    EXPECT_EQ(pc.size(), 64u);
    EXPECT_NE(pc, deck);
    EXPECT_EQ(pc, to_hex(hmac_sha256(key, "pc" + t)));

    EXPECT_EQ(derive_pair_key(rep('s', 256), t), hkdf(rep('s', 256), t, PAIR_KEY_LABEL, 32));
    const std::string okm = hkdf("secret", t, SESSION_KEYS_LABEL, 128);
    const SessionKeys keys = session_keys("secret", t);
    EXPECT_EQ(keys.deck_enc, okm.substr(0, 32));
    EXPECT_EQ(keys.deck_mac, okm.substr(32, 32));
    EXPECT_EQ(keys.pc_enc, okm.substr(64, 32));
    EXPECT_EQ(keys.pc_mac, okm.substr(96, 32));
}

TEST(LinkKeys, IdsNoncesAndCommit) {
    const std::regex id("[0-9a-f]{16}"), nonce("[0-9a-f]{32}"), commit("[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(new_device_id(), id));
    EXPECT_TRUE(std::regex_match(new_nonce(), nonce));
    EXPECT_NE(new_nonce(), new_nonce());
    EXPECT_TRUE(std::regex_match(dh_commit("abc"), commit));
    EXPECT_EQ(dh_commit("abc"), to_hex(sha256("abc")));
}

// ---- frames and channels over a real connection on 127.0.0.1 ----

struct Pair {
    std::shared_ptr<Socket> a, b;
    Pair() {
        auto [one, other] = test::connected_pair();
        a = std::make_shared<Socket>(one.release());
        b = std::make_shared<Socket>(other.release());
        a->set_timeout(2.0);
        b->set_timeout(2.0);
    }
};

std::string raw(std::uint32_t len) {
    std::string s;
    s += static_cast<char>(len >> 24);
    s += static_cast<char>(len >> 16);
    s += static_cast<char>(len >> 8);
    s += static_cast<char>(len);
    return s;
}

void write_all(socket_id fd, std::string_view data) {
    while (!data.empty()) {
        int error = 0;
        const std::ptrdiff_t n = socket_send(fd, data.data(), data.size(), error);
        ASSERT_GT(n, 0);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string link_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const LinkError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(LinkFrames, LengthLimitIsExact) {
    Pair p;
    std::thread writer([&] { send_frame(p.a->fd(), std::string(MAX_FRAME_BYTES, 'x')); });
    EXPECT_EQ(recv_frame(p.b->fd()).size(), MAX_FRAME_BYTES);
    writer.join();

    write_all(p.a->fd(), raw(MAX_FRAME_BYTES + 1) + "next");
    EXPECT_EQ(link_error([&] { recv_frame(p.b->fd()); }), "frame too large");
    char rest[4];
    int error = 0;
    ASSERT_EQ(socket_recv(p.b->fd(), rest, 4, error), 4);  // the payload was not read
    EXPECT_EQ(std::string(rest, 4), "next");
    EXPECT_EQ(link_error([&] { send_frame(p.a->fd(), std::string(MAX_FRAME_BYTES + 1, 'x')); }), "frame too large");
}

TEST(LinkFrames, HandshakeFramesHaveTheirOwnLimit) {
    Pair p;
    write_all(p.a->fd(), raw(MAX_HANDSHAKE_FRAME_BYTES + 1));
    EXPECT_EQ(link_error([&] { recv_plain(p.b->fd()); }), "frame too large");
}

TEST(LinkFrames, EndsOfTheStream) {
    {
        Pair p;
        p.b->set_timeout(0.05);
        EXPECT_EQ(link_error([&] { recv_frame(p.b->fd()); }), "timed out");
    }
    {
        Pair p;
        write_all(p.a->fd(), raw(10) + "abc");  // truncated frame, then the peer goes
        p.a.reset();
        EXPECT_EQ(link_error([&] { recv_frame(p.b->fd()); }), "connection closed");
    }
}

TEST(LinkFrames, PeerThatStopsReadingMakesSendingTimeOut) {
    Pair p;
    p.a->set_timeout(0.1);
    std::string error = "(no error)";
    for (int i = 0; i < 64 && error == "(no error)"; ++i)
        error = link_error([&] { send_frame(p.a->fd(), std::string(MAX_FRAME_BYTES, 'x')); });
    EXPECT_EQ(error, "timed out");
}

TEST(LinkFrames, PlainFramesCarryObjectsOnly) {
    Pair p;
    const Json msg = {{"t", "hello"}, {"device_name", "Zoë's Deck 🎮"}};
    send_plain(p.a->fd(), msg);
    EXPECT_EQ(recv_plain(p.b->fd()), msg);
    for (std::string bad : {std::string("\xff\xfe{}"), std::string("not json"), std::string("[1,2]"),
                            std::string("\"text\""), std::string("")}) {
        send_frame(p.a->fd(), bad);
        EXPECT_EQ(link_error([&] { recv_plain(p.b->fd()); }), "bad handshake frame") << bad;
    }
}

TEST(LinkFrames, TricklingPeerIsTimedOutOnceForTheWholeFrame) {
    Pair p;
    p.b->set_timeout(0.4);
    std::atomic<bool> stop{false};
    // One byte every 50 ms would restart a per-read time-out for ever.
    std::thread writer([&] {
        write_all(p.a->fd(), raw(200));
        for (int i = 0; i < 100 && !stop; ++i) {
            int error = 0;
            if (socket_send(p.a->fd(), "x", 1, error) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link_error([&] { recv_frame(p.b->fd()); }), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    stop = true;
    writer.join();

    // A slow frame that ends within the time is read whole.
    Pair q;
    q.b->set_timeout(3.0);
    std::thread slow([&] {
        write_all(q.a->fd(), raw(5));
        for (char c : std::string("hello")) {
            write_all(q.a->fd(), std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(recv_frame(q.b->fd()), "hello");
    slow.join();
}

struct Channels {
    Pair pair;
    SessionKeys keys = session_keys("secret", sha256("transcript"));
    SecureChannel pc{pair.a, keys, "pc"};
    SecureChannel deck{pair.b, keys, "deck"};
};

// ---- JSON from outside has bounded depth and width ----

// An object whose "id" makes the document depth levels deep in all.
std::string nested(int depth) {
    return "{\"t\":\"type\",\"id\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}
std::string long_array(std::size_t items) {
    std::string out = "{\"t\":\"type\",\"id\":[0";
    for (std::size_t i = 1; i < items; ++i) out += ",0";
    return out + "]}";
}
std::string wide(std::size_t members) {
    std::string out = "{\"t\":\"type\",\"id\":{";
    for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}}";
}

TEST(LinkBounds, DepthAndWidthLimitsOnEveryOutsideParser) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested(JSON_MAX_DEPTH), true},       {nested(JSON_MAX_DEPTH + 1), false}, {nested(60000), false},
        {wide(JSON_MAX_MEMBERS), true},       {wide(JSON_MAX_MEMBERS + 1), false}, {wide(70000), false},
        // Arrays are not objects: only nesting bounds them.
        {long_array(5000), true},
    };
    Channels c;
    // A megabyte frame under the sanitizers on a busy machine can take longer than 2 s.
    c.pair.a->set_timeout(30.0);
    c.pair.b->set_timeout(30.0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 40) + "... (" + std::to_string(k.text.size()) + " bytes)");
        EXPECT_EQ(parse_json_bounded(k.text).has_value(), k.ok);
        EXPECT_EQ(link_error([&] { decode_plain(k.text); }), k.ok ? "(no error)" : "bad handshake frame");
        EXPECT_EQ(decode_discovery(DISCOVER_MAGIC, std::string(DISCOVER_MAGIC) + k.text).has_value(),
                  k.ok && k.text.size() + DISCOVER_MAGIC.size() <= DISCOVERY_MAX_BYTES);
        std::string received = "(no error)";
        std::thread reader([&] { received = link_error([&] { c.pc.recv(); }); });
        std::string sent = "(no error)";
        try {
            c.deck.send_encoded(k.text);
        } catch (const std::exception& e) {
            sent = e.what();  // the reader is still joined below
        }
        reader.join();
        EXPECT_EQ(sent, "(no error)");
        EXPECT_EQ(received, k.ok ? "(no error)" : "bad frame");
    }
}

TEST(LinkBounds, DownloadedVersionFileIsBoundedToo) {
    const auto error = [](const std::string& file) {
        try {
            parse_signed_manifest(file);
        } catch (const ManifestError& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(error("{\"manifest\":" + std::string(30000, '[') + std::string(30000, ']') + "}"),
              "version file unreadable: nested or wide past the limits");
    // A plain syntax error keeps the parser's own words.
    const std::string syntax = error("{\"manifest\": [}");
    EXPECT_EQ(syntax.rfind("version file unreadable: parse error", 0), 0u) << syntax;
    EXPECT_NE(syntax.find("syntax error"), std::string::npos) << syntax;
}

TEST(LinkChannel, RoundTripBothWays) {
    Channels c;
    const Json a = {{"t", "type"}, {"id", 1}, {"text", "Grüße aus Orgrimmar ✨"}};
    c.deck.send(a);
    EXPECT_EQ(c.pc.recv(), a);
    const Json b = {{"t", "ack"}, {"id", 1}, {"ok", true}, {"error", nullptr}};
    c.pc.send(b);
    c.pc.send(b);
    EXPECT_EQ(c.deck.recv(), b);
    EXPECT_EQ(c.deck.recv(), b);
    EXPECT_THROW(SecureChannel(c.pair.a, c.keys, "server"), std::invalid_argument);
}

TEST(LinkChannel, SequenceStartsAtZeroAndReplaysFail) {
    Channels c;
    const std::string first = c.deck.seal(Json{{"t", "ping"}});
    EXPECT_EQ(first.substr(0, 8), std::string(8, '\0'));
    send_frame(c.pair.b->fd(), first);
    EXPECT_EQ(c.pc.recv(), (Json{{"t", "ping"}}));
    send_frame(c.pair.b->fd(), first);
    EXPECT_EQ(link_error([&] { c.pc.recv(); }), "frame out of order");
}

TEST(LinkChannel, ReorderedFramesFail) {
    Channels c;
    const std::string f0 = c.deck.seal(Json{{"t", "a"}});
    const std::string f1 = c.deck.seal(Json{{"t", "b"}});
    send_frame(c.pair.b->fd(), f1);
    EXPECT_EQ(link_error([&] { c.pc.recv(); }), "frame out of order");
    (void)f0;
}

TEST(LinkChannel, ReflectedFrameFailsVerification) {
    Channels c;
    const std::string own = c.pc.seal(Json{{"t", "status"}});
    EXPECT_EQ(link_error([&] { c.pc.open(own); }), "frame failed verification");
}

TEST(LinkChannel, EveryFlippedBitFailsVerification) {
    Channels c;
    const std::string frame = c.deck.seal(Json{{"t", "ping"}});
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        std::string bad = frame;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_EQ(link_error([&] { c.pc.open(bad); }), "frame failed verification") << bit;
    }
    EXPECT_EQ(c.pc.open(frame), (Json{{"t", "ping"}}));  // the counter never moved
}

TEST(LinkChannel, ShortAndEmptyAndGarbageFrames) {
    Channels c;
    EXPECT_EQ(link_error([&] { c.pc.open(std::string(39, '\0')); }), "short frame");
    // Exactly 40 bytes whose tag verifies: an empty message.
    std::string empty(8, '\0');
    empty += hmac_sha256(c.keys.deck_mac, empty);
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(link_error([&] { c.pc.open(empty); }), "bad frame");
    // A verified frame whose plaintext is not a JSON object.
    std::string seq1(8, '\0');
    seq1[7] = 1;
    std::string body = "[1,2,3]";
    keystream_xor(c.keys.deck_enc, 1, body);
    std::string frame = seq1 + body;
    frame += hmac_sha256(c.keys.deck_mac, frame);
    EXPECT_EQ(link_error([&] { c.pc.open(frame); }), "bad frame");
    // Deep nesting near the frame limit is refused, not a stack overflow.
    std::string seq2(8, '\0');
    seq2[7] = 2;
    std::string deep = "{\"a\":" + std::string(400000, '[') + std::string(400000, ']') + "}";
    keystream_xor(c.keys.deck_enc, 2, deep);
    std::string deep_frame = seq2 + deep;
    deep_frame += hmac_sha256(c.keys.deck_mac, deep_frame);
    try {
        const Json j = c.pc.open(deep_frame);
        EXPECT_TRUE(j.is_object());
    } catch (const LinkError& e) {
        EXPECT_STREQ(e.what(), "bad frame");
    }
}

TEST(LinkChannel, CloseEndsSendingAndWakesTheReader) {
    Channels c;
    std::string woke;
    std::thread reader([&] { woke = link_error([&] { c.pc.recv(); }); });
    c.pc.close();
    reader.join();
    EXPECT_EQ(woke, "connection closed");
    EXPECT_EQ(link_error([&] { c.pc.send(Json{{"t", "pong"}}); }), "connection closed");
    c.pc.close();
    EXPECT_TRUE(c.pc.closed());
}

TEST(LinkDiscovery, DecodesOnlyItsOwnObjects) {
    const Json info = {{"v", 1}, {"pc_id", "0123456789abcdef"}, {"pc_name", "Spëlrum"}, {"port", 47800},
                       {"wow", false}, {"flushes", 0}};
    const std::string here = encode_discovery(HERE_MAGIC, info);
    EXPECT_EQ(here.rfind("NIMB1 HERE {", 0), 0u);
    EXPECT_EQ(decode_discovery(HERE_MAGIC, here), info);
    EXPECT_FALSE(decode_discovery(DISCOVER_MAGIC, here));
    EXPECT_FALSE(decode_discovery(HERE_MAGIC, std::string(HERE_MAGIC) + "[1]"));
    EXPECT_FALSE(decode_discovery(HERE_MAGIC, std::string(HERE_MAGIC) + "{\"a\":\"\xff\"}"));
    EXPECT_FALSE(decode_discovery(HERE_MAGIC, "NIMB1 HER"));
    // Size limit: 4,096 bytes in all is taken, one more is not.
    auto sized = [](std::size_t total) {
        std::string d = std::string(DISCOVER_MAGIC) + "{\"p\":\"";
        d += std::string(total - d.size() - 2, 'x');
        return d + "\"}";
    };
    EXPECT_TRUE(decode_discovery(DISCOVER_MAGIC, sized(4096)));
    EXPECT_FALSE(decode_discovery(DISCOVER_MAGIC, sized(4097)));
}

}  // namespace
}  // namespace nim
