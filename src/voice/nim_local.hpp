#pragma once
// Speech to text with a local Whisper model: one push-to-talk recording (or a 16-bit WAV file)
// becomes one line of text, steered by a WoW prompt and by hotwords from the game's context
// file. Also owns loading the model: once per run, one load at a time, lazily or in the
// background. The mixin keeps no state of its own: everything lives in LocalWhisperState, a
// base of the voice service.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nim_errors.hpp"
#include "nim_json.hpp"
#include "nim_thread.hpp"

namespace nim {

// ---- what the speech library offers ----

// A WAV file that cannot be used, or a speech library that cannot do what was asked.
class LocalWhisperError : public NimError {
public:
    using NimError::NimError;
};

struct SpeechOptions {
    std::size_t beam_size = 5;                   // beam width, at least 1
    std::optional<std::string> initial_prompt;   // text before the first window
    std::optional<std::string> hotwords;         // words to favour
    std::optional<std::string> language;         // none: the model detects it
    std::string task = "transcribe";
    bool vad_filter = true;                      // decode only the speech chunks
    bool condition_on_previous_text = false;
};

struct SpeechSegment {
    std::string text;
    std::optional<double> no_speech_prob;
    std::optional<double> avg_logprob;
};

// A loaded model; one call at a time per model.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    // Samples: float32 mono 16 kHz. Segments in time order. May throw.
    virtual std::vector<SpeechSegment> transcribe(const std::vector<float>& samples, const SpeechOptions& options) = 0;
};

// Builds models from a location (a model folder, or a model id), a device ("cpu" or "cuda") and a
// compute type ("int8" or "float16"). Building may throw.
class SpeechLibrary {
public:
    virtual ~SpeechLibrary() = default;
    virtual std::shared_ptr<SpeechModel> build(const std::string& location, const std::string& device,
                                               const std::string& compute_type) const = 0;
};

// The voice service's live transcriber: this system carries none, so it is never available.
class LiveTranscriber {
public:
    virtual ~LiveTranscriber() = default;
    virtual bool available() const { return false; }
};

// ---- module constants and functions ----

extern const char* const LOCAL_WOW_BASE_PROMPT;
extern const std::vector<std::string> LOCAL_WOW_HINT_NAMES;
extern const std::string LOCAL_WOW_PROMPT;
extern const char* const LOCAL_GENERIC_PROMPT;
inline constexpr bool LOCAL_PROMPT_PLAYER_NAMES = false;
inline constexpr std::size_t LOCAL_PROMPT_NAME_LIMIT = 20;
inline constexpr std::size_t LOCAL_PROMPT_NAME_CHARS = 250;
// Model folders on the Deck are named after the repository publishing each model's conversion.
inline constexpr const char* LOCAL_MODEL_REPO_PREFIX = "faster-whisper-";
inline constexpr double NOISY_SEGMENT_NO_SPEECH = 0.6;  // dropped above this ...
inline constexpr double NOISY_SEGMENT_LOGPROB = -1.0;   // ... and below this
inline constexpr int WHISPER_SAMPLE_RATE = 16000;

// The Deck's model folder: $DECKY_PLUGIN_RUNTIME_DIR, else /home/deck/homebrew/data/nimbrel, + "models".
std::filesystem::path LOCAL_MODEL_DIR();
// The Deck's model location: its folder in LOCAL_MODEL_DIR when that holds model.bin and
// config.json as files, else the id itself.
std::string _model_source(const std::string& model_id);
// Ranked player names cleaned for the prompt: texts only, blanks collapsed, no "|", at most
// LOCAL_PROMPT_NAME_CHARS characters counting two for each separator.
std::vector<std::string> _prompt_names(const Json& names);
// A segment heard in noise: no-speech probability above 0.6 and average log-probability
// below -1.0, both known.
bool _looks_made_up(const SpeechSegment& segment);
// "base" is stored as "base.en".
std::string speech_model_id(const std::string& model_id);

// Float32 mono samples at 16 kHz, clipped to [-1, 1]: integers scaled by 32768, other rates
// resampled linearly (the new length rounded down, end points kept).
std::vector<float> _prepare_audio(std::span<const std::int16_t> samples, long long source_rate);
std::vector<float> _prepare_audio(std::span<const float> samples, long long source_rate);
// The same from a 16-bit PCM WAV file (channels averaged). Throws LocalWhisperError.
std::vector<float> _load_wav(const std::filesystem::path& path);
// The same from the file's bytes; name goes into error texts.
std::vector<float> decode_wav(std::string_view bytes, const std::string& name);

// ---- the voice service's attributes used here ----

struct LocalWhisperState {
    virtual ~LocalWhisperState() = default;

    Guarded<std::shared_ptr<SpeechModel>> model;        // none until the first load
    Guarded<std::string> model_size{"base.en"};          // a speech_model_id
    std::atomic<bool> model_loading{false};              // a load runs under the model lock
    Guarded<std::optional<std::string>> model_load_error;
    std::mutex _model_load_lock;                         // one load at a time (not re-entrant)
    Json preset = Json::object();                        // the game preset
    // The preset as it stands: the host may change it while a turn transcribes.
    virtual Json _preset_now() const { return preset; }
    std::filesystem::path context_file = "wow_context.json";
    Json context = Json::object();                       // the last context read
    std::optional<std::string> transcription_language;   // none: the model detects it
    // The language as it stands: the host may change it while a turn transcribes, so a turn
    // takes it once and builds its prompt and tells the decoder from that one answer.
    virtual std::optional<std::string> _language_now() const { return transcription_language; }
    long long sample_rate = 44100;                       // of the recordings handed in
    long long whisper_sample_rate = WHISPER_SAMPLE_RATE;
    std::optional<Json> _local_whisper_test;             // test options read at the press
    std::shared_ptr<const LiveTranscriber> live_transcriber = std::make_shared<LiveTranscriber>();
    Json _last_local_timing = Json::object();
    std::optional<std::pair<std::string, std::shared_ptr<SpeechModel>>> _test_model;
    std::shared_ptr<const SpeechLibrary> speech_library;  // builds the models

    // The voice service's diagnostic reporter ("model.load_failed", "transcription.failed").
    virtual void _report_diagnostic(std::string_view /*name*/, const std::optional<std::string>& /*error*/) {}

    // The background load thread; the host joins it before its own parts go.
    std::mutex _background_load_mutex;
    NamedThread _background_load;
};

class LocalWhisperMixin : public virtual LocalWhisperState {
public:
    ~LocalWhisperMixin() override;

    virtual std::string _model_location(const std::string& model_id);
    virtual std::pair<std::string, std::string> _whisper_device();  // (device, compute type)
    std::mutex& _model_lock() { return _model_load_lock; }
    virtual bool _load_model();
    bool _live_transcription_on();
    virtual bool _local_test_mode_on() { return false; }
    bool preload_model();
    void preload_model_in_background();
    std::shared_ptr<SpeechModel> _load_test_model(const std::string& model_id);
    bool is_model_ready();
    virtual bool set_model_size(const std::string& model_id);
    bool load_context();
    std::pair<std::optional<std::string>, std::optional<std::string>> build_prompt_from_context();
    std::pair<std::optional<std::string>, std::optional<std::string>> build_prompt_from_context(
        const std::optional<std::string>& language);

    // The transcript, "" when nothing usable was heard or no model is ready. A decoding failure is
    // reported and thrown again; an unusable WAV file throws LocalWhisperError.
    virtual std::string transcribe_audio(std::span<const std::int16_t> samples);
    virtual std::string transcribe_audio(std::span<const float> samples);
    virtual std::string transcribe_audio(const std::filesystem::path& wav_file);

    // Waits for a background load to end; the host calls it before its own parts go.
    void join_background_load();

private:
    struct AudioInput {
        std::span<const std::int16_t> pcm;
        std::span<const float> floats;
        const std::filesystem::path* wav = nullptr;
    };
    std::string transcribe(const AudioInput& input);
};

}  // namespace nim
