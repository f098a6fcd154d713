#pragma once
// The paste into WoW running on the Deck itself (Proton under gamescope's XWayland): a
// clipboard program owns CLIPBOARD on WoW's X display and the virtual keyboard presses
// Ctrl+V. The service runs as root while the game and its display belong to the deck
// account, so WoW's display is found in other processes' environments, and only processes,
// local displays and authority files of that account are believed.
#include "nim_delivery.hpp"
#include "nim_thread.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

// Where the Deck's delivery looks for things; tests point them at temporary folders.
struct DeckPlaces {
    std::string socket_path = MOONLIGHT_TEXT_SOCKET;
    std::string account = "deck";  // owns the game, its display and the helper programs' runs
    std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
    std::filesystem::path proc_dir = "/proc";
    std::optional<std::filesystem::path> code_dir;    // none: the running program's folder
    std::optional<std::filesystem::path> plugin_dir;  // none: DECKY_PLUGIN_DIR, else the code folder's parent

    std::filesystem::path code_folder() const;
    std::filesystem::path plugin_folder() const;
    // The helper program in the code folder, else in the plugin folder's bin; both places.
    std::pair<std::optional<std::filesystem::path>, std::vector<std::filesystem::path>> find_helper(
        const std::string& name) const;
};

inline constexpr const char* X11_CLIPBOARD_HELPER = "quorvel-x11-clipboard";
inline constexpr const char* X11_CLIPBOARD_TIMEOUT_MS = "2500";

struct X11Candidate {
    int score = 0;
    std::string display;
    std::optional<std::string> xauthority;
    std::string found_in;
    bool operator==(const X11Candidate&) const = default;
};

struct WowX11Environment {
    long pid = 0;
    std::string display;
    std::string xauthority;
    std::optional<std::string> compat;
};

// One process's environment and command line as read from /proc: split at zero bytes and
// at the first "=", undecodable bytes dropped. None when the file can't be read. Another
// user's process writes these, so they are parsed as outside input.
std::vector<std::pair<std::string, std::string>> parse_proc_environ(std::string_view data);
std::string parse_proc_cmdline(std::string_view data);
std::optional<std::vector<std::pair<std::string, std::string>>> read_proc_environ(const std::filesystem::path& file);
std::optional<std::string> read_proc_cmdline(const std::filesystem::path& file);
// ":" and digits, optionally "." and a screen number.
bool is_local_display(const std::string& name);
// ":N" for each "XN" socket of the folder, in name order; empty when it can't be listed.
std::vector<std::string> x_socket_displays(const std::filesystem::path& dir);

// What the in-process clipboard owner tells its caller once it owns CLIPBOARD or failed.
struct X11OwnerReady {
    StopEvent event;
    std::mutex mutex;
    std::optional<std::string> display;
    std::optional<std::string> error;
};

namespace deck {

class LocalPasteMixin {
public:
    explicit LocalPasteMixin(DeckPlaces places = {});
    virtual ~LocalPasteMixin() = default;

    std::vector<X11Candidate> _local_x11_candidates();
    static void _x11_clipboard_owner(const std::string& display_name, const std::optional<std::string>& xauthority,
                                     const std::string& text, X11OwnerReady& ready, StopEvent& served,
                                     const StopEvent& stop, LeveledLogger& logger);
    std::optional<WowX11Environment> _find_wow_x11_environment(LeveledLogger& logger);
    bool _send_text_via_local_clipboard(const std::string& text, LeveledLogger& logger, double ready_delay = 0.03);

    // Ctrl+V goes out through the delivery's key path.
    virtual bool _press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) = 0;

    const DeckPlaces places;
    // How long the clipboard program may take to say it owns the clipboard, and to exit once
    // Ctrl+V went; tests on a busy machine give a sanitized program longer.
    struct ClipboardWaits {
        double ready = 0.75;
        double consumed = 1.2;
    };
    ClipboardWaits clipboard_waits;

private:
    std::optional<unsigned> deck_uid() const;
    bool owned_by_deck(const std::filesystem::path& path, unsigned uid) const;
    // The authority file as the process sees it: below /proc/<pid>/root when it is there.
    std::string resolve_authority(long pid, const std::string& path) const;
    bool authority_ok(const std::string& path, unsigned uid) const;
};

}  // namespace deck
}  // namespace nim
