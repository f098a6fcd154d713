// The vectorised element-wise loops against the C library's exp and erf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "speech_kernels.hpp"
#include "speech_matmul.hpp"
#include "speech_test_support.hpp"

namespace nim::speech {
namespace {

TEST(SpeechKernels, ExpAndErfStayCloseToTheLibrary) {
    double worst_exp = 0, worst_erf = 0;
    for (float x = -87.0f; x <= 88.0f; x += 0.0137f) {
        worst_exp = std::max(worst_exp, std::fabs(fast_exp(x) / std::exp(static_cast<double>(x)) - 1.0));
    }
    for (float x = -6.0f; x <= 6.0f; x += 0.00071f) {
        worst_erf = std::max(worst_erf, std::fabs(fast_erf(x) - std::erf(static_cast<double>(x))));
    }
    EXPECT_LT(worst_exp, 3e-7);
    EXPECT_LT(worst_erf, 5e-7);
    EXPECT_EQ(fast_exp(0.0f), 1.0f);
    EXPECT_EQ(fast_exp(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(fast_exp(-100.0f), 0.0f);
    EXPECT_TRUE(std::isinf(fast_exp(100.0f)));
    EXPECT_EQ(fast_erf(0.0f), 0.0f);
}

TEST(SpeechKernels, SoftmaxRowsOfEveryLengthWithMaskedEntries) {
    for (std::size_t n : {1u, 3u, 16u, 17u, 1500u}) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<float>(i)) * 30.0f;
        if (n > 2) x[n - 1] = -INFINITY;  // a causal mask
        std::vector<double> want(n);
        double top = -INFINITY, sum = 0;
        for (std::size_t i = 0; i < n; ++i) top = std::max(top, 0.125 * x[i]);
        for (std::size_t i = 0; i < n; ++i) sum += want[i] = std::exp(0.125 * x[i] - top);
        softmax_row(x.data(), n, 0.125f);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i] / sum, 1e-6) << n << " " << i;
        if (n > 2) {
            EXPECT_EQ(x[n - 1], 0.0f);
        }
    }
}

TEST(SpeechKernels, QuantizedRowsKeepTheirLargestValueAt127) {
    const std::vector<float> x = {0.5f, -2.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    std::vector<std::int8_t> q(6);
    std::vector<float> scale(2);
    quantize_rows(x.data(), 2, 3, q.data(), scale.data());
    EXPECT_EQ(q, (std::vector<std::int8_t>{32, -127, 64, 0, 0, 0}));
    EXPECT_FLOAT_EQ(scale[0], 63.5f);
    EXPECT_FLOAT_EQ(scale[1], 127.0f);
}

// A layer's product with each epilogue against a plain double sum, in float and 8-bit form (the
// 8-bit one against the double sum of the quantized values, which the integer product must hit
// exactly), and the rows of a layer read back from its packed weight. Over every body and set of
// kernels, every layer shape of the tiny and base models and row counts that are no multiple of
// the blocking: 1 to 7 run on one thread, the large count over a team of four.
class SpeechLinear : public ::testing::TestWithParam<testing::MatmulCase> {};

TEST_P(SpeechLinear, EpiloguesAndRowsMatchAPlainProduct) {
    const testing::ScopedMatmul body(GetParam());
    const int threads = matmul_threads();
    set_matmul_threads(4);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    using Shape = std::pair<std::size_t, std::size_t>;  // out, in
    const std::vector<Shape> shapes{{37, 70},                                                   // odd
                                    {48, 16}, {16, 16}, {32, 16}, {16, 32}, {16, 240}, {16, 48},  // tiny
                                    {1536, 512}, {512, 512}, {2048, 512}, {512, 2048}, {512, 240}, {512, 1536}, {1024, 512}};
    constexpr std::size_t MAX_ROWS = 131;
    for (auto [out, in] : shapes) {
        std::vector<float> w(out * in), bias(out), x(MAX_ROWS * in), start(MAX_ROWS * out);
        for (float& v : w) v = uniform(rng);
        for (float& v : bias) v = uniform(rng);
        for (float& v : x) v = uniform(rng);
        for (float& v : start) v = uniform(rng);
        std::vector<std::int8_t> qw(out * in), qx(MAX_ROWS * in);
        std::vector<float> sw(out), sx(MAX_ROWS);
        quantize_rows(w.data(), out, in, qw.data(), sw.data());
        quantize_rows(x.data(), MAX_ROWS, in, qx.data(), sx.data());
        for (bool int8 : {false, true}) {
            SCOPED_TRACE(std::to_string(out) + "x" + std::to_string(in) + (int8 ? " int8" : " float32"));
            std::vector<double> plain(MAX_ROWS * out);
            for (std::size_t i = 0; i < MAX_ROWS; ++i)
                for (std::size_t j = 0; j < out; ++j) {
                    double sum = 0;
                    if (int8) {
                        std::int64_t isum = 0;
                        for (std::size_t c = 0; c < in; ++c) isum += qx[i * in + c] * qw[j * in + c];
                        sum = static_cast<double>(isum) / sx[i] / sw[j];
                    } else {
                        for (std::size_t c = 0; c < in; ++c) sum += static_cast<double>(x[i * in + c]) * w[j * in + c];
                    }
                    plain[i * out + j] = sum + bias[j];
                }
            const Linear l = make_linear(w, out, in, bias, int8);
            const double tolerance = int8 ? 2e-5 : 1e-4;
            for (std::size_t m : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                  std::size_t{6}, std::size_t{7}, MAX_ROWS}) {
                SCOPED_TRACE(std::to_string(m) + " rows");
                std::vector<float> y(m * out);
                l.apply(x.data(), m, y.data());
                for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], plain[i], tolerance * std::max(1.0, std::fabs(plain[i]))) << i;
                l.apply(x.data(), m, y.data(), Epilogue::Gelu);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    const double g = 0.5 * plain[i] * (1.0 + std::erf(plain[i] / std::sqrt(2.0)));
                    ASSERT_NEAR(y[i], g, tolerance * std::max(1.0, std::fabs(g))) << i;
                }
                y.assign(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(m * out));
                l.apply(x.data(), m, y.data(), Epilogue::Accumulate);
                for (std::size_t i = 0; i < y.size(); ++i)
                    ASSERT_NEAR(y[i], start[i] + plain[i], tolerance * std::max(1.0, std::fabs(start[i] + plain[i]))) << i;
            }
            std::vector<float> row(in);
            for (std::size_t r = 0; r < out; ++r) {
                l.row(r, row.data());
                for (std::size_t c = 0; c < in; ++c) {
                    const float expected = int8 ? static_cast<float>(qw[r * in + c]) * (1.0f / sw[r]) : w[r * in + c];
                    ASSERT_EQ(row[c], expected) << r << "," << c;
                }
            }
        }
    }
    set_matmul_threads(threads);
}

// The products between activations (attention): either operand order, strides wider than the
// rows or exactly theirs (so a read past the last row shows), and beta, over sizes around the
// blocking and the few-row path.
TEST_P(SpeechLinear, SgemmMatchesAPlainProduct) {
    const testing::ScopedMatmul body(GetParam());
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto [m, n, k] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 1, 1}, {3, 40, 9}, {5, 448, 64},
                           {6, 1500, 64}, {5, 64, 1500}, {7, 64, 300}, {33, 65, 257}, {200, 1500, 64}}) {
        for (const auto& [transposed, beta, pad] : {std::tuple{false, 0.0f, 1}, {false, 1.0f, 1}, {true, 0.0f, 1},
                                                    {true, 1.0f, 1}, {false, 1.0f, 0}, {true, 0.0f, 0}}) {
            {
                SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) +
                             (transposed ? " B^T" : " B") + " beta " + std::to_string(beta) + (pad ? "" : " tight"));
                const std::size_t lda = k + 3 * pad, ldb = (transposed ? k : n) + 5 * pad, ldc = n + 2 * pad;
                std::vector<float> a(m * lda), b((transposed ? n : k) * ldb), c(m * ldc);
                for (float& v : a) v = uniform(rng);
                for (float& v : b) v = uniform(rng);
                for (float& v : c) v = beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : uniform(rng);
                const std::vector<float> before = c;
                sgemm(m, n, k, a.data(), lda, b.data(), ldb, transposed, c.data(), ldc, beta);
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < ldc; ++j) {
                        if (j >= n) {  // past the row: untouched
                            ASSERT_TRUE(std::isnan(c[i * ldc + j]) ? std::isnan(before[i * ldc + j]) : c[i * ldc + j] == before[i * ldc + j]);
                            continue;
                        }
                        double sum = beta == 0.0f ? 0.0 : before[i * ldc + j];
                        for (std::size_t q = 0; q < k; ++q)
                            sum += static_cast<double>(a[i * lda + q]) * (transposed ? b[j * ldb + q] : b[q * ldb + j]);
                        ASSERT_NEAR(c[i * ldc + j], sum, 1e-4 * std::max(1.0, std::fabs(sum))) << i << "," << j;
                    }
            }
        }
    }
}

// An operand packed once for many products (the window's cross-attention keys and values, one
// head of a wider row each) against a plain double sum: either order, beta, row counts of the
// few-row kernels and a block of them, depths on and off the kernels' passes. oneDNN's body
// keeps no packed form.
TEST_P(SpeechLinear, PackedOperandMatchesAPlainProduct) {
    const testing::ScopedMatmul body(GetParam());
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto [m, n, k] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 1, 1}, {5, 1500, 64}, {5, 64, 1500},
                           {7, 33, 70}, {3, 70, 257}, {13, 65, 300}}) {
        for (const auto& [transposed, beta] : {std::pair{true, 0.0f}, {false, 0.0f}, {true, 1.0f}, {false, 1.0f}}) {
            SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) +
                         (transposed ? " B^T" : " B") + " beta " + std::to_string(beta));
            // Strides wider than the rows, as a head's slice of the keys and values lies.
            const std::size_t lda = k + 3, ldb = 2 * (transposed ? k : n) + 1, ldc = n + 2;
            std::vector<float> a(m * lda), b((transposed ? n : k) * ldb), c(m * ldc);
            for (float& v : a) v = uniform(rng);
            for (float& v : b) v = uniform(rng);
            for (float& v : c) v = beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : uniform(rng);
            const std::vector<float> before = c;
            const std::size_t floats = packed_operand_floats(n, k);
            if (GetParam().body != MatmulBody::Own) {
                EXPECT_EQ(floats, 0u);
                continue;
            }
            ASSERT_GE(floats, n * k);
            std::vector<float> packed(floats);
            pack_operand(b.data(), ldb, transposed, n, k, packed.data());
            sgemm_packed(m, n, k, a.data(), lda, packed.data(), c.data(), ldc, beta);
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < ldc; ++j) {
                    const float got = c[i * ldc + j], was = before[i * ldc + j];
                    if (j >= n) {  // past the row: untouched
                        ASSERT_TRUE(std::isnan(got) ? std::isnan(was) : got == was) << i << "," << j;
                        continue;
                    }
                    double sum = beta == 0.0f ? 0.0 : was;
                    for (std::size_t q = 0; q < k; ++q)
                        sum += static_cast<double>(a[i * lda + q]) * (transposed ? b[j * ldb + q] : b[q * ldb + j]);
                    ASSERT_NEAR(got, sum, 1e-4 * std::max(1.0, std::fabs(sum))) << i << "," << j;
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, SpeechLinear, ::testing::ValuesIn(testing::matmul_cases(true)),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace nim::speech
