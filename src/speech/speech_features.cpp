/*
 * Turns a recording into a normalised log-Mel matrix and cuts fixed-size windows from it. Each
 * frame is multiplied by a Hann window, transformed, squared into a power spectrum and summed into
 * bands; the logarithm and the scaling then run over the whole matrix, since they depend on its
 * largest value. The Hann window and the filterbanks are built once and shared between calls,
 * while FFT scratch belongs to a single thread.
 */
#include "speech_features.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include "speech_model_file.hpp"

namespace nim::speech {

namespace {

// Linear below 1000 Hz and logarithmic from there on. 500 Hz gives 7.5 mel, 1000 Hz gives 15, and
// 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double hz) {
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    const double logstep = std::log(6.4) / 27.0;
    if (hz >= min_log_hz) return min_log_hz / f_sp + std::log(hz / min_log_hz) / logstep;
    return hz / f_sp;
}

// The inverse of hz_to_mel, so the constants of both must change together: 15 mel gives back 1000
// Hz and 42 mel 6400 Hz.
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
    // A single sample would make the period 0, and the remainder below would divide by zero.
    if (n == 1) return 0;
    // The end samples are not repeated: n = 5 has period 8, so -2 becomes 6 and then 2, while 5
    // becomes 3.
    const long long period = 2 * static_cast<long long>(n) - 2;
    long long r = i % period;
    if (r < 0) r += period;
    if (r >= static_cast<long long>(n)) r = period - r;
    return static_cast<std::size_t>(r);
}

}  // namespace

// The n_mels + 2 edges are evenly spaced in mel. Band i rises from edge i to edge i + 1 and falls
// to edge i + 2, so neighbouring bands overlap.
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
        // A triangle of height 2 / width has area 1 over frequency, which keeps the wide upper
        // bands from outweighing the narrow lower ones.
        const double enorm = 2.0 / (mel_f[i + 2] - mel_f[i]);
        for (int k = 0; k < bins; ++k) {
            // Bins are 16000 / 400 = 40 Hz apart, so bin 200 is 8000 Hz.
            const double freq = static_cast<double>(k) * SAMPLE_RATE_HZ / FFT_SIZE;
            const double lower = (freq - mel_f[i]) / fdiff_lo;
            const double upper = (mel_f[i + 2] - freq) / fdiff_hi;
            // The smaller of the two slopes traces the triangle; outside it one of them is
            // negative and the weight becomes 0.
            w[static_cast<std::size_t>(i) * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

namespace {

// One real FFT of a frame. The configuration holds kissfft's scratch, so each thread has its own.
class FrameFft {
public:
    FrameFft() : cfg_(kiss_fftr_alloc(FFT_SIZE, 0, nullptr, nullptr)) {
        if (!cfg_) throw SpeechError("the FFT could not be set up");
    }
    ~FrameFft() { kiss_fftr_free(cfg_); }
    // The configuration is freed by the destructor, so a copy would free it twice.
    FrameFft(const FrameFft&) = delete;
    FrameFft& operator=(const FrameFft&) = delete;
    // in: FFT_SIZE floats, out: FFT_BINS complex values.
    void run(const float* in, kiss_fft_cpx* out) { kiss_fftr(cfg_, in, out); }

private:
    kiss_fftr_cfg cfg_;
};

const std::vector<float>& hann_window() {
    static const std::vector<float> w = [] {
        std::vector<float> h(FFT_SIZE);
        // Dividing by FFT_SIZE rather than FFT_SIZE - 1 gives the periodic form: h[0] is 0 and
        // h[200] is 1.
        for (int n = 0; n < FFT_SIZE; ++n) h[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / FFT_SIZE));
        return h;
    }();
    return w;
}

// The filterbank as each band's run of non-zero weights: the triangles cover a few bins each.
struct SparseFilters {
    std::vector<int> first, count;  // per band
    std::vector<float> weights;      // the runs, band after band
    std::vector<std::size_t> offset;
};

const SparseFilters& cached_filters(int n_mels) {
    static std::mutex mutex;
    static std::map<int, SparseFilters> cache;
    // The lock is held while a bank is built, so simultaneous first calls build it once. Entries
    // are not changed or erased afterwards, so the returned reference can be read without the
    // lock.
    std::lock_guard lock(mutex);
    auto it = cache.find(n_mels);
    if (it == cache.end()) {
        const std::vector<float> dense = mel_filters(n_mels);
        SparseFilters sf;
        for (int m = 0; m < n_mels; ++m) {
            const float* row = dense.data() + static_cast<std::size_t>(m) * FFT_BINS;
            // Zeros are trimmed from both ends. A band without weights ends with count 0 and adds
            // nothing to the sum.
            int lo = 0, hi = FFT_BINS;
            while (lo < hi && row[lo] == 0.0f) ++lo;
            while (hi > lo && row[hi - 1] == 0.0f) --hi;
            sf.first.push_back(lo);
            sf.count.push_back(hi - lo);
            sf.offset.push_back(sf.weights.size());
            sf.weights.insert(sf.weights.end(), row + lo, row + hi);
        }
        it = cache.emplace(n_mels, std::move(sf)).first;
    }
    return it->second;  // map nodes stay put
}

}  // namespace

void prepare_log_mel(int n_mels) {
    cached_filters(n_mels);
}

Features log_mel(const float* samples, std::size_t count, int n_mels) {
    if (n_mels <= 0) throw SpeechError("feature size must be positive");
    // 160 zero samples appended, then centre padding of 200 by reflection.
    const std::size_t padded_len = count + HOP_SAMPLES;
    // 16000 samples are padded to 16160, which gives 101 frames.
    const std::size_t frames = padded_len / HOP_SAMPLES + 1 - 1;  // centred STFT frames less the last one
    Features f;
    f.n_mels = n_mels;
    f.frames = frames;
    f.data.resize(static_cast<std::size_t>(n_mels) * frames);

    const std::vector<float>& hann = hann_window();
    const SparseFilters& filters = cached_filters(n_mels);
    const long long half = FFT_SIZE / 2;
    // Reflection runs over the padded length, so positions past the recording read the appended
    // zeros before they turn back.
    auto sample = [&](long long pos) {
        const std::size_t i = reflect_index(pos, padded_len);
        return i < count ? samples[i] : 0.0f;
    };

    // Power spectrum and bands, one frame at a time per thread.
    float* mel = f.data.data();
#pragma omp parallel if (frames > 64)
    {
        // Declared inside the parallel region so that threads share neither the FFT scratch nor
        // the buffers.
        FrameFft fft;
        float frame[FFT_SIZE];
        kiss_fft_cpx out[FFT_BINS];
        float power[FFT_BINS];
#pragma omp for schedule(static)
        for (std::size_t t = 0; t < frames; ++t) {
            const long long first = static_cast<long long>(t * HOP_SAMPLES) - half;
            // Frames wholly inside the recording skip the reflection. Frames 0 and 1 start at -200
            // and -40 and need it; frame 2 starts at 120.
            if (first >= 0 && static_cast<std::size_t>(first) + FFT_SIZE <= count) {
                const float* src = samples + first;
                for (int n = 0; n < FFT_SIZE; ++n) frame[n] = src[n] * hann[n];
            } else {
                for (int n = 0; n < FFT_SIZE; ++n) frame[n] = sample(first + n) * hann[n];
            }
            fft.run(frame, out);
            for (int k = 0; k < FFT_BINS; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
            for (int m = 0; m < n_mels; ++m) {
                const float* w = filters.weights.data() + filters.offset[m];
                const float* p = power + filters.first[m];
                float sum = 0.0f;
                for (int k = 0; k < filters.count[m]; ++k) sum += w[k] * p[k];
                // Bands are rows and frames are columns, so threads write to different elements
                // and need no lock.
                mel[static_cast<std::size_t>(m) * frames + t] = sum;
            }
        }
    }
    float top = -INFINITY;
    const std::size_t total = f.data.size();
    float* v = f.data.data();
#pragma omp parallel for reduction(max : top) if (total > 65536)
    for (std::size_t i = 0; i < total; ++i) {
        // The lower limit keeps the logarithm finite: zero power becomes -10.
        v[i] = std::log10(std::max(v[i], 1e-10f));
        top = std::max(top, v[i]);
    }
    // The peak of the whole recording sets the floor, so this needs a second pass. A peak of 2
    // gives a floor of -6 and results from -0.5 to 1.5; pure silence gives -1.5 throughout.
    const float floor = top - 8.0f;
#pragma omp parallel for if (total > 65536)
    for (std::size_t i = 0; i < total; ++i) v[i] = (std::max(v[i], floor) + 4.0f) / 4.0f;
    return f;
}

std::vector<float> Features::window(std::size_t first, std::size_t count) const {
    std::vector<float> out(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES, 0.0f);
    // Besides returning a blank window, this keeps the unsigned frames - first below from wrapping
    // round.
    if (first >= frames) return out;
    const std::size_t take = std::min({static_cast<std::size_t>(WINDOW_FRAMES), frames - first, count});
    for (int m = 0; m < n_mels; ++m) {
        // Each band is copied separately because the row length changes from frames to
        // WINDOW_FRAMES.
        std::copy_n(data.data() + static_cast<std::size_t>(m) * frames + first, take,
                    out.data() + static_cast<std::size_t>(m) * WINDOW_FRAMES);
    }
    return out;
}

}  // namespace nim::speech
