/*
 * Runs the network's numeric loops over rows of floats at the best instruction width the processor
 * offers. The same loop source is compiled into one namespace per width, and a table of function
 * pointers, filled on first use, sends the public row functions to the chosen copy. Half-precision
 * conversion has its own processor check and a scalar path. Most functions work on the calling
 * thread; gelu and quantize_rows can divide large inputs, giving each piece its own output range.
 */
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
#include "speech_parallel.hpp"

// The loops are built for AVX-512, for AVX2 with FMA and for the baseline, and the widest the
// processor has is chosen on first use. By hand rather than with target_clones: those need the
// system loader's indirect functions, which Windows lacks (its build ran the baseline loops, a
// third slower over an encoder pass) and which the sanitizers' runtime is not up for.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define NIM_KERNEL_WIDTHS 1
#endif

namespace nim::speech {

namespace {

namespace base {
#include "speech_kernels_loops.inc"
}  // namespace base

#ifdef NIM_KERNEL_WIDTHS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace v3 {
#include "speech_kernels_loops.inc"
}  // namespace v3
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace v4 {
#include "speech_kernels_loops.inc"
}  // namespace v4
#pragma GCC pop_options
#endif

// The pointer types come from the baseline copy, so the other widths must keep the same
// signatures.
struct Loops {
    decltype(&base::softmax_row) softmax_row;
    decltype(&base::softmax_exp_row) softmax_exp_row;
    decltype(&base::sum_exp) sum_exp;
    decltype(&base::gelu_block) gelu_block;
    decltype(&base::quantize_row) quantize_row;
    decltype(&base::dequantize_row) dequantize_row;
    decltype(&base::finish_row) finish_row;
    decltype(&base::add_row) add_row;
    decltype(&base::layer_norm_row) layer_norm_row;
};

// The initialiser goes by position, so this list must follow the field order of Loops.
#define NIM_LOOPS_OF(width)                                                                                   \
    Loops {                                                                                                   \
        width::softmax_row, width::softmax_exp_row, width::sum_exp, width::gelu_block, width::quantize_row,   \
            width::dequantize_row, width::finish_row, width::add_row, width::layer_norm_row                   \
    }

const Loops& loops() {
    // A local static is initialised once even when several threads arrive together; later calls
    // only read the table.
    static const Loops chosen = [] {
#ifdef NIM_KERNEL_WIDTHS
        // The widest is tested first because a v4 processor also passes the v3 test.
        if (__builtin_cpu_supports("x86-64-v4")) return NIM_LOOPS_OF(v4);
        if (__builtin_cpu_supports("x86-64-v3")) return NIM_LOOPS_OF(v3);
#endif
        return NIM_LOOPS_OF(base);
    }();
    return chosen;
}

}  // namespace

// The scalar helpers use the baseline copy directly, without going through the table.
float fast_exp(float x) { return base::exp_lane(x); }
float fast_erf(float x) { return base::erf_lane(x); }

void softmax_row(float* x, std::size_t n, float scale) { loops().softmax_row(x, n, scale); }

float softmax_exp_row(float* x, std::size_t n, float scale) { return loops().softmax_exp_row(x, n, scale); }

double sum_exp(const float* x, std::size_t n, float shift) { return loops().sum_exp(x, n, shift); }

void dequantize_row(const std::int32_t* acc, std::size_t cols, float row_scale, const float* col_scale,
                    const float* bias, Epilogue epilogue, float* y) {
    loops().dequantize_row(acc, cols, row_scale, col_scale, bias, epilogue, y);
}

void finish_row(float* y, std::size_t cols, const float* bias, Epilogue epilogue) {
    loops().finish_row(y, cols, bias, epilogue);
}

void add_row(float* x, const float* y, std::size_t n) { loops().add_row(x, y, n); }

void layer_norm_row(const float* x, std::size_t n, const float* gamma, const float* beta, float* y) {
    loops().layer_norm_row(x, n, gamma, beta, y);
}

void gelu(float* x, std::size_t n) {
    constexpr std::size_t BLOCK = 16384;
    // Rounds up: 40000 values make 3 blocks, the last holding 40000 - 32768 = 7232. An empty input
    // makes none, so the loop does not run.
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
#pragma omp parallel for if (blocks > 4)
    // Blocks do not overlap, so they can be changed in place in parallel. Threads are used only
    // from the fifth block on, that is above 65536 values.
    for (std::size_t b = 0; b < blocks; ++b) loops().gelu_block(x + b * BLOCK, std::min(BLOCK, n - b * BLOCK));
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
// The attribute allows these instructions in this function alone, so it may be called only after
// has_f16c() has said yes.
__attribute__((target("avx2,f16c"))) void halves_f16c(const std::uint8_t* h, std::size_t n, float* out) {
    std::size_t i = 0;
    // Eight halves, 16 bytes, are converted per round. With n = 19, two rounds cover 16 and the
    // scalar loop below does the last 3.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(v));
    }
    for (; i < n; ++i) {
        std::uint16_t v;
        // Copying the bytes avoids any demand on the alignment of the input.
        std::memcpy(&v, h + 2 * i, 2);
        out[i] = half_to_float(v);
    }
}
bool has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Both are required, since the function is compiled for AVX2 as well as F16C.
    return (c & bit_F16C) != 0 && __builtin_cpu_supports("avx2");
}
// Worked out during program start-up. Until then it reads false, which selects the scalar loop.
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
    // Reached when the processor lacks the instructions or the build has no such path.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        out[i] = half_to_float(v);
    }
}

void quantize_one_row(const float* x, std::size_t cols, std::int8_t* q, float* scale) {
    loops().quantize_row(x, cols, q, scale);
}

void quantize_rows(const float* x, std::size_t rows, std::size_t cols, std::int8_t* q, float* scale) {
    // Each row has its own scale and its own stretch of q, so rows do not depend on one another.
    // The size test counts elements: 128 rows of 512 are exactly 65536 and do not pass it.
    for_each_index(rows * cols > 65536, rows,
                   [&](std::size_t r) { loops().quantize_row(x + r * cols, cols, q + r * cols, scale + r); });
}

}  // namespace nim::speech
