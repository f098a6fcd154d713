#pragma once
// The entry of the PC executable: one-shot installer and test options, the log, and the
// normal start with its take-over and the long-lived objects.
#include "companion_core.hpp"
#include "companion_instance.hpp"
#include "companion_swap.hpp"
#include "nim_clock.hpp"
#include "nim_thread.hpp"
#include "win_system.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* AFTER_UPDATE = "--after-update";
inline constexpr const char* INSTALLER_QUIT = "--quit-running";
inline constexpr const char* INSTALLER_SETUP_ADMIN = "--setup-admin";
inline constexpr const char* INSTALLER_REMOVE_ADMIN = "--remove-admin";
inline constexpr const char* INSTALLER_STARTUP = "--startup=";
inline constexpr const char* SELF_TEST = "--self-test";
inline constexpr const char* UI_TEST = "--ui-test";
inline constexpr const char* MINIMIZED = "--minimized";
inline constexpr std::uintmax_t LOG_LIMIT = 2097152;
inline constexpr const char* LOG_FILE = "companion.log";
inline constexpr double QUIT_RUNNING_SECONDS = 10.0;
inline constexpr double SECOND_TAKE_OVER_SECONDS = 3.0;
inline constexpr double OTHER_COPIES_WAIT_SECONDS = 4.0;

using EventQueue = BlockingQueue<std::string>;

// One start: the arguments after the program name and the platform it runs on.
struct Start {
    std::vector<std::string> args;
    WinSystem& sys;
    int control_port = CONTROL_PORT;
    EventQueue* events = nullptr;  // the app event queue; made for the start when not given
    CompanionServerOptions link;   // the Deck link's ports and addresses

    bool has(std::string_view option) const;
};

int companion_main(Start& start);
// The folder the program's shipped files are looked up in (the pages, icons, manual, licence
// texts and the voice-activity weights), set once at start to the program's own folder.
void use_resource_folder(const fs::path& folder);
// Ends the process seconds after quitting began, should the orderly stop take longer.
inline constexpr double QUIT_DEADLINE_SECONDS = 2.5;
void arm_quit_deadline(double seconds = QUIT_DEADLINE_SECONDS);

fs::path settings_folder();
// Steps 1 to 3 of opening the log: the folder, the size limit, the start line. Returns
// the open file's descriptor (or -1).
int prepare_log_file(const fs::path& folder, const Clock& clock = system_clock());
std::optional<fs::path> open_log();

int quit_running_copy(double timeout_seconds = QUIT_RUNNING_SECONDS, int port = CONTROL_PORT);
int set_startup_for_installer(std::string_view choice, WinSystem& sys);
int setup_admin_for_installer(WinSystem& sys);
// The administrator task deleted, and when elevated the firewall rule too: 0 when both are
// gone, 1 when either is left (the player's run leaves the rule to the elevated one).
int remove_admin_for_uninstaller(WinSystem& sys);
void allow_deck_link(WinSystem& sys, const fs::path& exe);
bool match_wow_rights(const Start& start);
bool start_hidden(const Start& start);
bool start_copy(WinSystem& sys, const fs::path& exe, const std::vector<std::string>& args);
// Swaps a newer ready update in and starts it; true when this process must exit.
bool apply_pending_update(const Start& start, long long running_build = BUILD,
                          std::string_view running_version = VERSION, FileOps& ops = real_file_ops());

struct TakeOver {
    std::unique_ptr<SingleInstance> instance;
    bool replaced = false;
};
TakeOver take_over_from_running_copy(Start& start, EventQueue& events);

// Builds the long-lived objects and holds the thread until the app quits. 0, or 1 when
// the settings store cannot be opened.
int run_app(Start& start, bool minimized, EventQueue& events, SingleInstance* instance, bool replaced);

}  // namespace nim
