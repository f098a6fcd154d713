// Runs the transcription step on a WAV file with a model folder and prints the transcript and
// the timing record: the whole path (filter, prompt, model, drop rule) on a real model.
//   nim_transcribe [options] FILE.wav MODEL_FOLDER
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "nim_json.hpp"
#include "nim_local.hpp"
#include "vad_whisper_library.hpp"

namespace {

// Goes to stdout with exit code 0 when help was asked for, and to stderr with exit code 2 when the
// arguments are wrong.
const char* const USAGE =
    "usage: nim_transcribe [--language CODE|auto] [--beam N] [--compute int8|float32] [--context FILE]\n"
    "                      [--no-prompt] [--vad-weights FILE] FILE.wav MODEL_FOLDER\n";

// Replaces the mixin's model lookup and device choice with fixed answers, so a run uses the folder
// and compute type from the command line, on the CPU.
class CommandHost : public nim::LocalWhisperMixin {
public:
    std::string folder;
    std::string compute_type = "int8";

    // Joined here rather than left to the base class: once this destructor ends, folder and
    // compute_type are gone, and a load still running could call the overrides below.
    ~CommandHost() override { join_background_load(); }
    std::string _model_location(const std::string&) override { return folder; }
    std::pair<std::string, std::string> _whisper_device() override { return {"cpu", compute_type}; }
};

}  // namespace

int main(int argc, char** argv) {
    CommandHost host;
    host.preset = nim::Json{{"name", "World of Warcraft"}, {"context_file", "wow_context.json"}};
    host.transcription_language = "en";
    host.context_file = "";
    std::string vad_weights = nim::speech::WhisperLibrary::default_vad_weights_path().string();
    nim::Json test = nim::Json::object();
    std::string wav;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Taking the value moves i forward, so the loop's own increment then steps past it. An
        // option standing last has no value and ends the program with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(USAGE, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--language") {
            std::string code = value();
            if (code == "auto" || code.empty()) {
                // An empty optional stands for automatic detection, where the default above is
                // "en".
                host.transcription_language.reset();
            } else {
                host.transcription_language = code;
            }
        } else if (arg == "--beam") {
            try {
                // Text that is not a number and a number too large for long long both throw, and
                // the handler answers with the usage text.
                test["beam_size"] = std::stoll(value());
            } catch (const std::exception&) {
                std::fputs(USAGE, stderr);
                return 2;
            }
        } else if (arg == "--compute") {
            host.compute_type = value();
        } else if (arg == "--context") {
            host.context_file = value();
        } else if (arg == "--no-prompt") {
            test["prompt"] = false;
        } else if (arg == "--vad-weights") {
            vad_weights = value();
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (wav.empty()) {
            wav = arg;
        } else if (host.folder.empty()) {
            host.folder = arg;
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (wav.empty() || host.folder.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Set only when --beam or --no-prompt put something in, so a plain run leaves the field as the
    // host made it.
    if (!test.empty()) host._local_whisper_test = test;
    host.speech_library = std::make_shared<nim::speech::WhisperLibrary>(vad_weights);
    host.model_size.set(host.folder);

    try {
        std::string text = host.transcribe_audio(std::filesystem::path(wav));
        // Read after the transcription and reported after both prints: a model that failed to load
        // still gives its transcript and timing lines, then exit code 1.
        const auto error = host.model_load_error.get();
        std::printf("Transcript: %s\n", text.c_str());
        std::printf("Timing: %s\n", nim::dump_json(host._last_local_timing).c_str());
        if (error) {
            std::fprintf(stderr, "nim_transcribe: the model did not load: %s\n", error->c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nim_transcribe: %s\n", e.what());
        return 1;
    }
}
