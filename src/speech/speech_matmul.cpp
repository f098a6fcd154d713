/*
 * Sends the engine's matrix products to one of two bodies, oneDNN's or our own, and runs dense
 * layers on top of them. The chosen body, the kernel level and the thread count are process-wide
 * atomics; the first two start from the environment, the third is settled by the first call that
 * needs it. The two builders check sizes, compute inverse scales and pack the weight, in that
 * order. Linear::apply then either multiplies floats and finishes the rows, or quantizes the
 * input, multiplies in integers and dequantizes. An 8-bit layer filled in by hand needs
 * set_inverse_scale() and pack() before apply().
 */
#include "speech_matmul.hpp"

#include <omp.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "speech_kernels.hpp"
#include "speech_matmul_body.hpp"
#include "speech_model_file.hpp"
#include "speech_parallel.hpp"

namespace nim::speech {

namespace {
std::once_flag g_threads_once;
std::atomic<int> g_threads{1};

// Large 8-bit products are split by rows over the team when each thread gets at least this many.
constexpr std::size_t ROWS_PER_THREAD = 32;

#ifdef NIM_SPEECH_ONEDNN
constexpr MatmulBody DEFAULT_BODY = MatmulBody::OneDnn;
#else
constexpr MatmulBody DEFAULT_BODY = MatmulBody::Own;
#endif

bool body_built(MatmulBody body) {
#ifdef NIM_SPEECH_ONEDNN
    (void)body;
    return true;
#else
    return body == MatmulBody::Own;
#endif
}

// A name that is unknown, or "onednn" in a build without it, quietly falls back to the default,
// whereas set_matmul_body() throws. The match is exact, so "OWN" counts as unknown.
MatmulBody body_from_environment() {
    const char* env = std::getenv("NIM_SPEECH_MATMUL");
    if (!env) return DEFAULT_BODY;
    const std::string asked(env);
    if (asked == "own") return MatmulBody::Own;
    if (asked == "onednn" && body_built(MatmulBody::OneDnn)) return MatmulBody::OneDnn;
    return DEFAULT_BODY;
}

std::atomic<MatmulBody> g_body{body_from_environment()};

// The Avx512 level needs all four extensions: a processor with AVX-512F but no VNNI drops to Avx2,
// which in turn needs FMA. Other architectures and compilers get Plain.
MatmulIsa processor_isa() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
        return MatmulIsa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return MatmulIsa::Avx2;
#endif
    return MatmulIsa::Plain;
}

std::atomic<MatmulIsa> g_isa{matmul_isa_from_environment()};

#ifdef NIM_SPEECH_ONEDNN
// Without VNNI instructions oneDNN sums pairs of byte products in 16 bits, which saturates for
// large activations and weights (an error of 0.5 in a sum of 3 was seen on AVX2); ours stay
// exact there, so the 8-bit products go through our body on such processors.
bool onednn_int8_exact() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512vnni")) return true;
    // AVX-VNNI (leaf 7, sub-leaf 1, EAX bit 4) read by hand: older compilers know no name for it.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A zero return means the processor has no such leaf, hence no AVX-VNNI; the 8-bit products
    // then stay with our body.
    if (!__get_cpuid_count(7, 1, &a, &b, &c, &d)) return false;
    return (a & (1u << 4)) != 0 && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
#endif

// C = beta * C: a product over no depth.
void scale_only(std::size_t m, std::size_t n, float* c, std::size_t ldc, float beta) {
    // A zero beta stores zeros instead of multiplying, because C may be uninitialised and NaN * 0
    // would stay NaN.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
}
}  // namespace

std::vector<MatmulBody> matmul_bodies() {
    std::vector<MatmulBody> bodies{DEFAULT_BODY};
    if (DEFAULT_BODY != MatmulBody::Own) bodies.push_back(MatmulBody::Own);
    return bodies;
}

MatmulBody matmul_body() { return g_body; }

void set_matmul_body(MatmulBody body) {
    if (!body_built(body)) throw SpeechError(std::string("this build has no ") + matmul_body_name(body) + " products");
    g_body = body;
}

const char* matmul_body_name(MatmulBody body) { return body == MatmulBody::OneDnn ? "onednn" : "own"; }

bool onednn_does_int8() {
#ifdef NIM_SPEECH_ONEDNN
    // The processor is asked once, on the first call; the static's initialisation is thread-safe.
    static const bool exact = onednn_int8_exact();
    return exact;
#else
    return false;
#endif
}

MatmulIsa matmul_isa_from_environment() {
    const MatmulIsa best = processor_isa();
    const char* env = std::getenv("NIM_SPEECH_ISA");
    if (!env) return best;
    const std::string asked(env);
    if (asked == "plain") return MatmulIsa::Plain;
    // std::min works because the enumerators run from narrowest to widest: "avx2" on a Plain
    // processor stays Plain. Any other text, "avx512" included, gives the best level.
    if (asked == "avx2") return std::min(best, MatmulIsa::Avx2);
    return best;
}

MatmulIsa matmul_isa() { return g_isa; }

void set_matmul_isa(MatmulIsa isa) { g_isa = std::min(isa, processor_isa()); }

const char* matmul_isa_name(MatmulIsa isa) {
    switch (isa) {
    case MatmulIsa::Avx512: return "avx512";
    case MatmulIsa::Avx2: return "avx2";
    case MatmulIsa::Plain: break;
    }
    return "plain";
}

void* allocate_large(std::size_t bytes) {
#ifdef _WIN32
    // Whole pages straight from the system (large pages need a privilege a player lacks).
    void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
#else
    constexpr std::size_t HUGE_PAGE = 2u << 20;
    // aligned_alloc wants a size that is a multiple of the alignment, and whole huge pages suit
    // the hint below: 5 MiB becomes 6 MiB.
    const std::size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, size);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the block works the same
#endif
    return p;
#endif
}

// Takes only pointers from allocate_large, or null. On Windows MEM_RELEASE requires a size of 0
// and the block's own base address.
void free_large(void* p) noexcept {
#ifdef _WIN32
    if (p) ::VirtualFree(p, 0, MEM_RELEASE);
#else
    std::free(p);
#endif
}

void init_matmul_threads() {
    std::call_once(g_threads_once, [] {
        // The machine's cores, unless the environment asks for fewer.
        const unsigned cores = std::thread::hardware_concurrency();
        // hardware_concurrency() may return 0 when the count is unknown; one thread is used then.
        g_threads = cores == 0 ? 1 : static_cast<int>(cores);
        if (const char* env = std::getenv("OMP_NUM_THREADS")) {
            const int asked = std::atoi(env);
            // The variable can only lower the count: on 8 cores 4 gives 4, while 16 leaves 8. Text
            // that atoi reads as 0 is ignored.
            if (asked > 0 && asked < g_threads.load()) g_threads = asked;
        }
        omp_set_num_threads(g_threads);
    });
}

void release_matmul_threads() {
    // OpenMP forbids this call inside a parallel region, hence the test. A soft pause gives up the
    // threads but keeps the runtime's settings.
    if (!omp_in_parallel()) omp_pause_resource_all(omp_pause_soft);
}

void set_matmul_threads(int threads) {
    // Uses up the one-time setup first; otherwise the next product would run it and overwrite the
    // count chosen here.
    init_matmul_threads();
    const unsigned cores = std::thread::hardware_concurrency();
    // A positive count is taken as it is, even above the number of cores. Zero or less goes back
    // to the cores without looking at OMP_NUM_THREADS.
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
    // With no depth the sum is empty, so only beta * C remains.
    if (k == 0) {
        scale_only(m, n, c, ldc, beta);
        return;
    }
    init_matmul_threads();
    // Must be a named object: its destructor restores the thread count on return or on an
    // exception. 100 x 200 x 100 is 2,000,000 multiply-adds, below the non-Windows limit of
    // 2,097,152, so it runs on one thread.
    const OneThreadIfSmall small(m * n * k);
#ifdef NIM_SPEECH_ONEDNN
    if (matmul_body() == MatmulBody::OneDnn) {
        onednn_sgemm(m, n, k, a, lda, b, ldb, b_transposed, c, ldc, beta);
        return;
    }
#endif
    own_sgemm(m, n, k, a, lda, b, ldb, b_transposed, c, ldc, beta);
}

std::size_t packed_operand_floats(std::size_t n, std::size_t k) {
    // pack_operand() and sgemm_packed() go to our body whatever the choice is, so a 0 here tells
    // the caller to use sgemm() on the plain operand.
    return matmul_body() == MatmulBody::Own ? own_packed_floats(n, k) : 0;
}

void pack_operand(const float* b, std::size_t ldb, bool b_transposed, std::size_t n, std::size_t k, float* dst) {
    if (n == 0 || k == 0) return;
    init_matmul_threads();
    own_pack_operand(b, ldb, b_transposed, n, k, dst);
}

void sgemm_packed(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* packed,
                  float* c, std::size_t ldc, float beta) {
    if (m == 0 || n == 0) return;
    // pack_operand() writes nothing for a zero depth, so the panels must not be read here.
    if (k == 0) {
        scale_only(m, n, c, ldc, beta);
        return;
    }
    init_matmul_threads();
    own_sgemm_packed(m, n, k, a, lda, packed, c, ldc, beta);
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
        l.set_inverse_scale();
        l.pack(true);
    } else {
        // Copied rather than moved, because Buffer has a different allocator from the incoming
        // vector.
        l.weight.assign(weight.begin(), weight.end());
        l.pack(true);
    }
    return l;
}

// The scales are taken as given and inverted, so each must be non-zero.
Linear make_linear_q(std::vector<std::int8_t> q, std::vector<float> scale, std::size_t out, std::size_t in,
                     std::vector<float> bias) {
    if (q.size() != out * in || scale.size() != out) throw SpeechError("8-bit layer has the wrong size");
    if (!bias.empty() && bias.size() != out) throw SpeechError("layer bias has the wrong size");
    Linear l;
    l.out = out;
    l.in = in;
    l.quantized = true;
    l.qweight.assign(q.begin(), q.end());
    l.scale = std::move(scale);
    l.bias = std::move(bias);
    l.set_inverse_scale();
    l.pack(true);
    return l;
}

void Linear::set_inverse_scale() {
    inverse_scale.resize(scale.size());
    for (std::size_t r = 0; r < scale.size(); ++r) inverse_scale[r] = 1.0f / scale[r];
}

void Linear::row(std::size_t r, float* dst) const {
    // Empty qweight means pack() dropped the rows, so they are read from the blocked copy. That
    // relies on keep_rows having been true, as both builders pass it: pack(false) may also drop
    // rows whose layout element() cannot follow. The layout is [in, out], so the column comes
    // first.
    if (quantized && qweight.empty()) {
        const float inv = 1.0f / scale[r];
        for (std::size_t c = 0; c < in; ++c) dst[c] = static_cast<float>(packed->element(c, r)) * inv;
    } else if (quantized) {
        // If the row's largest weight was 0.5, its scale is 254 and a stored 127 reads back as
        // 0.5.
        const float inv = 1.0f / scale[r];
        for (std::size_t c = 0; c < in; ++c) dst[c] = static_cast<float>(qweight[r * in + c]) * inv;
    } else if (weight.empty() && panels) {
        for (std::size_t c = 0; c < in; ++c) dst[c] = own_float_element(*panels, c, r);
    } else {
        std::copy_n(weight.data() + r * in, in, dst);
    }
}

void Linear::pack(bool keep_rows) {
    // A layer that is already packed stays as it is, even if the chosen body has changed since.
    if (packed || panels || out == 0 || in == 0) return;
    init_matmul_threads();
    const MatmulBody body = matmul_body();
    if (!quantized) {
        // oneDNN's GEMM takes the plain rows; ours keeps panels only (they can be read by element).
        if (body != MatmulBody::Own || weight.size() != out * in) return;
        panels = own_pack_floats(weight.data(), out, in);
        // Swapping with an empty buffer frees the memory; clear() would keep the capacity.
        Buffer<float>().swap(weight);
        return;
    }
    // Under oneDNN without exact 8-bit products, float layers keep to oneDNN while 8-bit ones are
    // packed by our body.
    const bool onednn_int8 = body == MatmulBody::OneDnn && onednn_does_int8();
#ifdef NIM_SPEECH_ONEDNN
    if (onednn_int8) packed = onednn_pack(qweight.data(), out, in);
#endif
    if (!onednn_int8) packed = own_pack(qweight.data(), out, in);
    if (!packed) return;  // oneDNN's plain integer GEMM still serves
    // Rows are read from the blocked copy where its layout is known: the embeddings are 26 MB.
    if (!keep_rows || packed->addressable()) Buffer<std::int8_t>().swap(qweight);
}

// Copies of a layer share the packed forms through shared_ptr, yet each copy counts them in full.
std::size_t Linear::bytes() const {
    return weight.size() * 4 + qweight.size() + (packed ? packed->bytes() : 0) + (panels ? own_float_bytes(*panels) : 0) +
           (scale.size() + inverse_scale.size()) * 4 + bias.size() * 4;
}

void Linear::apply(const float* x, std::size_t m, float* y, Epilogue epilogue) const {
    if (m == 0) return;
    init_matmul_threads();
    const float* bias_or_null = bias.empty() ? nullptr : bias.data();
    const bool parallel_rows = m * out > 65536;
    if (!quantized) {
        // With beta 1 the product itself adds into y, which leaves finish_row() only the bias to
        // add.
        const float beta = epilogue == Epilogue::Accumulate ? 1.0f : 0.0f;
        if (panels) {
            // sgemm() has this guard inside; the direct call to our body needs its own.
            const OneThreadIfSmall small(m * out * in);
            own_apply_floats(*panels, x, m, y, beta);
        } else {
            sgemm(m, out, in, x, in, weight.data(), in, true, y, out, beta);
        }
        if (bias_or_null || epilogue == Epilogue::Gelu) {
            for_each_index(parallel_rows, m, [&](std::size_t i) { finish_row(y + i * out, out, bias_or_null, epilogue); });
        }
        return;
    }
    // Has to come before the team size is read: for a small product omp_get_max_threads() then
    // gives 1 and the single-region path is skipped.
    const OneThreadIfSmall small(m * out * in);
    static PerThread<Scratch<std::int8_t>> qx_bufs;
    static PerThread<Scratch<float>> sx_bufs;
    static PerThread<Scratch<std::int32_t>> acc_bufs;
    // These are the calling thread's buffers, fetched before any parallel region; the workers
    // share them and write separate rows. Their contents start uninitialised.
    Scratch<std::int8_t>& qx_buf = qx_bufs.get();
    Scratch<float>& sx_buf = sx_bufs.get();
    Scratch<std::int32_t>& acc_buf = acc_bufs.get();
    std::int8_t* qx = qx_buf.get(m * in);
    float* sx = sx_buf.get(m);
    std::int32_t* acc = acc_buf.get(m * out);
    const float* inv_w = inverse_scale.data();
    const int team = omp_get_max_threads();
    // With 8 threads this takes at least 256 rows.
    if (packed && team > 1 && !omp_in_parallel() && m >= ROWS_PER_THREAD * static_cast<std::size_t>(team)) {
        // One parallel region instead of three: each thread quantizes its rows, multiplies them on
        // its own and finishes them while they are still in its cache. Waking a sleeping team costs
        // more than some of the steps themselves.
        std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team)
        {
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            // The runtime may grant fewer threads than asked, so the split uses the real count;
            // dividing by team would leave rows undone.
            const auto nt = static_cast<std::size_t>(omp_get_num_threads());
            // The blocks meet without gap or overlap: 100 rows over 3 threads give 0-33, 33-66 and
            // 66-100, each end exclusive.
            const std::size_t first = m * t / nt, last = m * (t + 1) / nt;
            for (std::size_t r = first; r < last; ++r) quantize_one_row(x + r * in, in, qx + r * in, sx + r);
            try {
                if (last > first) packed->multiply(qx + first * in, last - first, in, out, acc + first * out);
                for (std::size_t r = first; r < last; ++r)
                    dequantize_row(acc + r * out, out, 1.0f / sx[r], inv_w, bias_or_null, epilogue, y + r * out);
            } catch (...) {  // nothing may leave a parallel region
                failed = true;
            }
        }
        // Thrown only after the threads have joined. Other blocks may have finished by then, so y
        // can be partly written or, with Accumulate, partly added to.
        if (failed) throw SpeechError("8-bit matrix product failed");
        return;
    }
    quantize_rows(x, m, in, qx, sx);
    if (packed) {
        packed->multiply(qx, m, in, out, acc);
    } else {
#ifdef NIM_SPEECH_ONEDNN
        // Reached when onednn_pack() returned null; pack() then left the plain rows in place.
        onednn_gemm_s8(qx, m, qweight.data(), out, in, acc);
#else
        throw SpeechError("8-bit layer was not packed");
#endif
    }
    // Dividing by both scales undoes both quantizations. An input of 1.0 (largest in its row,
    // scale 127) times a weight of 0.5 (scale 254) gives 127 * 127 = 16129, and 16129 / (127 *
    // 254) = 0.5.
    for_each_index(parallel_rows, m, [&](std::size_t i) {
        dequantize_row(acc + i * out, out, 1.0f / sx[i], inv_w, bias_or_null, epilogue, y + i * out);
    });
}

}  // namespace nim::speech
