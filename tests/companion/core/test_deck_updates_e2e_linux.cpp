// The Deck's own link client carries a newer signed build; the PC's link server fetches it over
// the encrypted link on 127.0.0.1 and makes it the ready update.
#include "companion_deck_updates.hpp"
#include "deck_link_rig.hpp"
#include "nim_files.hpp"
#include "nim_random.hpp"
#include "test_support.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

using test::eventually;

// Both ends are the program's own here, with no hand-written messages: the client reads the
// carried files, offers the build and serves its chunks, and the PC's side checks and stores them.
TEST(DeckUpdatesEndToEnd, TheDecksNewerBuildBecomesThePcsReadyUpdate) {
    const test::TestKey key = test::make_key();
    test::TempDir pc_dir, deck_dir;
    test::DeckLinkRig link(pc_dir.path());
    Settings& settings = link.settings;
    CompanionServer& server = link.server;
    FakeClock clock;
    CompanionUpdates updates(settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                     .running_exe = pc_dir / "install" / EXE_NAME,
                                                     .on_change = [&] { server.changed(); }});
    DeckUpdates deck_updates(server, updates, DeckUpdateOptions{.public_key_hex = key.public_hex(), .clock = &clock});
    server.start();

    // What the Deck carries: more than one chunk, with its signed version file.
    const std::string exe = random_bytes(2 * UPDATE_CHUNK_BYTES + 777);
    const fs::path carried = deck_dir / "exe";
    fs::create_directories(carried);
    write_file_atomic(carried / COMPANION_EXE_NAME, exe);
    write_file_atomic(carried / "build.json", Json{{"version", "1.3.0"}, {"build", 300}}.dump());
    // Signed over the same version, build and bytes as the two files above; if one of them
    // differed, the offer would be refused.
    write_file_atomic(carried / COMPANION_SIGNED_FILE,
                      sign_manifest(test::pc_manifest(300, exe, "https://example.invalid/x.exe", "1.3.0"),
                                    key.seed_hex()));

    test::Heard heard;
    CompanionClientOptions c = link.deck_options();
    c.update_dir = carried;
    // Both ends are given the same public key, the partner of the seed that signed the manifest.
    c.update_public_key_hex = key.public_hex();
    heard.hook(c);
    CompanionClient client(deck_dir.path(), std::move(c));
    client.request_pairing();
    ASSERT_TRUE(eventually([&] { return client.connected(); }));

    // Waits for the whole transfer and its hash check, hence the longer limit.
    ASSERT_TRUE(eventually([&] { return updates.update_ready().has_value(); }, 10.0));
    EXPECT_EQ(updates.update_ready()->build, 300);
    EXPECT_EQ(server.last_error(), std::nullopt);
    const auto stored = read_file(pc_dir / "Nimbrel" / "updates" / "300" / EXE_NAME);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == exe);
    EXPECT_EQ(settings.get("pending_update")["sha256"], test::sha256_hex(exe));
    // The server belongs to link, which outlives updates, deck_updates and clock at the end of
    // this scope. Stopping it here keeps its threads from using them once they are gone.
    server.stop();
}

}  // namespace
}  // namespace nim
