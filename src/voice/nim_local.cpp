/*
 * Carries a recording through the whole local speech-to-text path. The three transcribe_audio
 * overloads meet in transcribe(), which makes sure a model is loaded, re-reads the game context,
 * builds prompt and hotwords from it, converts the sound to 16 kHz floats and joins the decoded
 * segments that pass the noise check. The main model is built in _load_model() under the model
 * lock, whether a turn, a preload or the background thread asks first. Settings, the cached models
 * and the timing record are members of the shared state, and transcribe() rewrites the timing
 * record on each turn. The host must call join_background_load() before its own parts are
 * destroyed, because the background thread calls virtual methods on it.
 */
#include "nim_local.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "nim_commands.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

namespace nim {

const char* const LOCAL_WOW_BASE_PROMPT =
    "World of Warcraft chat. Say, party, raid, guild, yell, whisper, invite, friend, trade, general, emote. "
    "Tank, healer, DPS, mana, summon, LFG, mob, loot, quest, flight master. brb, afk.";

const std::vector<std::string> LOCAL_WOW_HINT_NAMES{
    "lock", "Dalaran", "Righteous Orb", "Golden Sansam", "Hillsbrad Foothills", "Teldrassil", "Naxxramas",
    "Kingsblood", "Menethil Harbor", "Shadowfang Keep", "Tanaris", "Gadgetzan", "Razorfen Downs", "Onyxia's Lair",
    "Naxx", "Dun Morogh", "the Barrow Deeps", "Alcaz Prison", "rez", "Upper Blackrock Spire", "Durotar",
    "Zul'Gurub", "Ruins of Lordaeron", "Blackrock Depths", "Khadgar's Whisker", "Temple of Atal'Hakkar", "soft res",
    "Astranaar", "Krol'dok Stronghold"};

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Puts the hint names first and the general chat words last, giving "WoW words: lock, Dalaran, ...
// . World of Warcraft chat. ...".
std::string make_wow_prompt() {
    return "WoW words: " + join(LOCAL_WOW_HINT_NAMES, ", ") + ". " + LOCAL_WOW_BASE_PROMPT;
}

}  // namespace

// Built during static initialization from LOCAL_WOW_HINT_NAMES, so it must stay below that vector
// in this same source file; definitions in one file are initialized from top to bottom.
const std::string LOCAL_WOW_PROMPT = make_wow_prompt();

// The fallback for a preset that is not a WoW one and carries no whisper_prompt text of its own.
const char* const LOCAL_GENERIC_PROMPT =
    "World of Warcraft gameplay discussion. Playing as orc warrior, tauren druid, blood elf paladin, undead "
    "warlock, troll shaman, or night elf hunter. Discussing enhancement shaman, restoration druid, protection "
    "warrior, holy paladin, arcane mage, shadow priest, affliction warlock. Running mythic dungeons, heroic raids, "
    "doing quests in Azeroth, Orgrimmar, Stormwind, Ironforge. Fighting bosses like Lich King, Ragnaros, Illidan, "
    "pulling trash mobs, need tank healer and DPS. Using abilities, cooldowns, buffs, debuffs, interrupts, "
    "dispels, cleave and AOE damage. Chat channel prefixes: say, party, raid, guild, officer, yell, instance, "
    "whisper, type. Common short phrases: hi, gg, brb, afk, lol, omw, ty, np, wp, gz.";

namespace {

using Seconds = std::chrono::duration<double>;

// Uses the steady clock, so a change of the system time during a load or a decode cannot distort
// the measured span.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// "{x:.Nf}"
std::string fixed(double x, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

// The log shows a missing text as the word None, while text_or_null() below keeps it as a real
// null in the timing record.
std::string text_or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A context or preset member as text; anything else counts as empty.
std::string member_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The error_code overload makes an unreadable or missing path count as "no file" instead of
// throwing.
bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// Shared body of both _prepare_audio overloads: scale if integer, resample if the rate differs,
// then clip. The result can be empty even for non-empty input, because the new length is rounded
// down: one sample at 44100 Hz gives 0.36, so 0 samples.
template <class Sample>
std::vector<float> prepare(std::span<const Sample> samples, long long source_rate, bool integer) {
    std::vector<float> audio(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. Float input
        // is taken as already scaled.
        audio[i] = integer ? static_cast<float>(samples[i]) / 32768.0f : static_cast<float>(samples[i]);
    }
    // Empty input must skip this block, since audio.size() - 1 below would wrap around. It also
    // means a bad rate is reported only when there are samples to convert.
    if (source_rate != WHISPER_SAMPLE_RATE && !audio.empty()) {
        if (source_rate <= 0) throw LocalWhisperError("Bad sample rate: " + std::to_string(source_rate));
        // One second at 44100 Hz is 44100 * 16000 / 44100 = 16000 samples. The product is taken in
        // double, so long recordings cannot overflow an integer.
        const double scaled = static_cast<double>(audio.size()) * WHISPER_SAMPLE_RATE / static_cast<double>(source_rate);
        const auto length = static_cast<std::size_t>(std::floor(scaled));
        std::vector<float> out(length);
        const std::size_t last = audio.size() - 1;
        // Positions evenly spaced from the first sample to the last, both included.
        const double step = length > 1 ? static_cast<double>(last) / static_cast<double>(length - 1) : 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            // The final position is set to the last sample outright, because i * step may land
            // slightly beside it after rounding. With two samples at 8000 Hz the length is 4 and
            // the step 1/3, so the positions are 0, 1/3, 2/3 and 1.
            double pos = i + 1 == length && length > 1 ? static_cast<double>(last) : static_cast<double>(i) * step;
            auto j = static_cast<std::size_t>(pos);
            // At the last sample there is no right-hand neighbour, so interpolating would read
            // past the end of audio.
            if (j >= last) {
                out[i] = audio[last];
                continue;
            }
            const double a = audio[j], b = audio[j + 1];
            out[i] = static_cast<float>((b - a) * (pos - static_cast<double>(j)) + a);
        }
        audio = std::move(out);
    }
    // Matters for float input, which may arrive outside the range; scaled 16-bit samples already
    // fit.
    for (float& s : audio) s = std::clamp(s, -1.0f, 1.0f);
    return audio;
}

// Reads a little-endian value. The casts to unsigned char stop bytes above 0x7F from being
// sign-extended, and the caller must have checked that both bytes exist.
std::uint16_t u16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
// Low half first: the bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | static_cast<std::uint32_t>(u16(d, at + 2)) << 16; }

}  // namespace

// A variable that is set but empty counts as unset. The environment is read again on each call.
std::filesystem::path LOCAL_MODEL_DIR() {
    const char* env = std::getenv("DECKY_PLUGIN_RUNTIME_DIR");
    std::filesystem::path base = env && *env ? std::filesystem::path(env) : "/home/deck/homebrew/data/nimbrel";
    return base / "models";
}

// Both files are required, so a folder holding just one of them is passed over and the speech
// library receives the plain id.
std::string _model_source(const std::string& model_id) {
    auto folder = LOCAL_MODEL_DIR() / (std::string(LOCAL_MODEL_REPO_PREFIX) + model_id);
    if (is_file(folder / "model.bin") && is_file(folder / "config.json")) return path_utf8(folder);
    return model_id;
}

// Keeps the order of the list and stops at the first name that would pass the limit, without
// trying shorter ones after it. Names of 10 characters cost 12 each: twenty use 240, and the next
// would reach 252, above 250. Entries that are not text, are blank or contain "|" cost nothing.
std::vector<std::string> _prompt_names(const Json& names) {
    std::vector<std::string> out;
    if (!names.is_array()) return out;
    std::size_t used = 0;
    for (const auto& entry : names) {
        if (!entry.is_string()) continue;
        std::string name = collapse_whitespace(entry.get<std::string>());
        if (name.empty() || name.find('|') != std::string::npos) continue;
        std::size_t length = utf8_length(name);
        if (used + length + 2 > LOCAL_PROMPT_NAME_CHARS) break;
        out.push_back(std::move(name));
        used += length + 2;
    }
    return out;
}

// Both conditions must hold, and both comparisons are strict: a segment at exactly 0.6 or exactly
// -1.0 is kept, as is one with either value missing.
bool _looks_made_up(const SpeechSegment& segment) {
    return segment.no_speech_prob && segment.avg_logprob && *segment.no_speech_prob > NOISY_SEGMENT_NO_SPEECH &&
           *segment.avg_logprob < NOISY_SEGMENT_LOGPROB;
}

// set_model_size() passes ids through here before comparing, so asking for "base" while "base.en"
// is set causes no reload.
std::string speech_model_id(const std::string& model_id) { return model_id == "base" ? "base.en" : model_id; }

std::vector<float> _prepare_audio(std::span<const std::int16_t> samples, long long source_rate) {
    return prepare(samples, source_rate, true);
}

std::vector<float> _prepare_audio(std::span<const float> samples, long long source_rate) {
    return prepare(samples, source_rate, false);
}

// Keeps a missing file apart from one that exists but cannot be read, so the error text tells
// which it was.
std::vector<float> _load_wav(const std::filesystem::path& path) {
    auto read = read_file_status(path);
    if (read.status == ReadStatus::missing) throw LocalWhisperError("No such WAV file: " + path.string());
    if (read.status != ReadStatus::ok) {
        throw LocalWhisperError("Could not read " + path.string() + ": " + read.error.message());
    }
    return decode_wav(read.data, path.string());
}

// Walks the file's blocks until it reaches the sound data, checks the format, averages the
// channels and hands the result to the float overload of _prepare_audio. Each read is preceded by
// a length check, because the sizes come from the file itself.
std::vector<float> decode_wav(std::string_view d, const std::string& name) {
    if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) {
        throw LocalWhisperError("Not a WAV file: " + name);
    }
    std::size_t pos = 12;
    bool have_format = false;
    std::uint16_t format = 0, channels = 0, bits = 0, block = 0;
    std::uint32_t rate = 0;
    std::string_view data;
    bool have_data = false;
    while (pos + 8 <= d.size()) {
        const std::uint32_t size = u32(d, pos + 4);
        const std::size_t body = pos + 8;
        // The loop condition guarantees body <= d.size(), so the subtraction cannot wrap. A block
        // claiming more than the file holds is cut to what is there.
        const std::size_t available = std::min<std::size_t>(size, d.size() - body);
        if (d.compare(pos, 4, "fmt ") == 0) {
            // The fields read below reach up to byte 15 of the block, hence the minimum of 16.
            if (available < 16) throw LocalWhisperError("Broken WAV format block: " + name);
            format = u16(d, body);
            channels = u16(d, body + 2);
            rate = u32(d, body + 4);
            block = u16(d, body + 12);
            bits = u16(d, body + 14);
            if (format == 0xFFFE && available >= 26) format = u16(d, body + 24);  // the sub-format's tag
            have_format = true;
        } else if (d.compare(pos, 4, "data") == 0) {
            data = d.substr(body, available);  // a short last block reads what is there
            have_data = true;
            // Nothing after the sound data is looked at, so a format block placed behind it is not
            // found and the file is rejected below.
            break;
        }
        // A skipped block that runs past the end leaves nothing more to find; stopping here also
        // keeps pos from jumping by an oversized length.
        if (size > d.size() - body) break;
        // Blocks start at even offsets, so an odd length is followed by one padding byte: a 5-byte
        // block moves pos by 6.
        pos = body + size + (size & 1);
    }
    if (!have_format || !have_data) throw LocalWhisperError("Not a WAV file: " + name);
    // The bit count is rounded up to whole bytes, so 9 to 16 bits all count as two-byte samples,
    // while 8 and 24 bits are refused.
    if (format != 1 || (bits + 7) / 8 != 2) throw LocalWhisperError("Only 16-bit PCM WAV files are supported");
    // These checks protect the arithmetic below: channels and block are divisors, and a block
    // smaller than two bytes per channel would let a frame's reads run past its end. A larger
    // block is fine; its extra bytes are skipped.
    if (channels == 0 || rate == 0 || block < 2 * channels) {
        throw LocalWhisperError("Broken WAV format block: " + name);
    }
    // An incomplete last frame is dropped: 10 bytes with a block of 4 give 2 frames.
    const std::size_t frames = data.size() / block;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            std::size_t at = f * block + 2 * c;
            auto s = static_cast<std::int16_t>(static_cast<unsigned char>(data[at]) |
                                               static_cast<unsigned char>(data[at + 1]) << 8);
            sum += s;
        }
        // Averaging comes before scaling, so a stereo frame of 16384 and 0 becomes 8192, then
        // 0.25.
        mono[f] = static_cast<float>(sum / channels / 32768.0);
    }
    // The samples are already scaled, so this must pick the float overload; the integer one would
    // divide by 32768 again.
    return _prepare_audio(std::span<const float>(mono), rate);
}

// ---- LocalWhisperMixin ----

LocalWhisperMixin::~LocalWhisperMixin() {
    // The load calls overridable hooks: the host joins it while it still stands.
    std::lock_guard lock(_background_load_mutex);
    // A last resort: where asserts are compiled out, the log line remains and the assignment still
    // joins the thread. The state is a virtual base and is still intact here, but overrides in the
    // derived host no longer apply.
    if (_background_load.joinable()) {
        log_line("Speech model load still running at destruction: join_background_load() was not called");
        assert(!"join_background_load() must run before the host is destroyed");
        _background_load = NamedThread();
    }
}

// The mutex is held for the whole wait, so the load must never take it, and a
// preload_model_in_background() call made meanwhile blocks until the old thread has ended.
void LocalWhisperMixin::join_background_load() {
    std::lock_guard lock(_background_load_mutex);
    _background_load = NamedThread();  // joins a thread that still runs
}

std::string LocalWhisperMixin::_model_location(const std::string& model_id) { return _model_source(model_id); }

std::pair<std::string, std::string> LocalWhisperMixin::_whisper_device() { return {"cpu", "int8"}; }

// Checks for a model before and after taking the lock: the first check spares callers the lock
// once a model exists, the second stops a waiting caller from building it twice. The lock is not
// re-entrant, so nothing called from here may call this again. A failure leaves no model behind,
// so the next call tries afresh.
bool LocalWhisperMixin::_load_model() {
    if (model.get()) return true;
    std::lock_guard lock(_model_lock());
    if (model.get()) return true;  // another caller loaded it while this one waited
    model_loading = true;
    const std::string id = model_size.get();
    log_line("Loading Whisper model: " + id + "...");
    std::string error;
    try {
        auto [device, compute_type] = _whisper_device();
        if (!speech_library) throw LocalWhisperError("no speech library");
        auto built = speech_library->build(_model_location(id), device, compute_type);
        if (!built) throw LocalWhisperError("the speech library gave no model");
        // The model is published before model_loading is cleared, so the flag does not drop while
        // a finished model is still unseen.
        model.set(std::move(built));
        log_line("Model loaded!");
        model_load_error.set(std::nullopt);
        model_loading = false;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    log_line("Failed to load model: " + error);
    model_load_error.set(error);
    model_loading = false;
    // Runs with the model lock still held, so a reporter that triggered a load on this thread
    // would deadlock.
    _report_diagnostic("model.load_failed", error);
    return false;
}

// Test mode turns this off, so that test recordings go to the local model.
bool LocalWhisperMixin::_live_transcription_on() {
    return live_transcriber && live_transcriber->available() && !_local_test_mode_on();
}

// True can also mean that no load was needed: with live transcription on, the local model stays
// unloaded until something calls _load_model().
bool LocalWhisperMixin::preload_model() {
    if (_live_transcription_on()) {
        log_line("Live transcription is on: base.en will load only if live transcription fails");
        return true;
    }
    return _load_model();
}

// Returns without waiting for the load, and its result is not passed back; a failure shows up in
// model_load_error and the diagnostic. The thread captures this, so the object must outlive it.
void LocalWhisperMixin::preload_model_in_background() {
    if (model.get() || model_loading) return;
    std::lock_guard lock(_background_load_mutex);
    // A thread started a moment ago may not hold the model lock yet: it will do the load.
    if (_background_load.running()) return;
    _background_load = NamedThread("NimLocalModelLoad", [this](const StopEvent&) { _load_model(); });
}

// Keeps one test model besides the main one. The old one is released before the new one is built,
// so this cache does not hold two at once, and a failed build leaves it empty for another try. The
// cache has no lock, so calls must not overlap.
std::shared_ptr<SpeechModel> LocalWhisperMixin::_load_test_model(const std::string& model_id) {
    if (_test_model && _test_model->first == model_id) return _test_model->second;
    _test_model.reset();
    log_line("Local whisper test: loading model " + model_id + "...");
    try {
        auto [device, compute_type] = _whisper_device();
        if (!speech_library) throw LocalWhisperError("no speech library");
        auto built = speech_library->build(_model_location(model_id), device, compute_type);
        if (!built) throw LocalWhisperError("the speech library gave no model");
        _test_model.emplace(model_id, built);
        return built;
    } catch (const std::exception& e) {
        log_line("Local whisper test: failed to load " + model_id + ": " + e.what());
        return nullptr;
    }
}

bool LocalWhisperMixin::is_model_ready() { return model.get() != nullptr || _live_transcription_on(); }

// The new id stays set even if its load fails. False therefore means the chosen model could not be
// loaded, not that the old one is back in use.
bool LocalWhisperMixin::set_model_size(const std::string& model_id) {
    const std::string id = speech_model_id(model_id);
    if (id == model_size.get()) return true;
    model_size.set(id);
    model_load_error.set(std::nullopt);
    if (!model.get()) return true;  // the next use loads it
    // The old model must go first, because _load_model() returns at once while one is set. A turn
    // already decoding holds its own shared pointer and keeps the old model alive until it ends.
    model.set(nullptr);
    return _load_model();
}

// The assignment happens only after parsing succeeds, so a missing or broken file leaves the
// previously read context in place, and transcribe() carries on with it.
bool LocalWhisperMixin::load_context() {
    auto read = read_file_status(context_file);
    if (read.status == ReadStatus::missing) return false;
    try {
        if (read.status != ReadStatus::ok) throw std::runtime_error(read.error.message());
        context = Json::parse(read.data);
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("Warning: Could not load context: ") + e.what());
        return false;
    }
}

std::pair<std::optional<std::string>, std::optional<std::string>> LocalWhisperMixin::build_prompt_from_context() {
    return build_prompt_from_context(_language_now());
}

std::pair<std::optional<std::string>, std::optional<std::string>> LocalWhisperMixin::build_prompt_from_context(
    const std::optional<std::string>& language) {
    // The prompts are English text, so another language gets neither prompt nor hotwords. With no
    // language set, they are still used.
    if (language && *language != "en") return {std::nullopt, std::nullopt};

    const Json current = _preset_now();
    std::string base;
    if (_is_wow_preset(current)) {
        base = LOCAL_WOW_PROMPT;
        // The player-names clause (" Players: " + _prompt_names of the learning service's ranked
        // names + ".") is switched off by LOCAL_PROMPT_PLAYER_NAMES.
    } else {
        base = member_text(current, "whisper_prompt");
        if (base.empty()) base = LOCAL_GENERIC_PROMPT;
    }
    std::optional<std::string> base_prompt;
    if (!base.empty()) base_prompt = base;
    // The preset's context_file member acts only as a switch here; the path actually read is the
    // context_file field, in load_context().
    if (member_text(current, "context_file").empty()) return {base_prompt, std::nullopt};

    const std::string zone = member_text(context, "zone");
    const std::string subzone = member_text(context, "subzone");
    const std::string boss = member_text(context, "boss");
    const std::string target = member_text(context, "target");
    std::vector<std::string> party;
    if (context.is_object()) {
        auto it = context.find("party");
        if (it != context.end() && it->is_array()) {
            for (const auto& name : *it) {
                // Entries that are not text do not count towards the five.
                if (name.is_string() && party.size() < 5) party.push_back(name.get<std::string>());
            }
        }
    }

    std::vector<std::string> parts;
    if (!zone.empty()) parts.push_back("Currently in " + zone);
    if (!subzone.empty()) parts.push_back("at " + subzone);
    if (!boss.empty()) parts.push_back("fighting " + boss);
    if (!party.empty()) parts.push_back("with party members " + join(party, ", "));

    std::optional<std::string> prompt = base_prompt;
    // Zone "Tanaris", subzone "Gadgetzan" and party "Ann" and "Bob" append " Currently in Tanaris
    // at Gadgetzan with party members Ann, Bob." to the base prompt.
    if (!parts.empty()) prompt = base + " " + join(parts, " ") + ".";

    std::vector<std::string> hot;
    // Subzone and party names go into the prompt only. A boss that is also the target is listed
    // twice.
    for (const auto* word : {&zone, &boss, &target}) {
        if (!word->empty()) hot.push_back(*word);
    }
    std::optional<std::string> hotwords;
    if (!hot.empty()) hotwords = join(hot, ", ");
    return {prompt, hotwords};
}

// Passes a view, not a copy, so the caller's samples must stay unchanged until the call returns.
// They are taken to be at sample_rate.
std::string LocalWhisperMixin::transcribe_audio(std::span<const std::int16_t> samples) {
    return transcribe(AudioInput{.pcm = samples});
}

std::string LocalWhisperMixin::transcribe_audio(std::span<const float> samples) {
    return transcribe(AudioInput{.floats = samples});
}

std::string LocalWhisperMixin::transcribe_audio(const std::filesystem::path& wav_file) {
    return transcribe(AudioInput{.wav = &wav_file});
}

// Runs one turn from start to finish on the caller's thread. Early returns leave the timing record
// partly filled, with the fields known so far. The record and the context are shared members
// without a lock here, so turns must not overlap.
std::string LocalWhisperMixin::transcribe(const AudioInput& input) {
    auto& timing = _last_local_timing;
    timing = Json::object();
    timing["model_was_loaded"] = model.get() != nullptr;

    auto started = std::chrono::steady_clock::now();
    bool ready = _load_model();
    timing["model_load_s"] = py_round(seconds_since(started), 3);
    if (!ready) {
        log_line("Model not ready, cannot transcribe");
        return "";
    }
    // This copy keeps the model alive for the whole turn, even if set_model_size() drops it
    // meanwhile.
    std::shared_ptr<SpeechModel> use = model.get();
    std::string model_id = model_size.get();

    // Points into the member itself, so the test options must not be replaced while a turn runs.
    const Json* options = _local_whisper_test && _local_whisper_test->is_object() ? &*_local_whisper_test : nullptr;
    if (options) {
        auto it = options->find("model");
        std::string test_id = it != options->end() && it->is_string() ? py_strip(it->get<std::string>()) : "";
        // A test model is loaded on top of the main one, which has already been made ready above.
        // The two timing fields are then overwritten to describe the test model instead.
        if (!test_id.empty() && test_id != model_id) {
            timing["model_was_loaded"] = _test_model && _test_model->first == test_id;
            started = std::chrono::steady_clock::now();
            use = _load_test_model(test_id);
            timing["model_load_s"] = py_round(seconds_since(started), 3);
            if (!use) return "";
            model_id = test_id;
        }
    }
    if (!use) {  // dropped by a model change since the load
        log_line("Model not ready, cannot transcribe");
        return "";
    }

    timing["model"] = model_id;
    load_context();
    // Taken once, so the prompt and the decoder agree on the language even if the setting changes
    // during the turn.
    const std::optional<std::string> language = _language_now();
    auto [prompt, hotwords] = build_prompt_from_context(language);
    if (options) {
        auto it = options->find("prompt");
        // Only an explicit false removes the prompt and hotwords; a missing or non-boolean value
        // leaves them on.
        if (it != options->end() && it->is_boolean() && !it->get<bool>()) {
            prompt.reset();
            hotwords.reset();
        }
    }
    timing["prompt_chars"] = prompt ? utf8_length(*prompt) : 0;
    timing["prompt"] = text_or_null(prompt);
    timing["hotwords"] = text_or_null(hotwords);
    log_line("Context: " + text_or_none(prompt));
    log_line("Hotwords: " + text_or_none(hotwords));

    std::vector<float> audio;
    // A WAV file brings its own rate, while raw samples use sample_rate. An empty integer
    // recording falls through to the empty float span and ends at the check below.
    if (input.wav) {
        audio = _load_wav(*input.wav);
    } else if (!input.pcm.empty()) {
        audio = _prepare_audio(input.pcm, sample_rate);
    } else {
        audio = _prepare_audio(input.floats, sample_rate);
    }
    // Also catches recordings so short that resampling left nothing, and protects the division by
    // audio.size() below.
    if (audio.empty()) {
        log_line("No audio samples to transcribe");
        return "";
    }

    const double seconds = static_cast<double>(audio.size()) / whisper_sample_rate;
    // Peak and loudness go to the log only; a quiet recording is still decoded.
    double peak = 0.0, squares = 0.0;
    for (float s : audio) {
        peak = std::max(peak, static_cast<double>(std::fabs(s)));
        squares += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(squares / static_cast<double>(audio.size()));
    log_line("Prepared audio: duration=" + fixed(seconds, 3) + "s, peak=" + fixed(peak, 4) + ", rms=" + fixed(rms, 4) +
             ", dtype=float32");

    SpeechOptions speech;
    if (options) {
        auto it = options->find("beam_size");
        if (it != options->end() && it->is_number_integer()) {
            // Clamped while still signed, since a negative number cast to size_t would become
            // enormous; 0 and -3 both give 1.
            speech.beam_size = static_cast<std::size_t>(std::max<long long>(1, it->get<long long>()));
        }
    }
    timing["beam_size"] = speech.beam_size;
    timing["audio_s"] = py_round(seconds, 3);
    speech.initial_prompt = prompt;
    speech.hotwords = hotwords;
    speech.language = language;

    started = std::chrono::steady_clock::now();
    std::string text;
    try {
        for (const auto& segment : use->transcribe(audio, speech)) {
            // Dropped segments leave no gap or marker in the text, just a log line with their
            // first 20 characters.
            if (_looks_made_up(segment)) {
                log_line("Local model: dropped a segment heard in noise: " +
                         py_repr(utf8_prefix_chars(segment.text, 20)));
                continue;
            }
            // Joined without a separator, so any space between segments must come from their own
            // text; the strip at the end trims only the outer blanks.
            text += segment.text;
        }
    } catch (const std::exception& e) {
        // Covers decoding alone: an unusable WAV file has already thrown further up, without this
        // diagnostic.
        _report_diagnostic("transcription.failed", std::string(e.what()));
        throw;
    }
    timing["decode_s"] = py_round(seconds_since(started), 3);
    return py_strip(text);
}

}  // namespace nim
