/*
 * Takes the PC companion from its command line to a running window. companion_main first handles
 * the one-shot modes (tests, installer and uninstaller steps), which return an exit code without
 * opening the app. An ordinary start then applies a waiting update, may hand over to a scheduled
 * task with administrator rights, takes over from a running copy, and ends in run_app, which wires
 * settings, server, updates, voice and window together. The order matters, since the first two
 * steps may start another process and end this one. Steps that span two processes pass notes
 * through the stored settings or the arguments.
 */
#include "companion_app.hpp"

#include "companion_core.hpp"
#include "companion_deck_updates.hpp"
#include "companion_settings.hpp"
#include "companion_updates.hpp"
#include "nim_files.hpp"
#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "pc_selftest.hpp"
#include "pc_ui.hpp"
#include "pc_updates.hpp"
#include "pc_voice.hpp"
#include "vad_speech.hpp"
#include "win_crypt.hpp"
#include "win_desktop.hpp"
#include "win_streams.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace nim {
namespace {

// A short-lived store for one start-up step; nullptr when it cannot be opened.
std::unique_ptr<Settings> step_store() {
    try {
        return std::make_unique<Settings>(settings_folder());
    } catch (...) {
        return nullptr;
    }
}

// For notes the start can do without: a store that does not open and a write that fails are both
// dropped, and the caller goes on.
void store_quietly(const char* key, Json value) {
    try {
        if (auto s = step_store()) s->set(key, std::move(value));
    } catch (...) {
    }
}

// The arguments after "--self-test" or "--ui-test", up to the next option.
std::vector<std::string> following(const Start& start, std::string_view option, std::size_t most) {
    std::vector<std::string> out;
    auto it = std::find(start.args.begin(), start.args.end(), option);
    // An absent option and one with nothing behind it both give an empty list, so companion_main
    // tests for the option with has first.
    if (it == start.args.end()) return out;
    for (++it; it != start.args.end() && out.size() < most; ++it) {
        if (it->rfind("--", 0) == 0) break;
        out.push_back(*it);
    }
    return out;
}

int self_test(const Start& start) {
    const auto rest = following(start, SELF_TEST, 3);
    if (rest.size() < 2) {
        log_line("Usage: --self-test WAV RESULT [MODEL]");
        return 2;
    }
    return rest.size() > 2 ? pc_selftest::run(rest[0], rest[1], rest[2]) : pc_selftest::run(rest[0], rest[1]);
}

int ui_test(const Start& start) {
    const auto rest = following(start, UI_TEST, 1);
    if (rest.empty()) {
        log_line("Usage: --ui-test RESULT");
        return 2;
    }
    return pc_selftest::run_ui(rest[0]);
}

// A development build (never the packaged one) lets a test point the website's update check
// at a server of its own, through the environment rather than a stored setting that a copy
// still quitting could write back: NIMBREL_TEST_UPDATE_URL (https only), trusting
// NIMBREL_TEST_CA_FILE.
WebUpdatesOptions web_update_options() {
    WebUpdatesOptions o;
#ifndef NIM_PACKAGED
    const char* url = std::getenv("NIMBREL_TEST_UPDATE_URL");
    if (url && std::string_view(url).starts_with("https://")) {
        o.url = url;
        // Looked at only beside an accepted URL; set alone, it changes nothing.
        if (const char* ca = std::getenv("NIMBREL_TEST_CA_FILE")) o.ca_file = ca;
    }
#endif
    return o;
}

// A development build lets a test name the processes that may be its WoW
// (NIMBREL_TEST_WOW_PIDS, process ids apart by commas), so WoW-named programs of other
// tests beside it are not taken for the game; the packaged build scans every process.
std::function<bool(long long)> test_wow_candidates() {
#ifndef NIM_PACKAGED
    const char* list = std::getenv("NIMBREL_TEST_WOW_PIDS");
    // An unset variable gives an empty function, meaning no filter. A variable set to an empty
    // text gives a filter that refuses every process.
    if (!list) return {};
    std::vector<long long> pids;
    std::istringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        // Parts that are no number are passed over: "12,x,40" gives 12 and 40.
        try {
            pids.push_back(std::stoll(part));
        } catch (const std::exception&) {
        }
    }
    // The list is captured by copy because the filter outlives this function.
    return [pids](long long pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); };
#else
    return {};
#endif
}

// A development build lets a test press a page's button where no page can open (Wine has no
// WebView2): NIMBREL_TEST_PAGE_CALL names the page's call, made once the app is up.
std::vector<std::string> test_page_calls() {
#ifndef NIM_PACKAGED
    if (const char* call = std::getenv("NIMBREL_TEST_PAGE_CALL"); call && *call) return {call};
#endif
    return {};
}

}  // namespace

bool Start::has(std::string_view option) const {
    // Compares whole arguments, so an option with its value attached is not found here;
    // companion_main matches INSTALLER_STARTUP by its beginning for that reason.
    return std::find(args.begin(), args.end(), option) != args.end();
}

fs::path settings_folder() { return pc_config_folders().dir; }

// Answers a file descriptor for the log, or -1 when the folder cannot be made.
int prepare_log_file(const fs::path& folder, const Clock& clock) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return -1;
    const fs::path path = folder / LOG_FILE;
    const auto size = fs::file_size(path, ec);
    // For a missing file file_size sets ec and returns the largest possible number, so without the
    // test of ec a first start would look like an oversized log. A file of exactly LOG_LIMIT bytes
    // is continued.
    const bool restart = !ec && size > LOG_LIMIT;
    const std::string line = "\n--- started " + format_local(clock, clock.wall(), "%Y-%m-%d %H:%M:%S") + " ---\n";
    return open_log_descriptor(path, restart, line);
}

std::optional<fs::path> open_log() {
    const MissingStreams missing = missing_streams();
    // With all streams in place, as when started from a console, output stays there and no log
    // file is made.
    if (!missing.any()) return std::nullopt;
    const fs::path folder = settings_folder();
    const int fd = prepare_log_file(folder);
    if (fd < 0) return std::nullopt;
    // The file stays open for the life of the process, as the missing streams.
    if (!point_missing_streams(missing, fd, folder / LOG_FILE)) return std::nullopt;
    return folder / LOG_FILE;
}

// Returns 0 both when a copy was closed and when none was running, and 1 when the take-over
// failed. The quit callback is empty because this short-lived process has no app to close.
int quit_running_copy(double timeout_seconds, int port) {
    SingleInstance instance([] {}, port);
    bool asked = false;
    try {
        asked = instance.take_over(timeout_seconds);
    } catch (const std::exception&) {
        log_line("Installer: the running copy did not quit");
        return 1;
    }
    // Gives up the instance before the wait, as this process came only to ask. The extra second is
    // spent only when a copy was really closed.
    instance.close();
    if (asked) {
        log_line("Installer: closed the running copy");
        system_clock().sleep(1.0);
    }
    return 0;
}

// Answers 2 for an unknown choice, 1 when storing or registering failed, and 0 when done.
int set_startup_for_installer(std::string_view choice, WinSystem& sys) {
    if (choice != "tray" && choice != "window" && choice != "off") return 2;
    try {
        // The wish is stored as well as registered because take_over_from_running_copy registers
        // the start again from the stored value. "off" leaves the stored wish alone. If storing
        // throws, the registration is not touched.
        if (choice != "off") Settings(settings_folder()).set("start_hidden", choice == "tray");
        sys.set_start_with_windows(choice != "off", choice == "tray");
    } catch (const std::exception& e) {
        log_line(std::string("Installer: start with Windows not set: ") + e.what());
        return 1;
    }
    return 0;
}

// A failure is only logged; the callers' results do not depend on the firewall rule.
void allow_deck_link(WinSystem& sys, const fs::path& exe) {
    const ToolResult r = sys.allow_deck_link(exe);
    log_line(r.ok ? std::string("Steam Deck link allowed on private networks") : "Firewall rule not added: " + r.detail);
}

// Answers 2 without the packaged build or without elevation, 1 when the task could not be made,
// and 0 otherwise. The firewall rule is tried even when the task failed.
int setup_admin_for_installer(WinSystem& sys) {
    if (!sys.packaged() || !sys.this_process_elevated()) return 2;
    const fs::path exe = sys.executable_path();
    const ToolResult task = sys.create_task(exe);
    log_line(task.ok ? std::string("Installer: administrator start set up")
                     : "Installer: administrator start not set up: " + task.detail);
    allow_deck_link(sys, exe);
    if (!task.ok) return 1;
    // Stored only once the task exists, since match_wow_rights reads it as the wish to start
    // through that task.
    store_quietly("start_as_admin", true);
    return 0;
}

int remove_admin_for_uninstaller(WinSystem& sys) {
    // The result is kept for the end, so a task that cannot be deleted does not stop the work on
    // the rule.
    const bool task_gone = sys.delete_task();
    // Only the elevated run may delete the firewall rule; the player's run answers 1 while the
    // rule is there, so the uninstaller asks for that run rather than leave a rule that lets a
    // removed program's path take connections.
    if (sys.this_process_elevated()) {
        const ToolResult rule = sys.remove_deck_link_rule();
        log_line(rule.ok ? std::string("Installer: Steam Deck link's firewall rule removed")
                         : "Installer: firewall rule not removed: " + rule.detail);
    }
    // Asked again instead of using rule.ok, so one test serves both runs. With the task gone but
    // the rule present, the answer is 1.
    const bool rule_left = sys.deck_link_rule_present();
    if (rule_left) log_line("Installer: the Steam Deck link's firewall rule is still there");
    return task_gone && !rule_left ? 0 : 1;
}

// True means the task has started another copy and this one must end; false means this copy
// carries on, with whatever rights it has.
bool match_wow_rights(const Start& start) {
    WinSystem& sys = start.sys;
    if (!sys.packaged()) return false;
    const fs::path exe = sys.executable_path();
    if (start.has(ELEVATE_ARG)) {
        if (sys.this_process_elevated()) {
            const ToolResult task = sys.create_task(exe);
            log_line(task.ok ? std::string("Administrator start set up")
                             : "Administrator start not set up: " + task.detail);
            allow_deck_link(sys, exe);
            if (task.ok) store_quietly("start_as_admin", true);
        }
        // A copy started with ELEVATE_ARG goes on by itself whether or not it got the rights or
        // the task was made, so it does not run the task.
        return false;
    }
    // Without the first test, a copy that the task started without elevation would run the task
    // again, and so on without end.
    if (start.has(FROM_TASK_ARG) || sys.this_process_elevated()) return false;
    bool wanted = false;
    try {
        if (auto s = step_store()) wanted = s->get_bool("start_as_admin", false);
    } catch (...) {
        wanted = false;
    }
    if (!wanted) return false;
    const std::optional<fs::path> task_exe = sys.task_command();
    // A task that points at another path would start a different program file, so it is left alone
    // and this copy runs.
    if (!task_exe || !same_path(*task_exe, exe)) return false;
    const bool hidden = start.has(MINIMIZED);
    // The task starts the executable with "--from-task" alone, so the tray wish travels
    // through the settings.
    if (hidden) store_quietly("start_hidden_once", true);
    if (sys.run_task()) {
        log_line("Started with administrator rights through the task");
        return true;
    }
    // Takes the note back, as this copy goes on and still has MINIMIZED among its arguments. Left
    // in the store, it would hide some later start that should show its window.
    if (hidden) store_quietly("start_hidden_once", false);
    return false;
}

// True when the window should stay in the tray, by argument or by the one-time note from
// match_wow_rights.
bool start_hidden(const Start& start) {
    if (start.has(MINIMIZED)) return true;
    if (!start.sys.packaged()) return false;
    try {
        auto s = step_store();
        if (s && s->get_bool("start_hidden_once", false)) {
            // Cleared before it is obeyed, so it counts for one start. If the clearing throws, the
            // answer is false and the window shows.
            s->set("start_hidden_once", false);
            return true;
        }
    } catch (...) {
    }
    return false;
}

// An exception counts like a refusal, so the caller has a single failure to handle: going on in
// this copy.
bool start_copy(WinSystem& sys, const fs::path& exe, const std::vector<std::string>& args) {
    try {
        return sys.start_copy(exe, args);
    } catch (const std::exception&) {
        return false;
    }
}

// True means the updated copy is running and this one must end; each false lets the start go on
// with the present program.
bool apply_pending_update(const Start& start, long long running_build, std::string_view running_version,
                          FileOps& ops) {
    WinSystem& sys = start.sys;
    // AFTER_UPDATE marks a copy started by this very function. Without the test, an update that
    // still looked pending could start copy after copy.
    if (!sys.packaged() || start.has(AFTER_UPDATE)) return false;
    const fs::path current = sys.executable_path();
    if (current.empty()) return false;
    remove_old_copies(current, ops);
    std::optional<ReadyUpdate> update;
    try {
        const fs::path folder = settings_folder();
        // The store lives only inside this block, so it is released before the new copy starts and
        // opens its own.
        auto store = step_store();
        if (!store) return false;
        update = usable_pending_update(store->get("pending_update"), folder, running_build, running_version);
    } catch (const std::exception&) {
        return false;
    }
    if (!update) return false;
    std::error_code ec;
    if (fs::equivalent(current, update->path, ec)) return false;  // this copy already is the update
    const fs::path target = install_update(current, update->path, ops);
    // The other arguments travel along, so a start meant for the tray stays one after the update.
    std::vector<std::string> args = start.args;
    args.emplace_back(AFTER_UPDATE);
    return start_copy(sys, target, args);
}

// Works in three stages: ask the running copy through the control port, wait for the remaining
// copies of this executable and end those that stay, then try for the port again if the first try
// failed. The returned instance is null when the port could not be had.
TakeOver take_over_from_running_copy(Start& start, EventQueue& events) {
    TakeOver result;
    const Clock& clock = system_clock();
    // Holds events by reference, so the queue must outlive the returned instance.
    auto on_quit = [&events] { events.put("quit"); };
    auto first = std::make_unique<SingleInstance>(on_quit, start.control_port);
    try {
        result.replaced = first->take_over(TAKE_OVER_SECONDS);
        result.instance = std::move(first);
    } catch (const std::exception&) {
        // Dropped so that the later attempt starts with a fresh object, after the other copies had
        // their time to leave.
        first.reset();
    }

    WinSystem& sys = start.sys;
    // Measured on the monotonic clock, so a change of the system time neither cuts the wait short
    // nor stretches it.
    const double began = clock.monotonic();
    std::vector<int> others = sys.other_copies_of_this_exe();
    while (!others.empty() && clock.monotonic() - began < OTHER_COPIES_WAIT_SECONDS) {
        clock.sleep(0.25);
        others = sys.other_copies_of_this_exe();
    }
    // Works on the list read last, which is empty when the copies left by themselves in time. Only
    // a copy that was really ended counts as replaced.
    for (int pid : others)
        if (sys.end_process(pid)) result.replaced = true;
    if (!others.empty()) clock.sleep(0.5);

    if (!result.instance) {
        auto second = std::make_unique<SingleInstance>(on_quit, start.control_port);
        try {
            if (second->take_over(SECOND_TAKE_OVER_SECONDS)) result.replaced = true;
            result.instance = std::move(second);
        } catch (const std::exception&) {
            // Not fatal: the instance stays null and the app starts without it.
            log_line("Running without the control port: another copy holds it");
        }
    }

    if (sys.packaged()) sys.keep_installed_version(sys.executable_path(), VERSION);
    try {
        // Registers an enabled start with Windows afresh, with the stored tray wish. Without a
        // store or a stored choice the start is hidden. A failure here does not hold up the app.
        if (sys.start_with_windows_enabled()) {
            bool hidden = true;
            if (auto s = step_store()) {
                const Json v = s->get("start_hidden", true);
                hidden = v.is_boolean() ? v.get<bool>() : !v.is_null();
            }
            sys.set_start_with_windows(true, hidden);
        }
    } catch (const std::exception&) {
    }
    return result;
}

// Builds the parts in order of need and runs the window until it quits. Locals are destroyed in
// reverse order, so settings and server outlive the parts that hold references to them.
int run_app(Start& start, bool minimized, EventQueue& events, SingleInstance* instance, bool replaced) {
    std::unique_ptr<Settings> settings;
    try {
        // This store gets the protect and unprotect hooks, which the short-lived ones from
        // step_store go without.
        settings = std::make_unique<Settings>(settings_folder(), Settings::Hooks{
            .protect = [](std::string_view b) { return protect(b); },
            .unprotect = [](std::string_view b) { return unprotect(b); },
        });
    } catch (const std::exception& e) {
        log_line("Could not open the settings in " + settings_folder().string() + ": " + e.what());
        return 1;
    }

    // The Deck link default is decided once: on when a Deck is already paired.
    const Json link = settings->get("deck_link");
    // Null means nothing was decided yet. A stored false is the player's choice and stays, even
    // with a paired Deck.
    if (link.is_null()) {
        try {
            settings->set("deck_link", settings->deck_info().has_value());
        } catch (const std::exception& e) {
            log_line(std::string("Could not store the Deck link choice: ") + e.what());
        }
    }

    std::vector<std::string> extra_exe_names;
    const Json extra = settings->get("extra_wow_exe_names");
    if (extra.is_array())
        for (const Json& name : extra)
            if (name.is_string()) extra_exe_names.push_back(name.get<std::string>());
    // The real desktop: Windows, or here the X display when one opens.
    WindowsDesktop desktop(std::move(extra_exe_names), WinSeams{.wow_candidate = test_wow_candidates()},
                           DesktopBody::screen);

    // Set once the window shell exists; the server's threads read it.
    std::atomic<UiApp*> shell{nullptr};
    CompanionServer server(
        *settings, desktop,
        [&shell](const std::string& label, const std::string& code) -> std::optional<bool> {
            // Loaded once into a local, so the pointer tested is the pointer used. Before the
            // window exists and after it has ended, the server gets no answer instead of a yes or
            // no.
            UiApp* ui = shell.load();
            return ui ? ui->ask_allow(label, code) : std::nullopt;
        },
        {}, [&events] { events.put("update"); }, start.link);
    // The ready update that the Deck and the website deliver, on the link server's side.
    CompanionUpdates updates(*settings, UpdateOptions{.on_change = [&server] { server.changed(); },
                                                      .on_update_requested = [&events] { events.put("update"); }});
    DeckUpdates deck_updates(server, updates);
    PCVoice voice(*settings, server, [&shell](const std::string& title, const std::string& body) {
        if (UiApp* ui = shell.load()) ui->notify(title, body);
    });
    UiApp ui(*settings, server, voice, events, minimized, replaced, instance, std::nullopt,
             UiAppOptions{.args = start.args,
                          .packaged = start.sys.packaged(),
                          .executable = start.sys.executable_path(),
                          .on_quit = [] { arm_quit_deadline(); },
                          .page_calls = test_page_calls()});
    // Published after the constructor has finished, so other threads cannot reach a half-built
    // window.
    shell = &ui;
    WebUpdates web_updates(*settings, updates, web_update_options());
    ui.web_updates = &web_updates;
    ui.deck_updates = &deck_updates;
    // Started after the window has its pointers to both update objects, and before run, which
    // holds this thread until the app quits.
    web_updates.start();
    ui.run();
    // Cleared while ui still exists: the server is destroyed after it, and its callbacks must find
    // null by then.
    shell = nullptr;
    return 0;
}

void arm_quit_deadline(double seconds) {
    // The installer and uninstaller wait for the file only so long: a stop step that hangs
    // (a model still loading, a system call that doesn't come back) must not keep the process.
    // Every store writes through a temporary file, so ending here loses nothing written.
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        log_line("Still running " + std::to_string(static_cast<int>(seconds * 1000)) +
                 " ms after quit: ending the process");
        // Skips destructors and exit handlers, which could wait on the very step that hangs. The
        // thread is detached, so a quit that finishes in time is not held up by it.
        std::_Exit(0);
    }).detach();
}

void use_resource_folder(const fs::path& folder) {
    // Three parts each keep their own folder setting, so all three must be told, before any of
    // them loads a file.
    set_resource_folder(folder);
    legal::set_resource_folder(folder);
    speech::set_vad_weights_folder(folder);
}

// Returns the exit code of the process. The order of the steps below is part of the behaviour.
int companion_main(Start& start) {
    if (!start.sys.supported()) {
        log_line("Nimbrel for the PC runs on Windows.");
        return 1;
    }
    // Comes before the modes below, so that their log lines have somewhere to go when the process
    // has no console.
    open_log();
    use_resource_folder(start.sys.executable_path().parent_path());

    // The one-shot modes return before the take-over, so a test does not close the player's
    // running copy. INSTALLER_QUIT does so on purpose.
    if (start.has(SELF_TEST)) return self_test(start);
    if (start.has(UI_TEST)) return ui_test(start);
    if (start.has(INSTALLER_QUIT)) return quit_running_copy(QUIT_RUNNING_SECONDS, start.control_port);
    if (start.has(INSTALLER_SETUP_ADMIN)) return setup_admin_for_installer(start.sys);
    if (start.has(INSTALLER_REMOVE_ADMIN)) return remove_admin_for_uninstaller(start.sys);
    if (start.has(REMOVE_MODELS)) {
        const auto rest = following(start, REMOVE_MODELS, 1);
        return start.sys.remove_speech_models(rest.empty() ? std::nullopt : std::optional<fs::path>(rest[0]));
    }
    for (const std::string& arg : start.args) {
        // The choice is attached to the option, so the text after the prefix, such as "tray", is
        // passed on.
        if (arg.rfind(INSTALLER_STARTUP, 0) == 0)
            return set_startup_for_installer(std::string_view(arg).substr(std::string_view(INSTALLER_STARTUP).size()),
                                             start.sys);
    }

    start.sys.follow_each_screens_scaling();
    // Both steps come before the take-over: when another process carries on, this one ends without
    // having closed the running copy. Exit code 0, because handing over is a success.
    if (apply_pending_update(start)) return 0;
    if (match_wow_rights(start)) return 0;
    // Declared before took, so it is destroyed after the instance whose quit callback writes into
    // it.
    EventQueue own_events;
    EventQueue& events = start.events ? *start.events : own_events;
    TakeOver took = take_over_from_running_copy(start, events);
    // Read this late because it uses up the one-time note; a copy that handed over above has
    // already left and cannot take it from its successor.
    const bool minimized = start_hidden(start);
    // took keeps ownership of the instance for the whole run; run_app gets a plain pointer, null
    // when the port was not to be had.
    return run_app(start, minimized, events, took.instance.get(), took.replaced);
}

}  // namespace nim
