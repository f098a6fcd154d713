#pragma once
// The engine's element-wise loops (softmax, GELU, row quantization), written so the compiler
// vectorises them: these, not the matrix products, set the encoder's speed once the products are fast.
#include <cstddef>
#include <cstdint>

namespace nim::speech {

// exp(x) within about 2 ulp for finite x; 0 below -87.3 (and for -inf), +inf above 88.7.
float fast_exp(float x);
// erf(x) within 5e-7 (absolute).
float fast_erf(float x);

// x[i] = softmax(scale * x)[i] over one row of n > 0 values; -inf entries get 0.
void softmax_row(float* x, std::size_t n, float scale);
// sum of exp(x[i] - shift) over n values (shift at least every x[i]); -inf entries add 0.
double sum_exp(const float* x, std::size_t n, float shift);
// x = x * Phi(x) (the exact GELU, with fast_erf).
void gelu(float* x, std::size_t n);
// Per-row symmetric quantization: scale = 127 / max|row| (127 for an all-zero row), q = round(x * scale).
void quantize_rows(const float* x, std::size_t rows, std::size_t cols, std::int8_t* q, float* scale);
// IEEE half values to float, exactly (F16C where the processor has it).
void halves_to_floats(const void* h, std::size_t n, float* out);  // h: little-endian, any alignment
// The same for one row, on the calling thread.
void quantize_one_row(const float* x, std::size_t cols, std::int8_t* q, float* scale);

}  // namespace nim::speech
