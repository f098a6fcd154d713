// Our body of the matrix products, for builds without oneDNN (Windows) and for measuring against it.
//
// The right-hand operand is kept in panels of 32 columns: float32 as [k][32] per panel, 8-bit as
// [k / 4][32][4] per panel (four consecutive k of one column side by side, what one 32-bit lane of
// the dot-product instructions takes). A micro-kernel keeps a block of up to MR rows by 32 columns
// in registers over the whole depth. The kernels for AVX-512 (with VNNI for the 8-bit product) and
// AVX2 are chosen at run time; a plain C++ loop serves any other processor and gives the same sums.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NIM_OWN_X86 1
#define NIM_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma")))
#define NIM_TARGET_AVX2 __attribute__((target("avx2,fma")))
#endif

#include "speech_matmul_body.hpp"
#include "speech_model_file.hpp"

namespace nim::speech {

struct PackedFloats {
    Buffer<float> data;  // panels of [k][32]
    std::size_t n = 0, k = 0;
};

namespace {

constexpr std::size_t NR = 32;         // columns per panel
constexpr std::size_t KC = 256;        // float depth per pass, so a panel's slice stays in the first-level cache
constexpr std::size_t TILE_ROWS = 96;  // rows of one task of the team
constexpr std::size_t TILE_PANELS = 4;

std::size_t panels_of(std::size_t n) { return (n + NR - 1) / NR; }
std::size_t groups_of(std::size_t k) { return (k + 3) / 4; }

std::int32_t load4(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ---- float32 micro-kernels: C[rows, cols] = A[rows, kc] * P[kc, 32] + beta * C ----

template <int MR>
void f32_plain(std::size_t kc, const float* a, std::size_t lda, const float* p, float* c, std::size_t ldc,
               std::size_t cols, float beta) {
    float acc[MR][NR] = {};
    for (std::size_t k = 0; k < kc; ++k)
        for (int i = 0; i < MR; ++i) {
            const float av = a[static_cast<std::size_t>(i) * lda + k];
            for (std::size_t j = 0; j < NR; ++j) acc[i][j] += av * p[k * NR + j];
        }
    for (int i = 0; i < MR; ++i) {
        float* row = c + static_cast<std::size_t>(i) * ldc;
        for (std::size_t j = 0; j < cols; ++j) row[j] = beta == 0.0f ? acc[i][j] : acc[i][j] + beta * row[j];
    }
}

#ifdef NIM_OWN_X86
template <int MR>
NIM_TARGET_AVX512 void f32_avx512(std::size_t kc, const float* a, std::size_t lda, const float* p, float* c,
                                  std::size_t ldc, std::size_t cols, float beta) {
    __m512 acc[MR][2];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
    for (std::size_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(p + k * NR);
        const __m512 b1 = _mm512_loadu_ps(p + k * NR + 16);
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m512 av = _mm512_set1_ps(a[static_cast<std::size_t>(i) * lda + k]);
            acc[i][0] = _mm512_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(av, b1, acc[i][1]);
        }
    }
    const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
    const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : __mmask16(0);
    const __m512 vb = _mm512_set1_ps(beta);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        float* row = c + static_cast<std::size_t>(i) * ldc;
        __m512 r0 = acc[i][0], r1 = acc[i][1];
        if (beta != 0.0f) {
            r0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m0, row), r0);
            r1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m1, row + 16), r1);
        }
        _mm512_mask_storeu_ps(row, m0, r0);
        _mm512_mask_storeu_ps(row + 16, m1, r1);
    }
}

// Half a panel (16 columns, cols of them kept) per call: MR rows by two vectors leave room in the
// 16 registers for both weight vectors and the broadcast.
template <int MR>
NIM_TARGET_AVX2 void f32_avx2(std::size_t kc, const float* a, std::size_t lda, const float* p, float* c,
                              std::size_t ldc, std::size_t cols, float beta) {
    __m256 acc[MR][2];
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(p + k * NR);
        const __m256 b1 = _mm256_loadu_ps(p + k * NR + 8);
#pragma GCC unroll 6
        for (int i = 0; i < MR; ++i) {
            const __m256 av = _mm256_broadcast_ss(a + static_cast<std::size_t>(i) * lda + k);
            acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
        }
    }
    // Unrolled, so the sums stay in registers through the loop above.
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
        float* row = c + static_cast<std::size_t>(i) * ldc;
        float tmp[16];
        _mm256_storeu_ps(tmp, acc[i][0]);
        _mm256_storeu_ps(tmp + 8, acc[i][1]);
        if (beta == 0.0f) {
            std::copy_n(tmp, cols, row);
        } else {
            for (std::size_t j = 0; j < cols; ++j) row[j] = tmp[j] + beta * row[j];
        }
    }
}
#endif

// ---- 8-bit micro-kernels: acc[rows, cols] = A[rows, 4 * groups] * P in 32-bit sums ----
// The AVX-512 kernel takes A as unsigned (a + 128) and subtracts 128 * the column's sum after;
// the others take it signed.

template <int MR>
void s8_plain(std::size_t groups, const std::uint8_t* a, std::size_t lda, const std::int8_t* p, std::int32_t* c,
              std::size_t ldc, std::size_t cols) {
    std::int32_t acc[MR][NR] = {};
    for (std::size_t g = 0; g < groups; ++g) {
        const std::int8_t* w = p + g * NR * 4;
        for (int i = 0; i < MR; ++i) {
            const auto* x = reinterpret_cast<const std::int8_t*>(a + static_cast<std::size_t>(i) * lda + 4 * g);
            for (std::size_t j = 0; j < NR; ++j)
                acc[i][j] += x[0] * w[4 * j] + x[1] * w[4 * j + 1] + x[2] * w[4 * j + 2] + x[3] * w[4 * j + 3];
        }
    }
    for (int i = 0; i < MR; ++i) std::copy_n(acc[i], cols, c + static_cast<std::size_t>(i) * ldc);
}

#ifdef NIM_OWN_X86
template <int MR>
NIM_TARGET_AVX512 void s8_avx512(std::size_t groups, const std::uint8_t* a, std::size_t lda, const std::int8_t* p,
                                 std::int32_t* c, std::size_t ldc, std::size_t cols, const std::int32_t* comp) {
    __m512i acc[MR][2];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    for (std::size_t g = 0; g < groups; ++g) {
        const __m512i w0 = _mm512_loadu_si512(p + g * NR * 4);
        const __m512i w1 = _mm512_loadu_si512(p + g * NR * 4 + 64);
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m512i av = _mm512_set1_epi32(load4(a + static_cast<std::size_t>(i) * lda + 4 * g));
            acc[i][0] = _mm512_dpbusd_epi32(acc[i][0], av, w0);
            acc[i][1] = _mm512_dpbusd_epi32(acc[i][1], av, w1);
        }
    }
    const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
    const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : __mmask16(0);
    const __m512i c0 = _mm512_loadu_si512(comp), c1 = _mm512_loadu_si512(comp + 16);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        std::int32_t* row = c + static_cast<std::size_t>(i) * ldc;
        _mm512_mask_storeu_epi32(row, m0, _mm512_sub_epi32(acc[i][0], c0));
        _mm512_mask_storeu_epi32(row + 16, m1, _mm512_sub_epi32(acc[i][1], c1));
    }
}

// Without VNNI: |w| (unsigned, up to 128) times a with w's sign (-127..127) in pairs of 16-bit
// sums, which cannot saturate (2 * 128 * 127 < 32768), then widened to 32 bits.
template <int MR>
NIM_TARGET_AVX2 void s8_avx2(std::size_t groups, const std::uint8_t* a, std::size_t lda, const std::int8_t* p,
                             std::int32_t* c, std::size_t ldc, std::size_t cols) {
    __m256i acc[MR][4];
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t g = 0; g < groups; ++g) {
        __m256i av[MR];
#pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) av[i] = _mm256_set1_epi32(load4(a + static_cast<std::size_t>(i) * lda + 4 * g));
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g * NR * 4 + 32 * static_cast<std::size_t>(v)));
            const __m256i aw = _mm256_abs_epi8(w);
#pragma GCC unroll 4
            for (int i = 0; i < MR; ++i) {
                const __m256i pairs = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(av[i], w));
                acc[i][v] = _mm256_add_epi32(acc[i][v], _mm256_madd_epi16(pairs, ones));
            }
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
        std::int32_t tmp[NR];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(tmp + 8 * v), acc[i][v]);
        std::copy_n(tmp, cols, c + static_cast<std::size_t>(i) * ldc);
    }
}
#endif

// ---- a few rows of A against B without packing it (decoder steps and their attention) ----
// Packing B into panels would copy more than such a product reads: a beam's rows against the
// window's keys copied 1,500 x 64 values per head for 5 x 1,500 dot products.

inline void put(float& dst, float v, float beta) { dst = beta == 0.0f ? v : v + beta * dst; }

// C[i, j] = A[i, :] . B[j, :] for MR rows and the columns [j0, j1).
template <int MR>
void dots_plain(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb, std::size_t j0,
                std::size_t j1, float* c, std::size_t ldc, float beta) {
    for (std::size_t j = j0; j < j1; ++j) {
        const float* bj = b + j * ldb;
        float acc[MR] = {};
        for (std::size_t kk = 0; kk < k; ++kk)
            for (int i = 0; i < MR; ++i) acc[i] += a[static_cast<std::size_t>(i) * lda + kk] * bj[kk];
        for (int i = 0; i < MR; ++i) put(c[static_cast<std::size_t>(i) * ldc + j], acc[i], beta);
    }
}

// C[i, j0:j1] = A[i, :] B[:, j0:j1] for MR rows.
template <int MR>
void rows_plain(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb, std::size_t j0,
                std::size_t j1, float* c, std::size_t ldc, float beta) {
    for (std::size_t j = j0; j < j1; j += NR) {
        const std::size_t cols = std::min(NR, j1 - j);
        float acc[MR][NR] = {};
        for (std::size_t kk = 0; kk < k; ++kk) {
            const float* row = b + kk * ldb + j;
            for (int i = 0; i < MR; ++i) {
                const float av = a[static_cast<std::size_t>(i) * lda + kk];
                for (std::size_t q = 0; q < cols; ++q) acc[i][q] += av * row[q];
            }
        }
        for (int i = 0; i < MR; ++i)
            for (std::size_t q = 0; q < cols; ++q) put(c[static_cast<std::size_t>(i) * ldc + j + q], acc[i][q], beta);
    }
}

#ifdef NIM_OWN_X86
// The sum of the sixteen lanes (the library's own reduction trips a false uninitialised warning).
NIM_TARGET_AVX512 inline float sum16(__m512 v) {
    v = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128 s = _mm512_maskz_extractf32x4_ps(0xF, v, 0);
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

template <int MR>
NIM_TARGET_AVX512 void dots_avx512(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                   std::size_t j0, std::size_t j1, float* c, std::size_t ldc, float beta) {
    const std::size_t whole = k / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (k - whole)) - 1);
    for (std::size_t j = j0; j < j1; ++j) {
        const float* bj = b + j * ldb;
        __m512 acc[MR];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) acc[i] = _mm512_setzero_ps();
        for (std::size_t kk = 0; kk < whole; kk += 16) {
            const __m512 bv = _mm512_loadu_ps(bj + kk);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i)
                acc[i] = _mm512_fmadd_ps(_mm512_loadu_ps(a + static_cast<std::size_t>(i) * lda + kk), bv, acc[i]);
        }
        if (tail) {
            const __m512 bv = _mm512_maskz_loadu_ps(tail, bj + whole);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i)
                acc[i] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + static_cast<std::size_t>(i) * lda + whole), bv, acc[i]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) put(c[static_cast<std::size_t>(i) * ldc + j], sum16(acc[i]), beta);
    }
}

template <int MR>
NIM_TARGET_AVX512 void rows_avx512(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                   std::size_t j0, std::size_t j1, float* c, std::size_t ldc, float beta) {
    const __m512 vb = _mm512_set1_ps(beta);
    for (std::size_t j = j0; j < j1; j += NR) {
        const std::size_t cols = std::min(NR, j1 - j);
        // Masked loads: the last row of B may end where its columns do.
        const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
        const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : __mmask16(0);
        __m512 acc[MR][2];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
        for (std::size_t kk = 0; kk < k; ++kk) {
            const float* row = b + kk * ldb + j;
            const __m512 b0 = _mm512_maskz_loadu_ps(m0, row);
            const __m512 b1 = _mm512_maskz_loadu_ps(m1, row + 16);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i) {
                const __m512 av = _mm512_set1_ps(a[static_cast<std::size_t>(i) * lda + kk]);
                acc[i][0] = _mm512_fmadd_ps(av, b0, acc[i][0]);
                acc[i][1] = _mm512_fmadd_ps(av, b1, acc[i][1]);
            }
        }
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            float* out = c + static_cast<std::size_t>(i) * ldc + j;
            __m512 r0 = acc[i][0], r1 = acc[i][1];
            if (beta != 0.0f) {
                r0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m0, out), r0);
                r1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m1, out + 16), r1);
            }
            _mm512_mask_storeu_ps(out, m0, r0);
            _mm512_mask_storeu_ps(out + 16, m1, r1);
        }
    }
}

NIM_TARGET_AVX2 inline float sum8(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

NIM_TARGET_AVX2 inline __m256i first_lanes(std::size_t n) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
}

template <int MR>
NIM_TARGET_AVX2 void dots_avx2(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                               std::size_t j0, std::size_t j1, float* c, std::size_t ldc, float beta) {
    const std::size_t whole = k / 8 * 8;
    const __m256i tail = first_lanes(k - whole);
    for (std::size_t j = j0; j < j1; ++j) {
        const float* bj = b + j * ldb;
        __m256 acc[MR];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) acc[i] = _mm256_setzero_ps();
        for (std::size_t kk = 0; kk < whole; kk += 8) {
            const __m256 bv = _mm256_loadu_ps(bj + kk);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i)
                acc[i] = _mm256_fmadd_ps(_mm256_loadu_ps(a + static_cast<std::size_t>(i) * lda + kk), bv, acc[i]);
        }
        if (whole < k) {
            const __m256 bv = _mm256_maskload_ps(bj + whole, tail);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i)
                acc[i] = _mm256_fmadd_ps(_mm256_maskload_ps(a + static_cast<std::size_t>(i) * lda + whole, tail), bv, acc[i]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) put(c[static_cast<std::size_t>(i) * ldc + j], sum8(acc[i]), beta);
    }
}

// Sixteen columns per pass: MR rows by two vectors, the two rows of B and the broadcast. Masked
// loads cost about three plain ones on some processors, so only a last, narrower pass takes them.
template <int MR, bool MASKED>
NIM_TARGET_AVX2 void rows_avx2_pass(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                    std::size_t cols, float* c, std::size_t ldc, float beta) {
    const __m256i m0 = first_lanes(std::min<std::size_t>(cols, 8));
    const __m256i m1 = first_lanes(cols > 8 ? cols - 8 : 0);
    __m256 acc[MR][2];
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::size_t kk = 0; kk < k; ++kk) {
        const float* row = b + kk * ldb;
        const __m256 b0 = MASKED ? _mm256_maskload_ps(row, m0) : _mm256_loadu_ps(row);
        const __m256 b1 = MASKED ? _mm256_maskload_ps(row + 8, m1) : _mm256_loadu_ps(row + 8);
#pragma GCC unroll 6
        for (int i = 0; i < MR; ++i) {
            const __m256 av = _mm256_broadcast_ss(a + static_cast<std::size_t>(i) * lda + kk);
            acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
        float tmp[16];
        _mm256_storeu_ps(tmp, acc[i][0]);
        _mm256_storeu_ps(tmp + 8, acc[i][1]);
        float* out = c + static_cast<std::size_t>(i) * ldc;
        for (std::size_t q = 0; q < cols; ++q) put(out[q], tmp[q], beta);
    }
}

template <int MR>
NIM_TARGET_AVX2 void rows_avx2(std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                               std::size_t j0, std::size_t j1, float* c, std::size_t ldc, float beta) {
    for (std::size_t j = j0; j < j1; j += 16) {
        const std::size_t cols = std::min<std::size_t>(16, j1 - j);
        if (cols == 16) rows_avx2_pass<MR, false>(k, a, lda, b + j, ldb, cols, c + j, ldc, beta);
        else rows_avx2_pass<MR, true>(k, a, lda, b + j, ldb, cols, c + j, ldc, beta);
    }
}
#endif

// Row counts up to MR pick the kernel made for them.
template <int MR, typename F>
void by_rows(std::size_t rows, F&& f) {
    if constexpr (MR > 1) {
        if (rows < static_cast<std::size_t>(MR)) {
            by_rows<MR - 1>(rows, f);
            return;
        }
    }
    f(std::integral_constant<int, MR>{});
}

constexpr int MR_AVX512 = 8, MR_AVX2_F32 = 6, MR_AVX2_S8 = 2, MR_PLAIN = 4;

int rows_per_kernel(MatmulIsa isa, bool eight_bit) {
    switch (isa) {
    case MatmulIsa::Avx512: return MR_AVX512;
    case MatmulIsa::Avx2: return eight_bit ? MR_AVX2_S8 : MR_AVX2_F32;
    case MatmulIsa::Plain: break;
    }
    return MR_PLAIN;
}

void f32_block(MatmulIsa isa, std::size_t rows, std::size_t kc, const float* a, std::size_t lda, const float* p,
               float* c, std::size_t ldc, std::size_t cols, float beta) {
    switch (isa) {
#ifdef NIM_OWN_X86
    case MatmulIsa::Avx512:
        by_rows<MR_AVX512>(rows, [&](auto mr) { f32_avx512<decltype(mr)::value>(kc, a, lda, p, c, ldc, cols, beta); });
        return;
    case MatmulIsa::Avx2:
        by_rows<MR_AVX2_F32>(rows, [&](auto mr) {
            f32_avx2<decltype(mr)::value>(kc, a, lda, p, c, ldc, std::min<std::size_t>(cols, 16), beta);
            if (cols > 16) f32_avx2<decltype(mr)::value>(kc, a, lda, p + 16, c + 16, ldc, cols - 16, beta);
        });
        return;
#endif
    default:
        by_rows<MR_PLAIN>(rows, [&](auto mr) { f32_plain<decltype(mr)::value>(kc, a, lda, p, c, ldc, cols, beta); });
    }
}

void s8_block(MatmulIsa isa, std::size_t rows, std::size_t groups, const std::uint8_t* a, std::size_t lda,
              const std::int8_t* p, std::int32_t* c, std::size_t ldc, std::size_t cols, const std::int32_t* comp) {
    switch (isa) {
#ifdef NIM_OWN_X86
    case MatmulIsa::Avx512:
        by_rows<MR_AVX512>(rows, [&](auto mr) { s8_avx512<decltype(mr)::value>(groups, a, lda, p, c, ldc, cols, comp); });
        return;
    case MatmulIsa::Avx2:
        by_rows<MR_AVX2_S8>(rows, [&](auto mr) { s8_avx2<decltype(mr)::value>(groups, a, lda, p, c, ldc, cols); });
        return;
#endif
    default:
        (void)comp;
        by_rows<MR_PLAIN>(rows, [&](auto mr) { s8_plain<decltype(mr)::value>(groups, a, lda, p, c, ldc, cols); });
    }
}

// A product of at most DIRECT_ROWS rows, B read where it lies (B^T) or a slice of its rows at a
// time (B); columns split over the team when large.
constexpr std::size_t DIRECT_ROWS = 6;
constexpr std::size_t DIRECT_CHUNK = 256;  // columns of one task
constexpr std::size_t DIRECT_DEPTH = 64;   // rows of B per copied slice

void direct_product(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta) {
    const MatmulIsa isa = matmul_isa();
    const auto dots = [&](std::size_t j0, std::size_t j1) {
        by_rows<DIRECT_ROWS>(m, [&](auto mr) {
            constexpr int MR = decltype(mr)::value;
            switch (isa) {
#ifdef NIM_OWN_X86
            case MatmulIsa::Avx512: dots_avx512<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta); return;
            case MatmulIsa::Avx2: dots_avx2<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta); return;
#endif
            default: dots_plain<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta);
            }
        });
    };
    // B's rows can lie far apart (a window's values, one row every 1,024 floats): read a few
    // columns at a time, pass after pass, each row costs a cache miss per pass. A slice of rows is
    // copied whole first, and the kernels run over the copy.
    const auto rows = [&](std::size_t j0, std::size_t j1) {
        const std::size_t cols = j1 - j0;
        if (k <= DIRECT_DEPTH) {
            // Few rows of B stay in the first-level cache from one pass to the next: no copy.
            by_rows<DIRECT_ROWS>(m, [&](auto mr) {
                constexpr int MR = decltype(mr)::value;
                switch (isa) {
#ifdef NIM_OWN_X86
                case MatmulIsa::Avx512: rows_avx512<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta); return;
                case MatmulIsa::Avx2: rows_avx2<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta); return;
#endif
                default: rows_plain<MR>(k, a, lda, b, ldb, j0, j1, c, ldc, beta);
                }
            });
            return;
        }
        static PerThread<Scratch<float>> slice_bufs;
        Scratch<float>& slice_buf = slice_bufs.get();
        float* slice = slice_buf.get(DIRECT_DEPTH * cols);
        for (std::size_t k0 = 0; k0 < k; k0 += DIRECT_DEPTH) {
            const std::size_t kc = std::min(DIRECT_DEPTH, k - k0);
            for (std::size_t kk = 0; kk < kc; ++kk) {
                const float* src = b + (k0 + kk) * ldb + j0;
                // The next slice's rows are fetched while this one is multiplied.
                if (k0 + kk + DIRECT_DEPTH < k)
                    for (std::size_t q = 0; q < cols; q += 16) __builtin_prefetch(src + DIRECT_DEPTH * ldb + q);
                std::copy_n(src, cols, slice + kk * cols);
            }
            const float* ak = a + k0;
            float* cj = c + j0;
            const float bk = k0 == 0 ? beta : 1.0f;
            by_rows<DIRECT_ROWS>(m, [&](auto mr) {
                constexpr int MR = decltype(mr)::value;
                switch (isa) {
#ifdef NIM_OWN_X86
                case MatmulIsa::Avx512: rows_avx512<MR>(kc, ak, lda, slice, cols, 0, cols, cj, ldc, bk); return;
                case MatmulIsa::Avx2: rows_avx2<MR>(kc, ak, lda, slice, cols, 0, cols, cj, ldc, bk); return;
#endif
                default: rows_plain<MR>(kc, ak, lda, slice, cols, 0, cols, cj, ldc, bk);
                }
            });
        }
    };
    const auto run = [&](std::size_t j0, std::size_t j1) {
        if (b_transposed) dots(j0, j1);
        else rows(j0, j1);
    };
    const std::size_t chunks = (n + DIRECT_CHUNK - 1) / DIRECT_CHUNK;
    // Without a team the loop runs here: even a parallel construct of one thread costs more than
    // the product of one row against a short cache (self-attention does 80 a layer).
    if (chunks == 1 || omp_in_parallel() || omp_get_max_threads() == 1) {
        run(0, n);
        return;
    }
#pragma omp parallel for schedule(static)
    for (std::size_t t = 0; t < chunks; ++t) run(t * DIRECT_CHUNK, std::min(n, (t + 1) * DIRECT_CHUNK));
}

// Runs tile(row_first, row_count, panel_first, panel_count) over the product's tiles, on the team
// when the caller is outside a parallel region and has one.
template <typename F>
void over_tiles(std::size_t m, std::size_t panels, F&& tile) {
    const std::size_t row_tiles = (m + TILE_ROWS - 1) / TILE_ROWS;
    const std::size_t panel_tiles = (panels + TILE_PANELS - 1) / TILE_PANELS;
    const std::size_t tiles = row_tiles * panel_tiles;
    const auto one = [&](std::size_t t) {
        // Row tiles inner: neighbouring threads share a panel group in the cache.
        const std::size_t rt = t % row_tiles, pt = t / row_tiles;
        const std::size_t r0 = rt * TILE_ROWS, p0 = pt * TILE_PANELS;
        tile(r0, std::min(TILE_ROWS, m - r0), p0, std::min(TILE_PANELS, panels - p0));
    };
    if (tiles == 1 || omp_in_parallel() || omp_get_max_threads() == 1) {
        for (std::size_t t = 0; t < tiles; ++t) one(t);
        return;
    }
#pragma omp parallel for schedule(static)
    for (std::size_t t = 0; t < tiles; ++t) one(t);
}

// C[m, n] = A[m, k] * panels + beta * C, the panels holding k rows each.
void f32_product(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* panels,
                 float* c, std::size_t ldc, float beta) {
    const MatmulIsa isa = matmul_isa();
    const auto mr = static_cast<std::size_t>(rows_per_kernel(isa, false));
    over_tiles(m, panels_of(n), [&](std::size_t r0, std::size_t rows, std::size_t p0, std::size_t np) {
        for (std::size_t k0 = 0; k0 < k; k0 += KC) {
            const std::size_t kc = std::min(KC, k - k0);
            const float b = k0 == 0 ? beta : 1.0f;
            for (std::size_t p = p0; p < p0 + np; ++p) {
                const float* panel = panels + p * k * NR + k0 * NR;
                const std::size_t cols = std::min(NR, n - p * NR);
                for (std::size_t i = r0; i < r0 + rows; i += mr)
                    f32_block(isa, std::min(mr, r0 + rows - i), kc, a + i * lda + k0, lda, panel, c + i * ldc + p * NR,
                              ldc, cols, b);
            }
        }
    });
}

// op(B) [k, n] into panels (zero columns past n).
void pack_f32(const float* b, std::size_t ldb, bool b_transposed, std::size_t n, std::size_t k, float* dst) {
    const std::size_t np = panels_of(n);
    const bool team = !omp_in_parallel() && n * k >= (std::size_t{1} << 18);
#pragma omp parallel for schedule(static) if (team)
    for (std::size_t p = 0; p < np; ++p) {
        float* panel = dst + p * k * NR;
        const std::size_t cols = std::min(NR, n - p * NR);
        if (b_transposed) {
            for (std::size_t j = 0; j < cols; ++j) {
                const float* src = b + (p * NR + j) * ldb;
                for (std::size_t kk = 0; kk < k; ++kk) panel[kk * NR + j] = src[kk];
            }
            for (std::size_t j = cols; j < NR; ++j)
                for (std::size_t kk = 0; kk < k; ++kk) panel[kk * NR + j] = 0.0f;
        } else {
            for (std::size_t kk = 0; kk < k; ++kk) {
                std::copy_n(b + kk * ldb + p * NR, cols, panel + kk * NR);
                std::fill(panel + kk * NR + cols, panel + (kk + 1) * NR, 0.0f);
            }
        }
    }
}

struct OwnWeights final : PackedWeights {
    std::size_t n = 0, k = 0, groups = 0;
    Buffer<std::int8_t> panels;       // [panel][k / 4][32][4]
    std::vector<std::int32_t> comp;   // 128 * the column's sum, per padded column

    void multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out, std::int32_t* acc) override;
    bool addressable() const override { return true; }
    std::int8_t element(std::size_t kk, std::size_t nn) const override {
        return panels[(nn / NR) * groups * NR * 4 + (kk / 4) * NR * 4 + (nn % NR) * 4 + kk % 4];
    }
    std::size_t bytes() const override { return panels.size() + comp.size() * 4; }
};

void OwnWeights::multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out, std::int32_t* acc) {
    if (in != k || out != n) throw SpeechError("8-bit matrix product has the wrong shape");
    const MatmulIsa isa = matmul_isa();
    const bool offset = isa == MatmulIsa::Avx512;
    const std::size_t lda = groups * 4;
    // The rows padded to whole groups (zeros meet the panels' zero padding), made unsigned for the
    // VNNI kernel.
    static PerThread<Scratch<std::uint8_t>> a_bufs;
    Scratch<std::uint8_t>& a_buf = a_bufs.get();
    std::uint8_t* a = a_buf.get(m * lda);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint8_t* row = a + i * lda;
        const std::int8_t* src = qx + i * in;
        if (offset) {
            for (std::size_t c = 0; c < in; ++c) row[c] = static_cast<std::uint8_t>(src[c] + 128);
        } else {
            std::memcpy(row, src, in);
        }
        std::fill(row + in, row + lda, std::uint8_t{0});
    }
    const auto mr = static_cast<std::size_t>(rows_per_kernel(isa, true));
    over_tiles(m, panels_of(n), [&](std::size_t r0, std::size_t rows, std::size_t p0, std::size_t np) {
        for (std::size_t p = p0; p < p0 + np; ++p) {
            const std::int8_t* panel = panels.data() + p * groups * NR * 4;
            const std::size_t cols = std::min(NR, n - p * NR);
            for (std::size_t i = r0; i < r0 + rows; i += mr)
                s8_block(isa, std::min(mr, r0 + rows - i), groups, a + i * lda, lda, panel, acc + i * out + p * NR, out,
                         cols, comp.data() + p * NR);
        }
    });
}

}  // namespace

void own_sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta) {
    if (m <= DIRECT_ROWS) {
        direct_product(m, n, k, a, lda, b, ldb, b_transposed, c, ldc, beta);
        return;
    }
    static PerThread<Scratch<float>> b_bufs;
    Scratch<float>& b_buf = b_bufs.get();
    float* panels = b_buf.get(panels_of(n) * NR * k);
    pack_f32(b, ldb, b_transposed, n, k, panels);
    f32_product(m, n, k, a, lda, panels, c, ldc, beta);
}

std::shared_ptr<const PackedFloats> own_pack_floats(const float* w, std::size_t out, std::size_t in) {
    auto p = std::make_shared<PackedFloats>();
    p->n = out;
    p->k = in;
    p->data.resize(own_packed_floats(out, in));
    pack_f32(w, in, true, out, in, p->data.data());
    return p;
}

std::size_t own_packed_floats(std::size_t n, std::size_t k) { return panels_of(n) * NR * k; }

void own_pack_operand(const float* b, std::size_t ldb, bool b_transposed, std::size_t n, std::size_t k, float* dst) {
    pack_f32(b, ldb, b_transposed, n, k, dst);
}

void own_sgemm_packed(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* packed,
                      float* c, std::size_t ldc, float beta) {
    const OneThreadIfSmall small(m * n * k);
    f32_product(m, n, k, a, lda, packed, c, ldc, beta);
}

void own_apply_floats(const PackedFloats& w, const float* x, std::size_t m, float* y, float beta) {
    f32_product(m, w.n, w.k, x, w.k, w.data.data(), y, w.n, beta);
}

float own_float_element(const PackedFloats& w, std::size_t k, std::size_t n) {
    return w.data[(n / NR) * w.k * NR + k * NR + n % NR];
}

std::size_t own_float_bytes(const PackedFloats& w) { return w.data.size() * sizeof(float); }

std::shared_ptr<PackedWeights> own_pack(const std::int8_t* q, std::size_t out, std::size_t in) {
    auto p = std::make_shared<OwnWeights>();
    p->n = out;
    p->k = in;
    p->groups = groups_of(in);
    const std::size_t np = panels_of(out);
    p->panels.resize(np * p->groups * NR * 4);
    p->comp.assign(np * NR, 0);
    const std::size_t groups = p->groups;
#pragma omp parallel for schedule(static) if (!omp_in_parallel() && out * in >= (std::size_t{1} << 18))
    for (std::size_t pi = 0; pi < np; ++pi) {
        std::int8_t* panel = p->panels.data() + pi * groups * NR * 4;
        for (std::size_t j = 0; j < NR; ++j) {
            const std::size_t col = pi * NR + j;
            std::int32_t sum = 0;
            for (std::size_t g = 0; g < groups; ++g)
                for (std::size_t t = 0; t < 4; ++t) {
                    const std::size_t kk = 4 * g + t;
                    const std::int8_t v = col < out && kk < in ? q[col * in + kk] : std::int8_t{0};
                    panel[g * NR * 4 + j * 4 + t] = v;
                    sum += v;
                }
            p->comp[col] = 128 * sum;
        }
    }
    return p;
}

}  // namespace nim::speech
