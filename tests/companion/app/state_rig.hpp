#pragma once
// The window shell's state and page interface over the real settings store, privacy answers
// and learning service in a temporary folder, the real link server on 127.0.0.1 and the real
// PC voice owner whose downloads are held at their first file; only the clock, the
// microphone and the speech model are the test's.
#include "loopback_server.hpp"
#include "pc_ui.hpp"

#include "companion_forwarding.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine_rig.hpp"
#include "pc_social_source.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
}

// The hooks object the app's learning factory builds, over a real learning service.
class RigLearning : public VoiceLearning, public SocialContextSource {
public:
    explicit RigLearning(std::shared_ptr<SocialContextManager> m) : manager(std::move(m)) {}
    std::shared_ptr<SocialContextManager> social_context() const override {
        if (broken) throw std::runtime_error("database is locked");
        return manager;
    }
    std::shared_ptr<SocialContextManager> manager;
    std::atomic<bool> broken{false};
};

// Holds every model download at its first file until released or cancelled; each reports
// more bytes than its file list announced, as a server that lied about a size would.
class HeldDownloads {
public:
    static constexpr long long LISTED = 2'400'000 + 100'000;

    std::vector<RepoFile> files(const std::string&) { return {{"model.bin", 2'400'000}, {"config.json", 100'000}}; }
    long long fetch(const fs::path& target, long long done_before, long long total, const Progress& progress,
                    const StopEvent& cancel) {
        progress(done_before + report.load(), total);
        {
            std::lock_guard lock(m_);
            ++reached_;
        }
        cv_.notify_all();
        while (!cancel.wait(0.01)) {
            std::lock_guard lock(m_);
            if (released_) break;
        }
        if (cancel.is_set()) throw Cancelled();
        std::ofstream(target) << "x";
        return done_before + 1;
    }
    bool wait_reached(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_ >= n; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
    }

    std::atomic<long long> report{3'000'000};  // bytes the held download says it has

private:
    std::mutex m_;
    std::condition_variable cv_;
    int reached_ = 0;
    bool released_ = false;
};

// Builds every model at once, except the one it holds until released.
class HeldLibrary : public SpeechLibrary {
public:
    std::shared_ptr<SpeechModel> build(const std::string& location, const std::string&,
                                       const std::string&) const override {
        std::unique_lock lock(m_);
        if (!held.empty() && location.find(held) != std::string::npos) cv_.wait(lock, [&] { return released_; });
        return model;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::string held;  // a part of the held model's folder; set before use
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool released_ = false;
};

struct RigSetup {
    bool privacy_answered = true;
    std::optional<bool> chat_log;
    bool fast_installed = true;
    bool learning = true;
    bool started = true;  // the start step has run
    Json settings = Json{{"setup_step", "done"}, {"deck_link", true}};
};

struct StateRig {
    explicit StateRig(RigSetup setup = {}) {
        // one settings folder for the store, the privacy answers and the learning service, as in the app
        std::ofstream(dir / SETTINGS_FILE) << setup.settings.dump();
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        if (setup.privacy_answered)
            (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy::privacy_file(), std::nullopt,
                                        setup.chat_log);
        if (setup.fast_installed) install_model(models_folder(), FAST_MODEL);
        settings = std::make_unique<Settings>(dir.path());
        CompanionServerOptions o = loopback_server_options();
        o.wow_poll_seconds = 0.05;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [] {}, [] {}, o);
        server->start();
        PCVoiceOptions v;
        v.microphones = std::make_shared<Microphones>(std::make_shared<FakeMic>(),
                                                      [] { return std::vector<CaptureEndpoint>{}; });
        v.speech_library = library;
        v.model_download.list_files = [this](const std::string& repo) { return held.files(repo); };
        v.model_download.fetch = [this](const std::string&, const fs::path& target, long long done, long long total,
                                        const Progress& progress, const StopEvent& cancel) {
            return held.fetch(target, done, total, progress, cancel);
        };
        v.gpu_download.index.url = "https://127.0.0.1:1";
        v.watch = false;
        const bool learning = setup.learning;
        v.tune_engine = [this, learning](PCVoiceChatOptions& e) {
            e.use_gpu = [] { return false; };
            e.talk_speed_file = dir / "talk_speed.json";
            e.upgrade_shutdown_wait_seconds = 1.0;
            if (!learning) return;
            e.learning_factory = [this]() -> std::shared_ptr<VoiceLearning> {
                SocialContextOptions s;
                s.db_path = dir / "social_context.sqlite3";
                s.proc_root = dir / "no-proc";
                s.home = dir / "no-home";
                std::shared_ptr<SocialContextManager> m = SocialContextManager::create(s);
                manager = m;
                auto hooks = std::make_shared<RigLearning>(m);
                learning_hooks = hooks;
                return hooks;
            };
        };
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {}, v);
        voice->start();
        app = std::make_unique<UiApp>(*settings, *server, *voice, events, false, false, nullptr, std::nullopt,
                                      UiAppOptions{.monotonic = [this] { return clock.monotonic(); },
                                                   .bios = BiosFields{},
                                                   .detect_pc = [] { return PcInfo{}; },
                                                   .executable = dir.path() / "install" / "Nimbrel.exe"});
        app->started = setup.started;
    }
    ~StateRig() {
        library->release();
        app.reset();
        if (auto m = manager.lock()) m->close();
        // The server first: its connection threads read the voice owner through the settings sync.
        server->stop();
        voice.reset();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }

    Json state() { return app->state(); }
    Json call(const std::string& method, Json args = Json::array()) { return app->api->call(method, args); }

    void voice_on() {
        voice->set_enabled(true);
        ASSERT_TRUE(eventually([&] { return voice->engine() != nullptr; }, 20));
    }
    void engine_loaded() {
        voice_on();
        ASSERT_TRUE(eventually([&] { return voice->engine()->model.get() != nullptr; }, 20));
    }
    TempDir dir;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", (dir / "home").string()};
    FakeClock clock;
    PcDesktop desktop;
    EventQueue events;
    HeldDownloads held;
    std::shared_ptr<HeldLibrary> library = std::make_shared<HeldLibrary>();
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::unique_ptr<UiApp> app;
    std::weak_ptr<SocialContextManager> manager;
    std::weak_ptr<RigLearning> learning_hooks;
};

inline const Json& entry(const Json& doc, const std::string& id) {
    for (const Json& m : doc["model"]["models"])
        if (m["id"] == id) return m;
    static const Json none;
    return none;
}

}  // namespace nim::test
