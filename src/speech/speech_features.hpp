#pragma once
// The log-Mel front end: 16 kHz samples to normalised log-Mel frames, 100 frames a second.
#include <cstddef>
#include <vector>

namespace nim::speech {

constexpr int SAMPLE_RATE_HZ = 16000;
constexpr int FFT_SIZE = 400;
constexpr int HOP_SAMPLES = 160;
constexpr int WINDOW_FRAMES = 3000;  // one 30 s window
constexpr int FFT_BINS = FFT_SIZE / 2 + 1;

// The filterbank, [n_mels, 201] row-major.
std::vector<float> mel_filters(int n_mels);

struct Features {
    int n_mels = 0;
    std::size_t frames = 0;  // samples / 160 + 1
    std::vector<float> data;  // [n_mels, frames] row-major

    // Frames [first, first + count) as [n_mels, 3000] (count at most 3000), padded with 0.0.
    std::vector<float> window(std::size_t first, std::size_t count) const;
};

Features log_mel(const float* samples, std::size_t count, int n_mels);
// Plans the FFT and builds the filterbank ahead of the first call.
void prepare_log_mel(int n_mels);

}  // namespace nim::speech
