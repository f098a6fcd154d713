#include "speech_matmul.hpp"

#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "speech_kernels.hpp"
#include "speech_model_file.hpp"

namespace nim::speech {

struct PackedWeights {
    struct Product {
        dnnl::matmul primitive;
        dnnl::memory::desc src, dst, scratch;
    };
    dnnl::memory::desc layout;  // [in, out] as the library blocks it
    Buffer<std::int8_t> storage;  // ours, so that large ones sit on huge pages
    dnnl::memory weight;
    std::mutex mutex;
    std::map<std::pair<std::size_t, int>, Product> products;  // by rows and thread count

    // acc[m, out] = qx[m, in] * W^T in 32-bit integers.
    void multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out, std::int32_t* acc);
    // Whether single elements can be found in the blocked layout (a plain blocking description).
    bool addressable() const { return layout.data.format_kind == dnnl_blocked; }
    // W[n, k], read where the blocking puts it.
    std::int8_t element(std::size_t k, std::size_t n) const;
};

std::int8_t PackedWeights::element(std::size_t k, std::size_t n) const {
    const dnnl_memory_desc_t& md = layout.data;
    const dnnl_blocking_desc_t& blk = md.format_desc.blocking;
    dnnl_dim_t pos[2] = {static_cast<dnnl_dim_t>(k) + md.padded_offsets[0], static_cast<dnnl_dim_t>(n) + md.padded_offsets[1]};
    dnnl_dim_t offset = md.offset0;
    // Inner blocks from the innermost out, then the outer strides over what is left.
    dnnl_dim_t block_stride = 1;
    for (int i = blk.inner_nblks - 1; i >= 0; --i) {
        const int d = static_cast<int>(blk.inner_idxs[i]);
        offset += pos[d] % blk.inner_blks[i] * block_stride;
        pos[d] /= blk.inner_blks[i];
        block_stride *= blk.inner_blks[i];
    }
    offset += pos[0] * blk.strides[0] + pos[1] * blk.strides[1];
    return storage[static_cast<std::size_t>(offset)];
}

namespace {
std::once_flag g_threads_once;
std::atomic<int> g_threads{1};

// Grow-only scratch memory per thread, left uninitialised: fresh pages for every product cost
// more than the product itself on some machines. Large requests are not kept.
template <typename T>
class Scratch {
public:
    T* get(std::size_t n) {
        if (n > KEEP_BYTES / sizeof(T)) {
            once_.reset(new T[n]);
            return once_.get();
        }
        if (n > size_) {
            kept_.reset(new T[n]);
            size_ = n;
        }
        return kept_.get();
    }

private:
    static constexpr std::size_t KEEP_BYTES = 16u << 20;
    std::unique_ptr<T[]> kept_, once_;
    std::size_t size_ = 0;
};
// Products below this many multiply-adds run on the calling thread: waking the team costs more
// than they do (a decoder step has dozens of them).
constexpr std::size_t SMALL_PRODUCT_MACS = std::size_t{8} << 20;

// Runs the enclosed library calls on one thread when the product is small.
class OneThreadIfSmall {
public:
    explicit OneThreadIfSmall(std::size_t macs) {
        if (macs < SMALL_PRODUCT_MACS && !omp_in_parallel() && omp_get_max_threads() > 1) {
            saved_ = omp_get_max_threads();
            omp_set_num_threads(1);
        }
    }
    ~OneThreadIfSmall() {
        if (saved_ > 0) omp_set_num_threads(saved_);
    }
    OneThreadIfSmall(const OneThreadIfSmall&) = delete;
    OneThreadIfSmall& operator=(const OneThreadIfSmall&) = delete;

private:
    int saved_ = 0;
};

dnnl::engine& cpu_engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Large 8-bit products are split by rows over the team when each thread gets at least this many.
constexpr std::size_t ROWS_PER_THREAD = 32;

// The decoder's row counts vary with the prompt; beyond this many kept products start afresh.
constexpr std::size_t MAX_KEPT_PRODUCTS = 64;
}  // namespace

void PackedWeights::multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out,
                             std::int32_t* acc) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    // The library fixes the blocking for the thread count a product is made with (one inside a
    // parallel region).
    const std::pair<std::size_t, int> key{m, omp_in_parallel() ? 1 : omp_get_max_threads()};
    Product product;
    {
        const std::lock_guard lock(mutex);
        auto it = products.find(key);
        if (it == products.end()) {
            if (products.size() >= MAX_KEPT_PRODUCTS) products.clear();
            const dnnl::memory::desc src({static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(in)}, dt::s8, tag::ab);
            const dnnl::memory::desc dst({static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(out)}, dt::s32, tag::ab);
            // Scratch memory comes from the calling thread: a product runs on several threads at
            // once (row blocks of one call, or two calls), and the library's own is shared.
            dnnl::primitive_attr attr;
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, layout, dst), attr, cpu_engine());
            it = products.emplace(key, Product{dnnl::matmul(pd), src, dst, pd.scratchpad_desc()}).first;
        }
        product = it->second;
    }
    thread_local dnnl::stream stream(cpu_engine());
    thread_local Buffer<std::uint8_t> scratch;
    if (scratch.size() < product.scratch.get_size()) scratch.resize(product.scratch.get_size());
    dnnl::memory src(product.src, cpu_engine(), const_cast<std::int8_t*>(qx));
    dnnl::memory dst(product.dst, cpu_engine(), acc);
    dnnl::memory scratch_memory(product.scratch, cpu_engine(), scratch.data());
    product.primitive.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weight}, {DNNL_ARG_DST, dst},
                                       {DNNL_ARG_SCRATCHPAD, scratch_memory}});
    stream.wait();
}

void* allocate_large(std::size_t bytes) {
    constexpr std::size_t HUGE_PAGE = 2u << 20;
    const std::size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, size);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the block works the same
#endif
    return p;
}

void free_large(void* p) noexcept { std::free(p); }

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

void release_matmul_threads() {
    if (!omp_in_parallel()) omp_pause_resource_all(omp_pause_soft);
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
    const OneThreadIfSmall small(m * n * k);
    const dnnl_status_t st = dnnl_sgemm('N', b_transposed ? 'T' : 'N', static_cast<dnnl_dim_t>(m),
                                        static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), 1.0f, a,
                                        static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), beta, c,
                                        static_cast<dnnl_dim_t>(ldc));
    if (st != dnnl_success) throw SpeechError("matrix product failed");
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
        l.weight.assign(weight.begin(), weight.end());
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
    if (quantized && qweight.empty()) {
        const float inv = 1.0f / scale[r];
        for (std::size_t c = 0; c < in; ++c) dst[c] = static_cast<float>(packed->element(c, r)) * inv;
    } else if (quantized) {
        const float inv = 1.0f / scale[r];
        for (std::size_t c = 0; c < in; ++c) dst[c] = static_cast<float>(qweight[r * in + c]) * inv;
    } else {
        std::copy_n(weight.data() + r * in, in, dst);
    }
}

void Linear::pack(bool keep_rows) {
    if (!quantized || packed || out == 0 || in == 0) return;
    init_matmul_threads();
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const auto k = static_cast<dnnl_dim_t>(in);
    const auto n = static_cast<dnnl_dim_t>(out);
    try {
        // The blocking the library picks for the weight does not depend on the row count.
        constexpr dnnl_dim_t PROBE_ROWS = 256;
        const dnnl::memory::desc src({PROBE_ROWS, k}, dt::s8, tag::ab);
        const dnnl::memory::desc any({k, n}, dt::s8, tag::any);
        const dnnl::memory::desc dst({PROBE_ROWS, n}, dt::s32, tag::ab);
        const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), cpu_engine());
        auto p = std::make_shared<PackedWeights>();
        p->layout = pd.weights_desc();
        p->storage.resize(p->layout.get_size());
        p->weight = dnnl::memory(p->layout, cpu_engine(), p->storage.data());
        dnnl::memory plain({{k, n}, dt::s8, tag::ba}, cpu_engine(), const_cast<std::int8_t*>(qweight.data()));
        dnnl::stream stream(cpu_engine());
        dnnl::reorder(plain, p->weight).execute(stream, plain, p->weight);
        stream.wait();
        packed = std::move(p);
    } catch (const dnnl::error&) {
        return;  // the plain integer GEMM still serves
    }
    // Rows are read from the blocked copy where its layout is known: the embeddings are 26 MB.
    if (!keep_rows || packed->addressable()) Buffer<std::int8_t>().swap(qweight);
}

std::size_t Linear::bytes() const {
    return weight.size() * 4 + qweight.size() + (packed ? packed->storage.size() : 0) +
           (scale.size() + inverse_scale.size()) * 4 + bias.size() * 4;
}

void Linear::apply(const float* x, std::size_t m, float* y, Epilogue epilogue) const {
    if (m == 0) return;
    init_matmul_threads();
    const float* bias_or_null = bias.empty() ? nullptr : bias.data();
    const bool parallel_rows = m * out > 65536;
    if (!quantized) {
        sgemm(m, out, in, x, in, weight.data(), in, true, y, out, epilogue == Epilogue::Accumulate ? 1.0f : 0.0f);
        if (bias_or_null || epilogue == Epilogue::Gelu) {
#pragma omp parallel for if (parallel_rows)
            for (std::size_t i = 0; i < m; ++i) finish_row(y + i * out, out, bias_or_null, epilogue);
        }
        return;
    }
    const OneThreadIfSmall small(m * out * in);
    thread_local Scratch<std::int8_t> qx_buf;
    thread_local Scratch<float> sx_buf;
    thread_local Scratch<std::int32_t> acc_buf;
    std::int8_t* qx = qx_buf.get(m * in);
    float* sx = sx_buf.get(m);
    std::int32_t* acc = acc_buf.get(m * out);
    const float* inv_w = inverse_scale.data();
    const int team = omp_get_max_threads();
    if (packed && team > 1 && !omp_in_parallel() && m >= ROWS_PER_THREAD * static_cast<std::size_t>(team)) {
        // One parallel region instead of three: each thread quantizes its rows, multiplies them on
        // its own and finishes them while they are still in its cache. Waking a sleeping team costs
        // more than some of the steps themselves.
        std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team)
        {
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            const auto nt = static_cast<std::size_t>(omp_get_num_threads());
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
        if (failed) throw SpeechError("8-bit matrix product failed");
        return;
    }
    quantize_rows(x, m, in, qx, sx);
    if (packed) {
        try {
            packed->multiply(qx, m, in, out, acc);
        } catch (const dnnl::error&) {
            throw SpeechError("8-bit matrix product failed");
        }
    } else {
        const std::int32_t zero = 0;
        const dnnl_status_t st = dnnl_gemm_s8s8s32(
            'N', 'T', 'F', static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(out), static_cast<dnnl_dim_t>(in),
            1.0f, qx, static_cast<dnnl_dim_t>(in), 0, qweight.data(), static_cast<dnnl_dim_t>(in), 0, 0.0f, acc,
            static_cast<dnnl_dim_t>(out), &zero);
        if (st != dnnl_success) throw SpeechError("8-bit matrix product failed");
    }
#pragma omp parallel for if (parallel_rows)
    for (std::size_t i = 0; i < m; ++i) dequantize_row(acc + i * out, out, 1.0f / sx[i], inv_w, bias_or_null, epilogue, y + i * out);
}

}  // namespace nim::speech
