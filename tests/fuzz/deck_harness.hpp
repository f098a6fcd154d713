#pragma once
// What the Deck client's fuzz target runs on each input, shared with the ordinary tests,
// which replay the seed corpus through the same code. The first byte picks the parser:
// a PC's announcement, a chat-log line moved onto the Deck's clock, or the PC's time.
#include "nim_companion.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nim::fuzz {

inline CompanionClient& fuzz_client() {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/nim-deck-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        return std::filesystem::path(name);
    }();
    static CompanionClient client(dir, [] {
        CompanionClientOptions o;
        o.device_name = "Fuzz Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.app_version = "";
        o.update_dir = dir / "exe";
        o.times.idle_wait = 3600.0;
        return o;
    }());
    return client;
}

inline void deck_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzz_client().note_datagram(in, "192.168.1.2");
        break;
    case 1:
        remap_log_line(std::string(in), LocalTime{2026, 1, 1, 0, 0, 2, 0}, LocalTime{2026, 1, 1, 1, 0, 2, 0});
        break;
    default:
        if (const auto t = parse_iso_local(in))
            remap_log_line("12/31 23:59:58.123  x", *t, LocalTime{9999, 12, 31, 23, 59, 59, 999999});
        break;
    }
}

}  // namespace nim::fuzz
