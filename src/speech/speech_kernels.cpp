#include "speech_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "speech_model_file.hpp"

// Each loop is compiled for AVX-512, AVX2 with FMA and the baseline, chosen at run time (where the
// system loader can choose: not on Windows, which has no indirect functions). Not under the
// sanitizers: the loader runs the choosers before their runtime is up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define NIM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define NIM_VECTOR_CLONES
#endif

namespace nim::speech {

namespace {

// Round to nearest, ties to even, as nearbyint does in the default mode, for |x| < 2^22. Without a
// library call: the baseline processor has no rounding instruction, and where the loops are built
// for the baseline alone (Windows) the runtime's nearbyint costs tens of nanoseconds a value.
inline float round_half_even(float x) {
    constexpr float MAGIC = 12582912.0f;  // 1.5 * 2^23: the sum keeps no fraction bits
    return (x + MAGIC) - MAGIC;
}

// Cody-Waite reduction to |r| <= ln2/2, a degree-6 polynomial, and the exponent put in by bits.
// Branch-free so that loops over it vectorise.
inline float exp_lane(float x) {
    const float clamped = std::clamp(x, -87.3f, 88.7f);
    const float n = round_half_even(clamped * 1.44269504088896341f);
    float r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const float two_n = std::bit_cast<float>(static_cast<std::int32_t>(n + 127.0f) << 23);
    float out = y * two_n;
    out = x < -87.3f ? 0.0f : out;
    out = x > 88.7f ? INFINITY : out;
    return out;
}

// Abramowitz and Stegun 7.1.26 on |x|, the sign put back.
inline float erf_lane(float x) {
    const float a = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    const float e = 1.0f - p * t * exp_lane(-a * a);
    return std::copysign(e, x);
}

// Sums and maxima over 16 running lanes: an in-order reduction would not vectorise.
constexpr std::size_t LANES = 16;

inline float lane_max(const float* x, std::size_t n, bool absolute) {
    float acc[LANES];
    std::fill_n(acc, LANES, absolute ? 0.0f : -INFINITY);
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES)
        for (std::size_t j = 0; j < LANES; ++j) {
            const float v = absolute ? std::fabs(x[i + j]) : x[i + j];
            acc[j] = acc[j] < v ? v : acc[j];
        }
    float top = absolute ? 0.0f : -INFINITY;
    for (; i < n; ++i) top = std::max(top, absolute ? std::fabs(x[i]) : x[i]);
    for (float a : acc) top = std::max(top, a);
    return top;
}

inline float lane_sum(const float* x, std::size_t n) {
    float acc[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES)
        for (std::size_t j = 0; j < LANES; ++j) acc[j] += x[i + j];
    float sum = 0.0f;
    for (; i < n; ++i) sum += x[i];
    for (float a : acc) sum += a;
    return sum;
}

}  // namespace

float fast_exp(float x) { return exp_lane(x); }
float fast_erf(float x) { return erf_lane(x); }

NIM_VECTOR_CLONES void softmax_row(float* x, std::size_t n, float scale) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= scale;
    const float top = lane_max(x, n, false);
    for (std::size_t i = 0; i < n; ++i) x[i] = exp_lane(x[i] - top);
    const float inv = 1.0f / lane_sum(x, n);
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

NIM_VECTOR_CLONES float softmax_exp_row(float* x, std::size_t n, float scale) {
    const float top = lane_max(x, n, false);
    float acc[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES)
        for (std::size_t j = 0; j < LANES; ++j) {
            x[i + j] = exp_lane((x[i + j] - top) * scale);
            acc[j] += x[i + j];
        }
    float sum = 0.0f;
    for (; i < n; ++i) {
        x[i] = exp_lane((x[i] - top) * scale);
        sum += x[i];
    }
    for (float a : acc) sum += a;
    return 1.0f / sum;
}

NIM_VECTOR_CLONES double sum_exp(const float* x, std::size_t n, float shift) {
    // Float lanes over blocks, each block's total added in double.
    constexpr std::size_t BLOCK = 1024;
    double total = 0.0;
    for (std::size_t b = 0; b < n; b += BLOCK) {
        const std::size_t end = std::min(n, b + BLOCK);
        float acc[LANES] = {};
        std::size_t i = b;
        for (; i + LANES <= end; i += LANES)
            for (std::size_t j = 0; j < LANES; ++j) acc[j] += exp_lane(x[i + j] - shift);
        float part = 0.0f;
        for (; i < end; ++i) part += exp_lane(x[i] - shift);
        for (float a : acc) part += a;
        total += part;
    }
    return total;
}

namespace {
NIM_VECTOR_CLONES void gelu_block(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + erf_lane(x[i] * 0.70710678118654752f));
}

NIM_VECTOR_CLONES void quantize_row(const float* x, std::size_t cols, std::int8_t* q, float* scale) {
    const float amax = lane_max(x, cols, true);
    const float s = amax == 0.0f ? 127.0f : 127.0f / amax;
    *scale = s;
    for (std::size_t c = 0; c < cols; ++c) {
        const float v = round_half_even(x[c] * s);  // |x * s| <= 127
        q[c] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
    }
}
}  // namespace

NIM_VECTOR_CLONES void dequantize_row(const std::int32_t* acc, std::size_t cols, float row_scale,
                                      const float* col_scale, const float* bias, Epilogue epilogue, float* y) {
    switch (epilogue) {
    case Epilogue::Store:
        if (bias) {
            for (std::size_t j = 0; j < cols; ++j) y[j] = static_cast<float>(acc[j]) * (row_scale * col_scale[j]) + bias[j];
        } else {
            for (std::size_t j = 0; j < cols; ++j) y[j] = static_cast<float>(acc[j]) * (row_scale * col_scale[j]);
        }
        break;
    case Epilogue::Gelu:
        for (std::size_t j = 0; j < cols; ++j) {
            const float v = static_cast<float>(acc[j]) * (row_scale * col_scale[j]) + (bias ? bias[j] : 0.0f);
            y[j] = 0.5f * v * (1.0f + erf_lane(v * 0.70710678118654752f));
        }
        break;
    case Epilogue::Accumulate:
        for (std::size_t j = 0; j < cols; ++j)
            y[j] += static_cast<float>(acc[j]) * (row_scale * col_scale[j]) + (bias ? bias[j] : 0.0f);
        break;
    }
}

NIM_VECTOR_CLONES void finish_row(float* y, std::size_t cols, const float* bias, Epilogue epilogue) {
    if (epilogue == Epilogue::Gelu) {
        for (std::size_t j = 0; j < cols; ++j) {
            const float v = y[j] + (bias ? bias[j] : 0.0f);
            y[j] = 0.5f * v * (1.0f + erf_lane(v * 0.70710678118654752f));
        }
    } else if (bias) {
        for (std::size_t j = 0; j < cols; ++j) y[j] += bias[j];
    }
}

NIM_VECTOR_CLONES void add_row(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

NIM_VECTOR_CLONES void layer_norm_row(const float* x, std::size_t n, const float* gamma, const float* beta, float* y) {
    const float mean = lane_sum(x, n) / static_cast<float>(n);
    float acc[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES)
        for (std::size_t j = 0; j < LANES; ++j) acc[j] += (x[i + j] - mean) * (x[i + j] - mean);
    float var = 0.0f;
    for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    for (float a : acc) var += a;
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + 1e-5f);
    for (std::size_t c = 0; c < n; ++c) y[c] = (x[c] - mean) * inv * gamma[c] + beta[c];
}

void gelu(float* x, std::size_t n) {
    constexpr std::size_t BLOCK = 16384;
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
#pragma omp parallel for if (blocks > 4)
    for (std::size_t b = 0; b < blocks; ++b) gelu_block(x + b * BLOCK, std::min(BLOCK, n - b * BLOCK));
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
__attribute__((target("avx2,f16c"))) void halves_f16c(const std::uint8_t* h, std::size_t n, float* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(v));
    }
    for (; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, h + 2 * i, 2);
        out[i] = half_to_float(v);
    }
}
bool has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_F16C) != 0 && __builtin_cpu_supports("avx2");
}
const bool g_has_f16c = has_f16c();
}  // namespace
#endif

void halves_to_floats(const void* h, std::size_t n, float* out) {
    const auto* bytes = static_cast<const std::uint8_t*>(h);
#if defined(__x86_64__) && defined(__GNUC__)
    if (g_has_f16c) {
        halves_f16c(bytes, n, out);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        out[i] = half_to_float(v);
    }
}

void quantize_one_row(const float* x, std::size_t cols, std::int8_t* q, float* scale) { quantize_row(x, cols, q, scale); }

void quantize_rows(const float* x, std::size_t rows, std::size_t cols, std::int8_t* q, float* scale) {
#pragma omp parallel for if (rows * cols > 65536)
    for (std::size_t r = 0; r < rows; ++r) quantize_row(x + r * cols, cols, q + r * cols, scale + r);
}

}  // namespace nim::speech
