/*
 * Checks the store behind companion.json: what it creates, how it saves, and what it does with a
 * file it cannot use. The tests open a Settings on a temporary folder, change values through it,
 * then compare the object's answers with the file itself or with a second Settings opened on the
 * same folder. Deck records, their protected keys and the state kept per log live in the same
 * document. Later tests kill a saving process and check which temporary files the next start
 * clears away.
 */
#include "companion_settings.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_process.hpp"
#include "nim_utf8.hpp"
#include "other_process.hpp"
#include "test_support.hpp"
#include "win_crypt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using nim::Json;
using nim::Settings;
using nim::test::names_in;

namespace {

// EXPECT does not end a test, so a missing or damaged file is reported here and the caller goes on
// with a null Json.
Json file_json(const nim::fs::path& p) {
    auto text = nim::read_file(p);
    EXPECT_TRUE(text) << p;
    auto doc = nim::parse_json(text.value_or(""));
    EXPECT_TRUE(doc) << text.value_or("");
    return doc.value_or(Json());
}

}  // namespace

TEST(Settings, NewFolderGetsIdsAndDefaults) {
    nim::test::TempDir dir;
    Settings s(dir / "sub" / "Nimbrel");
    const Json doc = file_json(dir / "sub/Nimbrel/companion.json");
    const std::string id = doc.value("pc_id", "");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(doc.value("pc_name", "").empty());
    EXPECT_EQ(doc["decks"], Json::object());
    EXPECT_EQ(doc["logs"], Json::object());
    EXPECT_EQ(doc["require_wow_front"], true);
    // Two-space indentation, non-ASCII kept as itself.
    s.set("mic", "Mikrofon (Größe)");
    const std::string text = *nim::read_file(s.path());
    // The leading newline ties the match to the start of a line, so a deeper indentation would not
    // be found.
    EXPECT_NE(text.find("\n  \"mic\": \"Mikrofon (Größe)\""), std::string::npos) << text;
}

// A player's folder named outside every code page (Han and an emoji): the store opens,
// saves, loads again and keeps a damaged file aside there as anywhere, with the same line.
TEST(Settings, AFolderNamedOutsideEveryCodePageServesAsAnyOther) {
    nim::test::TempDir dir;
    // The bytes are UTF-8 and go through utf8_path, since Windows would read a narrow string given
    // to a path in a code page.
    const nim::fs::path folder = dir.path() / nim::utf8_path("\xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x98\x80") / "Nimbrel";
    std::string pc_id;
    {
        // This object ends with the block, so the next one can know just what reached the file.
        Settings s(folder);
        pc_id = s.get("pc_id").get<std::string>();
        s.add_deck("00000000000000aa", "Deck \xE8\xA8\xAD", std::string(32, 'k'));
    }
    Settings again(folder);
    EXPECT_EQ(again.get("pc_id"), pc_id);
    EXPECT_EQ(again.deck_key("00000000000000aa"), std::string(32, 'k'));
    EXPECT_EQ(file_json(folder / "companion.json")["decks"]["00000000000000aa"]["name"], "Deck \xE8\xA8\xAD");
    nim::privacy::set_chat_log(true, folder / "privacy.json");
    EXPECT_EQ(nim::privacy::chat_log_choice(folder / "privacy.json"), std::optional<bool>(true));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"companion.json", "privacy.json"}));

    // A document cut off after the colon, as an unfinished write would leave it.
    nim::write_file_atomic(folder / "companion.json", "{\"decks\": ");
    nim::LogCapture log;
    Settings damaged(folder);
    EXPECT_TRUE(log.has_line("Settings file was damaged; kept it as companion.json.broken"));
    EXPECT_EQ(nim::read_file(folder / "companion.json.broken"), "{\"decks\": ");
}

TEST(Settings, FileWithIdsIsNotRewrittenAtLoad) {
    nim::test::TempDir dir;
    // One line without indentation, unlike the layout of a save, so even a rewrite with the same
    // values would show in the byte comparison.
    const std::string original = R"({"pc_id": "0123456789abcdef", "pc_name": "Rig"})";
    nim::write_file_atomic(dir / "companion.json", original);
    Settings s(dir.path());
    EXPECT_EQ(nim::read_file(dir / "companion.json"), original);
    // The default is answered from memory; it reaches the file with the first set(), as the last
    // check here shows.
    EXPECT_EQ(s.get("decks"), Json::object());
    s.set("voice_enabled", true);
    const Json doc = file_json(dir / "companion.json");
    EXPECT_EQ(doc["pc_id"], "0123456789abcdef");
    EXPECT_EQ(doc["decks"], Json::object());
}

TEST(Settings, AbsentAndNullDiffer) {
    nim::test::TempDir dir;
    Settings s(dir.path());
    // The fallback is for a key that is absent. A stored null is a value and comes back as null,
    // whatever fallback is given.
    EXPECT_EQ(s.get("log_path", "dflt"), "dflt");
    s.set("log_path", nullptr);
    EXPECT_TRUE(s.get("log_path", "dflt").is_null());
    EXPECT_TRUE(s.contains("log_path"));
    EXPECT_FALSE(s.get_bool("start_hidden", false));
    s.set("start_hidden", "yes");
    EXPECT_TRUE(s.get_bool("start_hidden", true));
}

TEST(Settings, DamagedFileIsKeptAsideAndDefaultsApply) {
    // A cut-off object, an empty file and bytes that are not UTF-8 fail to parse, while [1, 2] and
    // 42 are valid JSON. They count as damaged too, because the document must be an object.
    for (const std::string bad : {"{\"decks\": {\"d1\": ", "[1, 2]", "42", "", "\xff\xfe{}"}) {
        nim::test::TempDir dir;
        nim::write_file_atomic(dir / "companion.json", bad);
        nim::LogCapture log;
        Settings s(dir.path());
        EXPECT_TRUE(log.has_line("Settings file was damaged; kept it as companion.json.broken")) << bad;
        EXPECT_EQ(nim::read_file(dir / "companion.json.broken"), bad);
        EXPECT_EQ(s.get("pc_id").get<std::string>().size(), 16u);
        // The new id is saved at once; an id held just in memory would be a different one at the
        // next start.
        EXPECT_EQ(file_json(dir / "companion.json")["pc_id"], s.get("pc_id"));
    }
}

TEST(Settings, UnreadableFileIsLeftAloneAndChangesStayInMemory) {
    nim::test::TempDir dir;
    // Something that opens but cannot be read as a file (this works for root too).
    nim::fs::create_directory(dir / "companion.json");
    // The file inside shows later that the folder was neither emptied nor replaced.
    nim::write_file_atomic(dir / "companion.json" / "inside", "x");
    nim::LogCapture log;
    Settings s(dir.path());
    // Failing to read is treated differently from damage: nothing is set aside, and later changes
    // succeed without touching the disk.
    EXPECT_TRUE(s.memory_only());
    EXPECT_TRUE(log.contains("Settings file could not be read"));
    s.set("voice_enabled", true);
    EXPECT_EQ(s.get("voice_enabled"), true);
    EXPECT_TRUE(nim::fs::is_directory(dir / "companion.json"));
    EXPECT_EQ(nim::read_file(dir / "companion.json" / "inside"), "x");
    EXPECT_FALSE(nim::fs::exists(dir / "companion.json.broken"));
}

TEST(Settings, FolderThatCannotBeMadeIsAnError) {
    nim::test::TempDir dir;
    // A plain file stands where a parent folder would have to be, so the settings folder cannot be
    // created.
    nim::write_file_atomic(dir / "file", "x");
    EXPECT_THROW(Settings(dir / "file" / "Nimbrel"), std::filesystem::filesystem_error);
}

TEST(Settings, FailedSaveReachesTheCallerAndKeepsTheFile) {
    nim::test::TempDir dir;
    Settings s(dir.path());
    const auto before = nim::read_file(s.path());
    // Throwing at the write step acts like a full disk, before the new text could take the old
    // file's place.
    nim::set_write_fault_hook([](std::string_view step, const nim::fs::path&) {
        if (step == "write") throw std::system_error(ENOSPC, std::generic_category(), "disk full");
    });
    EXPECT_THROW(s.set("mic", "x"), std::system_error);
    // The hook is not tied to s, so left in place it would also break the saves of later tests.
    nim::set_write_fault_hook({});
    EXPECT_EQ(nim::read_file(s.path()), before);
}

TEST(Settings, DeckRecords) {
    nim::test::TempDir dir;
    nim::FakeClock clock(1793536440.0);  // 2026-11-01 12:34 UTC
    Settings s(dir.path(), {.clock = &clock});
    EXPECT_FALSE(s.deck_info());
    s.add_deck("deck-a", "Living room", "key-a");
    s.set_deck_version("deck-a", std::string(40, 'v'));
    // Of the 40 characters 32 are kept, and the empty version that follows does not wipe the
    // stored one.
    EXPECT_EQ(s.deck_info()->version, std::string(32, 'v'));
    s.set_deck_version("deck-a", "");
    EXPECT_EQ(s.deck_info()->version, std::string(32, 'v'));
    EXPECT_EQ(s.get("decks")["deck-a"]["paired_at"], "2026-11-01 12:34");

    // Equal times: the first stored wins; a later pairing wins.
    s.add_deck("deck-b", "", "key-b");
    EXPECT_EQ(s.deck_info()->id, "deck-a");
    // 19 hours and 26 minutes after 12:34 is 32:00, which is 08:00 on the next day, so deck-b's
    // second pairing is now the later one.
    clock.advance(19 * 3600 + 26 * 60);  // 2026-11-02 08:00
    s.add_deck("deck-b", "", "key-b2");
    // An empty name is filled in twice over: deck_info gives "Steam Deck", while deck_names falls
    // back to the id.
    EXPECT_EQ(s.deck_info(), (nim::DeckInfo{"deck-b", "Steam Deck", ""}));
    EXPECT_EQ(s.deck_names(), (std::vector<std::string>{"Living room", "deck-b"}));
    EXPECT_EQ(s.deck_key("deck-b"), "key-b2");

    // Pairing again drops the stored version.
    s.add_deck("deck-a", "Living room", "key-a2");
    EXPECT_FALSE(s.get("decks")["deck-a"].contains("version"));

    // Removing an id that was never paired is no error and leaves the other decks alone.
    s.remove_deck("nobody");
    s.remove_deck("deck-a");
    EXPECT_FALSE(s.deck_key("deck-a"));
    s.forget_decks();
    EXPECT_FALSE(s.deck_info());
}

TEST(Settings, DeckKeyIsProtectedAndBadValuesReadAsNone) {
    nim::test::TempDir dir, home;
#ifdef _WIN32
    // the user's own protection (DPAPI)
    Settings s(dir.path(), {.protect = nim::protect, .unprotect = nim::unprotect});
#else
    // The key file lies in a folder of its own, apart from the settings. The lambdas hold it by
    // reference, so it is declared before s and outlives it.
    const auto key_file = home / "protect.key";
    Settings s(dir.path(), {
        .protect = [&](std::string_view b) { return nim::protect_with_key_file(key_file, b); },
        .unprotect = [&](std::string_view b) { return nim::unprotect_with_key_file(key_file, b); },
    });
#endif
    const std::string secret = "0123456789abcdef0123456789abcdef";
    s.add_deck("d", "Deck", secret);
    EXPECT_EQ(s.deck_key("d"), secret);
    const std::string stored = s.get("decks")["d"]["key"];
    // Stored keys are hex text, so the search is for the secret's hex form; the raw secret would
    // not be found even if nothing had protected it.
    EXPECT_EQ(stored.find(nim::to_hex(secret)), std::string::npos) << "the key is stored in the clear";

    // get() hands back a copy here, so an edit takes effect when set() stores it.
    Json decks = s.get("decks");
    decks["d"]["key"] = "not hex";
    s.set("decks", decks);
    EXPECT_FALSE(s.deck_key("d"));
    // This text decodes as hex but is no blob that unprotect accepts. Like the undecodable one
    // before it, it yields no key instead of an exception.
    decks["d"]["key"] = nim::to_hex("a blob of another user");
    s.set("decks", decks);
    EXPECT_FALSE(s.deck_key("d"));
    // A hand-edited decks value that is not an object counts as empty.
    s.set("decks", "oops");
    EXPECT_FALSE(s.deck_info());
    // Adding a deck replaces the unusable value with a proper object, so pairing works again
    // without a repair by hand.
    s.add_deck("e", "E", "k");
    EXPECT_EQ(s.deck_key("e"), "k");
}

TEST(Settings, ProtectErrorStoresNothing) {
    nim::test::TempDir dir;
    Settings s(dir.path(), {.protect = [](std::string_view) -> std::string {
                                throw std::system_error(EACCES, std::generic_category(), "CryptProtectData failed");
                            }});
    // The key is protected before the record is stored, so the exception leaves no deck without a
    // key behind.
    EXPECT_THROW(s.add_deck("d", "Deck", "k"), std::system_error);
    EXPECT_FALSE(s.deck_info());
}

TEST(Settings, LogState) {
    nim::test::TempDir dir;
    Settings s(dir.path());
    EXPECT_FALSE(s.log_state("c:\\wow\\logs\\wowchatlog.txt"));
    s.set_log_state("c:\\wow\\logs\\wowchatlog.txt", Json{{"gen", 1}, {"offset", 120}});
    EXPECT_EQ((*s.log_state("c:\\wow\\logs\\wowchatlog.txt"))["offset"], 120);
    // An empty object reads back like a log that was never seen.
    s.set_log_state("empty", Json::object());
    EXPECT_FALSE(s.log_state("empty"));
}

// Killing the process in the middle of many saves never leaves a file that does not load.
TEST(Settings, KilledInTheMiddleOfSavesLeavesAReadableFileAndNoLeftovers) {
    NIM_SKIP_ON_WINDOWS("a copy of this process killed in the middle: fork");
    nim::test::TempDir dir;
    { Settings first(dir.path()); }
    // Both files exist before the first kill, so the listing below holds even if the child dies
    // before its first save.
    nim::privacy::set_chat_log(true, dir / "privacy.json");
    for (int round = 0; round < 5; ++round) {
        // The child saves in an endless loop and ends just by the kill, which comes after 20, 35,
        // 50, 65 and 80 milliseconds, so the rounds stop it at different points.
        nim::test::run_killed_after(
            [&] {
                Settings s(dir.path());
                for (int i = 0;; ++i) {
                    s.set("counter", Json{{"n", i}, {"pad", std::string(4096, 'x')}});
                    nim::privacy::set_chat_log(i % 2 == 0, dir / "privacy.json");
                }
            },
            std::chrono::microseconds(20000 + round * 15000));
        // Read before another Settings opens the folder, because opening one would set a damaged
        // file aside and write a fresh one, hiding the damage.
        const Json doc = file_json(dir / "companion.json");
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["pc_id"].get<std::string>().size(), 16u);
        // The next start takes away whatever temporary file the kill left.
        { Settings next(dir.path()); }
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"companion.json", "privacy.json"})) << round;
    }
}

TEST(Settings, AStartRemovesOnlyTheLeftoversOfSavesWhoseProcessIsGone) {
    nim::test::TempDir dir;
    const std::string gone = "999999999";  // past any process id the system hands out
    const std::string mine = std::to_string(nim::this_process_id());
    // Stays alive until the end of the test, so its process id belongs to a running process when
    // Settings looks.
    const nim::test::OtherProcess other;
    const std::string running = std::to_string(other.pid());
    // Three forms of leftover: either file's name with a process id and a number, and the privacy
    // name with twelve hex digits.
    const std::vector<std::string> removed = {"companion.tmp." + gone + ".3", ".privacy.tmp." + gone + ".0",
                                              ".privacy-0123456789ab.tmp"};
    // Near misses stay as well: no process id, one that is not a number, one without the number
    // after it, and a privacy name whose middle is not hex digits.
    std::vector<std::string> kept = {"companion.tmp." + mine + ".1",  // this process may be saving
                                     "companion.tmp." + running + ".0",  // a running process's
                                     "companion.tmp", "companion.tmp.x.1", "companion.tmp." + gone,
                                     ".privacy-xyz.tmp", "notes.tmp", "companion.json.broken", "sub"};
    for (const auto& n : removed) nim::write_file_atomic(dir / n, "{\"decks\": {\"d\": {\"key\": \"00\"}}}");
    for (const auto& n : kept)
        if (n != "sub") nim::write_file_atomic(dir / n, "x");
    nim::fs::create_directory(dir / "sub");
    nim::write_file_atomic(dir / "sub" / ("companion.tmp." + gone + ".0"), "x");  // only the settings folder
    nim::LogCapture log;
    Settings s(dir.path());
    EXPECT_TRUE(log.has_line("Removed temporary files left by a save that never finished"));
    // Opening s created companion.json, so it joins the list, which is then sorted to match the
    // order names_in gives.
    kept.push_back("companion.json");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_TRUE(nim::fs::exists(dir / "sub" / ("companion.tmp." + gone + ".0")));
}
