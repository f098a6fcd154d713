// The ui_state document, the page interface's rows and the PC's settings sync over the real
// settings store, privacy answers and learning service in a temporary folder, the real link
// server on 127.0.0.1 with the Deck's real link client, and the real PC voice owner whose
// downloads are held at their first file; only the clock, the microphone and the speech
// model are the test's.
#include "pc_ui.hpp"

#include "companion_forwarding.hpp"
#include "deck/deck_support.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine_rig.hpp"
#include "pc_social_source.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"
#include "win_webview.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <set>

namespace nim::test {
namespace {

std::vector<std::string> keys_of(const Json& object) {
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
        CompanionServerOptions o;
        o.tcp_port = 0;
        o.udp_port = 0;
        o.bind_host = o.announce_host = "127.0.0.1";
        o.announce = false;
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
        deck.reset();
        app.reset();
        if (auto m = manager.lock()) m->close();
        voice.reset();
        server->stop();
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
    // The Deck's real link client, paired with this PC and connected.
    void deck_connects(const std::string& version = "1.2.3", std::function<void(CompanionClient&)> before = {}) {
        CompanionClientOptions c;
        c.device_name = "Test Deck";
        c.udp_port = 0;
        c.listen_host = "127.0.0.1";
        c.broadcast_address = "127.0.0.1";
        c.discovery_port = server->udp_port();
        c.app_version = version;
        c.times = fast_times();
        heard.hook(c);
        deck = std::make_unique<CompanionClient>(deck_dir.path(), std::move(c));
        if (before) before(*deck);
        deck->request_pairing();
        ASSERT_TRUE(eventually([&] { return deck->connected() && server->connection() != nullptr; }, 20));
    }

    TempDir dir;
    TempDir deck_dir;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", (dir / "home").string()};
    FakeClock clock;
    PcDesktop desktop;
    EventQueue events;
    HeldDownloads held;
    std::shared_ptr<HeldLibrary> library = std::make_shared<HeldLibrary>();
    Heard heard;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::unique_ptr<UiApp> app;
    std::weak_ptr<SocialContextManager> manager;
    std::weak_ptr<RigLearning> learning_hooks;
    std::unique_ptr<CompanionClient> deck;
};

const Json& entry(const Json& doc, const std::string& id) {
    for (const Json& m : doc["model"]["models"])
        if (m["id"] == id) return m;
    static const Json none;
    return none;
}

// ---- the document ----------------------------------------------------------------------

TEST(UiState, NoEngineYetKeysTypesAndDefaults) {
    StateRig rig({.started = false});
    rig.app->_pc.set(PcInfo{"NVIDIA GeForce RTX 4070", 12.0, 8, 32.0});
    const Json doc = rig.state();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"started", "setup_step", "status", "gear_warn", "rows",
                                                      "version", "copyright", "unsupported", "update_message",
                                                      "update_ready", "voice", "model", "pc", "deck", "test",
                                                      "report", "mic_level", "panel_open", "sizes", "handheld"}));
    EXPECT_EQ(keys_of(doc["voice"]),
              (std::vector<std::string>{"on", "engine_ready", "ptt", "panel", "ptt_bits", "panel_bits", "panel_hold",
                                        "capture", "mic", "talk_speed", "preroll", "record_auto", "remember_minutes",
                                        "item_brackets", "vocab_fix_level", "recording", "busy", "record_left",
                                        "deck_listens"}));
    EXPECT_EQ(keys_of(doc["model"]),
              (std::vector<std::string>{"models", "line", "chosen", "download", "gpu", "pc_known", "error"}));
    EXPECT_EQ(keys_of(entry(doc, "base.en")),
              (std::vector<std::string>{"id", "label", "good_for", "size", "installed", "suited", "required", "chosen",
                                        "in_use", "downloading", "queued", "needs_gpu"}));
    EXPECT_EQ(keys_of(doc["pc"]), (std::vector<std::string>{"log", "log_found", "log_chosen", "autostart",
                                                             "start_hidden", "update", "errors", "wow_needs_rights",
                                                             "rights_off"}));
    EXPECT_EQ(keys_of(doc["deck"]),
              (std::vector<std::string>{"paired", "name", "version", "connected", "link_on", "address"}));

    EXPECT_EQ(doc["status"], (Json{{"text", "Starting\u2026"}, {"colour", "#60a5fa"}, {"warn", false}, {"kind", "busy"}}));
    EXPECT_EQ(doc["rows"]["thispc"]["dot"], "#6b7280");
    EXPECT_FALSE(doc["voice"]["engine_ready"].get<bool>());
    EXPECT_EQ(doc["test"], Json::object());
    EXPECT_EQ(doc["report"], Json::object());
    EXPECT_EQ(doc["voice"]["record_auto"], 16);
    EXPECT_TRUE(doc["voice"]["record_auto"].is_number_integer());
    EXPECT_EQ(doc["voice"]["record_left"], 0.0);
    EXPECT_TRUE(doc["voice"]["record_left"].is_number_float());
    EXPECT_EQ(doc["mic_level"], 0.0);
    EXPECT_TRUE(doc["voice"]["capture"].is_null());
    EXPECT_EQ(doc["voice"]["ptt"], (Json{{"keyboard", ""}, {"controller", ""}, {"text", "Not set"}, {"hold", ""}}));
    for (const Json& m : doc["model"]["models"]) EXPECT_FALSE(m["in_use"].get<bool>()) << m["id"];
    EXPECT_EQ(doc["model"]["gpu"], (Json{{"name", "NVIDIA GeForce RTX 4070"}, {"pack", false}, {"coming", false},
                                        {"in_use", false}}));
    EXPECT_TRUE(doc["model"]["pc_known"].get<bool>());
    EXPECT_TRUE(entry(doc, "large-v3")["suited"].get<bool>()) << "a 12 GB card suits Accurate";
    EXPECT_EQ(entry(doc, "base.en")["size"], "150 MB");
    EXPECT_EQ(entry(doc, "large-v3")["size"], "3.1 GB");
    EXPECT_TRUE(entry(doc, "base.en")["installed"].get<bool>());
    EXPECT_EQ(doc["model"]["line"], "Fast");
    EXPECT_EQ(doc["pc"]["log"], "Not found yet. It's found once WoW is running.");
    EXPECT_EQ(doc["pc"]["errors"], Json::array());
    EXPECT_EQ(doc["deck"], (Json{{"paired", false}, {"name", ""}, {"version", ""}, {"connected", false},
                                 {"link_on", true}, {"address", ""}}));
    EXPECT_EQ(doc["sizes"], (Json{{"window", 1.0}, {"panel", 1.0}, {"panelpad", 1.0}}));
    EXPECT_TRUE(doc["handheld"].is_null());

    rig.app->_pc.set(std::nullopt);
    const Json unknown = rig.state();
    EXPECT_TRUE(unknown["model"]["gpu"].is_null());
    for (const Json& m : unknown["model"]["models"]) EXPECT_FALSE(m["suited"].get<bool>()) << "PC not known yet";
}

TEST(UiState, WithTheEngineTheLoadedLineAndTheLearningRowsAnswer) {
    StateRig rig;
    rig.engine_loaded();
    ASSERT_TRUE(eventually([&] { return rig.state()["model"]["line"].get<std::string>().starts_with("Fast (loaded in "); },
                           20));
    const Json doc = rig.state();
    EXPECT_TRUE(doc["voice"]["engine_ready"].get<bool>());
    EXPECT_TRUE(entry(doc, "base.en")["in_use"].get<bool>());
    EXPECT_TRUE(doc["test"].is_object() && !doc["test"].empty()) << doc["test"].dump();
    EXPECT_TRUE(doc["model"]["line"].get<std::string>().ends_with(" s)")) << doc["model"]["line"];
    EXPECT_EQ(rig.call("recent"), Json::array());
    // nothing learned yet; what is proposed depends on whether the new database is open yet
    EXPECT_EQ(rig.call("vocab", Json::array({"learned"}))["items"], Json::array());
    EXPECT_TRUE(rig.call("vocab")["items"].is_array());
    EXPECT_TRUE(rig.call("message_names").is_object()) << "the running learning service answers";
    EXPECT_TRUE(rig.call("arm_test").get<bool>());
    EXPECT_TRUE(rig.call("cancel_test").get<bool>());
    EXPECT_TRUE(rig.call("arm_search").get<bool>());

    // a learning service that throws answers the empty forms and logs the call
    LogCapture log;
    const auto hooks = rig.learning_hooks.lock();
    ASSERT_TRUE(hooks);
    hooks->broken.store(true);
    EXPECT_EQ(rig.call("recent"), Json::array());
    EXPECT_EQ(rig.call("message_names"), nullptr);
    EXPECT_EQ(rig.call("set_flag", Json::array({"name", "a", "b"})), false);
    EXPECT_TRUE(log.has_line("Learning lists: recent_corrections failed: database is locked"));
    EXPECT_TRUE(log.has_line("Learning lists: message_names_state failed: database is locked"));
}

TEST(UiState, TheSnapshotsKeysItsMicrophoneAndItsModelError) {
    {
        StateRig rig({.fast_installed = false});
        const Json snap = rig.app->_snapshot();
        EXPECT_EQ(keys_of(snap),
                  (std::vector<std::string>{"start_error", "started", "voice_on", "deck_paired", "deck_connected",
                                            "last_ptt", "deck_link_on", "deck_version", "download", "ptt_set",
                                            "ptt_text", "engine_loading", "model_loading", "model_ready",
                                            "model_error", "mic_missing", "filling", "wow", "wow_needs_rights",
                                            "rights_off", "recording", "busy", "update_ready", "version"}));
        EXPECT_EQ(snap["model_error"], "missing") << "neither Fast nor the chosen model, and nothing downloading";
        EXPECT_FALSE(snap["mic_missing"].get<bool>()) << "before the first microphone check";
        rig.app->_mics.set(std::vector<std::string>{});
        EXPECT_TRUE(rig.app->_snapshot()["mic_missing"].get<bool>());
        rig.app->_mics.set(std::vector<std::string>{"Headset Mic"});
        EXPECT_FALSE(rig.app->_snapshot()["mic_missing"].get<bool>());
    }
    StateRig rig;
    EXPECT_TRUE(rig.app->_snapshot()["model_error"].is_null()) << "Fast is installed";
}

TEST(UiState, BalancedDownloadingWhileFastIsChosen) {
    StateRig rig;
    rig.voice->set_enabled(true);
    ASSERT_TRUE(rig.voice->download_model("small.en"));
    ASSERT_TRUE(rig.held.wait_reached(1));
    const Json snap = rig.app->_snapshot();
    EXPECT_FALSE(snap["download"]["needed"].get<bool>());
    EXPECT_EQ(snap["download"]["share"], 1.0) << "more bytes than announced never pass the whole";
    const Json doc = rig.state();
    EXPECT_FALSE(doc["status"]["text"].get<std::string>().starts_with("Downloading"));
    EXPECT_EQ(doc["model"]["download"], (Json{{"what", "small.en"}, {"label", "Balanced"}, {"share", 1.0},
                                             {"done_mb", 2}, {"total_mb", 2}, {"step", 1}, {"steps", 1}}));
    EXPECT_TRUE(entry(doc, "small.en")["downloading"].get<bool>());
    EXPECT_FALSE(entry(doc, "small.en")["queued"].get<bool>());
    EXPECT_FALSE(entry(doc, "base.en")["downloading"].get<bool>());
    EXPECT_TRUE(doc["model"]["line"].get<std::string>().starts_with("Fast")) << doc["model"]["line"];
}

TEST(UiState, AccurateQueuedBehindAnotherItemThenNotDownloaded) {
    StateRig rig;
    rig.voice->set_model("large-v3");
    ASSERT_TRUE(rig.voice->download_queue({"small.en", "large-v3"}));
    ASSERT_TRUE(rig.held.wait_reached(1));
    Json doc = rig.state();
    EXPECT_EQ(doc["model"]["line"], "Accurate (downloading)");
    EXPECT_TRUE(entry(doc, "large-v3")["queued"].get<bool>());
    EXPECT_FALSE(entry(doc, "large-v3")["downloading"].get<bool>());
    EXPECT_EQ(doc["model"]["download"]["steps"], 2);
    rig.voice->cancel_download();
    ASSERT_TRUE(eventually([&] { return rig.voice->download() == nullptr; }));
    rig.voice->set_model("large-v3");  // a cancel fell back to Fast
    doc = rig.state();
    EXPECT_EQ(doc["model"]["line"], "Accurate (not downloaded)");
    EXPECT_FALSE(entry(doc, "large-v3")["queued"].get<bool>());
}

TEST(UiState, TheSameServerErrorLeavesAfterSixHundredSecondsUntilItChanges) {
    StateRig rig;
    const auto errors = [&] { return rig.state()["pc"]["errors"]; };
    const Json dropped = Json::array({"The connection to the Steam Deck dropped. It reconnects by itself."});
    rig.server->set_last_error("Link: timed out");
    EXPECT_EQ(errors(), dropped);
    rig.clock.advance(599.9);
    EXPECT_EQ(errors(), dropped);
    rig.clock.advance(0.1);
    EXPECT_EQ(errors(), Json::array()) << "gone at 600 s";
    rig.clock.advance(1.0);
    EXPECT_EQ(errors(), Json::array());
    rig.server->set_last_error("Input failed: wow_not_in_front");
    EXPECT_EQ(errors().size(), 1u) << "a new text shows again";
    rig.server->set_last_error("");
    EXPECT_EQ(errors(), Json::array());
}

TEST(UiState, ADeckConnectedWithoutAVersionAndOneLineSent) {
    StateRig rig({.chat_log = true});
    const fs::path log = rig.dir / "WoWChatLog.txt";
    std::ofstream(log) << "";
    rig.settings->set("log_path", log.string());
    rig.deck_connects("");
    Json doc = rig.state();
    EXPECT_TRUE(doc["deck"]["connected"].get<bool>());
    EXPECT_TRUE(doc["voice"]["deck_listens"].get<bool>());
    EXPECT_EQ(doc["deck"]["version"], "");
    EXPECT_EQ(doc["deck"]["name"], "Test Deck");
    EXPECT_EQ(rig.app->_snapshot()["deck_version"], "");
    EXPECT_EQ(doc["rows"]["deck"]["value"], "Paired");
    EXPECT_TRUE(doc["pc"]["log_chosen"].get<bool>());
    EXPECT_EQ(doc["pc"]["log"], "Found.");

    std::ofstream(log, std::ios::app) << "12/16 07:00:00.000  Hello there\n";
    ASSERT_TRUE(eventually([&] { return rig.server->chat_log().lines_forwarded() == 1; }, 10));
    EXPECT_EQ(rig.state()["pc"]["log"], "Found. 1 line sent to the Steam Deck.");
    fs::remove(log);
    EXPECT_EQ(rig.state()["pc"]["log"], "Found. WoW writes it after you log in.");
}

// The documents the pages' browser tests answer with, for named situations, written into
// NIM_UI_FIXTURE_DIR when it is set (tests/pages/fixtures/ holds a copy).
TEST(UiState, DocumentsForThePagesTests) {
    std::map<std::string, Json> docs;
    {
        StateRig rig({.privacy_answered = false, .settings = Json{{"deck_link", false}}});
        docs["first_run"] = rig.state();
        EXPECT_EQ(docs["first_run"]["setup_step"], "privacy");
    }
    {
        StateRig rig({.fast_installed = false});
        rig.held.report = 1'000'000;
        rig.voice->set_enabled(true);
        ASSERT_TRUE(rig.voice->download_queue({FAST_MODEL, "small.en"}));
        ASSERT_TRUE(rig.held.wait_reached(1));
        docs["models_downloading"] = rig.state();
        EXPECT_EQ(docs["models_downloading"]["status"]["text"], "Downloading the Fast model\u2026 40%");
    }
    {
        StateRig rig;
        install_model(models_folder(), "small.en");
        rig.library->held = model_folder("small.en").filename().string();
        rig.voice->set_model("small.en");
        rig.voice->set_combo(Combo(KeySet{0x70}), "keyboard");
        rig.voice_on();
        ASSERT_TRUE(eventually([&] { return rig.voice->engine()->pc_filling_in().has_value(); }, 20));
        docs["fast_filling_in"] = rig.state();
        EXPECT_EQ(docs["fast_filling_in"]["model"]["line"], "Balanced (loading\u2026)");
        EXPECT_EQ(docs["fast_filling_in"]["status"]["text"], "Loading speech model\u2026");
    }
    {
        StateRig rig;
        rig.voice->set_combo(Combo(KeySet{0x70}), "keyboard");
        rig.deck_connects();
        rig.voice->last_used.set("deck");
        docs["streaming_to_deck"] = rig.state();
        EXPECT_EQ(docs["streaming_to_deck"]["status"]["text"], "Streaming to your Steam Deck");
    }
    {
        StateRig rig;
        rig.app->rights_off = true;
        docs["rights_off"] = rig.state();
        EXPECT_TRUE(docs["rights_off"]["pc"]["rights_off"].get<bool>());
    }
    {
        StateRig rig;
        rig.settings->set("panel_pad", Combo(KeySet{}, 0x1000).to_json());
        ASSERT_TRUE(rig.app->capture_start("ptt", "controller"));
        {
            std::lock_guard lock(rig.voice->lock());
            rig.voice->recorder = nullptr;  // the recording ended with the panel's own buttons
            rig.voice->recorded = Combo(KeySet{}, 0x1000);
        }
        docs["capture_got_problem"] = rig.state();
        EXPECT_EQ(docs["capture_got_problem"]["voice"]["capture"]["phase"], "got");
        EXPECT_EQ(docs["capture_got_problem"]["voice"]["capture"]["problem"],
                  "That opens the side panel. Pick something else.");
    }
    Json pair_state;
    {
        StateRig rig;
        auto record = std::make_shared<AskRecord>();
        record->kind = "pair";
        record->deck = "Test Deck";
        record->code = "123 456";
        record->deadline = rig.clock.monotonic() + 120.0;
        (void)record->hold.update(rig.clock.monotonic(), false, false);
        (void)record->hold.update(rig.clock.monotonic(), true, false);
        rig.app->_pair.set(record);
        rig.clock.advance(0.4 * HOLD_TO_ANSWER_SECONDS);
        docs["pairing_hold"] = rig.state();
        pair_state = rig.app->pair_state();
        EXPECT_NEAR(pair_state["accept"].get<double>(), 0.4, 1e-9);
        rig.app->_pair.set(nullptr);
    }
    const char* out = std::getenv("NIM_UI_FIXTURE_DIR");
    if (!out || !*out) return;
    fs::create_directories(out);
    for (const auto& [name, doc] : docs) std::ofstream(fs::path(out) / (name + ".json")) << dump_json_file(doc) << "\n";
    std::ofstream(fs::path(out) / "pairing_hold.pair_state.json") << dump_json_file(pair_state) << "\n";
}

// One display for the process: GTK opens it once.
const std::string& display() {
    static XvfbDisplay server("1280x1024x24");
    return server.name();
}

TEST(UiState, APageReadsTheDocumentThroughTheRealBridge) {
    if (display().empty()) GTEST_SKIP() << "no Xvfb";
    StateRig rig;
    rig.app->_pc.set(PcInfo{"NVIDIA GeForce RTX 4070", 12.0, 8, 32.0});
    ::setenv("DISPLAY", display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const fs::path pages = test_data() / "companion" / "win" / "webview" / "ui";
    auto layer = make_webview(pages);
    auto window = layer->create_window(
        {.title = "Nimbrel test", .url = "file://" + (pages / "page.html").string(), .api = rig.app->api});
    std::optional<Json> seen;
    layer->allow_file_urls();
    layer->start([&] {
        if (window->loaded.wait(30)) seen = window->evaluate_js_result("nimHost.api.state().then(s => JSON.stringify(s))", 20);
        for (auto& w : layer->windows()) w->destroy();
    }, true, false);
    ASSERT_TRUE(seen && seen->is_string());
    const auto page = parse_json(seen->get<std::string>());
    ASSERT_TRUE(page);
    const Json here = rig.state();
    EXPECT_EQ(keys_of(*page), keys_of(here));
    for (const char* part : {"status", "rows", "voice", "model", "pc", "deck", "sizes"})
        EXPECT_EQ(keys_of((*page)[part]), keys_of(here[part])) << part;
    EXPECT_EQ(keys_of((*page)["model"]["models"][0]), keys_of(here["model"]["models"][0]));
    EXPECT_TRUE((*page)["voice"]["record_auto"].is_number_integer());
    EXPECT_TRUE((*page)["voice"]["capture"].is_null());
    EXPECT_TRUE((*page)["handheld"].is_null());
    EXPECT_TRUE((*page)["test"].is_object() && (*page)["test"].empty());
    EXPECT_EQ((*page)["model"]["gpu"], here["model"]["gpu"]);
    EXPECT_EQ((*page)["sizes"], here["sizes"]);
}

// ---- the page interface ----------------------------------------------------------------

TEST(UiApi, BeforeVoiceWasEverOn) {
    StateRig rig;
    const std::pair<const char*, Json> rows[] = {
        {"recent", Json::array()},
        {"mappings", Json::array({"names"})},
        {"vocab", Json::array()},
        {"message_names", Json::array()},
        {"set_flag", Json::array({"name", "a", "b", "pinned"})},
        {"arm_test", Json::array()},
        {"cancel_test", Json::array()},
        {"arm_search", Json::array()},
        {"cancel_report", Json::array()},
        {"arm_report", Json::array()},
        {"report_answer", Json::array({"yes"})},
        {"report_preview", Json::array()},
        {"set_message_names_on", Json::array({false})},
    };
    const Json want[] = {
        Json::array(),
        Json::array(),
        Json{{"items", Json::array()}, {"total", 0}},
        nullptr,
        false,
        false,
        false,
        false,
        false,
        Json{{"ok", false}, {"error", "Voice on this PC is off"}},
        Json{{"success", false}, {"error", "Voice on this PC is off"}},
        Json{{"success", false}, {"error", "Voice on this PC is off"}},
        nullptr,
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rig.call(rows[i].first, rows[i].second), want[i]) << rows[i].first;
    EXPECT_EQ(rig.call("counts"), (Json{{"lists", Json::object()}, {"recent", Json::array()}}));
    EXPECT_FALSE(fs::exists(rig.dir / std::string(MESSAGE_NAMES_FILE))) << "nothing stored without the learning service";

    const Json emotes = rig.call("emote_words");
    EXPECT_EQ(keys_of(emotes), (std::vector<std::string>{"on", "categories"}));
    ASSERT_EQ(emotes["categories"].size(), 5u);
    EXPECT_EQ(emotes["categories"][0]["key"], "greetings");
    EXPECT_EQ(rig.call("mics"), Json::array());
    EXPECT_EQ(rig.call("remember_channels").size(), rig.voice->remember_channel_list().size());
    EXPECT_EQ(rig.call("set_remember", Json::array({10})), true);
    EXPECT_EQ(rig.voice->remember_channel_minutes(), 10);
    EXPECT_EQ(rig.call("set_item_brackets", Json::array({"loud"})), "auto");
    EXPECT_EQ(rig.call("set_emote_words_on", Json::array({true}))["on"], true);
    EXPECT_FALSE(rig.call("set_emote_words_on", Json::array({true}))["words"].empty()) << "switching on ticks every word";
}

TEST(UiApi, ArgumentConversions) {
    StateRig rig;
    struct Row {
        const char* method;
        Json args;
        bool fails;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"set_remember", Json::array({15.9}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 15); }},
        {"set_remember", Json::array({"30"}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_remember", Json::array({"ten"}), true, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_remember", Json::array({7}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_emote_words", Json::array(), false, [&] { EXPECT_EQ(rig.voice->emote_words(), std::vector<std::string>{}); }},
        {"set_emote_words", Json::array({Json::array({"bye", "hello", "nonsense", "hello"})}), false,
         [&] { EXPECT_EQ(rig.voice->emote_words(), (std::vector<std::string>{"bye", "hello"})); }},
        {"set_deck_address", Json::array({"  deck.local \t"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), "deck.local"); }},
        {"set_deck_address", Json::array({std::string(40, 'a') + std::string(60, 'b')}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(40, 'a') + std::string(24, 'b')); }},
        {"set_deck_address", Json::array({std::string(70, 'x') + "\u00e9"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(64, 'x')); }},
        {"set_deck_address", Json::array({std::string(63, 'x') + "\u00e9\u00e9"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(63, 'x') + "\u00e9"); }},
        {"set_deck_address", Json::array({nullptr}), false, [&] { EXPECT_EQ(rig.settings->get("deck_address"), ""); }},
        {"set_voice", Json::array({"yes"}), true, [&] { EXPECT_FALSE(rig.voice->enabled()); }},
        {"remove_model", Json::array({"tiny"}), false, [] {}},
        {"delete_my_data", Json::array(), false, [] {}},
        {"legal", Json::array(), false, [] {}},
    };
    for (const Row& row : rows) {
        if (row.fails) {
            EXPECT_THROW(rig.call(row.method, row.args), std::invalid_argument) << row.method << row.args.dump();
        } else {
            EXPECT_NO_THROW(rig.call(row.method, row.args)) << row.method << row.args.dump();
        }
        row.check();
    }
    EXPECT_EQ(rig.call("remove_model", Json::array({"tiny"})), (Json{{"ok", false}, {"error", "Unknown model."}}));
    EXPECT_EQ(rig.call("delete_my_data", Json::array({Json::array({"names", "everything", "reports"})})),
              (Json{{"ok", true}, {"deleted", {"names", "reports"}}}))
        << "unknown parts dropped";
}

TEST(UiApi, RemovingTheModelInUseIsRefused) {
    StateRig rig;
    install_model(models_folder(), "small.en");
    rig.voice->set_model("small.en");
    rig.engine_loaded();
    ASSERT_TRUE(eventually([&] { return rig.voice->engine()->pc_model_in_use() == std::optional<std::string>("small.en"); }, 20));
    EXPECT_EQ(rig.call("remove_model", Json::array({"small.en"})),
              (Json{{"ok", false}, {"error", "Pick another model first. This one is in use."}}));
    EXPECT_TRUE(is_installed("small.en"));
}

TEST(UiApi, SetVoiceQueuesFastOnlyWhenMissingAndNothingRuns) {
    StateRig rig({.fast_installed = false});
    EXPECT_EQ(rig.call("set_voice", Json::array({true})), true);
    ASSERT_TRUE(rig.held.wait_reached(1));
    ASSERT_TRUE(rig.voice->download());
    EXPECT_EQ(rig.voice->download()->queue, std::vector<std::string>{"base.en"});
    const Json doc = rig.state();
    EXPECT_EQ(doc["status"]["text"], "Downloading the Fast model\u2026 100%");
    EXPECT_EQ(rig.call("set_voice", Json::array({false})), true);
    EXPECT_EQ(rig.call("set_voice", Json::array({true})), true);
    EXPECT_EQ(rig.voice->download()->queue, std::vector<std::string>{"base.en"}) << "nothing more while it runs";
}

TEST(UiApi, PrivacyAnswersAndTheChatLogSwitchAgainstTheRealFile) {
    StateRig rig({.privacy_answered = false, .settings = Json{{"deck_link", true}}});
    LogCapture log;
    const fs::path file = privacy::privacy_file();
    EXPECT_EQ(rig.app->setup_step(), "privacy");
    EXPECT_THROW(rig.call("set_privacy", Json::array({true, "12"})), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file)) << "a wrong age saves nothing";
    EXPECT_EQ(rig.app->setup_step(), "privacy");

    // what the sync sends while a Deck is connected
    std::mutex m;
    std::vector<std::string> sent;
    rig.app->settings_sync->connected([&](const Json& msg) {
        std::lock_guard lock(m);
        for (const auto& [key, _] : msg["items"].items()) sent.push_back(key);
        return true;
    });
    const auto synced = [&] {
        std::lock_guard lock(m);
        return std::exchange(sent, {});
    };
    (void)synced();
    using Keys = std::vector<std::string>;
    Json status = rig.call("set_privacy", Json::array({true, "16_or_older"}));
    EXPECT_TRUE(log.has_line("Privacy answers saved (chat log unchanged)"));
    EXPECT_EQ(synced(), Keys{}) << "no choice given: nothing to sync";
    EXPECT_EQ(rig.app->setup_step(), "where");
    EXPECT_FALSE(privacy::blocks_talk(file));
    EXPECT_TRUE(status.is_object());

    rig.call("set_privacy", Json::array({true, "16_or_older", true}));
    EXPECT_TRUE(log.has_line("Privacy answers saved (chat log on)"));
    EXPECT_EQ(synced(), Keys{"chat_log"}) << "a first choice syncs";
    EXPECT_EQ(privacy::chat_log_choice(file), std::optional<bool>(true));
    rig.call("set_privacy", Json::array({true, "16_or_older", true}));
    EXPECT_EQ(synced(), Keys{}) << "the same choice again does not sync";

    rig.call("set_chat_log", Json::array({true}));
    EXPECT_TRUE(log.has_line("Chat log option switched on in Settings"));
    EXPECT_EQ(synced(), Keys{});
    status = rig.call("set_chat_log", Json::array({false}));
    EXPECT_TRUE(log.has_line("Chat log option switched off in Settings"));
    EXPECT_EQ(synced(), Keys{"chat_log"});
    EXPECT_EQ(privacy::chat_log_choice(file), std::optional<bool>(false));
    EXPECT_EQ(status, privacy::status(file));
}

// ---- the settings sync -----------------------------------------------------------------

TEST(PcSettingsSync, TheDeckSendsSettingsAndAPcChangeReachesIt) {
    StateRig rig({.learning = false});
    ASSERT_TRUE(rig.app->settings_sync);
    EXPECT_EQ(rig.server->settings_sync(), rig.app->settings_sync);
    EXPECT_EQ(rig.app->settings_sync->path().parent_path(), rig.dir.path());

    // the Deck's own sync, with what it holds and what it was told
    std::mutex m;
    Json deck_values = {{"remember_minutes", 15},
                        {"emote_words", {"bye", "bogus"}},
                        {"emote_words_on", true},
                        {"message_names_players", {{"thrall", true}, {"jaina", false}}},
                        {"message_names_on", "yes"}};
    Json told = Json::object();
    SyncBindings deck_side;
    for (const auto& key : settings_sync::KEYS) {
        deck_side.getters[key] = [&, key]() -> std::optional<Json> {
            std::lock_guard lock(m);
            if (!deck_values.contains(key)) return std::nullopt;
            return deck_values[key];
        };
        deck_side.setters[key] = [&, key](const Json& v, double) {
            std::lock_guard lock(m);
            told[key] = v;
            return true;
        };
    }
    FakeClock deck_clock;
    deck_clock.advance(1e9);
    const fs::path deck_sync_dir = rig.dir / "deck-sync";
    fs::create_directories(deck_sync_dir);
    auto deck_sync = std::make_shared<SettingsSync>(deck_sync_dir, deck_side, deck_clock);
    deck_sync->changed({"remember_minutes", "emote_words", "emote_words_on", "message_names_players", "message_names_on"});
    rig.deck_connects("1.2.3", [&](CompanionClient& client) {
        client.set_settings_sync(CompanionSync{
            [deck_sync](std::function<bool(const Json&)> send) { deck_sync->connected(std::move(send)); },
            [deck_sync](const Json& msg) { deck_sync->receive(msg); }});
    });
    ASSERT_TRUE(eventually([&] { return rig.voice->remember_channel_minutes() == 15; }, 20));
    ASSERT_TRUE(eventually([&] { return rig.voice->emote_words() == std::vector<std::string>{"bye"}; }));
    EXPECT_TRUE(rig.voice->emote_words_on());
    ASSERT_TRUE(eventually([&] { return !MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).chosen().empty(); }));
    EXPECT_EQ(MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).chosen(), (PlayerFlags{{"jaina", false}, {"thrall", true}}));
    EXPECT_EQ(rig.app->_message_names()->chosen().size(), 2u) << "read back by the next getter";
    EXPECT_TRUE(MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).on()) << "a wrong type is not applied";

    // a later change on a PC page reaches the Deck
    deck_clock.advance(10.0);
    EXPECT_EQ(rig.call("set_remember", Json::array({2})), true);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return told.contains("remember_minutes") && told["remember_minutes"] == 2;
    }));
}

TEST(PcSettingsSync, BindingsTheirRefusalsAndAChatLogBeforeThePrivacyScreen) {
    StateRig rig({.privacy_answered = false, .learning = false});
    SettingsSync& sync = *rig.app->settings_sync;
    const auto send = [&](const Json& items) {
        return sync.receive(Json{{"t", "settings"}, {"now", 100.0}, {"items", items}});
    };
    LogCapture log;
    EXPECT_EQ(send({{"chat_log", {{"v", true}, {"at", 50.0}}}}), std::vector<std::string>{});
    EXPECT_EQ(privacy::chat_log_choice(), std::nullopt) << "refused before the privacy screen";
    EXPECT_FALSE(sync.message()["items"].contains("chat_log")) << "and none is sent";

    // "emote_words_on" from the Deck ticks nothing
    EXPECT_EQ(send({{"emote_words_on", {{"v", true}, {"at", 60.0}}}}), std::vector<std::string>{"emote_words_on"});
    EXPECT_TRUE(rig.voice->emote_words_on());
    EXPECT_TRUE(rig.voice->emote_words().empty());
    EXPECT_EQ(send({{"remember_minutes", {{"v", 7}, {"at", 61.0}}}}), std::vector<std::string>{})
        << "a value the owner would ignore is not taken";

    // a damaged message_names.json reads as its defaults
    std::ofstream(rig.dir / std::string(MESSAGE_NAMES_FILE)) << "{not json";
    EXPECT_EQ(sync.message(std::vector<std::string>{"message_names_on", "message_names_players"})["items"]
                  ["message_names_on"]["v"],
              true);
}

TEST(PcSettingsSync, WithoutASyncThePageSettersStillWork) {
    StateRig rig;
    rig.app->settings_sync = nullptr;
    EXPECT_EQ(rig.call("set_remember", Json::array({5})), true);
    EXPECT_EQ(rig.voice->remember_channel_minutes(), 5);
    EXPECT_EQ(rig.call("set_emote_words", Json::array({Json::array({"bye"})})), Json::array({"bye"}));
}

}  // namespace
}  // namespace nim::test
