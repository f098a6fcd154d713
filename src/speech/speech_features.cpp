#include "speech_features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "speech_matmul.hpp"
#include "speech_model_file.hpp"

namespace nim::speech {

namespace {

double hz_to_mel(double hz) {
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    const double logstep = std::log(6.4) / 27.0;
    if (hz >= min_log_hz) return min_log_hz / f_sp + std::log(hz / min_log_hz) / logstep;
    return hz / f_sp;
}

double mel_to_hz(double mel) {
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    constexpr double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    if (mel >= min_log_mel) return min_log_hz * std::exp(logstep * (mel - min_log_mel));
    return mel * f_sp;
}

// numpy's "reflect" index for any offset (repeats the reflection for short signals).
std::size_t reflect_index(long long i, std::size_t n) {
    if (n == 1) return 0;
    const long long period = 2 * static_cast<long long>(n) - 2;
    long long r = i % period;
    if (r < 0) r += period;
    if (r >= static_cast<long long>(n)) r = period - r;
    return static_cast<std::size_t>(r);
}

}  // namespace

std::vector<float> mel_filters(int n_mels) {
    const int bins = FFT_BINS;
    const double min_mel = hz_to_mel(0.0);
    const double max_mel = hz_to_mel(SAMPLE_RATE_HZ / 2.0);
    std::vector<double> mel_f(static_cast<std::size_t>(n_mels) + 2);
    for (std::size_t i = 0; i < mel_f.size(); ++i) {
        const double m = min_mel + (max_mel - min_mel) * static_cast<double>(i) / static_cast<double>(n_mels + 1);
        mel_f[i] = mel_to_hz(m);
    }
    std::vector<float> w(static_cast<std::size_t>(n_mels) * bins);
    for (int i = 0; i < n_mels; ++i) {
        const double fdiff_lo = mel_f[i + 1] - mel_f[i];
        const double fdiff_hi = mel_f[i + 2] - mel_f[i + 1];
        const double enorm = 2.0 / (mel_f[i + 2] - mel_f[i]);
        for (int k = 0; k < bins; ++k) {
            const double freq = static_cast<double>(k) * SAMPLE_RATE_HZ / FFT_SIZE;
            const double lower = (freq - mel_f[i]) / fdiff_lo;
            const double upper = (mel_f[i + 2] - freq) / fdiff_hi;
            w[static_cast<std::size_t>(i) * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

Features log_mel(const float* samples, std::size_t count, int n_mels) {
    if (n_mels <= 0) throw SpeechError("feature size must be positive");
    // 160 zero samples appended, then centre padding of 200 by reflection.
    const std::size_t padded_len = count + HOP_SAMPLES;
    const std::size_t frames = padded_len / HOP_SAMPLES + 1 - 1;  // centred STFT frames less the last one
    Features f;
    f.n_mels = n_mels;
    f.frames = frames;
    f.data.assign(static_cast<std::size_t>(n_mels) * frames, 0.0f);

    std::vector<float> padded(samples, samples + count);
    padded.resize(padded_len, 0.0f);
    const long long half = FFT_SIZE / 2;

    // Framed, windowed signal [frames, 400].
    std::vector<float> framed(frames * FFT_SIZE);
    std::vector<double> hann(FFT_SIZE);
    for (int n = 0; n < FFT_SIZE; ++n) hann[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / FFT_SIZE);
    for (std::size_t t = 0; t < frames; ++t) {
        for (int n = 0; n < FFT_SIZE; ++n) {
            const long long pos = static_cast<long long>(t * HOP_SAMPLES) + n - half;
            framed[t * FFT_SIZE + n] = static_cast<float>(padded[reflect_index(pos, padded_len)] * hann[n]);
        }
    }
    // The DFT as a product with a cosine and sine basis [402, 400].
    std::vector<float> basis(2 * FFT_BINS * FFT_SIZE);
    for (int k = 0; k < FFT_BINS; ++k) {
        for (int n = 0; n < FFT_SIZE; ++n) {
            const double ang = 2.0 * std::numbers::pi * static_cast<double>((k * n) % FFT_SIZE) / FFT_SIZE;
            basis[(2 * k) * FFT_SIZE + n] = static_cast<float>(std::cos(ang));
            basis[(2 * k + 1) * FFT_SIZE + n] = static_cast<float>(-std::sin(ang));
        }
    }
    std::vector<float> spec(frames * 2 * FFT_BINS);
    sgemm(frames, 2 * FFT_BINS, FFT_SIZE, framed.data(), FFT_SIZE, basis.data(), FFT_SIZE, true, spec.data(),
          2 * FFT_BINS);
    std::vector<float> power(frames * FFT_BINS);
    for (std::size_t t = 0; t < frames; ++t) {
        for (int k = 0; k < FFT_BINS; ++k) {
            const float re = spec[t * 2 * FFT_BINS + 2 * k];
            const float im = spec[t * 2 * FFT_BINS + 2 * k + 1];
            power[t * FFT_BINS + k] = re * re + im * im;
        }
    }
    // mel [n_mels, frames] = filters [n_mels, 201] x power^T.
    const std::vector<float> filters = mel_filters(n_mels);
    sgemm(static_cast<std::size_t>(n_mels), frames, FFT_BINS, filters.data(), FFT_BINS, power.data(), FFT_BINS, true,
          f.data.data(), frames);
    float top = -INFINITY;
    for (float& v : f.data) {
        v = std::log10(std::max(v, 1e-10f));
        top = std::max(top, v);
    }
    for (float& v : f.data) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
    return f;
}

std::vector<float> Features::window(std::size_t first, std::size_t count) const {
    std::vector<float> out(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES, 0.0f);
    if (first >= frames) return out;
    const std::size_t take = std::min({static_cast<std::size_t>(WINDOW_FRAMES), frames - first, count});
    for (int m = 0; m < n_mels; ++m) {
        std::copy_n(data.data() + static_cast<std::size_t>(m) * frames + first, take,
                    out.data() + static_cast<std::size_t>(m) * WINDOW_FRAMES);
    }
    return out;
}

}  // namespace nim::speech
