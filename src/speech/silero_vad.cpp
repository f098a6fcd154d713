/*
 * Turns audio into speech probabilities in two stages. Loading checks the shape of each tensor it
 * uses and lays the weight matrices out by input once, so that running can do its matrix work
 * through add_product alone. Within a window the samples pass through stack buffers, from
 * magnitudes through the convolutions to the LSTM gates. The weights stay fixed after loading;
 * what changes lives in the caller's State, so the windows of one recording must run in order on
 * the same State, while separate recordings can share a network with a State each.
 */
#include "silero_vad.hpp"

#include <algorithm>
#include <cmath>

#include "nim_files.hpp"

namespace nim::speech {
namespace {

constexpr std::size_t INPUT_SAMPLES = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;  // 576
constexpr std::size_t REFLECT_PAD = 64;
constexpr std::size_t PADDED_SAMPLES = INPUT_SAMPLES + REFLECT_PAD;  // 640
constexpr std::size_t FILTER_LENGTH = 256;
constexpr std::size_t HOP = 128;
constexpr std::size_t BINS = 129;
// (640 - 256) / 128 + 1 = 4, and the last frame starts at 384 and ends exactly at 640.
constexpr std::size_t STFT_FRAMES = (PADDED_SAMPLES - FILTER_LENGTH) / HOP + 1;  // 4
constexpr std::size_t KERNEL = 3;
constexpr std::size_t GATES = 4 * VAD_STATE_SIZE;
// Sizes the patch buffer in run_conv. The widest encoder input is BINS channels, so it fits with
// room to spare.
constexpr std::size_t MAX_CHANNELS = 2 * BINS;

[[noreturn]] void fail(const std::string& what) { throw VadError("voice-activity weights: " + what); }

// The exact shape match is what lets later code index values without checks, since the reader has
// already matched their number to the dims. The reference points into the map and lives only as
// long as it does.
const OnnxTensor& tensor(const std::map<std::string, OnnxTensor>& all, const std::string& name,
                         std::vector<std::int64_t> dims) {
    auto it = all.find(name);
    if (it == all.end()) fail("the file has no tensor " + name + " (not the filter's weights?)");
    if (it->second.dims != dims) fail("tensor " + name + " has an unexpected shape");
    return it->second;
}

// y[out] += sum over j of t[j][out] * x[j]; t is row-major [rows][cols].
// Four input rows per pass keep y in registers longer; no reduction, so the inner loop vectorises
// without reordering any sum. Processors with AVX2 and FMA get their own copy, chosen at load
// (not under the thread sanitizer, whose runtime is not up when the loader chooses).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("arch=x86-64-v3", "default")]]
#endif
[[gnu::noinline]] void add_product(const float* __restrict t, std::size_t rows, std::size_t cols, const float* __restrict x,
                 float* __restrict y) {
    std::size_t j = 0;
    for (; j + 4 <= rows; j += 4) {
        const float x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
        const float* __restrict r0 = t + j * cols;
        const float* __restrict r1 = r0 + cols;
        const float* __restrict r2 = r1 + cols;
        const float* __restrict r3 = r2 + cols;
        for (std::size_t o = 0; o < cols; ++o) y[o] += r0[o] * x0 + r1[o] * x1 + r2[o] * x2 + r3[o] * x3;
    }
    // The rows left over when the count is not a multiple of four: with 7 rows, rows 4 to 6 end up
    // here.
    for (; j < rows; ++j) {
        const float xj = x[j];
        const float* __restrict row = t + j * cols;
        for (std::size_t o = 0; o < cols; ++o) y[o] += row[o] * xj;
    }
}

// [rows][cols] -> [cols][rows]
std::vector<float> transposed(const std::vector<float>& m, std::size_t rows, std::size_t cols) {
    std::vector<float> t(m.size());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
    return t;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// The weight comes as [out][in][3]. Read as [out][in * 3] and transposed, its row i * 3 + k
// belongs to channel i at kernel step k, the same order in which run_conv fills its patch. Shapes
// are not checked here; from_bytes does that first.
SileroVad::Conv SileroVad::make_conv(const OnnxTensor& weight, const OnnxTensor& bias, std::size_t stride) {
    Conv c;
    c.out = static_cast<std::size_t>(weight.dims[0]);
    c.in = static_cast<std::size_t>(weight.dims[1]);
    c.stride = stride;
    c.weight_t = transposed(weight.values, c.out, c.in * KERNEL);
    c.bias = bias.values;
    return c;
}

// Kernel 3, padding 1; x and y are time-major ([frames][channels]).
void SileroVad::run_conv(const Conv& conv, const float* x, std::size_t frames, float* y, std::size_t& out_frames) {
    // Needs at least one frame, or the unsigned subtraction wraps. Since frames is passed by
    // value, a caller may give the same variable for both counts.
    out_frames = (frames + 2 - KERNEL) / conv.stride + 1;
    std::array<float, MAX_CHANNELS * KERNEL> patch{};
    for (std::size_t t = 0; t < out_frames; ++t) {
        // patch[i * 3 + k] = x at time t * stride + k - 1, channel i (zero outside)
        for (std::size_t k = 0; k < KERNEL; ++k) {
            std::size_t at = t * conv.stride + k;  // index into the padded sequence
            // The first test keeps at - 1 from wrapping below zero. With 4 frames, padded
            // positions 0 and 5 are outside.
            bool inside = at >= 1 && at - 1 < frames;
            for (std::size_t i = 0; i < conv.in; ++i) patch[i * KERNEL + k] = inside ? x[(at - 1) * conv.in + i] : 0.0f;
        }
        float* out = y + t * conv.out;
        // add_product only adds, so the bias goes in first as the starting value.
        std::copy(conv.bias.begin(), conv.bias.end(), out);
        add_product(conv.weight_t.data(), conv.in * KERNEL, conv.out, patch.data(), out);
        for (std::size_t o = 0; o < conv.out; ++o) out[o] = std::max(out[o], 0.0f);
    }
}

std::shared_ptr<const SileroVad> SileroVad::load(const std::filesystem::path& onnx_file) {
    auto read = read_file_status(onnx_file);
    if (read.status == ReadStatus::missing) {
        throw VadError("voice-activity weights: " + onnx_file.string() + " is missing (run scripts/setup)");
    }
    if (read.status != ReadStatus::ok) {
        throw VadError("voice-activity weights: cannot read " + onnx_file.string() + ": " + read.error.message());
    }
    // from_bytes knows no path, so its errors are caught and thrown again with the file's name
    // added.
    try {
        return from_bytes(read.data);
    } catch (const VadError& e) {
        throw VadError(std::string(e.what()) + " (" + onnx_file.string() + ")");
    }
}

std::shared_ptr<const SileroVad> SileroVad::from_bytes(std::string_view onnx_bytes) {
    auto all = read_onnx_initializers(onnx_bytes);
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<SileroVad> vad(new SileroVad());

    const auto& basis = tensor(all, "model.stft.forward_basis_buffer", {2 * BINS, 1, FILTER_LENGTH});
    vad->basis_t_ = transposed(basis.values, 2 * BINS, FILTER_LENGTH);

    // Layer i reads widths[i] channels and writes widths[i + 1]: layer 1 goes from 128 to 64 with
    // stride 2.
    const std::array<std::int64_t, 5> widths{BINS, 128, 64, 64, 128};
    const std::array<std::size_t, 4> strides{1, 2, 2, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string base = "model.encoder." + std::to_string(i) + ".reparam_conv.";
        const auto& w = tensor(all, base + "weight", {widths[i + 1], widths[i], KERNEL});
        const auto& b = tensor(all, base + "bias", {widths[i + 1]});
        vad->encoder_[i] = make_conv(w, b, strides[i]);
    }

    const auto S = static_cast<std::int64_t>(VAD_STATE_SIZE);
    const auto& w_ih = tensor(all, "model.decoder.rnn.weight_ih", {4 * S, S});
    const auto& w_hh = tensor(all, "model.decoder.rnn.weight_hh", {4 * S, S});
    const auto& b_ih = tensor(all, "model.decoder.rnn.bias_ih", {4 * S});
    const auto& b_hh = tensor(all, "model.decoder.rnn.bias_hh", {4 * S});
    vad->w_ih_t_ = transposed(w_ih.values, GATES, VAD_STATE_SIZE);
    vad->w_hh_t_ = transposed(w_hh.values, GATES, VAD_STATE_SIZE);
    vad->lstm_bias_.resize(GATES);
    // Both biases are added to the same gates, so one sum made here saves an addition per gate in
    // each window.
    for (std::size_t g = 0; g < GATES; ++g) vad->lstm_bias_[g] = b_ih.values[g] + b_hh.values[g];

    vad->head_weight_ = tensor(all, "model.decoder.decoder.2.weight", {1, S, 1}).values;
    vad->head_bias_ = tensor(all, "model.decoder.decoder.2.bias", {1}).values[0];

    // Covers every tensor the reader kept, used or not. A NaN in the weights could enter the LSTM
    // state and stay there for the windows that follow.
    for (const auto& [name, t] : all) {
        for (float v : t.values) {
            if (!std::isfinite(v)) fail("tensor " + name + " holds a value that is not a finite number");
        }
    }
    return vad;
}

// The caller must supply VAD_WINDOW_SAMPLES readable samples. The call updates state, so running
// the same window twice can give two different results.
float SileroVad::window_probability(State& state, const float* window) const {
    // Context, the window, and a reflection of the last samples on the right.
    std::array<float, PADDED_SAMPLES> x;
    std::copy(state.context.begin(), state.context.end(), x.begin());
    std::copy(window, window + VAD_WINDOW_SAMPLES, x.begin() + VAD_CONTEXT_SAMPLES);
    // Mirrors around the last sample without repeating it: x[576] takes x[574], and x[639] takes
    // x[511].
    for (std::size_t j = 0; j < REFLECT_PAD; ++j) x[INPUT_SAMPLES + j] = x[INPUT_SAMPLES - 2 - j];
    // Saves the window's last 64 samples for the next call. This has to follow the copy of the old
    // context into x, which it overwrites.
    std::copy(x.begin() + INPUT_SAMPLES - VAD_CONTEXT_SAMPLES, x.begin() + INPUT_SAMPLES, state.context.begin());

    // STFT magnitude, time-major [4][129].
    std::array<float, STFT_FRAMES * BINS> spectrum;
    std::array<float, 2 * BINS> parts;
    for (std::size_t t = 0; t < STFT_FRAMES; ++t) {
        parts.fill(0.0f);
        add_product(basis_t_.data(), FILTER_LENGTH, 2 * BINS, x.data() + t * HOP, parts.data());
        for (std::size_t b = 0; b < BINS; ++b) {
            // The first 129 outputs and the second 129 are the two parts of each bin, joined here
            // into one magnitude.
            spectrum[t * BINS + b] = std::sqrt(parts[b] * parts[b] + parts[BINS + b] * parts[BINS + b]);
        }
    }

    // Two buffers take turns as input and output, because run_conv cannot write over what it
    // reads. The first layer's 4 x 128 output fills one completely; the frame count then goes 4,
    // 2, 1, 1.
    std::array<float, STFT_FRAMES * 128> a, b;
    std::size_t frames = STFT_FRAMES;
    run_conv(encoder_[0], spectrum.data(), frames, a.data(), frames);
    run_conv(encoder_[1], a.data(), frames, b.data(), frames);
    run_conv(encoder_[2], b.data(), frames, a.data(), frames);
    run_conv(encoder_[3], a.data(), frames, b.data(), frames);
    const float* features = b.data();  // one frame of 128

    std::array<float, GATES> gates;
    // All gates are computed from the previous h before the loop below starts to overwrite it.
    std::copy(lstm_bias_.begin(), lstm_bias_.end(), gates.begin());
    add_product(w_ih_t_.data(), VAD_STATE_SIZE, GATES, features, gates.data());
    add_product(w_hh_t_.data(), VAD_STATE_SIZE, GATES, state.h.data(), gates.data());
    const std::size_t S = VAD_STATE_SIZE;
    float logit = head_bias_;
    for (std::size_t j = 0; j < S; ++j) {
        float i = sigmoid(gates[j]);
        float f = sigmoid(gates[S + j]);
        float g = std::tanh(gates[2 * S + j]);
        float o = sigmoid(gates[3 * S + j]);
        // The cell is updated first because the new h is taken from the new cell.
        state.c[j] = f * state.c[j] + i * g;
        state.h[j] = o * std::tanh(state.c[j]);
        // The head is a ReLU and a weighted sum, folded into the same loop.
        logit += head_weight_[j] * std::max(state.h[j], 0.0f);
    }
    return sigmoid(logit);
}

// Starts from a fresh State, so each call is a recording of its own and the network itself is not
// changed. Empty audio gives an empty result.
std::vector<float> SileroVad::probabilities(std::span<const float> audio) const {
    // Rounds up: 1000 samples give (1000 + 511) / 512 = 2 windows.
    std::size_t windows = (audio.size() + VAD_WINDOW_SAMPLES - 1) / VAD_WINDOW_SAMPLES;
    std::vector<float> out;
    out.reserve(windows);
    State state;
    std::array<float, VAD_WINDOW_SAMPLES> last{};
    for (std::size_t w = 0; w < windows; ++w) {
        std::size_t from = w * VAD_WINDOW_SAMPLES;
        const float* window = audio.data() + from;
        // True only for a short final window. With 1000 samples, 488 are copied and the other 24
        // stay at the zeros last was created with, which also avoids reading past the audio.
        if (audio.size() - from < VAD_WINDOW_SAMPLES) {
            std::copy(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.end(), last.begin());
            window = last.data();
        }
        out.push_back(window_probability(state, window));
    }
    return out;
}

}  // namespace nim::speech
