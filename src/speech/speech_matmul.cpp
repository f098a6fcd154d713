#include "speech/speech_matmul.hpp"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>

#include "speech/speech_model_file.hpp"

namespace nim::speech {

namespace {
std::once_flag g_threads_once;
std::atomic<int> g_threads{1};
}  // namespace

void init_matmul_threads() {
    std::call_once(g_threads_once, [] {
        // The machine's cores, unless the environment asks for fewer.
        const unsigned cores = std::thread::hardware_concurrency();
        g_threads = cores == 0 ? 1 : static_cast<int>(cores);
        if (const char* env = std::getenv("OMP_NUM_THREADS")) {
            const int asked = std::atoi(env);
            if (asked > 0 && asked < g_threads.load()) g_threads = asked;
        }
        omp_set_num_threads(g_threads);
    });
}

void set_matmul_threads(int threads) {
    init_matmul_threads();
    const unsigned cores = std::thread::hardware_concurrency();
    g_threads = threads > 0 ? threads : (cores == 0 ? 1 : static_cast<int>(cores));
    omp_set_num_threads(g_threads);
}

int matmul_threads() {
    init_matmul_threads();
    return g_threads;
}

void sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
           std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    init_matmul_threads();
    const dnnl_status_t st = dnnl_sgemm('N', b_transposed ? 'T' : 'N', static_cast<dnnl_dim_t>(m),
                                        static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), 1.0f, a,
                                        static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), beta, c,
                                        static_cast<dnnl_dim_t>(ldc));
    if (st != dnnl_success) throw SpeechError("matrix product failed");
}

void quantize_rows(const float* x, std::size_t rows, std::size_t cols, std::int8_t* q, float* scale) {
#pragma omp parallel for if (rows * cols > 65536)
    for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x + r * cols;
        float amax = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(xr[c]));
        const float s = amax == 0.0f ? 127.0f : 127.0f / amax;
        scale[r] = s;
        std::int8_t* qr = q + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const float v = std::nearbyint(xr[c] * s);
            qr[c] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
        }
    }
}

Linear make_linear(std::vector<float> weight, std::size_t out, std::size_t in, std::vector<float> bias, bool int8) {
    if (weight.size() != out * in) throw SpeechError("layer weight has the wrong size");
    if (!bias.empty() && bias.size() != out) throw SpeechError("layer bias has the wrong size");
    Linear l;
    l.out = out;
    l.in = in;
    l.bias = std::move(bias);
    if (int8) {
        l.quantized = true;
        l.qweight.resize(out * in);
        l.scale.resize(out);
        quantize_rows(weight.data(), out, in, l.qweight.data(), l.scale.data());
    } else {
        l.weight = std::move(weight);
    }
    return l;
}

Linear make_linear_q(std::vector<std::int8_t> q, std::vector<float> scale, std::size_t out, std::size_t in,
                     std::vector<float> bias) {
    if (q.size() != out * in || scale.size() != out) throw SpeechError("8-bit layer has the wrong size");
    if (!bias.empty() && bias.size() != out) throw SpeechError("layer bias has the wrong size");
    Linear l;
    l.out = out;
    l.in = in;
    l.quantized = true;
    l.qweight = std::move(q);
    l.scale = std::move(scale);
    l.bias = std::move(bias);
    return l;
}

void Linear::row(std::size_t r, float* dst) const {
    if (quantized) {
        const float inv = 1.0f / scale[r];
        for (std::size_t c = 0; c < in; ++c) dst[c] = static_cast<float>(qweight[r * in + c]) * inv;
    } else {
        std::copy_n(weight.data() + r * in, in, dst);
    }
}

std::size_t Linear::bytes() const {
    return weight.size() * 4 + qweight.size() + scale.size() * 4 + bias.size() * 4;
}

void Linear::apply(const float* x, std::size_t m, float* y) const {
    if (m == 0) return;
    init_matmul_threads();
    if (!quantized) {
        sgemm(m, out, in, x, in, weight.data(), in, true, y, out);
        if (!bias.empty()) {
#pragma omp parallel for if (m * out > 65536)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < out; ++j) y[i * out + j] += bias[j];
        }
        return;
    }
    std::vector<std::int8_t> qx(m * in);
    std::vector<float> sx(m);
    quantize_rows(x, m, in, qx.data(), sx.data());
    std::vector<std::int32_t> acc(m * out);
    const std::int32_t zero = 0;
    const dnnl_status_t st = dnnl_gemm_s8s8s32(
        'N', 'T', 'F', static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(out), static_cast<dnnl_dim_t>(in), 1.0f,
        qx.data(), static_cast<dnnl_dim_t>(in), 0, qweight.data(), static_cast<dnnl_dim_t>(in), 0, 0.0f, acc.data(),
        static_cast<dnnl_dim_t>(out), &zero);
    if (st != dnnl_success) throw SpeechError("8-bit matrix product failed");
#pragma omp parallel for if (m * out > 65536)
    for (std::size_t i = 0; i < m; ++i) {
        const float inv_x = 1.0f / sx[i];
        for (std::size_t j = 0; j < out; ++j) {
            float v = static_cast<float>(acc[i * out + j]) * (inv_x / scale[j]);
            if (!bias.empty()) v += bias[j];
            y[i * out + j] = v;
        }
    }
}

}  // namespace nim::speech
