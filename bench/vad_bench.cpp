// The voice-activity filter on 30 s of 16 kHz audio: the whole pass and the cost of one window.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vad_speech.hpp"

namespace {

std::vector<float> test_audio(std::size_t samples) {
    // Tones that come and go, over a little noise: the cost does not depend on the content, but
    // the timestamps pass then has chunks to find.
    std::vector<float> out(samples);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        noise = noise * 1664525u + 1013904223u;
        double t = static_cast<double>(i) / nim::speech::VAD_SAMPLE_RATE;
        bool on = static_cast<long>(t / 2.5) % 2 == 0;
        double tone = on ? 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 710 * t) : 0.0;
        out[i] = static_cast<float>(tone + 0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return out;
}

void BM_VadThirtySeconds(benchmark::State& state) {
    auto vad = nim::speech::SileroVad::load(nim::speech::default_vad_weights());
    const auto audio = test_audio(30 * nim::speech::VAD_SAMPLE_RATE);
    const double windows = std::ceil(static_cast<double>(audio.size()) / nim::speech::VAD_WINDOW_SAMPLES);
    for (auto _ : state) {
        auto chunks = nim::speech::speech_chunks(*vad, audio);
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["windows"] = windows;
    // seconds per window
    state.counters["per_window"] =
        benchmark::Counter(windows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VadThirtySeconds)->Unit(benchmark::kMillisecond);

}  // namespace
