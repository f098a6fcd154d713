#pragma once
// The voice-activity network (Silero v6, 16 kHz), computed by our own code from the weights of its
// ONNX file: per 512-sample window with the 64 samples before it as context, a fixed STFT, four
// convolutions, an LSTM cell whose state runs on from window to window, and a sigmoid.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "silero_onnx.hpp"

namespace nim::speech {

constexpr int VAD_SAMPLE_RATE = 16000;
constexpr std::size_t VAD_WINDOW_SAMPLES = 512;
constexpr std::size_t VAD_CONTEXT_SAMPLES = 64;
constexpr std::size_t VAD_STATE_SIZE = 128;

class SileroVad {
public:
    // What runs on from one window to the next within one recording; a fresh one starts a recording.
    struct State {
        std::array<float, VAD_STATE_SIZE> h{};
        std::array<float, VAD_STATE_SIZE> c{};
        std::array<float, VAD_CONTEXT_SAMPLES> context{};
    };

    // Throws VadError naming the file and the reason when it is missing, unreadable or not the
    // filter's weights.
    static std::shared_ptr<const SileroVad> load(const std::filesystem::path& onnx_file);
    static std::shared_ptr<const SileroVad> from_bytes(std::string_view onnx_bytes);

    // Speech probability of one window of VAD_WINDOW_SAMPLES samples (16 kHz, in [-1, 1]).
    float window_probability(State& state, const float* window) const;
    // One probability per window; the last window is padded with zeros.
    std::vector<float> probabilities(std::span<const float> audio) const;

private:
    SileroVad() = default;

    struct Conv {
        std::size_t in = 0, out = 0, stride = 1;
        std::vector<float> weight_t;  // [in * 3][out]: transposed for the output-wise inner loop
        std::vector<float> bias;
    };
    static Conv make_conv(const OnnxTensor& weight, const OnnxTensor& bias, std::size_t stride);
    static void run_conv(const Conv& conv, const float* x, std::size_t frames, float* y, std::size_t& out_frames);

    std::vector<float> basis_t_;  // [256][258]
    std::array<Conv, 4> encoder_;
    std::vector<float> w_ih_t_, w_hh_t_;  // [128][512], gates i, f, g, o
    std::vector<float> lstm_bias_;        // [512], both biases summed
    std::vector<float> head_weight_;      // [128]
    float head_bias_ = 0.0f;
};

}  // namespace nim::speech
