/*
 * Sets up a push-to-talk owner, its engine and a link server on temporary folders, so that a test
 * can take a press from key read to transcription. By default the test sets the held keys, moves
 * one fake clock and calls tick, and the slow timers fire only when the test runs them. With watch
 * set, none of the three gets the fake clock, and a microphone thread delivers the fixture at real
 * speed. The owner holds callbacks into the held input, the timers and the rig, so it has to be
 * destroyed before them.
 */
#pragma once
// The PC voice owner with its engine over the real link server on 127.0.0.1 and the Desktop
// stand-in, a key stand-in that tests tell what is held, and a microphone.
#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine_rig.hpp"
#include "pc_voice.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nim::test {

// What the keyboard and the controllers hold, as the tests say.
struct HeldInput {
    Guarded<KeySet> keys;
    std::atomic<PadBits> pad{0};
    std::atomic<bool> fail{false};
    Guarded<std::vector<std::vector<KeyCode>>> asked;  // each read's codes
    std::atomic<int> pad_reads{0};

    PttPlatform platform() {
        PttPlatform p;
        p.held_keys = [this](const std::vector<KeyCode>& codes) {
            // Thrown before the codes are noted, so a failed read leaves no entry in asked. The
            // other two reads ignore fail.
            if (fail) throw std::runtime_error("key read failed");
            asked.with([&](auto& a) { a.push_back(codes); });
            // One copy answers for the whole combo, so a test changing the keys midway can't
            // produce a mix of old and new.
            const KeySet held = keys.get();
            KeySet out;
            for (const KeyCode c : codes)
                if (held.count(c)) out.insert(c);
            return out;
        };
        p.all_held_keys = [this] { return keys.get(); };
        p.gamepad_state = [this] {
            ++pad_reads;
            return pad.load();
        };
        return p;
    }
};

// A microphone that plays samples in real time from the moment a stream starts, then
// silence, as a file-backed audio library would.
class PlayingMic : public AudioLibrary {
public:
    explicit PlayingMic(AudioChunk samples) : samples_(std::move(samples)) {}
    double default_sample_rate(std::optional<int>) override { return 16000; }
    std::unique_ptr<InputStream> open_input(std::optional<int>, int, int, const std::string&,
                                            AudioCallback callback) override {
        // Each stream gets its own copy of the samples and starts at the first one, so every press
        // hears the recording from its beginning.
        return std::make_unique<Stream>(samples_, std::move(callback));
    }

private:
    struct Stream : InputStream {
        Stream(const AudioChunk& s, AudioCallback cb) : samples(s), callback(std::move(cb)) {}
        ~Stream() override { close(); }
        void start() override {
            // A second start while playing does nothing. After a close, done stays true, so a
            // restarted stream would end without delivering a chunk.
            if (thread.joinable()) return;
            thread = std::thread([this] {
                constexpr std::size_t CHUNK = 320;  // 20 ms
                auto next = std::chrono::steady_clock::now();
                for (std::size_t at = 0; !done; at += CHUNK) {
                    AudioChunk piece(CHUNK, 0);
                    // Whatever lies past the last sample keeps its zero: with 500 samples, the
                    // second chunk carries 180 of them and 140 zeros, and later chunks are silent.
                    for (std::size_t i = 0; i < CHUNK && at + i < samples.size(); ++i) piece[i] = samples[at + i];
                    callback(piece, piece.size(), "");
                    // Counted from the previous deadline, not from now, so time spent in the
                    // callback doesn't add up to drift.
                    next += std::chrono::milliseconds(20);
                    std::this_thread::sleep_until(next);
                }
            });
        }
        void stop() override { close(); }
        void close() override {
            done = true;
            // The callback may close its own stream, and a thread can't join itself; the join is
            // then left to a later close from another thread, such as the destructor's.
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        }
        AudioChunk samples;
        AudioCallback callback;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    AudioChunk samples_;
};

// A timer the test fires or lets lapse by hand.
struct HandTimers {
    struct Shot : OneShot {
        std::function<void()> fire;
        std::atomic<bool> cancelled{false};
        // Only notes the cancel; fire stays callable, so a test can also try a timer that goes off
        // too late.
        void cancel() override { cancelled = true; }
    };
    std::mutex m;
    std::vector<std::shared_ptr<Shot>> made;
    std::function<void()> during_turn;  // fires the newest timer from inside a transcription

    TimerFactory factory() {
        return [this](double seconds, std::function<void()> fire) {
            EXPECT_EQ(seconds, SLOW_SECONDS);
            auto s = std::make_shared<Shot>();
            s->fire = std::move(fire);
            std::lock_guard lock(m);
            // Kept here as well as returned, so the shot outlives the owner's hold on it and last
            // can still reach it.
            made.push_back(s);
            return s;
        };
    }
    std::shared_ptr<Shot> last() {
        std::lock_guard lock(m);
        return made.empty() ? nullptr : made.back();
    }
};

struct PttOptions {
    bool watch = false;             // true: the real watch thread on the real clock
    Json stored = Json::object();   // companion.json before the owner reads it
    std::vector<std::string> installed{"base.en"};
};

struct PttRig {
    using Options = PttOptions;
    explicit PttRig(Options o = {}) : options(std::move(o)) {
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        decisions::reset_session();
        (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        speech = read_wav(fixture("party_hello_there.wav"));
        // The models are on disk before the owner exists. An empty installed list gives a start
        // with no model.
        for (const auto& id : options.installed) install_model(models_folder(), id);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        settings->set("voice_enabled", true);
        settings->set("preroll", false);  // each press opens its own stream
        settings->set("deck_link", true);
        settings->set("ptt_keys", Combo(KeySet{17, 70}).to_json());  // Ctrl+F
        // Applied last, so a stored key replaces the rig's default above: {"preroll": true} turns
        // it back on.
        for (const auto& [key, value] : options.stored.items()) settings->set(key, value);
        CompanionServerOptions s;
        s.tcp_port = 0;
        s.udp_port = 0;
        s.bind_host = "127.0.0.1";
        s.announce = false;
        s.announce_host = "127.0.0.1";
        s.wow_poll_seconds = 0.02;
        if (!options.watch) s.clock = &clock;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [] {}, [] {}, s);
        server->start();

        PCVoiceOptions v;
        // With watch set the owner never sees mic, so feeding it, as turn does, reaches nothing.
        audio = options.watch ? std::shared_ptr<AudioLibrary>(std::make_shared<PlayingMic>(speech)) : mic;
        v.microphones = std::make_shared<Microphones>(audio, [] { return std::vector<CaptureEndpoint>{}; });
        v.speech_library = std::make_shared<ScriptedLibrary>(model);
        v.platform = input.platform();
        v.watch = options.watch;
        if (!options.watch) {
            v.clock = &clock;
            v.timer = timers.factory();
        }
        v.tune_engine = [this](PCVoiceChatOptions& e) {
            e.use_gpu = [] { return false; };
            if (!options.watch) e.clock = &clock;
            e.talk_speed_file = dir / "talk_speed.json";
        };
        voice = std::make_unique<PCVoice>(*settings, *server,
                                          [this](const std::string& t, const std::string& b) {
                                              std::lock_guard lock(m);
                                              popups_.emplace_back(t, b);
                                          },
                                          v);
    }
    ~PttRig() {
        // The owner goes first: it refers to the server and settings, and its pop-up callback
        // locks m, which is declared after voice and would otherwise be destroyed before it.
        voice.reset();
        server->stop();
        decisions::reset_session();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }

    // Starts the owner and waits for its engine with a model loaded.
    void start() {
        voice->start();
        ASSERT_TRUE(eventually([&] {
            // Time on the fake clock passes only here while waiting, so anything timed by it can
            // move on.
            if (!options.watch) clock.advance(0.01);
            const auto e = voice->engine();
            // The engine can be there before its model is, so both are checked.
            return e && e->model.get() != nullptr;
        }, 20.0));
    }
    void wow_in_front(bool front = true, long long pid = 4242) {
        const pc_wow_record record{pid, "1335" + std::to_string(pid), "Wow.exe", "_retail_",
                                   "C:/WoW/_retail_/Logs/WoWChatLog.txt", false};
        desktop.pretend_wow(record);
        desktop.pretend_in_front(front);
        ASSERT_TRUE(eventually([&] {
            if (!options.watch) clock.advance(0.05);
            // Waits for the server's own poll to pick up the record. Only the record is awaited,
            // not the change of foreground.
            return server->wow() == record;
        }));
    }
    void say(const std::string& text) {
        std::lock_guard lock(model->mutex);
        model->script.push_back(text);
    }
    // One watch step after dt seconds of the fake clock.
    void tick(double dt = POLL_SECONDS) {
        clock.advance(dt);
        voice->tick(clock.monotonic());
    }
    // Nothing reacts until the next read of the keys, which by hand means the next tick.
    void hold(KeySet keys) { input.keys.set(std::move(keys)); }
    // A whole turn by hand: press, the spoken fixture, 1.5 s held, release.
    void turn(const std::string& said, KeySet keys = {17, 70}) {
        // The text is queued before the press, so it is there whenever the transcription asks.
        // Without preroll the stream opens on the press, so the samples are fed after the first
        // tick. The release is seen 1.5 s plus one poll step after the press. Keys must match the
        // stored ptt_keys; the default is the rig's Ctrl+F.
        say(said);
        hold(keys);
        tick();
        mic->feed(speech);
        clock.advance(1.5);
        hold({});
        tick();
    }
    std::vector<std::pair<std::string, std::string>> popups() {
        std::lock_guard lock(m);
        return popups_;
    }
    std::size_t presses() const {
        std::size_t n = 0;
        // Counts whole-line matches over the life of the capture, so a test compares with an
        // earlier count to find new presses.
        for (const auto& line : log.lines()) n += line == "Push-to-talk pressed";
        return n;
    }

    Options options;
    TempDir dir;
    // Declared after dir, whose path it needs, and set before the constructor's body installs any
    // model.
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    LogCapture log;
    FakeClock clock{1800000000.0};
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<AudioLibrary> audio;
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    AudioChunk speech;
    HeldInput input;
    HandTimers timers;
    PcDesktop desktop;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;

private:
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> popups_;
};

}  // namespace nim::test
