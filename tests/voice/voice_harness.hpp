#pragma once
// The platform under the voice service in tests: a microphone fed by the test, a speech
// model that answers a script, and delivery hooks that record what would be typed.
#include "nim_clock.hpp"
#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "test_support.hpp"
#include "wow_voice_chat.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nim::test {

// 16-bit mono samples of a WAV fixture.
AudioChunk read_wav(const fs::path& path, int* rate = nullptr);
fs::path fixture(const std::string& name);

class FakeMic : public AudioLibrary {
public:
    struct Stream : InputStream {
        FakeMic* mic = nullptr;
        AudioCallback callback;
        std::optional<int> device;
        int rate = 0;
        bool started = false, closed = false;
        void start() override;
        void stop() override {}
        void close() override;
    };

    double default_sample_rate(std::optional<int> device) override;
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate, int channels,
                                            const std::string& format, AudioCallback callback) override;

    // Delivers samples in chunks of `chunk` to every open stream, as the library's thread would.
    void feed(const AudioChunk& samples, std::size_t chunk = 320);
    std::size_t streams_opened() const;
    std::size_t streams_closed() const;
    std::size_t open_streams() const;

    std::atomic<int> rate{16000};
    std::atomic<bool> fail_open{false};
    std::atomic<bool> fail_rate{false};
    std::atomic<int> open_attempts{0};
    std::atomic<bool> fail_start{false};

private:
    mutable std::mutex mutex_;
    std::vector<Stream*> open_;
    std::size_t opened_ = 0, closed_ = 0;
};

class ScriptedModel : public SpeechModel {
public:
    std::vector<SpeechSegment> transcribe(const std::vector<float>& samples, const SpeechOptions& request) override;
    std::mutex mutex;
    std::deque<std::string> script;        // one answer per call; "" when empty
    std::vector<std::size_t> sample_counts;  // what each call was given
    std::vector<SpeechOptions> requests;
    bool fail = false;
    std::function<void()> during;  // runs inside each call, as a host's thread would meanwhile
};

class ScriptedLibrary : public SpeechLibrary {
public:
    explicit ScriptedLibrary(std::shared_ptr<ScriptedModel> m) : model(std::move(m)) {}
    std::shared_ptr<SpeechModel> build(const std::string&, const std::string&, const std::string&) const override {
        return model;
    }
    std::shared_ptr<ScriptedModel> model;
};

struct Delivered {
    std::string kind;   // "key" (a label: Enter, PAD2 Enter, Backspace), "text", "voice_key"
    std::string value;
    double at = 0.0;    // the fake clock's monotonic time
    bool operator==(const Delivered& o) const { return kind == o.kind && value == o.value; }
};

class TestVoice : public VuRUraruZari {
public:
    explicit TestVoice(VoiceOptions options) : VuRUraruZari(std::move(options)) {}
    ~TestVoice() override { shutdown(); }

    bool _keyboard_available(LeveledLogger&) override { return true; }
    bool _press_keys(const key_events& events, LeveledLogger&, std::string_view label) override;
    std::optional<std::string> _inject_text(const std::string& text, LeveledLogger&, double, double, double) override;
    bool _send_voice_key(const std::string& key, LeveledLogger&) override;
    std::string _wow_client_folder() override { return folder; }
    std::string wow_location() override { return where.get(); }
    std::optional<int> _get_pipewire_input_device() override { return device.get(); }

    std::vector<Delivered> delivered() const;
    void clear_delivered();
    // Runs on a releasing thread (the host's or the guard's) right before the turn lock.
    void hold_before_turn_lock(std::function<void(bool from_guard)> seam);
    void _before_turn_lock(bool from_guard) override;

    std::string folder = "_retail_";
    // read by the pre-roll watch as well
    Guarded<std::string> where{"pc"};
    Guarded<std::optional<int>> device;
    std::function<bool(const std::string&)> refuse_text;  // true: the input is refused
    bool throw_on_text = false;

private:
    mutable std::mutex mutex_;
    std::vector<Delivered> delivered_;
    std::function<void(bool)> seam_;
};

// A service over a fake clock and microphone, with a scripted model and its own settings
// folder and decision log.
struct VoiceRig {
    explicit VoiceRig(Json preset = nullptr, std::function<void(VoiceOptions&)> tune = {});
    ~VoiceRig();
    // press, feed the samples, hold for `held` seconds (fake clock), release
    void turn(const std::string& transcript, double held = 1.5, bool send = true);
    Json decisions() const;

    TempDir dir;
    FakeClock clock{1800000000.0};
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    AudioChunk speech;
    std::unique_ptr<TestVoice> voice;
};

Json wow_preset();

}  // namespace nim::test
