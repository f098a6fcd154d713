// The vectorised element-wise loops against the C library's exp and erf.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "speech_kernels.hpp"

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

}  // namespace
}  // namespace nim::speech
