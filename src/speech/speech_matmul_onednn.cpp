// The oneDNN body of the matrix products: its GEMM routines for float32, matmul primitives over
// weights re-arranged once into the library's blocked layout for 8-bit integers (on processors with
// VNNI; elsewhere our body does those, see onednn_does_int8).
#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <map>
#include <memory>
#include <mutex>

#include "speech_matmul_body.hpp"
#include "speech_model_file.hpp"

namespace nim::speech {

namespace {

dnnl::engine& cpu_engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// The decoder's row counts vary with the prompt; beyond this many kept products start afresh.
constexpr std::size_t MAX_KEPT_PRODUCTS = 64;

struct OneDnnWeights final : PackedWeights {
    struct Product {
        dnnl::matmul primitive;
        dnnl::memory::desc src, dst, scratch;
    };
    dnnl::memory::desc layout;  // [in, out] as the library blocks it
    Buffer<std::int8_t> storage;  // ours, so that large ones sit on huge pages
    dnnl::memory weight;
    std::mutex mutex;
    std::map<std::pair<std::size_t, int>, Product> products;  // by rows and thread count

    void multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out, std::int32_t* acc) override;
    // A plain blocking description can be followed element by element.
    bool addressable() const override { return layout.data.format_kind == dnnl_blocked; }
    std::int8_t element(std::size_t k, std::size_t n) const override;
    std::size_t bytes() const override { return storage.size(); }
};

std::int8_t OneDnnWeights::element(std::size_t k, std::size_t n) const {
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

void OneDnnWeights::multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out,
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
    try {
        product.primitive.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weight}, {DNNL_ARG_DST, dst},
                                           {DNNL_ARG_SCRATCHPAD, scratch_memory}});
        stream.wait();
    } catch (const dnnl::error&) {
        throw SpeechError("8-bit matrix product failed");
    }
}

}  // namespace

void onednn_sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                  std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta) {
    const dnnl_status_t st = dnnl_sgemm('N', b_transposed ? 'T' : 'N', static_cast<dnnl_dim_t>(m),
                                        static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), 1.0f, a,
                                        static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), beta, c,
                                        static_cast<dnnl_dim_t>(ldc));
    if (st != dnnl_success) throw SpeechError("matrix product failed");
}

std::shared_ptr<PackedWeights> onednn_pack(const std::int8_t* q, std::size_t out, std::size_t in) {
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
        auto p = std::make_shared<OneDnnWeights>();
        p->layout = pd.weights_desc();
        p->storage.resize(p->layout.get_size());
        p->weight = dnnl::memory(p->layout, cpu_engine(), p->storage.data());
        dnnl::memory plain({{k, n}, dt::s8, tag::ba}, cpu_engine(), const_cast<std::int8_t*>(q));
        dnnl::stream stream(cpu_engine());
        dnnl::reorder(plain, p->weight).execute(stream, plain, p->weight);
        stream.wait();
        return p;
    } catch (const dnnl::error&) {
        return nullptr;  // the plain integer GEMM still serves
    }
}

void onednn_gemm_s8(const std::int8_t* qx, std::size_t m, const std::int8_t* w, std::size_t out, std::size_t in,
                    std::int32_t* acc) {
    const std::int32_t zero = 0;
    const dnnl_status_t st = dnnl_gemm_s8s8s32('N', 'T', 'F', static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(out),
                                               static_cast<dnnl_dim_t>(in), 1.0f, qx, static_cast<dnnl_dim_t>(in), 0,
                                               w, static_cast<dnnl_dim_t>(in), 0, 0.0f, acc,
                                               static_cast<dnnl_dim_t>(out), &zero);
    if (st != dnnl_success) throw SpeechError("8-bit matrix product failed");
}

}  // namespace nim::speech
