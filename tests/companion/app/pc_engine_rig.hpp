#pragma once
// The PC engine over the real link server on 127.0.0.1 with the Desktop stand-in, a fake
// clock and microphone, its own settings folder, and a models folder of its own.
#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "loopback_server.hpp"
#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine.hpp"
#include "pc_mics.hpp"
#include "pc_models.hpp"
#include "pc_voice.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nim::test {

// A Desktop stand-in that can lose the foreground after a number of looks, and refuse keys
// after a number of presses, as Windows would.
class PcDesktop : public WindowsDesktop {
public:
    bool wow_in_front(long long pid) override {
        if (front_looks_left_ >= 0 && front_looks_left_-- == 0) pretend_in_front(false);
        return WindowsDesktop::wow_in_front(pid);
    }
    input_result press_key(const named_key& name) override {
        if (keys_left_ >= 0 && keys_left_-- == 0) return input_result::refused("Windows blocked the key");
        return WindowsDesktop::press_key(name);
    }
    input_result type_text(const std::string& text) override {
        if (!refuse_containing.empty() && text.find(refuse_containing) != std::string::npos)
            return input_result::refused("Windows blocked the input (SendInput sent 0 of 14, error 5)");
        return WindowsDesktop::type_text(text);
    }
    std::atomic<int> front_looks_left_{-1};  // -1: never lose it
    std::atomic<int> keys_left_{-1};         // -1: never refuse
    std::string refuse_containing;           // text holding this is refused; set before use
};

// A model folder the speech-models code counts as installed: a tiny model in the exact file
// format and the ".complete" marker.
inline void install_model(const fs::path& root, const std::string& id) {
    const fs::path folder = model_folder(id, root);
    speech::testing::TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    speech::testing::write_tiny_model(folder, spec);
    std::ofstream(folder / ".complete") << id;
}

// Cuts model.bin in half, as an interrupted copy would.
inline void damage_model(const fs::path& root, const std::string& id) {
    const fs::path bin = model_folder(id, root) / "model.bin";
    fs::resize_file(bin, fs::file_size(bin) / 2);
}

struct EngineRig {
    explicit EngineRig(std::function<void(PCVoiceChatOptions&)> tune = {}, bool build = true) : tune_(std::move(tune)) {
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        speech = read_wav(fixture("party_hello_there.wav"));

        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o = loopback_server_options();
        o.wow_poll_seconds = 0.02;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        server->start();
        if (build) make();
    }
    ~EngineRig() {
        engine.reset();
        server->stop();
        decisions::reset_session();
        decisions::set_clock(nullptr);
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }

    void make() {
        PCVoiceChatOptions o;
        o.server = link_server_ends(*server);
        o.notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(mutex);
            popups_.emplace_back(title, body);
        };
        o.preset = wow_preset();
        o.model_id = "base.en";
        o.use_gpu = [] { return false; };
        o.models_root = models();
        o.config_dir = dir.path();
        o.speech_library = std::make_shared<ScriptedLibrary>(model);
        o.audio = mic;
        o.clock = &clock;
        o.talk_speed_file = dir / "talk_speed.json";
        if (tune_) tune_(o);
        engine = std::make_unique<PCVoiceChat>(std::move(o));
        engine->init();
    }

    fs::path models() const { return dir / "models"; }

    void wow_runs(bool in_front, pc_wow_record record = {4242, "133500000000000000", "Wow.exe", "_retail_",
                                                          "C:/WoW/_retail_/Logs/WoWChatLog.txt", false}) {
        desktop.pretend_in_front(in_front);
        desktop.pretend_wow(record);
        ASSERT_TRUE(eventually([&] { return server->wow() == record; }));
    }
    void wow_gone() {
        desktop.pretend_wow(std::nullopt);
        ASSERT_TRUE(eventually([&] { return !server->wow(); }));
    }

    // press, the spoken fixture from the microphone, release
    void turn(const std::string& said) {
        {
            std::lock_guard lock(model->mutex);
            model->script.push_back(said);
        }
        engine->start_recording();
        mic->feed(speech);
        clock.advance(1.5);
        engine->stop_recording();
    }

    std::vector<std::pair<std::string, std::string>> popups() const {
        std::lock_guard lock(mutex);
        return popups_;
    }

    TempDir dir;
    FakeClock clock{1800000000.0};
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    AudioChunk speech;
    PcDesktop desktop;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoiceChat> engine;

private:
    std::function<void(PCVoiceChatOptions&)> tune_;
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> popups_;
};

// The leveled logger's lines, kept for the test.
struct RecordingLogger : LeveledLogger {
    void warning(std::string_view m) override { lines.emplace_back(m); }
    void error(std::string_view m) override { lines.emplace_back(m); }
    std::vector<std::string> lines;
};

// The voice owner as the shell tests run it: the given microphones with no endpoints to
// list, a scripted engine, no model hub or GPU index (a queued download fails at once), and
// the program in front read from `foreground`.
inline PCVoiceOptions offline_voice(std::shared_ptr<AudioLibrary> audio, const std::atomic<long long>& foreground,
                                    long long own_pid) {
    PCVoiceOptions v;
    v.microphones = std::make_shared<Microphones>(std::move(audio), [] { return std::vector<CaptureEndpoint>{}; });
    v.speech_library = std::make_shared<ScriptedLibrary>(std::make_shared<ScriptedModel>());
    v.model_download.list_files = [](const std::string&) -> std::vector<RepoFile> {
        throw std::runtime_error("no hub in this test");
    };
    v.gpu_download.index.url = "https://127.0.0.1:1";
    v.platform.foreground_pid = [&foreground]() -> std::optional<long long> { return foreground.load(); };
    v.platform.own_pid = own_pid;
    return v;
}

}  // namespace nim::test
