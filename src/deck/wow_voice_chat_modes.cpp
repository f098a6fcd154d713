// The command-line modes of the voice service and its entry.
#include "wow_voice_chat_modes.hpp"

#include "nim_cleanup.hpp"
#include "nim_companion_util.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_portaudio.hpp"
#include "vad_speech.hpp"
#include "vad_whisper_library.hpp"
#include "wow_voice_chat_deck.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nim {

namespace fs = std::filesystem;

namespace {

// parse_voice_args checks against these two lists, but the help texts in option_help spell the
// choices out again, so both must change together. wow_voice_main treats every mode it doesn't
// name as daemon, so a new mode needs its own branch there.
const std::vector<std::string> MODES = {"once", "continuous", "push-to-talk", "daemon"};
const std::vector<std::string> CHANNELS = {"say", "party", "raid", "guild", "officer", "yell", "instance", "auto"};

struct OptionHelp {
    const char* flag;
    const char* metavar;  // shown after the flag
    std::string help;
};

// This table feeds the usage line, the help text and the parser's test for known flags. A new flag
// also needs a branch in parse_voice_args, or its value ends up in control_file. The defaults
// named here are only text; the values in force come from VoiceModeArgs.
std::vector<OptionHelp> option_help() {
    return {
        {"--context", "CONTEXT", "Path to WoW context JSON file"},
        {"--mode", "{once,continuous,push-to-talk,daemon}", "Recording mode (default: once)"},
        {"--channel", "{say,party,raid,guild,officer,yell,instance,auto}",
         "Default chat channel (default: say). Use 'auto' to detect from context or voice prefix"},
        {"--duration", "DURATION", "Recording duration in seconds for 'once' and 'continuous' modes (default: 5)"},
        {"--pause", "PAUSE", "Pause between recordings in continuous mode (default: 1)"},
        {"--ptt-key", "PTT_KEY", "Push-to-talk key for 'push-to-talk' mode (default: `)"},
        {"--control-file", "CONTROL_FILE", "Control file path for 'daemon' mode (default: wow_voice_control.json)"},
    };
}

// For once and daemon this gives 'once', 'daemon', with the quotes included.
std::string quoted_choices(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "'" : ", '") + v + "'";
    return out;
}

// Accepts one optional sign followed by digits only: "+5" gives 5 and "-3" gives -3, while "",
// "-", " 5" and "5.0" give none. The check comes first because stoll by itself would skip leading
// spaces and stop quietly at the first other character.
std::optional<long long> whole_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        // Digits that don't fit a long long make stoll throw, and that counts as not a number too.
        return std::nullopt;
    }
}

// "5" for whole seconds, else the shortest form.
std::string seconds_text(double s) {
    // 5.0 becomes "5" and 0.25 stays "0.25". The bound keeps the cast within the range of long
    // long; larger values take the %g form.
    if (s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Sleeps, cut short when interrupted; true when interrupted.
bool pause_for(double seconds, const StopEvent* interrupted) {
    if (interrupted) return interrupted->wait(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return false;
}

// Writes the lowest byte first, as WAV needs, whatever the byte order of the machine: 16000 is
// 0x3E80, so four bytes come out as 80 3E 00 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A file in the temporary folder that is gone again when this ends.
class TempWav {
public:
    TempWav() {
        std::string pattern = (fs::temp_directory_path() / "nimbrel-XXXXXX.wav").string();
        // The 4 is the length of ".wav", which must stay behind the six X characters that mkstemps
        // replaces in place. The call also creates the file, so the name is taken from here on;
        // save_audio_to_wav later opens it by path and overwrites it.
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary file");
        ::close(fd);
        path_ = pattern;
    }
    ~TempWav() {
        std::error_code ec;
        fs::remove(path_, ec);  // a file already gone is fine
    }
    // A copy would delete the same file a second time, possibly while the other object still uses
    // it.
    TempWav(const TempWav&) = delete;
    TempWav& operator=(const TempWav&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void stopping_line() {
    log_line("");
    log_line("Stopping service...");
}

}  // namespace

// ---- the command line ----

std::string voice_usage(const std::string& program) {
    std::string out = "usage: " + program + " [-h]";
    for (const auto& o : option_help()) out += std::string(" [") + o.flag + " " + o.metavar + "]";
    return out + "\n";
}

std::string voice_help(const std::string& program) {
    std::string out = voice_usage(program) + "\n" + VOICE_SERVICE_DESCRIPTION + "\n\noptions:\n";
    out += "  -h, --help            show this help message and exit\n";
    // The help text starts in column 24 on a line of its own, in line with the text of the -h
    // entry.
    for (const auto& o : option_help()) out += std::string("  ") + o.flag + " " + o.metavar + "\n                        " + o.help + "\n";
    return out;
}

// Reads the arguments from left to right and stops at the first error or help flag; when a flag is
// repeated, the last value wins. Empty args in the result mean the program should print out and
// err and leave with exit_code, which is 0 for help and 2 for an error.
ParsedVoiceArgs parse_voice_args(const std::vector<std::string>& argv, const std::string& program) {
    ParsedVoiceArgs r;
    VoiceModeArgs a;
    auto fail = [&](const std::string& why) {
        r.args.reset();
        r.exit_code = 2;
        r.err = voice_usage(program) + program + ": error: " + why + "\n";
        return r;
    };
    for (std::size_t i = 0; i < argv.size(); ++i) {
        std::string flag = argv[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only, so "--context=a=b" gives the value "a=b".
        // Single-dash arguments are never split.
        if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        }
        if (flag == "-h" || flag == "--help") {
            r.exit_code = 0;
            r.out = voice_help(program);
            return r;
        }
        const auto known = option_help();
        const auto it = std::find_if(known.begin(), known.end(), [&](const OptionHelp& o) { return flag == o.flag; });
        // The flag must match in full; shortened forms are refused. The message shows the argument
        // as typed, including any "=value" part.
        if (it == known.end()) return fail("unrecognized arguments: " + argv[i]);
        if (!value) {
            if (i + 1 >= argv.size()) return fail("argument " + flag + ": expected one argument");
            // The next argument is taken whatever it looks like: "--pause --mode" makes "--mode"
            // the value of --pause, which then fails as a number. Advancing i keeps it from being
            // read again as a flag.
            value = argv[++i];
        }
        const std::string arg = std::string("argument ") + it->flag + ": ";
        if (flag == "--context") {
            a.context = *value;
        } else if (flag == "--mode") {
            if (std::find(MODES.begin(), MODES.end(), *value) == MODES.end())
                return fail(arg + "invalid choice: '" + *value + "' (choose from " + quoted_choices(MODES) + ")");
            a.mode = *value;
        } else if (flag == "--channel") {
            if (std::find(CHANNELS.begin(), CHANNELS.end(), *value) == CHANNELS.end())
                return fail(arg + "invalid choice: '" + *value + "' (choose from " + quoted_choices(CHANNELS) + ")");
            a.channel = *value;
        } else if (flag == "--duration" || flag == "--pause") {
            const auto n = whole_number(*value);
            if (!n) return fail(arg + "invalid int value: '" + *value + "'");
            (flag == "--duration" ? a.duration : a.pause) = *n;
        } else if (flag == "--ptt-key") {
            a.ptt_key = *value;
        } else {
            // Only --control-file is left here, as unknown flags were turned away above.
            a.control_file = *value;
        }
    }
    r.args = a;
    return r;
}

// ---- recording ----

std::optional<AudioChunk> record_audio(VuRUraruZari& voice, double duration, const StopEvent* interrupted) {
    log_line("Recording for " + seconds_text(duration) + " seconds...");
    {
        // Leftover chunks are dropped before the stream opens, so that the clip holds nothing from
        // an earlier recording. The lock is needed because the audio callback shares the queue.
        std::lock_guard lock(voice.audio_mutex);
        voice.audio_queue.clear();
    }
    if (!voice.audio) throw std::runtime_error("no audio library");
    // Throws when the PipeWire input is missing, which happens before any stream is opened.
    const std::optional<int> device = voice._get_pipewire_input_device();
    auto stream = voice.audio->open_input(device, static_cast<int>(voice.sample_rate), 1, "int16",
                                          [&voice](const AudioChunk& c, std::size_t frames, const std::string& s) {
                                              voice.audio_callback(c, frames, s);
                                          });
    stream->start();
    // An interruption only shortens the clip: the stream is still stopped and closed, and what was
    // recorded so far is returned.
    pause_for(duration, interrupted);
    stream->stop();
    stream->close();
    std::vector<AudioChunk> chunks;
    {
        std::lock_guard lock(voice.audio_mutex);
        // Swapping takes the chunks out in one short step under the lock and leaves the shared
        // queue empty; the joining below then works on a private copy.
        chunks.swap(voice.audio_queue);
    }
    if (chunks.empty()) return std::nullopt;
    AudioChunk all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

void save_audio_to_wav(const AudioChunk& samples, long long rate, const fs::path& file) {
    // The header below states 16000 frames per second whatever rate is passed in, so the prepared
    // samples must be at that rate or the clip would play at the wrong speed.
    const std::vector<float> prepared = _prepare_audio(std::span<const std::int16_t>(samples), rate);
    std::string pcm;
    pcm.reserve(prepared.size() * 2);
    for (float f : prepared) {
        // A sample of 1.0 scales to 32768, one more than 16 bits can hold, and is limited to
        // 32767; -1.0 fits exactly as -32768. Without the limit the cast would be undefined for
        // such values.
        const double scaled = std::clamp(static_cast<double>(f) * 32768.0, -32768.0, 32767.0);
        put_le(pcm, static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled))), 2);
    }
    std::string wav = "RIFF";
    // The RIFF size leaves out its own 8 bytes, so it is the 44-byte header less 8, plus the
    // samples. Five seconds make 80000 samples or 160000 bytes, and the field holds 160036.
    put_le(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);           // PCM
    put_le(wav, 1, 2);           // mono
    put_le(wav, 16000, 4);       // frames per second
    put_le(wav, 16000 * 2, 4);   // bytes per second
    put_le(wav, 2, 2);           // bytes per frame
    put_le(wav, 16, 2);          // bits per sample
    wav += "data";
    put_le(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    wav += pcm;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    if (!out) throw std::runtime_error("could not write " + file.string());
}

// ---- the modes ----

void run_once(VuRUraruZari& voice, double duration, const StopEvent* interrupted) {
    // After an interruption the shortened clip is still transcribed and sent like a full one.
    const auto samples = record_audio(voice, duration, interrupted);
    if (!samples) {
        log_line("No audio recorded");
        return;
    }
    // Lives until the function ends, so the recording is deleted on each way out, also when the
    // transcription throws.
    TempWav wav;
    save_audio_to_wav(*samples, voice.sample_rate, wav.path());
    log_line("Transcribing...");
    std::string text = voice.transcribe_audio(wav.path());
    text = _postprocess_transcription(text, nullptr);
    log_line("Transcribed: " + text);
    // An empty transcription is logged but nothing goes to the chat.
    if (!text.empty()) voice.send_to_wow_chat(text);
}

void run_continuous(VuRUraruZari& voice, double duration, double pause, const StopEvent& interrupted) {
    log_line("Starting continuous voice-to-chat service...");
    log_line("Recording " + seconds_text(duration) + "s clips with " + seconds_text(pause) + "s pause between");
    log_line("Press Ctrl+C to stop");
    while (!interrupted.is_set()) {
        run_once(voice, duration, &interrupted);
        // The first test catches an interruption during the clip or its transcription; the second
        // ends the pause early.
        if (interrupted.is_set() || interrupted.wait(pause)) break;
    }
    stopping_line();
}

void run_push_to_talk_keyboard(VuRUraruZari& voice, const std::string& ptt_key, KeyListener& listener,
                               const StopEvent& interrupted) {
    log_line("Push-to-talk mode: Hold '" + ptt_key + "' to record, release to transcribe");
    log_line("Press Ctrl+C to stop");
    // Set by the listener thread when it ends for whatever reason, so that the loop below doesn't
    // wait for Ctrl+C with nobody listening to the keys.
    StopEvent listener_stop;
    std::mutex error_mutex;
    std::exception_ptr error;
    // the listener's own thread runs the whole turn
    NamedThread keys("key-listener", [&](const StopEvent& stop) {
        try {
            listener.run(
                [&](const KeyEvent& e) {
                    // Keys without a character and all other keys are ignored. The comparison is
                    // exact, so the push-to-talk key must be given just as the listener reports
                    // it.
                    if (!e.character || *e.character != ptt_key) return;
                    if (e.pressed)
                        voice.start_recording();
                    else
                        voice.stop_recording();
                },
                stop);
        } catch (...) {
            // An exception leaving a thread's function would end the whole process. It is kept
            // here and thrown again on the caller's thread.
            std::lock_guard lock(error_mutex);
            error = std::current_exception();
        }
        listener_stop.set();
    });
    // The wait is also the loop's pause: both events are looked at about ten times a second.
    while (!interrupted.wait(0.1) && !listener_stop.is_set()) {
    }
    keys.request_stop();
    // Replacing the thread object joins the old thread. This must come before the test of
    // is_recording, so that no key event can start a turn afterwards, and before the locals that
    // the thread refers to go away.
    keys = NamedThread();
    // Ends the turn of a key that was still held when the mode stopped.
    if (voice.is_recording) voice.stop_recording();
    {
        std::lock_guard lock(error_mutex);
        // A failed listener thus reaches wow_voice_main as an error and gives exit code 1, without
        // the stopping lines.
        if (error) std::rethrow_exception(error);
    }
    stopping_line();
}

bool read_control_file(const fs::path& control_file) {
    const ReadResult r = read_file_status(control_file);
    // A status other than ok may come without an error code; the file is then reported as gone,
    // which can happen between the caller's exists test and this read.
    if (r.status != ReadStatus::ok) throw std::runtime_error(r.error ? r.error.message() : std::string("the file is gone"));
    const Json doc = Json::parse(r.data);  // throws with the parser's reason
    if (!doc.is_object()) throw std::runtime_error("the control file is not a JSON object");
    const auto it = doc.find("recording");
    // A missing "recording" counts as false, so a file holding just {} ends a running recording.
    // Other values are judged by truthy and need not be JSON booleans.
    return it != doc.end() && companion_detail::truthy(*it);
}

void run_daemon_mode(VuRUraruZari& voice, const fs::path& control_file, const StopEvent& interrupted,
                     double poll_seconds) {
    log_line("Daemon mode: Watching " + control_file.string() + " for commands");
    log_line("Commands: {\"recording\": true} or {\"recording\": false}");
    log_line("Press Ctrl+C to stop");
    // What this loop last asked for, not the voice service's own state; it turns the level in the
    // file into single start and stop calls.
    bool recording = false;
    while (!interrupted.wait(poll_seconds)) {
        std::error_code ec;
        // A missing file is no command: a recording that runs goes on until a file says false or
        // the mode ends.
        if (!fs::exists(control_file, ec)) continue;
        bool want = false;
        try {
            want = read_control_file(control_file);
        } catch (const std::exception& e) {
            log_line(std::string("Error reading control file: ") + e.what());
            // An unreadable file changes nothing either, and the next poll tries again, so a file
            // caught half written does no harm beyond a log line.
            continue;
        }
        // Acts on changes only: polls that read true, true, false give one start and one stop. A
        // file that already says true when the mode begins starts a recording at the first poll.
        if (want && !recording) {
            voice.start_recording();
            recording = true;
        } else if (!want && recording) {
            voice.stop_recording();
            recording = false;
        }
    }
    stopping_line();
    // Without this, an interruption during a recording would leave it running when the mode
    // returns.
    if (recording) voice.stop_recording();
}

// ---- the entry ----

namespace {

// Ctrl+C (and a stop request) set the event; every thread of the process blocks the two
// signals, so only this one ever sees them.
class SignalWatch {
public:
    SignalWatch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // Blocking works per thread and is inherited by threads created later. It must happen
        // before thread_ starts, and the object must exist before the service creates its own
        // threads, or a signal could reach one of those and end the process.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            const timespec tick{0, 100'000'000};
            while (!done_.is_set()) {
                // Gives the signal's number, or -1 when the 0.1 s pass without one; the short
                // limit lets the loop notice done_. Further signals are taken as well and merely
                // set the event again.
                if (sigtimedwait(&set_, nullptr, &tick) > 0) interrupted.set();
            }
        });
    }
    ~SignalWatch() {
        // The order matters: joining before done_ is set would wait forever.
        done_.set();
        thread_.join();
    }
    StopEvent interrupted;

private:
    sigset_t set_;
    StopEvent done_;
    std::thread thread_;
};

}  // namespace

int wow_voice_main(int argc, char** argv) {
    // Before anything reads a setting: every file of the service lies in the Deck's folder.
    apply_deck_config_folders();
    // The program's shipped files (the voice-activity weights) lie beside it.
    if (const fs::path self = program_file(); !self.empty()) speech::set_vad_weights_folder(self.parent_path());
    // Leaves out the program name, and copes with an argc of 0, where there is none to leave out.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedVoiceArgs parsed = parse_voice_args(args);
    if (!parsed.args) {
        // Help fills only out and a parse error only err, so one of the two writes is empty.
        std::cout << parsed.out << std::flush;
        std::cerr << parsed.err << std::flush;
        return parsed.exit_code;
    }
    const VoiceModeArgs& a = *parsed.args;
    SignalWatch signals;  // before any thread starts, so each inherits the blocked signals
    try {
        DeckVoiceOptions o;
        o.voice.context_file = a.context;
        // "auto": a spoken channel word still picks another channel
        o.voice.default_channel = a.channel == "auto" ? "say" : a.channel;
        o.voice.audio = make_portaudio_library();
        o.voice.speech_library = std::make_shared<speech::WhisperLibrary>();
        // Built after signals and therefore destroyed before it, so the two signals stay handled
        // while the service is taken down.
        DeckVoiceChat voice(std::move(o));
        voice.init();
        if (a.mode == "once") {
            // The other modes run until they are interrupted; this one ends by itself after one
            // clip, and Ctrl+C just cuts its recording short.
            run_once(voice, static_cast<double>(a.duration), &signals.interrupted);
        } else if (a.mode == "continuous") {
            run_continuous(voice, static_cast<double>(a.duration), static_cast<double>(a.pause), signals.interrupted);
        } else if (a.mode == "push-to-talk") {
            auto listener = InputEventListener::open_keyboards();
            run_push_to_talk_keyboard(voice, a.ptt_key, *listener, signals.interrupted);
        } else {
            run_daemon_mode(voice, a.control_file, signals.interrupted);
        }
        // Reached when a mode returns normally, Ctrl+C included, and then the exit code is 0. An
        // exception skips this call, leaves the cleanup to the destructor and ends with 1.
        voice.shutdown();
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        return 1;
    }
    return 0;
}

}  // namespace nim
