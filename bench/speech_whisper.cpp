// Encoder and beam-5 decoding speed of a base.en-shaped model with random weights, against the
// matrix library's single-precision peak measured in the same run.
#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "speech_engine.hpp"

// The writer of the tests' model folders, reused here to make the base.en-shaped folder.
#include "../tests/speech/speech_test_support.cpp"

namespace {

using namespace nim::speech;
namespace fs = std::filesystem;

constexpr std::size_t WIDTH = 512, FFN = 2048, LAYERS = 6, HEADS = 8, MELS = 80;

double encoder_gflop() {
    const double t = 1500, d = WIDTH, f = FFN;
    const double conv = 2 * 3000 * d * MELS * 3 + 2 * t * d * d * 3;
    const double layer = 2 * t * 3 * d * d + 2 * 2 * t * t * d + 2 * t * d * d + 2 * 2 * t * d * f;
    return (conv + LAYERS * layer) / 1e9;
}

// Best of several 2048^3 single-precision products.
double sgemm_peak_gflops() {
    static const double peak = [] {
        init_matmul_threads();
        const std::size_t n = 2048;
        std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
        double best = 0;
        for (int i = 0; i < 12; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            sgemm(n, n, n, a.data(), n, b.data(), n, true, c.data(), n);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, 2.0 * n * n * n / s / 1e9);
        }
        const char* wait = std::getenv("OMP_WAIT_POLICY");
        std::printf("sgemm peak (2048^3, %d threads, OMP_WAIT_POLICY=%s): %.0f GFLOP/s\n", matmul_threads(),
                    wait ? wait : "(default)", best);
        return best;
    }();
    return peak;
}

const fs::path& model_folder() {
    static const fs::path folder = [] {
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
    }();
    return folder;
}

const SpeechModel& model(const std::string& compute) {
    static std::map<std::string, std::unique_ptr<SpeechModel>> models;
    auto& m = models[compute];
    if (!m) m = std::make_unique<SpeechModel>(model_folder(), "cpu", compute);
    return *m;
}

std::vector<float> random_mel() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.5f);
    std::vector<float> mel(MELS * 3000);
    for (float& v : mel) v = u(rng);
    return mel;
}

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Encoder(benchmark::State& state, const std::string& compute) {
    const double peak = sgemm_peak_gflops();
    const SpeechModel& m = model(compute);
    const auto mel = random_mel();
    double seconds = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = m.whisper().encode(mel.data());
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    const double gflops = encoder_gflop() * static_cast<double>(runs) / seconds;
    state.counters["GFLOP/s"] = gflops;
    state.counters["share_of_sgemm_peak_%"] = 100.0 * gflops / peak;
    state.counters["weights_MiB"] = static_cast<double>(m.whisper().weight_bytes()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    std::printf("encoder %s: %.1f ms per 30 s window, %.0f GFLOP/s = %.0f%% of the sgemm peak\n", compute.c_str(),
                1e3 * seconds / static_cast<double>(runs), gflops, 100.0 * gflops / peak);
}

void BM_Decode30Beam5(benchmark::State& state, const std::string& compute) {
    const SpeechModel& m = model(compute);
    const WhisperModel& w = m.whisper();
    const auto encoded = w.encode(random_mel().data());
    const SpecialTokens& sp = w.special();
    TokenRules rules;
    rules.suppress = non_speech_tokens(w.tokenizer());
    rules.suppress.push_back(sp.eot);  // exactly 30 steps
    rules.eot = sp.eot;
    rules.no_timestamps = sp.no_timestamps;
    rules.timestamp_begin = sp.timestamp_begin;
    SearchOptions o;
    o.beam_size = 5;
    o.max_length = 1 + 30;
    for (auto _ : state) {
        WhisperSession session(w, encoded);
        auto r = generate(session, {sp.sot}, 0, sp.no_speech, rules, o);
        benchmark::DoNotOptimize(r.tokens.data());
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK_CAPTURE(BM_Encoder, int8, std::string("int8"))->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Encoder, float32, std::string("float32"))->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Decode30Beam5, int8, std::string("int8"))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Decode30Beam5, float32, std::string("float32"))->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
