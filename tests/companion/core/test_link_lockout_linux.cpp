// Slow senders from many other loopback addresses that reconnect the moment they are closed
// never keep a Deck out: the Deck's own link client and a slower Deck resume, and a new
// Deck pairs on its first try.
#include "companion/core/link_squatters.hpp"
#include "deck_link_rig.hpp"
#include "deck_peer.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace nim {
namespace {

using test::eventually;
using test::Squatters;

TEST(LinkLockout, SlowSendersThatReconnectNeverKeepADeckOut) {
    test::TempDir pc_dir, deck_dir;
    // Squatters that never finish would give way by themselves after these: far longer than
    // the waits below, so a Deck that gets in shows the server made room for it.
    CompanionServerOptions options = test::loopback_server_options();
    options.handshake_timeout_seconds = 120.0;
    options.reveal_timeout_seconds = 120.0;
    test::DeckLinkRig link(pc_dir.path(), options);
    CompanionServer& server = link.server;
    server.start();
    const auto deck_options = [&] { return link.deck_options(); };
    {
        CompanionClient deck(deck_dir.path(), deck_options());
        deck.request_pairing();
        ASSERT_TRUE(eventually([&] { return deck.connected(); }));
    }
    // A Deck on a slow network: 50 ms before each of its frames.
    test::DeckPeer slow(server.tcp_port(), "Slow Deck");
    ASSERT_EQ(slow.pair().result, "ok");
    slow.close();

    using Way = Squatters::Way;
    const struct {
        std::size_t addresses, per_address;
        Way way;
    } rows[] = {
        {1, 8, Way::trickle},  {1, 64, Way::trickle},      {1, 8, Way::never_reveal}, {4, 16, Way::stall},
        {4, 16, Way::never_reveal}, {16, 4, Way::trickle}, {64, 4, Way::trickle},     {64, 4, Way::stall},
        {64, 4, Way::never_reveal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.addresses) + " addresses x " + std::to_string(row.per_address) + ", way " +
                     std::to_string(static_cast<int>(row.way)));
        // The last row's squatters hung up in mid-frame: a problem, but theirs, not this row's.
        ASSERT_TRUE(eventually([&] { return server.handshakes_in_progress() == 0; }));
        server.set_last_error(std::nullopt);
        Squatters squat(server.tcp_port(), test::loopback_sources(row.addresses), row.per_address, row.way);
        const std::size_t fill = std::min(MAX_HANDSHAKES, MAX_HANDSHAKES_PER_ADDRESS * row.addresses);
        const std::size_t count = row.addresses * row.per_address;
        ASSERT_TRUE(eventually([&] { return server.handshakes_in_progress() == fill && squat.connects() > count; }, 60.0));
        EXPECT_LE(server.handshakes_in_progress(), MAX_HANDSHAKES);

        {
            CompanionClient deck(deck_dir.path(), deck_options());
            ASSERT_TRUE(eventually([&] { return deck.connected(); }, 30.0)) << "the paired Deck resumed";
            EXPECT_TRUE(eventually([&] { return server.connection() != nullptr; }));
        }
        const auto resumed = slow.resume({.before_each_frame = 0.05});
        ASSERT_EQ(resumed.result, "ok") << resumed.error;
        EXPECT_EQ(slow.recv_kind("status")["t"], "status") << "the slow Deck resumed";
        slow.close();

        test::TempDir new_dir;
        std::atomic<int> results{0}, successes{0};
        CompanionClientOptions fresh = deck_options();
        fresh.on_pair_result = [&](bool ok) {
            ++results;
            if (ok) ++successes;
        };
        CompanionClient newcomer(new_dir.path(), fresh);
        newcomer.request_pairing();
        EXPECT_TRUE(eventually([&] { return newcomer.connected(); }, 30.0)) << "a new Deck paired";
        EXPECT_TRUE(eventually([&] { return results.load() > 0; }));
        EXPECT_EQ(results.load(), 1) << "on its first try";
        EXPECT_EQ(successes.load(), 1);
        // The squatters are still at it, and hold no more than their share.
        EXPECT_GT(squat.connects(), count);
        EXPECT_LE(server.handshakes_in_progress(), MAX_HANDSHAKES);
        // Giving way is the server's own doing, not a problem to show.
        EXPECT_NE(server.last_error(), "Link: connection closed");
    }
    server.stop();
}

}  // namespace
}  // namespace nim
