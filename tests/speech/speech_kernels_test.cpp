// The vectorised element-wise loops against the C library's exp and erf.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "speech_kernels.hpp"
#include "speech_matmul.hpp"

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

// A layer's product with each epilogue against a plain double sum, in float and 8-bit form, and
// the rows of an 8-bit layer read back from its packed weight. The small case runs on one
// thread, the large one over a team of four, each thread with its own block of rows.
TEST(SpeechLinear, EpiloguesAndRowsMatchAPlainProduct) {
    const int threads = matmul_threads();
    set_matmul_threads(4);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto [out, in, m] : {std::tuple<std::size_t, std::size_t, std::size_t>{37, 70, 3}, {512, 256, 300}}) {
        std::vector<float> w(out * in), bias(out), x(m * in), start(m * out);
        for (float& v : w) v = uniform(rng);
        for (float& v : bias) v = uniform(rng);
        for (float& v : x) v = uniform(rng);
        for (float& v : start) v = uniform(rng);
        std::vector<double> plain(m * out);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < out; ++j) {
                double sum = bias[j];
                for (std::size_t c = 0; c < in; ++c) sum += static_cast<double>(x[i * in + c]) * w[j * in + c];
                plain[i * out + j] = sum;
            }
        for (bool int8 : {false, true}) {
            SCOPED_TRACE(std::to_string(out) + "x" + std::to_string(in) + (int8 ? " int8" : " float32"));
            const Linear l = make_linear(w, out, in, bias, int8);
            const double tolerance = int8 ? 0.25 : 1e-4;
            std::vector<float> y(m * out);
            l.apply(x.data(), m, y.data());
            for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], plain[i], tolerance) << i;
            l.apply(x.data(), m, y.data(), Epilogue::Gelu);
            for (std::size_t i = 0; i < y.size(); ++i) {
                const double g = 0.5 * plain[i] * (1.0 + std::erf(plain[i] / std::sqrt(2.0)));
                ASSERT_NEAR(y[i], g, tolerance) << i;
            }
            y = start;
            l.apply(x.data(), m, y.data(), Epilogue::Accumulate);
            for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], start[i] + plain[i], tolerance) << i;
            if (!int8) continue;
            std::vector<std::int8_t> q(out * in);
            std::vector<float> scale(out), row(in);
            quantize_rows(w.data(), out, in, q.data(), scale.data());
            for (std::size_t r = 0; r < out; ++r) {
                l.row(r, row.data());
                for (std::size_t c = 0; c < in; ++c) ASSERT_EQ(row[c], static_cast<float>(q[r * in + c]) * (1.0f / scale[r])) << r << "," << c;
            }
        }
    }
    set_matmul_threads(threads);
}

}  // namespace
}  // namespace nim::speech
