// The speech engine's real call path on a base.en-shaped model with random weights, at 8 and 4
// threads and over each body of the matrix products (oneDNN where the build has it, and ours): load
// (with its warm-up pass), front end, encoder per 30 s window (int8 and float32, the first call after
// the load beside the steady one, against the single-precision and 8-bit product peaks of the same
// body measured in the same run), beam-5 decoder steps and peak memory.
//
// Every figure comes from a fresh child process of this program, so that no earlier large
// allocation or warm-up in the same process changes what the engine's own calls cost. The Windows
// build has it too (our body alone), to be run by hand under Wine.
#include <benchmark/benchmark.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nim_paths.hpp"
#include "nim_process.hpp"
#include "speech_engine.hpp"

// The writer of the tests' model folders, reused here to make the base.en-shaped folder.
#include "../tests/speech/speech_test_support.cpp"

namespace {

using namespace nim::speech;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t WIDTH = 512, FFN = 2048, LAYERS = 6, HEADS = 8, MELS = 80;
constexpr int RUNS = 5;            // timed calls per figure (the median is printed)
constexpr std::size_t STEPS = 30;  // decoder steps per beam search
constexpr double CHILD_SECONDS = 1800;  // a loaded machine under Wine is slow, never this slow

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double encoder_gflop() {
    const double t = 1500, d = WIDTH, f = FFN;
    const double conv = 2 * 3000 * d * MELS * 3 + 2 * t * d * d * 3;
    const double layer = 2 * t * 3 * d * d + 2 * 2 * t * t * d + 2 * t * d * d + 2 * 2 * t * d * f;
    return (conv + LAYERS * layer) / 1e9;
}

fs::path model_folder() {
    fs::path p = fs::temp_directory_path() / "nim-bench-base-en";
    if (!fs::exists(p / "model.bin")) {
        testing::TinySpec spec;
        spec.width = WIDTH;
        spec.heads = HEADS;
        spec.ffn = FFN;
        spec.encoder_layers = LAYERS;
        spec.decoder_layers = LAYERS;
        spec.n_mels = MELS;
        testing::write_tiny_model(p, spec);
    }
    return p;
}

double peak_rss_mib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}

// Best of several 2048^3 products, single precision and 8-bit (s8 x s8 -> s32).
void child_peaks() {
    const std::size_t n = 2048;
    const double ops = 2.0 * n * n * n / 1e9;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    double best = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        sgemm(n, n, n, a.data(), n, b.data(), n, true, c.data(), n);
        best = std::max(best, ops / (ms_since(t0) / 1e3));
    }
    std::printf("sgemm_peak %.1f\n", best);
    // The 8-bit product through a layer, as the engine makes it (rows quantized, weight packed once).
    std::vector<float> w(n * n), x(n * n), y(n * n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& v : w) v = uniform(rng);
    for (float& v : x) v = uniform(rng);
    const Linear layer = make_linear(std::move(w), n, n, {}, true);
    double best8 = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        layer.apply(x.data(), n, y.data());
        best8 = std::max(best8, ops / (ms_since(t0) / 1e3));
    }
    std::printf("s8_peak %.1f\n", best8);
}

// The engine as a player's process uses it: build the model, make features, encode each window
// through the same call the transcription makes, then beam-search a window.
void child_engine(const std::string& compute) {
    const fs::path folder = model_folder();
    auto t0 = Clock::now();
    SpeechModel model(folder, "cpu", compute);
    std::printf("load_ms %.1f\n", ms_since(t0));
    const WhisperModel& w = model.whisper();

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(30 * SAMPLE_RATE_HZ);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) + noise(rng);
    }
    std::vector<double> front;
    Features features;
    for (int i = 0; i < RUNS; ++i) {
        t0 = Clock::now();
        features = log_mel(audio.data(), audio.size(), static_cast<int>(MELS));
        front.push_back(ms_since(t0));
        benchmark::DoNotOptimize(features.data.data());
    }
    std::printf("front_first_ms %.1f\nfront_ms %.1f\n", front.front(), median(front));

    const std::vector<float> mel = features.window(0, WINDOW_FRAMES);
    std::vector<double> enc;
    std::vector<float> encoded;
    for (int i = 0; i < RUNS; ++i) {
        t0 = Clock::now();
        encoded = w.encode(mel.data());
        enc.push_back(ms_since(t0));
        benchmark::DoNotOptimize(encoded.data());
    }
    std::printf("encoder_first_ms %.1f\nencoder_ms %.1f\n", enc.front(), median(enc));

    const SpecialTokens& sp = w.special();
    TokenRules rules;
    rules.suppress = non_speech_tokens(w.tokenizer());
    rules.suppress.push_back(sp.eot);  // exactly STEPS steps
    rules.eot = sp.eot;
    rules.no_timestamps = sp.no_timestamps;
    rules.timestamp_begin = sp.timestamp_begin;
    SearchOptions o;
    o.beam_size = 5;
    o.max_length = 1 + STEPS;
    std::vector<double> steps;
    for (int i = 0; i < 3; ++i) {
        WhisperSession session(w, encoded);
        t0 = Clock::now();
        auto r = generate(session, {sp.sot}, 0, sp.no_speech, rules, o);
        steps.push_back(ms_since(t0) / static_cast<double>(STEPS));
        benchmark::DoNotOptimize(r.tokens.data());
    }
    std::printf("step_ms %.2f\n", median(steps));
    std::printf("peak_rss_mib %.1f\n", peak_rss_mib());
}

// Runs this program with "--child" and the arguments, and reads the "key value" lines it prints.
std::map<std::string, double> run_child(const std::vector<std::string>& args) {
    nim::ProcessOptions options;
    options.argv = {nim::path_utf8(nim::test::program_path("bench_speech_whisper")), "--child"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string what;
    for (const std::string& a : args) what += " " + a;
    std::map<std::string, double> out;
    nim::ProcessResult result;
    try {
        result = nim::run_process(options, {}, CHILD_SECONDS);
    } catch (const nim::ProcessError& e) {
        std::fprintf(stderr, "child%s: %s\n", what.c_str(), e.what());
        return out;
    }
    std::istringstream lines(result.out);
    std::string key;
    double value = 0;
    while (lines >> key >> value) out[key] = value;
    if (result.exit_code != 0 || result.timed_out)
        std::fprintf(stderr, "child%s failed (exit %d%s): %s\n", what.c_str(), result.exit_code,
                     result.timed_out ? ", timed out" : "", result.err.c_str());
    return out;
}

int parent() {
    model_folder();
    const char* wait = std::getenv("OMP_WAIT_POLICY");
    std::printf("base.en-shaped random weights; OMP_WAIT_POLICY=%s; our kernels: %s; each figure from a fresh process\n",
                wait ? wait : "(default)", matmul_isa_name(matmul_isa()));
    const std::vector<MatmulBody> bodies = matmul_bodies();
    if (bodies.front() == MatmulBody::OneDnn && !onednn_does_int8())
        std::printf("no VNNI here: the onednn rows' 8-bit products are ours (oneDNN's would saturate)\n");
    std::printf("%-7s %-7s %-8s %8s %9s %11s %11s %8s %8s %9s %9s\n", "threads", "body", "compute", "load_ms",
                "front_ms", "encoder_ms", "enc_first", "%sgemm", "%s8", "step_ms", "rss_MiB");
    for (int threads : {8, 4}) {
        // [body][int8, float32]: encoder and beam-step times, for the comparison under the rows
        std::map<MatmulBody, std::array<double, 4>> figures;
        for (MatmulBody body : bodies) {
            const std::string count = std::to_string(threads), name = matmul_body_name(body);
            const auto peaks = run_child({"peaks", count, name});
            const double sgemm_peak = peaks.count("sgemm_peak") ? peaks.at("sgemm_peak") : 0;
            const double s8_peak = peaks.count("s8_peak") ? peaks.at("s8_peak") : 0;
            int row = 0;
            for (const char* compute : {"int8", "float32"}) {
                auto r = run_child({"engine", count, name, compute});
                const double gflops = encoder_gflop() / (r["encoder_ms"] / 1e3);
                figures[body][row] = r["encoder_ms"];
                figures[body][2 + row++] = r["step_ms"];
                std::printf("%-7d %-7s %-8s %8.0f %9.1f %11.1f %11.1f %7.0f%% %7.0f%% %9.2f %9.0f\n", threads,
                            matmul_body_name(body), compute, r["load_ms"], r["front_ms"], r["encoder_ms"],
                            r["encoder_first_ms"], 100.0 * gflops / sgemm_peak, 100.0 * gflops / s8_peak, r["step_ms"],
                            r["peak_rss_mib"]);
            }
            std::printf("        %s peaks: sgemm %.0f GFLOP/s, 8-bit layer %.0f GOP/s; int8 encoder %.2fx faster than float32\n",
                        matmul_body_name(body), sgemm_peak, s8_peak, figures[body][1] / figures[body][0]);
        }
        if (figures.size() == 2) {
            const auto& own = figures[MatmulBody::Own];
            const auto& dnn = figures[MatmulBody::OneDnn];
            std::printf("        own / onednn at %d threads: int8 encoder %.2fx, float32 encoder %.2fx, int8 beam-5 step %.2fx, "
                        "float32 step %.2fx\n",
                        threads, own[0] / dnn[0], own[1] / dnn[1], own[2] / dnn[2], own[3] / dnn[3]);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child") {
        set_matmul_threads(std::atoi(argv[3]));
        set_matmul_body(std::string(argv[4]) == "own" ? MatmulBody::Own : MatmulBody::OneDnn);
        const std::string what = argv[2];
        if (what == "peaks") {
            child_peaks();
        } else if (what == "engine" && argc >= 6) {
            child_engine(argv[5]);
        } else {
            return 2;
        }
        return 0;
    }
    return parent();
}
