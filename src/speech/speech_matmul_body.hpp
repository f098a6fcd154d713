#pragma once
// What the two bodies of the matrix products share (speech_matmul_onednn.cpp, speech_matmul_own.cpp);
// the engine itself sees only speech_matmul.hpp.
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nim_thread.hpp"
#include "speech_matmul.hpp"

namespace nim::speech {

// An 8-bit weight [out, in] in a body's own blocked layout, made once at load.
struct PackedWeights {
    virtual ~PackedWeights() = default;
    // acc[m, out] = qx[m, in] * W^T in 32-bit integers.
    virtual void multiply(const std::int8_t* qx, std::size_t m, std::size_t in, std::size_t out, std::int32_t* acc) = 0;
    // Whether single elements can be read back from the layout.
    virtual bool addressable() const = 0;
    // W[n, k], read where the blocking puts it.
    virtual std::int8_t element(std::size_t k, std::size_t n) const = 0;
    virtual std::size_t bytes() const = 0;
};

// Products below this many multiply-adds run on the calling thread: waking the team costs more
// than they do (a decoder step has dozens of them). Above it, a beam's rows against the larger
// decoder weights (fused projections, feed-forward: 4-5 M at base.en's width) go over the team:
// those weights come from memory every step, and one thread brings in a share of what all can.
// Not on Windows, where a team's start and end go through the system's synchronisation objects:
// under Wine each such product took four times as long over 8 threads as on one.
#ifdef _WIN32
constexpr std::size_t SMALL_PRODUCT_MACS = std::size_t{8} << 20;
#else
constexpr std::size_t SMALL_PRODUCT_MACS = std::size_t{2} << 20;
#endif

// Runs the enclosed calls on one thread when the product is small.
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

// Grow-only scratch memory per thread (kept in a PerThread, never a thread_local: see there),
// left uninitialised: fresh pages for every product cost more than the product itself on
// some machines. Large requests are not kept.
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

#ifdef NIM_SPEECH_ONEDNN
void onednn_sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                  std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta);
// Null when the library cannot pack this shape.
std::shared_ptr<PackedWeights> onednn_pack(const std::int8_t* q, std::size_t out, std::size_t in);
// The plain integer GEMM over unpacked rows: acc[m, out] = qx W^T.
void onednn_gemm_s8(const std::int8_t* qx, std::size_t m, const std::int8_t* w, std::size_t out, std::size_t in,
                    std::int32_t* acc);
#endif

void own_sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta);
std::shared_ptr<PackedWeights> own_pack(const std::int8_t* q, std::size_t out, std::size_t in);
std::shared_ptr<const PackedFloats> own_pack_floats(const float* w, std::size_t out, std::size_t in);
// op(B) [k, n] in panels; C[m, n] = A op(B) + beta * C over them.
std::size_t own_packed_floats(std::size_t n, std::size_t k);
void own_pack_operand(const float* b, std::size_t ldb, bool b_transposed, std::size_t n, std::size_t k, float* dst);
void own_sgemm_packed(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* packed,
                      float* c, std::size_t ldc, float beta);
// y[m, out] = x[m, in] W^T + beta * y over a packed float weight.
void own_apply_floats(const PackedFloats& w, const float* x, std::size_t m, float* y, float beta);
float own_float_element(const PackedFloats& w, std::size_t k, std::size_t n);
std::size_t own_float_bytes(const PackedFloats& w);

}  // namespace nim::speech
