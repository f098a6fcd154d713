/*
 * Stands in for the hardware and the host under the voice service, so a test can play a spoken
 * turn without a device or real waiting. A turn queues a transcript, starts recording, pushes
 * fixture samples through the microphone's callbacks, advances the fake clock and releases. The
 * scripted model answers from the queue, and the delivery hooks log the resulting keys and text
 * with fake timestamps. Each fake guards its records with its own mutex, because the service may
 * call in from other threads.
 */
#include "voice_harness.hpp"

#include "nim_files.hpp"
#include "test_support.hpp"

#include <cstring>
#include <stdexcept>

namespace nim::test {

AudioChunk read_wav(const fs::path& path, int* rate) {
    const auto data = read_file(path);
    if (!data || data->size() < 44) throw std::runtime_error("no WAV at " + path.string());
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, data->data() + at, 4);
        return v;
    };
    // Chunks begin after the 12-byte RIFF header. The caller's rate is filled only if "fmt " comes
    // before "data", since the walk returns at the samples.
    std::size_t pos = 12;
    AudioChunk out;
    while (pos + 8 <= data->size()) {
        const std::string id = data->substr(pos, 4);
        const std::uint32_t size = u32(pos + 4);
        // The sample rate sits 4 bytes into the chunk's body, past the 8-byte chunk header, hence
        // 12.
        if (id == "fmt " && rate) *rate = static_cast<int>(u32(pos + 12));
        if (id == "data") {
            out.resize(size / 2);
            std::memcpy(out.data(), data->data() + pos + 8, out.size() * 2);
            return out;
        }
        // RIFF pads odd-sized chunks to an even length: a size of 5 moves pos by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path.string());
}

fs::path fixture(const std::string& name) { return nim::test::test_data() / "voice" / "fixtures" / name; }

void FakeMic::Stream::start() {
    // Thrown before the stream is listed, so a failed start receives no samples.
    if (mic->fail_start) throw std::runtime_error("Error starting stream: Device unavailable");
    started = true;
    std::lock_guard lock(mic->mutex_);
    mic->open_.push_back(this);
}

void FakeMic::Stream::close() {
    closed = true;
    std::lock_guard lock(mic->mutex_);
    ++mic->closed_;
    // The list holds raw pointers, so a started stream has to be closed before it is destroyed. A
    // stream that never started still counts as closed.
    std::erase(mic->open_, this);
}

double FakeMic::default_sample_rate(std::optional<int>) {
    if (fail_rate) throw std::runtime_error("no default rate for this device");
    return rate;
}

std::unique_ptr<InputStream> FakeMic::open_input(std::optional<int> device, int r, int channels,
                                                 const std::string& format, AudioCallback callback) {
    // Counts refused attempts too, while opened_ grows only on success. The stream hears nothing
    // until start() lists it.
    ++open_attempts;
    if (fail_open) throw std::runtime_error("Error opening InputStream: Device unavailable");
    if (channels != 1 || format != "int16") throw std::runtime_error("unexpected stream shape");
    auto s = std::make_unique<Stream>();
    s->mic = this;
    s->callback = std::move(callback);
    s->device = device;
    s->rate = r;
    std::lock_guard lock(mutex_);
    ++opened_;
    return s;
}

// Runs the callbacks on the calling thread. With 700 samples and the default chunk, they get 320,
// 320 and 60. A chunk of 0 would never advance.
void FakeMic::feed(const AudioChunk& samples, std::size_t chunk) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const AudioChunk piece(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + chunk)));
        std::vector<AudioCallback> targets;
        {
            // Callbacks are copied under the lock and called outside it, so one may close its
            // stream without deadlock. The list is read again for each piece.
            std::lock_guard lock(mutex_);
            for (auto* s : open_) targets.push_back(s->callback);
        }
        for (auto& cb : targets) cb(piece, piece.size(), "");
    }
}

std::size_t FakeMic::streams_opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::size_t FakeMic::streams_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t FakeMic::open_streams() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::vector<SpeechSegment> ScriptedModel::transcribe(const std::vector<float>& samples, const SpeechOptions& request) {
    // Runs before the lock is taken, so the hook can lock the mutex itself, for instance to change
    // the script.
    if (during) during();
    std::lock_guard lock(mutex);
    sample_counts.push_back(samples.size());
    requests.push_back(request);
    // A failing call is still recorded but leaves its script entry for the next call.
    if (fail) throw std::runtime_error("decoder blew up");
    std::string text;
    if (!script.empty()) {
        text = script.front();
        script.pop_front();
    }
    if (text.empty()) return {};
    return {SpeechSegment{" " + text, 0.01, -0.2}};
}

bool TestVoice::_press_keys(const key_events&, LeveledLogger&, std::string_view label) {
    std::lock_guard lock(mutex_);
    delivered_.push_back({"key", std::string(label), clock().monotonic()});
    return true;
}

std::optional<std::string> TestVoice::_inject_text(const std::string& text, LeveledLogger&, double, double, double) {
    // Crashed and refused input leaves no entry in delivered_.
    if (throw_on_text) throw std::runtime_error("the input layer crashed");
    if (refuse_text && refuse_text(text)) return std::nullopt;
    std::lock_guard lock(mutex_);
    delivered_.push_back({"text", text, clock().monotonic()});
    return std::string("pc");
}

bool TestVoice::_send_voice_key(const std::string& key, LeveledLogger&) {
    std::lock_guard lock(mutex_);
    delivered_.push_back({"voice_key", key, clock().monotonic()});
    return true;
}

std::vector<Delivered> TestVoice::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void TestVoice::clear_delivered() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
}

void TestVoice::hold_before_turn_lock(std::function<void(bool)> seam) {
    std::lock_guard lock(mutex_);
    seam_ = std::move(seam);
}

void TestVoice::_before_turn_lock(bool from_guard) {
    std::function<void(bool)> seam;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that a seam that blocks doesn't hold up threads recording deliveries.
        seam = seam_;
    }
    if (seam) seam(from_guard);
}

Json wow_preset() {
    return Json{{"name", "World of Warcraft"},
                {"chat_open_key", "enter"},
                {"chat_send_key", "enter"},
                {"default_channel", "say"},
                {"context_file", "wow_context.json"}};
}

VoiceRig::VoiceRig(Json preset, std::function<void(VoiceOptions&)> tune) {
    // These settings are process-wide, so they are in place before the service is built, and only
    // one rig can be alive at a time.
    set_config_folders(ConfigFolders{dir.path(), dir.path()});
    decisions::set_path(dir / "reports" / "decisions.jsonl");
    decisions::set_clock(&clock);
    decisions::reset_session();
    speech = read_wav(fixture("party_hello_there.wav"));
    VoiceOptions o;
    o.preset = preset.is_null() ? wow_preset() : preset;
    o.lazy_load = true;
    o.transcription_language = "en";
    o.remember_last_channel = true;
    o.audio = mic;
    o.clock = &clock;
    o.talk_speed_file = dir / "talk_speed.json";
    o.speech_library = std::make_shared<ScriptedLibrary>(model);
    // Runs last, so a test can override any default above.
    if (tune) tune(o);
    voice = std::make_unique<TestVoice>(std::move(o));
    voice->init();
}

VoiceRig::~VoiceRig() {
    // The service goes first, while the clock, log path and folders it may use are still set.
    voice.reset();
    decisions::reset_session();
    decisions::set_clock(nullptr);
    decisions::set_path(std::nullopt);
    set_config_folders(std::nullopt);
}

void VoiceRig::turn(const std::string& transcript, double held, bool send) {
    {
        // The lock ends before recording starts, as transcribe() takes the same mutex.
        std::lock_guard lock(model->mutex);
        model->script.push_back(transcript);
    }
    voice->start_recording();
    mic->feed(speech);
    clock.advance(held);
    voice->stop_recording(send);
}

// Before "::" the name resolves to the namespace, not to this method, so there is no recursion.
Json VoiceRig::decisions() const { return decisions::read(); }

}  // namespace nim::test
