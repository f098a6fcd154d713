#pragma once
// Matrix products for the engine, through one of two bodies: oneDNN (GEMM routines for float32, matmul
// primitives over pre-packed weights for 8-bit integers) where the build found it, and our own
// (packed panels and register-blocked micro-kernels for the processor's vector units) everywhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "speech_kernels.hpp"

namespace nim::speech {

// Which body does the products. Layers keep the body they were packed with; the choice counts for
// layers made after it and for the products between activations.
enum class MatmulBody { OneDnn, Own };
// The bodies this build has, the default first: oneDNN where it was found, unless the build was
// told to use ours (NIM_SPEECH_OWN_MATMUL). NIM_SPEECH_MATMUL=own or =onednn picks one at start.
std::vector<MatmulBody> matmul_bodies();
MatmulBody matmul_body();
void set_matmul_body(MatmulBody body);  // a body the build lacks is refused (SpeechError)
const char* matmul_body_name(MatmulBody body);  // "onednn", "own"
// Whether the oneDNN body does its own 8-bit products: only where the processor has VNNI, since
// elsewhere they can saturate; ours do them then.
bool onednn_does_int8();

// Our body's micro-kernels: the widest the processor has, or fewer when NIM_SPEECH_ISA says
// "plain" or "avx2" (read at start and by matmul_isa_from_environment()).
enum class MatmulIsa { Plain, Avx2, Avx512 };
MatmulIsa matmul_isa();
MatmulIsa matmul_isa_from_environment();
// Uses at most the given kernels (never more than the processor has).
void set_matmul_isa(MatmulIsa isa);
const char* matmul_isa_name(MatmulIsa isa);  // "plain", "avx2", "avx512"

// Sets the library's thread count to the machine's cores (once; later calls do nothing).
void init_matmul_threads();
int matmul_threads();
// Ends the calling thread's idle worker threads (outside any parallel region), so that none spins
// or waits beside the game between calls; the next product starts them again.
void release_matmul_threads();
// Fewer threads than cores (tests on a busy machine; 0 or less means the cores again).
void set_matmul_threads(int threads);

// Row-major C[M,N] = A[M,K] * op(B) (+ beta * C); op(B) = B^T when b_transposed (B is [N,K]).
void sgemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
           std::size_t ldb, bool b_transposed, float* c, std::size_t ldc, float beta = 0.0f);

// A right-hand operand of many products (a window's cross-attention keys or values, an encoder
// head's keys or values), packed once into our body's panels so that the products read it in the
// order their kernels take instead of packing it again each call. oneDNN's body has no such form
// (its products read the operand where it lies): there packed_operand_floats gives 0.
std::size_t packed_operand_floats(std::size_t n, std::size_t k);
// op(B) [k, n] into dst, packed_operand_floats(n, k) long.
void pack_operand(const float* b, std::size_t ldb, bool b_transposed, std::size_t n, std::size_t k, float* dst);
// C[m, n] = A[m, k] * op(B) (+ beta * C) over an operand from pack_operand.
void sgemm_packed(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* packed,
                  float* c, std::size_t ldc, float beta = 0.0f);

// Large blocks on huge pages where the system offers them: a first touch of 4 KiB pages costs
// more than the work done on them, here in loading weights and in the first window.
constexpr std::size_t LARGE_BLOCK_BYTES = 4u << 20;
void* allocate_large(std::size_t bytes);
void free_large(void* p) noexcept;

// Leaves new elements uninitialised: weights are written once, in parallel, and zeroing them first
// on one thread would cost as much as the conversion.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    T* allocate(std::size_t n) {
        if (n * sizeof(T) >= LARGE_BLOCK_BYTES) return static_cast<T*>(allocate_large(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= LARGE_BLOCK_BYTES) {
            free_large(p);
        } else {
            std::allocator<T>::deallocate(p, n);
        }
    }
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using Buffer = std::vector<T, UninitAllocator<T>>;

struct PackedWeights;
struct PackedFloats;

// A dense layer y = x W^T + b with W [out, in], kept as float32 or as 8-bit rows with one scale per row
// (w = q / scale). In the 8-bit form each input row is quantized the same way before the product.
struct Linear {
    std::size_t out = 0;
    std::size_t in = 0;
    bool quantized = false;
    Buffer<float> weight;         // [out, in] when not quantized
    Buffer<std::int8_t> qweight;  // [out, in] when quantized
    std::vector<float> scale;          // [out] when quantized
    std::vector<float> inverse_scale;  // [out]: 1 / scale
    std::vector<float> bias;           // [out] or empty
    // The 8-bit weight in the product's own blocked layout, made once: the plain integer GEMM
    // re-arranges the weight on every call, which costs more than the product at few rows.
    std::shared_ptr<PackedWeights> packed;
    // Our body's float32 weight in its panels (then `weight` is dropped; row() reads the panels).
    std::shared_ptr<const PackedFloats> panels;

    // y[m, out] = x[m, in] W^T + b, or its GELU, or y += x W^T + b (as the epilogue says)
    void apply(const float* x, std::size_t m, float* y, Epilogue epilogue = Epilogue::Store) const;
    // Rows [first, first + count) of the weight as float (an 8-bit row is divided by its scale).
    void row(std::size_t r, float* dst) const;
    std::size_t bytes() const;
    void set_inverse_scale();
    // Makes the packed weight of an 8-bit layer (or, with our body, of a float32 one) for the current
    // body; the plain rows are dropped unless keep_rows (row() needs them) and the packed layout
    // cannot be read element by element. Without a packed form the layer keeps using the plain rows.
    void pack(bool keep_rows);
};

// Builds a layer from float weights, quantizing them when int8 is asked.
Linear make_linear(std::vector<float> weight, std::size_t out, std::size_t in, std::vector<float> bias, bool int8);
// Builds an 8-bit layer from stored 8-bit rows and their scales.
Linear make_linear_q(std::vector<std::int8_t> q, std::vector<float> scale, std::size_t out, std::size_t in,
                     std::vector<float> bias);

}  // namespace nim::speech
