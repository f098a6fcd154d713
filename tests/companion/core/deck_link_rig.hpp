#pragma once
// The PC's link server over a real settings store, on 127.0.0.1 with ports the system picks
// and no announcements, allowing every pairing; and the options of the Deck's own link
// client that finds it there. This machine only: the Deck's end is built here alone.
#include "companion_core.hpp"
#include "deck/deck_support.hpp"
#include "loopback_server.hpp"
#include "nim_companion.hpp"
#include "win_desktop.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace nim::test {

struct DeckLinkRig {
    explicit DeckLinkRig(const std::filesystem::path& pc_dir,
                         const CompanionServerOptions& options = loopback_server_options())
        : settings(pc_dir / "Nimbrel"),
          server(settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
                 [] {}, [] {}, options) {
        settings.set("deck_link", true);
    }
    // Not started: what hooks into the server comes first.
    ~DeckLinkRig() { server.stop(); }

    CompanionClientOptions deck_options() const { return loopback_deck(server.udp_port()); }

    Settings settings;
    WindowsDesktop desktop;
    CompanionServer server;
};

}  // namespace nim::test
