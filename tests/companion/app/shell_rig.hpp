#pragma once
// The window shell over the real settings store, the real link server on 127.0.0.1 and the
// real PC voice owner, with the tray stand-in and test clocks, and no display.
#include "loopback_server.hpp"
#include "pc_ui.hpp"

#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_socket.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim::test {

// A microphone library with fixed devices that counts its restarts (the rescans).
class CountingAudio : public FakeMic {
public:
    std::vector<std::string> host_apis() override { return {"Windows WASAPI"}; }
    std::vector<AudioDevice> devices() override {
        return {{.index = 0, .name = "Headset Mic", .max_input_channels = 1, .host_api = "Windows WASAPI", .host_api_index = 0}};
    }
    std::optional<int> default_input() override { return 0; }
    void restart() override { ++restarts; }
    std::atomic<int> restarts{0};
};

// Holds a TCP port on 127.0.0.1, as another program would (for itself alone, so the
// system keeps others off it on Windows too).
class HeldPort {
public:
    HeldPort() : socket_(tcp_listen(loopback_endpoint(0), ListenOptions{.reuse_address = false})) {}
    int port() const { return local_port(socket_.get()); }

private:
    SocketHandle socket_;
};

struct ShellSetup {
    bool privacy_answered = true;
    Json settings = Json::object();  // companion.json as written before the start
    int tcp_port = 0;
    bool tray_starts = true;
    bool replaced = false;
    std::optional<BiosFields> bios = BiosFields{};
    std::shared_ptr<WinWindows> windows;
    bool packaged = false;
    std::function<void(double seconds)> sleep;  // a pop-up's showing time; none: waited
    std::function<std::unique_ptr<WebView>(const fs::path& page_root)> make_webview;  // none: the platform's
    std::function<void(const std::string&, const std::string&)> message_box;      // none: the platform's
};

struct ShellRig {
    explicit ShellRig(ShellSetup setup = ShellSetup{}) {
        fs::create_directories(dir / "pc");
        std::ofstream(dir / "pc" / SETTINGS_FILE) << setup.settings.dump();
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        if (setup.privacy_answered) (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o = loopback_server_options();
        o.tcp_port = setup.tcp_port;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {},
                                          offline_voice(audio, foreground, OWN_PID));
        app = std::make_unique<UiApp>(
            *settings, *server, *voice, events, false, setup.replaced, nullptr, std::nullopt,
            UiAppOptions{.make_webview = setup.make_webview,
                         .windows = setup.windows,
                         .tray_starts = setup.tray_starts,
                         .wall_clock = [this] { return clock.wall(); },
                         .monotonic = [this] { return clock.monotonic(); },
                         .open_url = [this](const std::string& url) {
                             opened.push_back(url);
                             return true;
                         },
                         .bios = setup.bios,
                         .detect_pc = [] { return PcInfo{}; },
                         .packaged = setup.packaged,
                         .sleep = setup.sleep,
                         .executable = dir.path() / "install" / "Nimbrel.exe",
                         .message_box = setup.message_box,
                         .start_copy = [this](const fs::path& exe, const std::vector<std::string>& args) {
                             copies.emplace_back(exe, args);
                             return true;
                         }});
    }
    ~ShellRig() {
        if (app) app->quit();
        app.reset();
        voice.reset();
        server->stop();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    // (title, body) of each pop-up raised since the last look, as notify logged it: the pop-up
    // thread, running once the start step ran, takes them off the queue itself.
    std::vector<std::pair<std::string, std::string>> toasts() {
        std::vector<std::pair<std::string, std::string>> out;
        const auto lines = log.lines();
        for (std::size_t i = std::min(seen_lines_, lines.size()); i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (!line.starts_with("Pop-up: ")) continue;
            const std::size_t colon = line.find(": ", 8);
            if (colon == std::string::npos) continue;
            out.emplace_back(line.substr(8, colon - 8), line.substr(colon + 2));
        }
        seen_lines_ = lines.size();
        return out;
    }

    // the one capture of the test's log lines: a test reads them here too
    LogCapture log;
    TempDir dir;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    static constexpr long long OWN_PID = 4242;
    FakeClock clock;
    std::atomic<long long> foreground{1};  // the window in front: another program's
    PcDesktop desktop;
    EventQueue events;
    std::shared_ptr<CountingAudio> audio = std::make_shared<CountingAudio>();
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::unique_ptr<UiApp> app;
    std::vector<std::string> opened;
    std::vector<std::pair<fs::path, std::vector<std::string>>> copies;

private:
    std::size_t seen_lines_ = 0;
};

// A web-view window of which the shell only asks the native handle: a plain X window.
class PlainWindow : public WebWindow {
public:
    explicit PlainWindow(std::int64_t id) : id_(id) {}
    const std::string& title() const override { return title_; }
    std::string url() const override { return ""; }
    void on_closing(std::function<bool()>) override {}
    void show() override {}
    void hide() override {}
    void restore() override {}
    void destroy() override {}
    bool destroyed() const override { return false; }
    std::optional<std::int64_t> native_handle() const override { return id_; }
    void evaluate_js(const std::string&) override {}
    std::optional<Json> evaluate_js_result(const std::string&, double) override { return std::nullopt; }
    std::vector<fs::path> open_file_dialog(const std::string&) override { return {}; }
    bool save_snapshot(const fs::path&, double) override { return false; }

private:
    std::int64_t id_;
    std::string title_ = "Nimbrel";
};

}  // namespace nim::test
