#pragma once
// Matrix products for the engine, through oneDNN's GEMM routines (float32 and 8-bit integer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech_kernels.hpp"

namespace nim::speech {

// Sets the library's thread count to the machine's cores (once; later calls do nothing).
void init_matmul_threads();
int matmul_threads();
// Fewer threads than cores (tests on a busy machine; 0 or less means the cores again).
void set_matmul_threads(int threads);

// Row-major C[M,N] = A[M,K] * op(B) (+ beta * C); op(B) = B^T when b_transposed (B is [N,K]).
void sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
           std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta = 0.0f);

// A dense layer y = x W^T + b with W [out, in], kept as float32 or as 8-bit rows with one scale per row
// (w = q / scale). In the 8-bit form each input row is quantized the same way before the product.
struct Linear {
    std::size_t out = 0;
    std::size_t in = 0;
    bool quantized = false;
    std::vector<float> weight;         // [out, in] when not quantized
    std::vector<std::int8_t> qweight;  // [out, in] when quantized
    std::vector<float> scale;          // [out] when quantized
    std::vector<float> inverse_scale;  // [out]: 1 / scale
    std::vector<float> bias;           // [out] or empty

    // y[m, out] = x[m, in] W^T + b
    void apply(const float* x, std::size_t m, float* y) const;
    // Rows [first, first + count) of the weight as float (an 8-bit row is divided by its scale).
    void row(std::size_t r, float* dst) const;
    std::size_t bytes() const;
    void set_inverse_scale();
};

// Builds a layer from float weights, quantizing them when int8 is asked.
Linear make_linear(std::vector<float> weight, std::size_t out, std::size_t in, std::vector<float> bias, bool int8);
// Builds an 8-bit layer from stored 8-bit rows and their scales.
Linear make_linear_q(std::vector<std::int8_t> q, std::vector<float> scale, std::size_t out, std::size_t in,
                     std::vector<float> bias);

}  // namespace nim::speech
