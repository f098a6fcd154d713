#pragma once
// The voice service on its own from the command line: record a fixed time and send,
// repeat that, push-to-talk on a keyboard key, or follow a control file.
#include "nim_key_listener.hpp"
#include "nim_thread.hpp"
#include "wow_voice_chat.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nim {

inline constexpr const char* VOICE_SERVICE_DESCRIPTION = "WoW Voice-to-Chat Service";
inline constexpr const char* DEFAULT_CONTROL_FILE = "wow_voice_control.json";
inline constexpr double CONTROL_FILE_POLL_SECONDS = 0.1;

struct VoiceModeArgs {
    std::string context = "wow_context.json";
    std::string mode = "once";  // "once", "continuous", "push-to-talk", "daemon"
    std::string channel = "say";
    long long duration = 5;      // seconds
    long long pause = 1;         // seconds
    std::string ptt_key = "`";
    std::string control_file = DEFAULT_CONTROL_FILE;
};

struct ParsedVoiceArgs {
    std::optional<VoiceModeArgs> args;  // none: end with exit_code
    int exit_code = 0;                  // 0 after --help, 2 after a bad value
    std::string out;                    // for standard output (the help)
    std::string err;                    // for standard error (usage and the error)
};

// argv without the program's name.
ParsedVoiceArgs parse_voice_args(const std::vector<std::string>& argv, const std::string& program = "wow_voice_chat");
std::string voice_usage(const std::string& program = "wow_voice_chat");
std::string voice_help(const std::string& program = "wow_voice_chat");

// The samples recorded from the Deck's microphone for `duration` seconds (cut short when
// interrupted), or none when nothing arrived. Throws when the microphone can't be opened.
std::optional<AudioChunk> record_audio(VuRUraruZari& voice, double duration = 5,
                                       const StopEvent* interrupted = nullptr);
// A 16 kHz mono 16-bit WAV file of the samples (recorded at `rate`).
void save_audio_to_wav(const AudioChunk& samples, long long rate, const std::filesystem::path& file);

void run_once(VuRUraruZari& voice, double duration = 5, const StopEvent* interrupted = nullptr);
void run_continuous(VuRUraruZari& voice, double duration, double pause, const StopEvent& interrupted);
void run_push_to_talk_keyboard(VuRUraruZari& voice, const std::string& ptt_key, KeyListener& listener,
                               const StopEvent& interrupted);
void run_daemon_mode(VuRUraruZari& voice, const std::filesystem::path& control_file, const StopEvent& interrupted,
                     double poll_seconds = CONTROL_FILE_POLL_SECONDS);

// Whether the control file asks for recording; throws with the reason when it can't be
// read or is not a JSON object.
bool read_control_file(const std::filesystem::path& control_file);

// The command line's whole run: 0, 1 after a failure, 2 after a bad value.
int wow_voice_main(int argc, char** argv);

}  // namespace nim
