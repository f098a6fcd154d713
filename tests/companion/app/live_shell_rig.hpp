#pragma once
// The whole window shell in real WebKitGTK windows on the test process's Xvfb display, over
// the real settings store, the real link server on 127.0.0.1 and the real PC voice owner: the
// window loop runs on the test's thread and the test's steps on another. Only the program in
// front, the clock, the speech model and the platform's answers are the test's.
#include "loopback_server.hpp"
#include "pc_ui.hpp"

#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "win_admin.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace nim::test {

struct LiveShellSetup {
    // companion.json as written before the start; none: no file, as at a first start
    std::optional<Json> settings = Json{{"deck_link", true}, {"setup_step", "done"}, {"voice_enabled", true}};
    bool privacy_answered = true;
    bool fake_clock = false;  // the shell's monotonic clock is the rig's `clock`
    bool tray_starts = false;
    bool packaged = false;
    std::vector<std::string> args;
    // (accept held, decline held) for the ask pop-up; none: the stand-in's keys and pads
    std::function<std::pair<bool, bool>()> answer_keys;
};

class LiveShell {
public:
    explicit LiveShell(LiveShellSetup setup = {}) : fake_clock_(setup.fake_clock) {
        fs::create_directories(dir / "pc");
        if (setup.settings) std::ofstream(dir / "pc" / SETTINGS_FILE) << setup.settings->dump();
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        if (setup.privacy_answered) (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o = loopback_server_options();
        o.wow_poll_seconds = 0.05;
        server = std::make_unique<CompanionServer>(
            *settings, desktop,
            [this](const std::string& label, const std::string& code) -> std::optional<bool> {
                UiApp* shell = app_ptr.load();
                return shell ? shell->ask_allow(label, code) : std::nullopt;
            },
            [] {}, [] {}, o);
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {},
                                          offline_voice(std::make_shared<FakeMic>(), foreground, OWN_PID));
        windows = std::make_shared<WinWindows>();
        app = std::make_unique<UiApp>(
            *settings, *server, *voice, events, false, false, nullptr, std::nullopt,
            UiAppOptions{.windows = windows,
                         .tray_starts = setup.tray_starts,
                         .monotonic = [this] { return fake_clock_ ? clock.monotonic() : system_clock().monotonic(); },
                         .bios = BiosFields{},
                         .detect_pc = [] { return PcInfo{}; },
                         .args = setup.args,
                         .packaged = setup.packaged,
                         .sleep = [this](double seconds) { while_toast_shows(seconds); },
                         .slide_pause = [this](double seconds) { slide_pause(seconds); },
                         .answer_keys = setup.answer_keys,
                         .executable = dir.path() / "install" / "Nimbrel.exe"});
        app_ptr = app.get();
    }
    virtual ~LiveShell() {
        app_ptr = nullptr;
        app.reset();
        voice.reset();
        server->stop();
        pretend_rights({});
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    LiveShell(const LiveShell&) = delete;
    LiveShell& operator=(const LiveShell&) = delete;

    // Runs the shell until steps return, then quits it. The steps begin once the start step
    // is through: the main window shown and both overlays prepared and parked again.
    void run(const std::function<void()>& steps) {
        std::thread driver([&] {
            const bool ready = eventually([&] {
                const auto main = app->started ? app->_hwnd(app->main) : std::nullopt;
                return main && windows->is_visible(*main) && app->main->loaded.is_set() &&
                       app->panel->loaded.is_set() && app->toast->loaded.is_set() && app->_toast_parked.is_set() &&
                       app->_ask_parked.is_set();
            }, 60);
            if (ready) {
                steps();
            } else {
                ADD_FAILURE() << "the shell never started";
            }
            app->events.put("quit");
        });
        app->run();
        driver.join();
    }

    // The showing question's page has drawn it on screen: its answers count from now.
    bool question_drawn() {
        const Json state = app->pair_state();
        return state.is_object() && state["drawn"] == true;
    }

    // The side panel's rectangle after each slide step since the last call.
    std::vector<Rect> slides() {
        std::lock_guard lock(slides_mutex_);
        return std::exchange(slides_, {});
    }

    TempDir dir;
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    static constexpr long long OWN_PID = 4242;
    static constexpr long long BROWSER_PID = 77;
    FakeClock clock;
    std::atomic<long long> foreground{OWN_PID};  // this app in front
    PcDesktop desktop;
    EventQueue events;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::shared_ptr<WinWindows> windows;
    std::unique_ptr<UiApp> app;
    std::atomic<UiApp*> app_ptr{nullptr};

protected:
    // On the pop-up thread, for each pop-up while it is on screen, in place of its showing
    // time; returning ends the showing.
    virtual void while_toast_shows(double /*seconds*/) {}
    bool fake_clock() const { return fake_clock_; }

private:
    void slide_pause(double seconds) {
        if (const auto handle = app->_hwnd(app->panel))
            if (const auto r = windows->window_rect(*handle)) {
                std::lock_guard lock(slides_mutex_);
                slides_.push_back(*r);
            }
        ::usleep(static_cast<useconds_t>(seconds * 1e6));
    }

    bool fake_clock_;
    std::mutex slides_mutex_;
    std::vector<Rect> slides_;
};

}  // namespace nim::test
