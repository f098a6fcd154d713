// Stores a Deck's pairing the way the app keeps one, for a test that cannot answer the
// pairing question (no web view under Wine): the app's settings store in its own folder,
// with the app's key protection.
//   nim_pair_store DECK_ID DECK_NAME KEY_HEX
// Prints {"pc_id": ..., "pc_name": ...}, what the Deck's state must name.
#include "companion_app.hpp"
#include "companion_settings.hpp"
#include "nim_json.hpp"
#include "nim_utf8.hpp"
#include "win_crypt.hpp"
#include "win_wide.hpp"

#include <cstdio>
#include <exception>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    const auto key = nim::from_hex(nim::narrow(argv[3]));
    if (!key || key->empty()) return 2;
    try {
        nim::Settings settings(nim::settings_folder(), nim::Settings::Hooks{
            .protect = [](std::string_view b) { return nim::protect(b); },
            .unprotect = [](std::string_view b) { return nim::unprotect(b); },
        });
        settings.set("deck_link", true);
        settings.set("setup_step", "done");
        settings.add_deck(nim::narrow(argv[1]), nim::narrow(argv[2]), *key);
        const nim::Json out{{"pc_id", settings.get("pc_id")}, {"pc_name", settings.get("pc_name")}};
        std::fputs((nim::dump_json(out) + "\n").c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
