/*
 * Decodes the model.bin byte stream into a ModelFile and converts its tensors to float or integer.
 * read_model_bin maps a file and hands the bytes to parse_model_bin, which walks them once, front
 * to back, through a Reader whose position moves past each field as it is read. The resulting
 * variables are views into those bytes, so the mapping or the caller's buffer has to outlive them.
 * Lookups go through find and get, which also resolve aliases, and the values are then widened by
 * to_float or scalar_int. Malformed input surfaces as SpeechError.
 */
#include "speech_model_file.hpp"
#include "speech_kernels.hpp"

#include "nim_files.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nim::speech {

std::size_t dtype_size(DType type) {
    switch (type) {
    case DType::Float32: return 4;
    case DType::Int8: return 1;
    case DType::Int16: return 2;
    case DType::Int32: return 4;
    case DType::Float16: return 2;
    case DType::BFloat16: return 2;
    }
    // Reached for a value outside the enum; parse_model_bin refuses type bytes above 5 before it
    // calls this.
    return 0;
}

const char* dtype_name(DType type) {
    switch (type) {
    case DType::Float32: return "float32";
    case DType::Int8: return "int8";
    case DType::Int16: return "int16";
    case DType::Int32: return "int32";
    case DType::Float16: return "float16";
    case DType::BFloat16: return "bfloat16";
    }
    return "unknown";
}

// Widening is exact, since each half value has a float32 counterpart. A normal number keeps its
// mantissa, moved up 13 bits, and has its exponent rebiased from 15 to 127: 0x3c00 has exponent
// 15, which becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Starts at the exponent of the smallest normal half, 113, and lowers it by one for
            // each shift that brings the leading bit up to 0x400. For 0x0001 ten shifts give
            // exponent 103, which is 2^-24. The loop ends because mant is not zero here.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        // A zero mantissa gives infinity; a nonzero one stays nonzero after the shift, so a NaN
        // remains a NaN.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // inf or nan
        // A NaN gets a fixed mantissa bit instead of its own top bits, because those could all be
        // zero and would turn it into infinity.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    }
    // 0x477ff000 is 65520, halfway between the largest half, 65504, and the next step, 65536. The
    // tie rounds to even and so overflows; handling it here keeps the rounding below from having
    // to produce infinity.
    if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflow to inf
    if (absx < 0x38800000u) {  // subnormal half or zero
        // Below 2^-25, half of the smallest subnormal, the result rounds to a zero that keeps its
        // sign. Exactly 2^-25 goes on: shift is 24, half is 0 and rem equals mid, so the tie also
        // leaves zero.
        if (absx < 0x33000000u) return sign;
        const std::uint32_t e = absx >> 23;
        // Makes the implicit leading bit explicit, because a subnormal half has none and the shift
        // must carry it into the stored mantissa.
        const std::uint32_t m = (absx & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - e;  // 14..24
        std::uint32_t half = m >> (shift);
        const std::uint32_t rem = m & ((1u << shift) - 1);
        const std::uint32_t mid = 1u << (shift - 1);
        // Rounding up 0x3ff gives 0x400, which is the encoding of the smallest normal half, so the
        // carry needs no special case.
        if (rem > mid || (rem == mid && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // Shifts exponent and mantissa together and subtracts the bias difference, 112, at the
    // exponent's place. For 1.0f, 0x3f800000 >> 13 is 0x1fc00, and taking off 0x1c000 leaves
    // 0x3c00.
    std::uint32_t half = ((absx >> 13) - ((127 - 15) << 10));
    const std::uint32_t rem = absx & 0x1fffu;
    // A carry out of the mantissa runs into the exponent field, which is the correct next value.
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

// An empty shape gives 1, the scalar case, and a zero dimension gives 0. The product can't wrap
// for parsed variables, because parse_model_bin has already checked it.
std::size_t Variable::elements() const {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    return n;
}

std::vector<float> Variable::to_float() const {
    std::vector<float> out(elements());
    to_float(0, out.size(), out.data());
    return out;
}

void Variable::to_float(std::size_t first, std::size_t count, float* out) const {
    // Compares against the remaining count instead of adding first and count, whose sum could
    // wrap. With 10 elements, first 8 and count 3, 3 > 2 throws.
    if (first > elements() || count > elements() - first) throw SpeechError("variable range out of bounds");
    const std::uint8_t* p = bytes.data() + first * dtype_size(dtype);
    switch (dtype) {
    case DType::Float32: std::memcpy(out, p, 4 * count); break;
    case DType::Int8:
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<std::int8_t>(p[i]));
        break;
    case DType::Int16:
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t v;
            // Values are copied out rather than read through a cast pointer: the tensor follows
            // names of varying length in the file, so its address may not be aligned.
            std::memcpy(&v, p + 2 * i, 2);
            out[i] = static_cast<float>(v);
        }
        break;
    case DType::Int32:
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t v;
            std::memcpy(&v, p + 4 * i, 4);
            // Magnitudes above 2^24 may be rounded, since a float has 24 significant bits.
            out[i] = static_cast<float>(v);
        }
        break;
    case DType::Float16:
        halves_to_floats(p, count, out);
        break;
    case DType::BFloat16:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            // A bfloat16 is the upper half of a float32, so shifting is the whole conversion:
            // 0x3f80 becomes 0x3f800000, which is 1.0.
            out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
        }
        break;
    }
}

long long Variable::scalar_int() const {
    // Tests the element count and not the rank, so a shape of {1} is accepted as well as an empty
    // one.
    if (elements() != 1) throw SpeechError("variable is not a scalar");
    switch (dtype) {
    case DType::Int8: return static_cast<std::int8_t>(bytes[0]);
    case DType::Int16: {
        std::int16_t v;
        std::memcpy(&v, bytes.data(), 2);
        return v;
    }
    case DType::Int32: {
        std::int32_t v;
        std::memcpy(&v, bytes.data(), 4);
        return v;
    }
    // The float types go through to_float, and the cast drops the fraction: 2.9 gives 2.
    default: return static_cast<long long>(to_float()[0]);
    }
}

// Tries the exact name first, so a stored variable wins over an alias of the same name. An alias
// is followed one step; its target is looked up among the variables, not among the aliases. The
// pointer refers into the map and lasts as long as that entry does.
const Variable* ModelFile::find(const std::string& name) const {
    if (auto it = variables.find(name); it != variables.end()) return &it->second;
    if (auto al = aliases.find(name); al != aliases.end()) {
        if (auto it = variables.find(al->second); it != variables.end()) return &it->second;
    }
    // If "a" is an alias of "b", a request for "a_scale" is answered with "b_scale", so the file
    // need not list an alias for the scale too.
    const std::string suffix = "_scale";
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
        const std::string base = name.substr(0, name.size() - suffix.size());
        if (auto al = aliases.find(base); al != aliases.end()) {
            if (auto it = variables.find(al->second + suffix); it != variables.end()) return &it->second;
        }
    }
    return nullptr;
}

const Variable& ModelFile::get(const std::string& name) const {
    const Variable* v = find(name);
    if (!v) throw SpeechError("model.bin has no variable " + name);
    return *v;
}

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    void need(std::size_t n, const char* what) const {
        // pos_ never passes the end, because each read calls need before advancing, so the
        // subtraction can't wrap. Comparing pos_ + n with the size could overflow instead.
        if (data_.size() - pos_ < n) throw SpeechError(std::string("model.bin is truncated (") + what + ")");
    }
    std::uint8_t u8(const char* what) {
        need(1, what);
        return data_[pos_++];
    }
    std::uint16_t u16(const char* what) {
        need(2, what);
        std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32(const char* what) {
        need(4, what);
        std::uint32_t v = 0;
        // Takes the highest byte first to assemble a little-endian value on any host: 06 00 00 00
        // gives 6.
        for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
        pos_ += 4;
        return v;
    }
    // u16 length counting the terminating NUL, then the bytes and the NUL.
    std::string str(const char* what) {
        const std::uint16_t len = u16(what);
        // Must come before the uses of len - 1 below, which would be out of range for 0. An empty
        // text is stored with length 1, its NUL alone.
        if (len == 0) throw SpeechError(std::string("model.bin has an empty string (") + what + ")");
        need(len, what);
        if (data_[pos_ + len - 1] != 0) throw SpeechError(std::string("model.bin has an unterminated string (") + what + ")");
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), len - 1);
        pos_ += len;
        return s;
    }
    // Returns a view into the input, not a copy, which is how tensors stay in the mapped file.
    std::span<const std::uint8_t> bytes(std::size_t n, const char* what) {
        need(n, what);
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace

ModelFile parse_model_bin(std::span<const std::uint8_t> data) {
    Reader r(data);
    ModelFile file;
    file.binary_version = r.u32("version");
    // This check and the next together accept exactly one version, MODEL_BINARY_VERSION; they are
    // separate so that an older file gets the advice to convert it again.
    if (file.binary_version == 0 || file.binary_version > MODEL_BINARY_VERSION) {
        throw SpeechError("model.bin has format version " + std::to_string(file.binary_version) +
                          "; this engine reads versions up to " + std::to_string(MODEL_BINARY_VERSION));
    }
    if (file.binary_version < MODEL_BINARY_VERSION) {
        throw SpeechError("model.bin has the old format version " + std::to_string(file.binary_version) +
                          "; convert the model again");
    }
    file.spec_name = r.str("spec name");
    file.spec_revision = r.u32("spec revision");
    if (file.spec_name != "WhisperSpec") {
        throw SpeechError("model.bin holds a " + file.spec_name + " model, not a Whisper model");
    }
    if (file.spec_revision > WHISPER_SPEC_REVISION) {
        throw SpeechError("model.bin has Whisper revision " + std::to_string(file.spec_revision) +
                          "; this engine reads revisions up to " + std::to_string(WHISPER_SPEC_REVISION));
    }
    const std::uint32_t count = r.u32("variable count");
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = r.str("variable name");
        Variable v;
        const std::uint8_t rank = r.u8("rank");
        std::size_t elements = 1;
        for (std::uint8_t d = 0; d < rank; ++d) {
            const std::uint32_t dim = r.u32("shape");
            v.shape.push_back(dim);
            // The division tests the product before it is made, and a zero dimension is skipped to
            // avoid dividing by zero.
            if (dim != 0 && elements > std::numeric_limits<std::size_t>::max() / dim) {
                throw SpeechError("model.bin variable " + name + " is too large");
            }
            elements *= dim;
        }
        const std::uint8_t type = r.u8("dtype");
        // Has to precede the cast, so that dtype holds one of the six enumerators.
        if (type > 5) throw SpeechError("model.bin variable " + name + " has unknown type " + std::to_string(type));
        v.dtype = static_cast<DType>(type);
        const std::uint32_t num_bytes = r.u32("size");
        // The bound of max / 8 keeps the multiplication from wrapping, as an element takes at most
        // 4 bytes. A 2 by 3 float16 tensor must declare 12 bytes.
        if (elements > std::numeric_limits<std::size_t>::max() / 8 || num_bytes != elements * dtype_size(v.dtype)) {
            throw SpeechError("model.bin variable " + name + " has " + std::to_string(num_bytes) +
                              " bytes for its shape");
        }
        v.bytes = r.bytes(num_bytes, name.c_str());
        // The message leaves the name out because emplace may already have moved from it.
        if (!file.variables.emplace(std::move(name), std::move(v)).second) {
            throw SpeechError("model.bin names a variable twice");
        }
    }
    const std::uint32_t aliases = r.u32("alias count");
    for (std::uint32_t i = 0; i < aliases; ++i) {
        std::string alias = r.str("alias");
        std::string target = r.str("alias target");
        // A repeated alias takes the later target, unlike a repeated variable, which is refused.
        // Targets aren't checked here; find returns null for one that is absent.
        file.aliases[std::move(alias)] = std::move(target);
    }
    if (!r.at_end()) throw SpeechError("model.bin has trailing bytes");
    return file;
}

void ModelFile::release(const Variable& v) const {
    // Without storage the bytes belong to whoever called parse_model_bin, so their pages are left
    // alone.
    if (!storage || v.bytes.empty()) return;
    release_mapped(v.bytes);
}

ModelFile read_model_bin(const std::filesystem::path& path) {
    std::shared_ptr<const MappedFile> mapped;
    try {
        mapped = std::make_shared<const MappedFile>(path);
    } catch (const MappedFile::Error& e) {
        const char* what = e.step() == MappedFile::Step::open   ? "cannot open "
                           : e.step() == MappedFile::Step::size ? "cannot read "
                                                                : "cannot map ";
        throw SpeechError(what + path.string());
    }
    ModelFile file = parse_model_bin(mapped->bytes());
    // Moving the shared_ptr doesn't move the MappedFile, so the spans made during parsing stay
    // valid. If parsing throws, the local pointer drops the mapping.
    file.storage = std::move(mapped);
    return file;
}

}  // namespace nim::speech
