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
// The unnormalised softmax of one row, in place: x[i] = exp(scale * (x[i] - max x)), scale > 0. Returns
// 1 / sum of those values, for the caller to scale the product it feeds instead of every value.
float softmax_exp_row(float* x, std::size_t n, float scale);
// sum of exp(x[i] - shift) over n values (shift at least every x[i]); -inf entries add 0.
double sum_exp(const float* x, std::size_t n, float shift);
// x = x * Phi(x) (the exact GELU, with fast_erf).
void gelu(float* x, std::size_t n);
// Per-row symmetric quantization: scale = 127 / max|row| (127 for an all-zero row), q = round(x * scale).
void quantize_rows(const float* x, std::size_t rows, std::size_t cols, std::int8_t* q, float* scale);
// What a layer does with its result row: store it, store its GELU, or add it to what is there
// (the residual connection).
enum class Epilogue { Store, Gelu, Accumulate };
// One row of an 8-bit product made float: v[j] = acc[j] * row_scale * col_scale[j] + bias[j] (bias may
// be null), then y[j] = v[j], GELU(v[j]) or y[j] + v[j] as the epilogue says.
void dequantize_row(const std::int32_t* acc, std::size_t cols, float row_scale, const float* col_scale,
                    const float* bias, Epilogue epilogue, float* y);
// One row of a float product finished in place: v[j] = y[j] + bias[j] (bias may be null), GELU'd for
// Epilogue::Gelu. (Accumulate is the product's own work: it adds into y.)
void finish_row(float* y, std::size_t cols, const float* bias, Epilogue epilogue);
// x[i] += y[i] over n values, on the calling thread.
void add_row(float* x, const float* y, std::size_t n);
// y = (x - mean) / sqrt(var + 1e-5) * gamma + beta over one row of n values.
void layer_norm_row(const float* x, std::size_t n, const float* gamma, const float* beta, float* y);
// IEEE half values to float, exactly (F16C where the processor has it).
void halves_to_floats(const void* h, std::size_t n, float* out);  // h: little-endian, any alignment
// The same for one row, on the calling thread.
void quantize_one_row(const float* x, std::size_t cols, std::int8_t* q, float* scale);

}  // namespace nim::speech
