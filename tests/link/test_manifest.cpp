/*
 * Exercises a signed version file from both ends: sign_manifest turns a JSON object into file
 * text, and parse_signed_manifest must return a Manifest or throw a ManifestError with a fixed
 * wording. The tests start from an acceptable object, alter it, and pass it through helpers that
 * sign and parse it or turn the outcome into a string. These helpers share one key pair, so what
 * one signs another can verify. The last tests read the installed build from a folder and check
 * the form of the configured public key.
 */
#include "nim_updates.hpp"
#include "nim_files.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nim;

// The function-local static makes the key once per run. A fresh key on each call would sign with
// one key and verify with another, so every file would be refused.
const test::TestKey& key() {
    static const test::TestKey k = test::make_key();
    return k;
}

// Holds each field the reader insists on and leaves out min_build, message and notes, so a test
// can spoil one field and know that the refusal comes from it.
Json base_manifest() {
    return Json{{"product", "nimbrel-pc"}, {"build", 202612150700}, {"version", "1.2.40"}, {"size", 1000},
                {"sha256", std::string(64, 'a')}, {"url", "https://example.invalid/NimbrelCompanion.exe"}};
}

// The limit is 128 * 1024 * 1024 bytes, and a size equal to it is still accepted.
const ManifestLimits PC{.product = "nimbrel-pc", .max_size = 134217728};

// Lets a ManifestError escape, so a manifest refused by surprise fails the test that expected its
// fields.
Manifest read(const Json& manifest, const ManifestLimits& limits = PC) {
    return parse_signed_manifest(sign_manifest(manifest, key().seed_hex()), key().public_hex(), limits);
}

// Turns both outcomes into text that one EXPECT_EQ can compare. Just ManifestError is caught: an
// error of another type escapes and fails the test, so matching a text also proves the type.
std::string refusal(std::string_view file, std::string_view key_hex = key().public_hex(),
                    const ManifestLimits& limits = PC) {
    try {
        parse_signed_manifest(file, key_hex, limits);
    } catch (const ManifestError& e) {
        return e.what();
    }
    return "(accepted)";
}

std::string refusal_of(const Json& manifest, const ManifestLimits& limits = PC) {
    return refusal(sign_manifest(manifest, key().seed_hex()), key().public_hex(), limits);
}

TEST(Manifest, SignedFileRoundTripsWithDefaultsFilledIn) {
    Json m = base_manifest();
    // Upper-case digits must come back in lower case, both in the parsed field and in the record.
    m["sha256"] = std::string(64, 'C');
    m["extra"] = Json{{"kept", true}};
    // Without a version, the reader uses the build number's decimal text.
    m.erase("version");
    const Manifest r = read(m);
    EXPECT_EQ(r.build, 202612150700);
    EXPECT_EQ(r.size, 1000);
    EXPECT_EQ(r.sha256, std::string(64, 'c'));
    EXPECT_EQ(r.version, "202612150700");
    EXPECT_EQ(r.min_build, 0);
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(r.notes.empty());
    // The record keeps fields the reader doesn't know, while the tidied hash and the filled-in
    // version are written back into it.
    EXPECT_EQ(r.record["extra"], (Json{{"kept", true}}));
    EXPECT_EQ(r.record["sha256"], std::string(64, 'c'));
    EXPECT_EQ(r.record["version"], "202612150700");
}

TEST(Manifest, WriterFormIsSortedCompactAsciiInsideAnIndentedFile) {
    Json m = base_manifest();
    m["message"] = "caf\u00e9";
    // Blanks and a line break around the seed must not matter to the signer.
    const std::string file = sign_manifest(m, "  " + key().seed_hex() + "\n");
    const Json doc = Json::parse(file);
    EXPECT_EQ(file.substr(0, 15), "{\n \"manifest\": ");
    const std::string bytes = *decode_base64_strict(doc["manifest"].get<std::string>());
    EXPECT_EQ(bytes.substr(0, 9), "{\"build\":");
    // With keys in sorted order and no blanks, "product" follows "message" directly, and é is
    // written as an ASCII escape.
    EXPECT_NE(bytes.find("\"message\":\"caf\\u00e9\",\"product\""), std::string::npos) << bytes;
    // The signature covers the decoded bytes, not their base64 text. Checking it through OpenSSL
    // keeps this test independent of parse_signed_manifest.
    EXPECT_TRUE(test::openssl_verify(key().public_key, bytes, *decode_base64_strict(doc["signature"].get<std::string>())));
    // Four valid hex digits give just two bytes, so this checks the seed's length and not its
    // alphabet.
    EXPECT_THROW(sign_manifest(m, "abcd"), NimError);
}

TEST(Manifest, RefusalsInTheirOrder) {
    // A discarded value is the signal to remove the field. A JSON null could not serve, as it
    // would be stored as the field's value.
    auto with = [](const char* k, Json v) {
        Json m = base_manifest();
        if (v.is_discarded()) m.erase(k);
        else m[k] = std::move(v);
        return m;
    };
    const Json gone(Json::value_t::discarded);
    // Each row gives the label shown on failure, the manifest to sign, and the exact refusal. Rows
    // with two faults pin down which check speaks first.
    struct Case {
        const char* what;
        Json manifest;
        const char* text;
    } cases[] = {
        {"deck product", with("product", "nimbrel-deck"), "version file is for another product"},
        {"no product", with("product", gone), "version file is for another product"},
        {"no build", with("build", gone), "version file has no build or size"},
        {"build not whole", with("build", 2.5), "version file has no build or size"},
        {"build text not whole", with("build", "12a"), "version file has no build or size"},
        {"size as text", with("size", "1000"), "version file has no build or size"},
        {"no size", with("size", gone), "version file has no build or size"},
        {"sha256 63 digits", with("sha256", std::string(63, 'a')), "version file has no SHA-256"},
        {"sha256 65 digits", with("sha256", std::string(65, 'a')), "version file has no SHA-256"},
        {"sha256 with g", with("sha256", std::string(63, 'a') + "g"), "version file has no SHA-256"},
        {"sha256 not text", with("sha256", 5), "version file has no SHA-256"},
        {"size 0", with("size", 0), "update size out of range"},
        {"size negative", with("size", -5), "update size out of range"},
        {"size one past", with("size", 134217729), "update size out of range"},
        {"no url", with("url", gone), "version file has no download address"},
        {"empty url", with("url", ""), "version file has no download address"},
        // Order: the product is checked before the build, the build before the hash.
        {"product and build both bad", [&] { Json m = with("product", "x"); m.erase("build"); return m; }(),
         "version file is for another product"},
        {"hash and size both bad", [&] { Json m = with("size", 0); m["sha256"] = "x"; return m; }(),
         "version file has no SHA-256"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.manifest), c.text) << c.what;

    // The upper bound is inclusive: 134217728 passes, while 134217729 is refused in the table.
    EXPECT_EQ(read(with("size", 134217728)).size, 134217728);
    // A build may be text with blanks around a whole number, unlike size, where the text "1000" is
    // refused.
    EXPECT_EQ(read(with("build", " 42 ")).build, 42);
    // Leaving max_size out gives the default limit of 600 * 1024 * 1024 = 629145600 bytes, again
    // inclusive.
    EXPECT_EQ(read(with("size", 629145600), ManifestLimits{.product = "nimbrel-pc"}).size, 629145600);
    EXPECT_EQ(refusal_of(with("size", 629145601), ManifestLimits{.product = "nimbrel-pc"}), "update size out of range");
    // Limits that name no product let a manifest for nimbrel-deck through.
    EXPECT_EQ(refusal_of(with("product", "nimbrel-deck"), ManifestLimits{}), "(accepted)");
}

TEST(Manifest, UnreadableFiles) {
    const std::string good = sign_manifest(base_manifest(), key().seed_hex());
    const Json doc = Json::parse(good);
    const std::string m64 = doc["manifest"], s64 = doc["signature"];
    auto file = [](Json fields) { return dump_json(fields); };
    const std::string prefix = "version file unreadable: ";
    // Each row spoils one thing in the outer file. For example, "AB==" holds the six-bit values 0
    // and 1: the first 8 bits form one byte, and the 4 left over are 0001 where strict base64
    // demands zeros. The row with "-_" swaps two characters and keeps the length, so just the
    // alphabet is wrong.
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"not UTF-8", "{\"manifest\": \"\xff\"}"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"not JSON", "{\"manifest\": "},
        {"not an object", "[1, 2]"},
        {"no manifest", file({{"signature", s64}})},
        {"no signature", file({{"manifest", m64}})},
        {"manifest not text", file({{"manifest", 5}, {"signature", s64}})},
        {"blank in base64", file({{"manifest", m64.substr(0, 8) + " " + m64.substr(8)}, {"signature", s64}})},
        {"line break in base64", file({{"manifest", m64.substr(0, 8) + "\n" + m64.substr(8)}, {"signature", s64}})},
        {"url-safe alphabet", file({{"manifest", m64}, {"signature", s64.substr(0, 4) + "-_" + s64.substr(6)}})},
        {"missing padding", file({{"manifest", m64}, {"signature", s64.substr(0, s64.size() - 2)}})},
        {"extra padding", file({{"manifest", m64}, {"signature", s64 + "=="}})},
        {"padding inside", file({{"manifest", "AA==AAAA"}, {"signature", s64}})},
        {"loose trailing bits", file({{"manifest", "AB=="}, {"signature", s64}})},
    };
    for (const Case& c : cases) {
        const std::string text = refusal(c.file);
        // rfind with position 0 matches at the start alone, so this means "begins with the
        // prefix". The next check demands a reason after it.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.what << ": " << text;
        EXPECT_GT(text.size(), prefix.size()) << c.what;
    }
}

TEST(Manifest, SizeLimitComesBeforeDecoding) {
    const std::string good = sign_manifest(base_manifest(), key().seed_hex());
    // JSON allows white space after the object: pad to exactly the limit.
    const std::string at_limit = good + std::string(MANIFEST_MAX_BYTES - good.size(), ' ');
    // A file of exactly MANIFEST_MAX_BYTES is read in full, and one more blank is refused.
    EXPECT_EQ(read(base_manifest()).build, parse_signed_manifest(at_limit, key().public_hex(), PC).build);
    EXPECT_EQ(refusal(at_limit + " "), "version file too big");
    // These bytes are not UTF-8 either, so getting the size message shows that the length is
    // checked before the text is looked at.
    EXPECT_EQ(refusal(std::string(MANIFEST_MAX_BYTES + 1, '\xff')), "version file too big");
}

TEST(Manifest, EveryFlippedBitOfTheFileIsRefused) {
    const std::string good = sign_manifest(base_manifest(), key().seed_hex());
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Flips bit 0 and a bit that moves with the position: byte 10 gets bits 0 and 2, and at
        // multiples of 8 both are bit 0.
        for (int b : {0, static_cast<int>(i % 8)}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ (1 << b));
            // The text is left open, because the check that refuses depends on where the flip
            // lands: outer JSON, base64 or signature.
            EXPECT_NE(refusal(bad), "(accepted)") << "byte " << i << " bit " << b;
        }
    }
}

TEST(Manifest, AnyChangeOfTheSignedBytesBreaksTheSignature) {
    const std::string bytes = dump_json(base_manifest());
    // The signature stays fixed for the original bytes while the file lambda wraps altered ones in
    // valid base64 and JSON, so the signature check is what each change must meet.
    const std::string sig = encode_base64(key().sign(bytes));
    auto file = [&](const std::string& m) { return dump_json(Json{{"manifest", encode_base64(m)}, {"signature", sig}}); };
    // The unchanged bytes must pass first, or the refusals below would prove nothing.
    EXPECT_EQ(parse_signed_manifest(file(bytes), key().public_hex(), PC).build, 202612150700);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string changed = bytes;
        // Many of these changes leave readable JSON, such as '1' (0x31) becoming '0' (0x30).
        // Others break it, and the same expected text shows that the signature is checked before
        // the manifest is parsed.
        changed[i] = bytes[i] == ' ' ? '\t' : static_cast<char>(bytes[i] ^ 0x01);
        EXPECT_EQ(refusal(file(changed)), "version file signature does not match") << i;
    }
    EXPECT_EQ(refusal(file(bytes + " ")), "version file signature does not match");
    // Another key, and keys of the wrong kind.
    EXPECT_EQ(refusal(file(bytes), test::make_key().public_hex()), "version file signature does not match");
    // A key one byte short counts as a mismatch, while characters that are not hex digits get
    // their own message.
    EXPECT_EQ(refusal(file(bytes), key().public_hex().substr(2)), "version file signature does not match");
    EXPECT_EQ(refusal(file(bytes), "zz" + key().public_hex().substr(2)), "the update key is not hexadecimal digits");
}

TEST(Manifest, SignedBytesThatAreNotAnObjectFailWithTheReadersText) {
    // The signature is valid here, so the parser's own text comes through without the "version
    // file" wording used for faults in the outer file.
    const std::string not_json = refusal(test::version_file_for_bytes(key(), "{\"product\": "));
    EXPECT_NE(not_json.find("parse error"), std::string::npos) << not_json;
    EXPECT_EQ(not_json.find("version file"), std::string::npos) << not_json;
    EXPECT_EQ(refusal(test::version_file_for_bytes(key(), "[1]")), "the manifest is not a JSON object");
    // The manifest's own layout is free: the reader never re-encodes it.
    const Manifest r = parse_signed_manifest(
        test::version_file_for_bytes(key(), "{ \"url\" : \"https://x\",\n\"product\":\"nimbrel-pc\", \"build\": \"7\","
                                            " \"size\": 3, \"sha256\": \"" + std::string(64, 'F') + "\" }"),
        key().public_hex(), PC);
    EXPECT_EQ(r.build, 7);
    EXPECT_EQ(r.version, "7");
}

TEST(Manifest, OptionalFieldsAreTidied) {
    Json m = base_manifest();
    m["min_build"] = "abc";
    m["message"] = "  New:\n\tfaster   pairing\u2028and more  ";
    // After the 250 n's replace the empty entry, the blank one is dropped, the long one is cut to
    // 200 and the number 2 becomes text. The first eight left over end at "seven", so "eight" and
    // "nine" fall away.
    Json notes = Json::array({" ", "one", "", 2, "three", "four", "five", "six", "seven", "eight", "nine"});
    notes[2] = std::string(250, 'n');
    m["notes"] = notes;
    Manifest r = read(m);
    EXPECT_EQ(r.min_build, 0);
    EXPECT_EQ(r.message, "New: faster pairing and more");
    ASSERT_EQ(r.notes.size(), 8u);
    EXPECT_EQ(r.notes[0], "one");
    EXPECT_EQ(r.notes[1], std::string(200, 'n'));
    EXPECT_EQ(r.notes[2], "2");
    EXPECT_EQ(r.notes[7], "seven");
    EXPECT_EQ(r.record["notes"].size(), 8u);

    m["min_build"] = -5;
    // The limit counts characters, not bytes: 150 + 1 leaves room for 49 of the 100 é's.
    m["message"] = std::string(150, 'a') + " " + [] { std::string s; for (int i = 0; i < 100; ++i) s += "\u00e9"; return s; }();
    m["notes"] = "not a list";
    r = read(m);
    EXPECT_EQ(r.min_build, 0);
    EXPECT_EQ(r.message.size(), 150u + 1 + 49 * 2);  // 200 characters, é is two bytes
    EXPECT_TRUE(r.notes.empty());
    m["min_build"] = 202601010000;
    EXPECT_EQ(read(m).min_build, 202601010000);
}

TEST(InstalledBuild, ReadsPackageAndBuildFiles) {
    test::TempDir dir;
    EXPECT_EQ(read_installed_build(dir.path()), (Json{{"version", ""}, {"build", 0}}));
    write_file_atomic(dir / "package.json", R"({"name": "plugin", "version": "1.4.2"})");
    EXPECT_EQ(read_installed_build(dir.path()), (Json{{"version", "1.4.2"}, {"build", 0}}));
    fs::create_directories(dir / "bin");
    write_file_atomic(dir.path() / "bin" / "nim_build.json", R"({"build": 202612011200, "version": "1.4.3", "dev": true})");
    EXPECT_EQ(read_installed_build(dir.path()), (Json{{"version", "1.4.3"}, {"build", 202612011200}, {"dev", true}}));
    // A build that is no number discards the whole file, its version and dev flag included, and
    // the version from package.json returns.
    write_file_atomic(dir.path() / "bin" / "nim_build.json", R"({"build": "soon", "version": "9.9.9", "dev": true})");
    EXPECT_EQ(read_installed_build(dir.path()), (Json{{"version", "1.4.2"}, {"build", 0}}));
    // With no build in one file and no JSON in the other, the result falls back to the same
    // defaults as an empty folder.
    write_file_atomic(dir.path() / "bin" / "nim_build.json", R"({"version": ""})");
    write_file_atomic(dir / "package.json", "not json");
    EXPECT_EQ(read_installed_build(dir.path()), (Json{{"version", ""}, {"build", 0}}));
}

TEST(Manifest, BuiltInKeyIsConfigured) {
    EXPECT_EQ(PUBLIC_KEY_HEX.size(), 64u);
    EXPECT_TRUE(from_hex(PUBLIC_KEY_HEX).has_value());
}

}  // namespace
