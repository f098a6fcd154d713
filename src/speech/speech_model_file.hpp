#pragma once
// Reader of the model.bin format: a versioned list of named tensors, scalars and aliases.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nim_errors.hpp"

namespace nim::speech {

// Every refusal of a model folder or a bad call into the engine.
class SpeechError : public NimError {
public:
    using NimError::NimError;
};

enum class DType : std::uint8_t { Float32 = 0, Int8 = 1, Int16 = 2, Int32 = 3, Float16 = 4, BFloat16 = 5 };

std::size_t dtype_size(DType type);
const char* dtype_name(DType type);

struct Variable {
    std::vector<std::size_t> shape;  // empty for a scalar
    DType dtype = DType::Float32;
    std::span<const std::uint8_t> bytes;  // row-major, little-endian, inside the file's bytes

    std::size_t elements() const;
    // Values widened to float (float32, float16, bfloat16, int8, int16, int32).
    std::vector<float> to_float() const;
    // Elements [first, first + count) widened to float.
    void to_float(std::size_t first, std::size_t count, float* out) const;
    // A scalar's value as an integer (any integer or float type).
    long long scalar_int() const;
};

constexpr std::uint32_t MODEL_BINARY_VERSION = 6;
constexpr std::uint32_t WHISPER_SPEC_REVISION = 3;

struct ModelFile {
    std::uint32_t binary_version = 0;
    std::string spec_name;
    std::uint32_t spec_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;
    std::shared_ptr<const void> storage;  // the bytes the variables point into, when the file owns them

    // Tells the system a variable's bytes will not be read again, so a mapped file's pages can go.
    void release(const Variable& v) const;

    // The variable under a name or an alias (an alias of X also covers X_scale); null when absent.
    const Variable* find(const std::string& name) const;
    const Variable& get(const std::string& name) const;  // throws SpeechError when absent
};

// Parses model.bin bytes; a truncated, inconsistent or newer file throws SpeechError. The variables
// point into data, which must outlive the result.
ModelFile parse_model_bin(std::span<const std::uint8_t> data);
// Maps the file (read-only) and parses it; the result keeps the mapping.
ModelFile read_model_bin(const std::filesystem::path& path);

// IEEE half to float and back (round to nearest even); used by the loader and by the tests' writer.
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

}  // namespace nim::speech
