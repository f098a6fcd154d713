// The chat-log mirror in Deck time, and the executable the Deck carries.
#include "deck_support.hpp"
#include "nim_utf8.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>


namespace nim {
namespace {

using test::TempDir;
using test::sha256_hex;

// The last argument is in microseconds, so 999 means just under one millisecond.
LocalTime at(int y, int mo, int d, int h, int mi, int s, int us = 0) { return LocalTime{y, mo, d, h, mi, s, us}; }

TEST(DeckMirror, LinesMoveOntoTheDeckClock) {
    struct Row {
        std::string line;
        // What both clocks show at the same moment. Their difference is the shift added to the
        // line's stamp.
        LocalTime pc, deck;
        std::string out;
    };
    // A stamp has no year, so it is taken from the PC's clock. In the first row 12/31 would lie in
    // the future of 2027-01-01 and so belongs to 2026; the Deck is one hour ahead, which gives 1/1
    // 00:59:58.123. In the padded row the shift is 999 microseconds: 01.005999 is cut to 01.005,
    // not rounded, and the leading zeros go. In the leap row 2 milliseconds carry 2/28 over to
    // 2/29.
    const std::vector<Row> rows = {
        // The year before, a day later on the Deck's clock.
        {"12/31 23:59:58.123  [Guild] Hi", at(2027, 1, 1, 0, 0, 2), at(2027, 1, 1, 1, 0, 2), "1/1 00:59:58.123  [Guild] Hi"},
        {"3/7 10:00:00.500  x", at(2026, 3, 7, 10, 0, 1), at(2026, 3, 7, 10, 0, 1), "3/7 10:00:00.500  x"},
        {"3/7 10:00:00.500  x", at(2026, 3, 7, 10, 0, 1), at(2026, 3, 7, 4, 0, 1), "3/7 04:00:00.500  x"},
        {"03/07 09:05:01.005  padded", at(2026, 3, 7, 10, 0, 0), at(2026, 3, 7, 10, 0, 0, 999), "3/7 09:05:01.005  padded"},
        {"2/28 23:59:59.999  leap", at(2028, 2, 28, 23, 59, 59, 999000), at(2028, 2, 29, 0, 0, 0, 1000),
         "2/29 00:00:00.001  leap"},
        {"1/2 00:00:00.000  tabs\tand\nnewline", at(2026, 1, 2, 0, 0, 0), at(2026, 1, 2, 0, 0, 1),
         "1/2 00:00:01.000  tabs\tand\nnewline"},
        // Unchanged: no stamp, one blank, an impossible date, a bad hour.
        {"no stamp here", at(2026, 1, 1, 0, 0, 0), at(2026, 1, 1, 5, 0, 0), "no stamp here"},
        {"3/7 10:00:00.500 one blank", at(2026, 3, 7, 10, 0, 0), at(2026, 3, 7, 11, 0, 0), "3/7 10:00:00.500 one blank"},
        {"2/29 10:00:00.000  x", at(2026, 3, 1, 0, 0, 0), at(2026, 3, 1, 1, 0, 0), "2/29 10:00:00.000  x"},
        {"13/1 10:00:00.000  x", at(2026, 3, 1, 0, 0, 0), at(2026, 3, 1, 1, 0, 0), "13/1 10:00:00.000  x"},
        {"3/1 24:00:00.000  x", at(2026, 3, 1, 0, 0, 0), at(2026, 3, 1, 1, 0, 0), "3/1 24:00:00.000  x"},
        {"", at(2026, 3, 1, 0, 0, 0), at(2026, 3, 1, 1, 0, 0), ""},
        // 2/29 read early in a leap year belongs to the year before, which had no 29 February.
        {"2/29 10:00:00.000  x", at(2028, 1, 1, 0, 0, 0), at(2028, 1, 1, 0, 0, 0), "2/29 10:00:00.000  x"},
    };
    for (const auto& r : rows) EXPECT_EQ(remap_log_line(r.line, r.pc, r.deck), r.out) << r.line;
}

TEST(DeckMirror, PcTimesParse) {
    const auto t = parse_iso_local("2026-12-31T23:59:58.123");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2026);
    EXPECT_EQ(t->second, 58);
    // The fraction is scaled to microseconds: .123 becomes 123000.
    EXPECT_EQ(t->micro, 123000);
    // The time may be left out, and the next line shows that a blank can replace the T and that
    // seconds are optional.
    EXPECT_TRUE(parse_iso_local("2026-12-31"));
    EXPECT_TRUE(parse_iso_local("2026-12-31 10:00"));
    // Digits past the sixth are cut, not rounded: 1234567 gives 123456.
    EXPECT_EQ(parse_iso_local("2026-12-31T10:00:00.1234567")->micro, 123456);
    // Besides impossible dates and hours, a zone suffix is refused, as a LocalTime has no field
    // for an offset; so is a point with no digits after it.
    for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00", "2026-02-30T00:00:00", "2026-12-31T25:00:00",
                            "2026-12-31T10:00:00Z", "2026-12-31T10:00:00+01:00", "2026-12-31T10:00:00."})
        EXPECT_FALSE(parse_iso_local(bad)) << bad;
}

// The id comes from the other end of the link and becomes part of a file name. Slashes, colons and
// dots are dropped, so "../../etc" shrinks to "etc" and stays inside the folder; if nothing is
// left, "pc" takes its place.
TEST(DeckMirror, FileNamesKeepOnlySafeCharacters) {
    TempDir dir;
    CompanionLogMirror mirror(dir.path());
    EXPECT_EQ(mirror.path_for("0123abcd"), dir / "WoWChatLog-0123abcd.txt");
    EXPECT_EQ(mirror.path_for("a/b:c_d-e"), dir / "WoWChatLog-abc_d-e.txt");
    EXPECT_EQ(mirror.path_for("/:"), dir / "WoWChatLog-pc.txt");
    EXPECT_EQ(mirror.path_for("../../etc"), dir / "WoWChatLog-etc.txt");
    EXPECT_EQ(mirror.path_for(""), dir / "WoWChatLog-pc.txt");
}

TEST(DeckMirror, AppendWritesWholeLinesAndOnlyAppends) {
    TempDir dir;
    CompanionLogMirror mirror(dir / "companion");
    // An empty batch returns 0 and does not even create the folder, as the next line checks.
    EXPECT_EQ(mirror.append("pc", {}, at(2026, 1, 1, 0, 0, 0)), 0u);
    EXPECT_FALSE(fs::exists(dir / "companion"));
    // The Deck's clock is 5 seconds ahead, so 00:00:00 becomes 00:00:05, while "plain" has no
    // stamp and is kept as it is. The return value is the number of lines written.
    EXPECT_EQ(mirror.append("pc", {"1/1 00:00:00.000  a", "plain"}, at(2026, 1, 1, 0, 0, 0), at(2026, 1, 1, 0, 0, 5)), 2u);
    EXPECT_EQ(mirror.append("pc", {"1/1 00:00:01.000  Zoë"}, at(2026, 1, 1, 0, 0, 1), at(2026, 1, 1, 0, 0, 6)), 1u);
    // Comparing the whole file shows that the second call added to the first one's lines and that
    // each line ends in a line feed.
    EXPECT_EQ(*read_file(mirror.path_for("pc")), "1/1 00:00:05.000  a\nplain\n1/1 00:00:06.000  Zoë\n");
}

TEST(DeckUpdate, DescriptionNeedsABuildAndAnExecutable) {
    TempDir dir;
    CompanionUpdate update(dir.path());
    EXPECT_FALSE(update.info());
    write_file_atomic(dir / COMPANION_EXE_NAME, "MZ program");
    EXPECT_FALSE(update.info());  // no build.json
    // Covers broken JSON, an array, a build given as text, zero, a negative number and a missing
    // build. The executable is present throughout, so build.json alone decides.
    for (const char* bad : {"{", "[1]", "{\"build\": \"12\"}", "{\"build\": 0}", "{\"build\": -3}", "{}"}) {
        write_file_atomic(dir / "build.json", bad);
        EXPECT_FALSE(update.info()) << bad;
    }
    write_file_atomic(dir / "build.json", "{\"build\": 202612011200}");
    auto info = update.info();
    ASSERT_TRUE(info);
    // Without a version entry, the build number's digits serve as the version.
    EXPECT_EQ(info->version, "202612011200");
    EXPECT_EQ(info->build, 202612011200);
    // "MZ program" is 10 bytes long.
    EXPECT_EQ(info->size, 10);
    EXPECT_EQ(info->sha256, sha256_hex("MZ program"));
    EXPECT_FALSE(info->signed_document);
    write_file_atomic(dir / "build.json", "{\"build\": 7, \"version\": \"1.4.0\"}");
    write_file_atomic(dir / COMPANION_SIGNED_FILE, "{\"manifest\": \"x\", \"signature\": \"y\"}");
    info = update.info();
    EXPECT_EQ(info->version, "1.4.0");
    // The signed file is handed on as its exact text, not parsed and written out again.
    EXPECT_EQ(info->signed_document, "{\"manifest\": \"x\", \"signature\": \"y\"}");
    // A changed executable gets a new digest.
    write_file_atomic(dir / COMPANION_EXE_NAME, "MZ program, newer");
    // The same object already gave a digest for the old content, so a remembered value must not be
    // returned for the new one.
    EXPECT_EQ(update.info()->sha256, sha256_hex("MZ program, newer"));
    // An empty executable counts as none, even with a valid build.json.
    write_file_atomic(dir / COMPANION_EXE_NAME, "");
    EXPECT_FALSE(update.info());
}

TEST(DeckUpdate, ChunksComeFromTheOffset) {
    TempDir dir;
    // One full chunk plus 100 bytes, so the second read meets the end of the file.
    std::string exe(UPDATE_CHUNK_BYTES + 100, '\0');
    // Neighbouring bytes differ, so a read that starts a little off is noticed. The cast keeps the
    // low eight bits: i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i * 7);
    write_file_atomic(dir / COMPANION_EXE_NAME, exe);
    CompanionUpdate update(dir.path());
    EXPECT_EQ(update.read(0, UPDATE_CHUNK_BYTES), exe.substr(0, UPDATE_CHUNK_BYTES));
    // Asks for a full chunk but gets the 100 bytes that remain, without an error.
    EXPECT_EQ(update.read(UPDATE_CHUNK_BYTES, UPDATE_CHUNK_BYTES), exe.substr(UPDATE_CHUNK_BYTES));
    fs::remove(dir / COMPANION_EXE_NAME);
    // A missing file throws, so the caller can tell it from a read that merely came back short.
    EXPECT_THROW(update.read(0, 10), std::system_error);
}

// Stands in for the machine, so the defaults do not depend on where the test runs. Only the plugin
// folder's variable has a value, and only once dir is set.
class FakeHost : public DeckHost {
public:
    std::optional<std::string> env(const std::string& name) const override {
        if (name == "DECKY_PLUGIN_DIR" && dir) return dir->string();
        return std::nullopt;
    }
    // With no host name to go by, the client has to fall back to its own default, checked below.
    std::string host_name() const override { return ""; }
    fs::path program_dir() const override { return "/nowhere"; }
    std::optional<fs::path> dir;
};

TEST(DeckUpdate, InstalledVersionComesFromThePluginFolder) {
    TempDir dir;
    FakeHost host;
    EXPECT_EQ(installed_version(host), "");
    host.dir = dir.path();
    // The folder is known now but has no package.json; this gives an empty version too, not an
    // error.
    EXPECT_EQ(installed_version(host), "");
    write_file_atomic(dir / "package.json", "{\"version\": \"1.4.2\"}");
    EXPECT_EQ(installed_version(host), "1.4.2");
    // The client's defaults come from the same host.
    CompanionClientOptions o;
    o.listen_for_announcements = false;
    o.broadcast_address = "127.0.0.1";
    // The client gets a plain pointer, so host has to outlive it; it does, being declared earlier.
    o.host = &host;
    o.times = test::fast_times();
    CompanionClient client(dir / "config", o);
    EXPECT_EQ(client.device_name(), "Steam Deck");
    EXPECT_EQ(client.app_version(), "1.4.2");
    EXPECT_EQ(client.update().folder(), fs::path("/nowhere/companion"));
}

}  // namespace
}  // namespace nim
