/*
 * Walks protobuf wire bytes by hand and collects the float32 tensors found along one path: model,
 * graph, initializer. Each level puts its own OnnxReader over the slice its parent handed down, so
 * a wrong length is caught at the edge of its own message. Slices are views into the caller's
 * buffer, and values are copied out only when a tensor is built, so the buffer must outlive the
 * call but not the result. Fields of no interest are read and dropped, while malformed ones end
 * the whole read through fail.
 */
#include "silero_onnx.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace nim::speech {
namespace {

// Field numbers of the ONNX messages we read.
constexpr std::uint32_t MODEL_GRAPH = 7;
constexpr std::uint32_t GRAPH_INITIALIZER = 5;
constexpr std::uint32_t TENSOR_DIMS = 1;
constexpr std::uint32_t TENSOR_DATA_TYPE = 2;
constexpr std::uint32_t TENSOR_FLOAT_DATA = 4;
constexpr std::uint32_t TENSOR_NAME = 8;
constexpr std::uint32_t TENSOR_RAW_DATA = 9;
constexpr std::uint32_t TENSOR_DATA_LOCATION = 14;
constexpr std::uint64_t DATA_TYPE_FLOAT = 1;
constexpr std::uint64_t LOCATION_EXTERNAL = 1;

enum class Wire : std::uint32_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// The bytes view borrows from the buffer being read, so a Field must not outlive it.
struct Field {
    std::uint32_t number = 0;
    Wire wire = Wire::varint;
    std::uint64_t value = 0;   // varint and fixed values
    std::string_view bytes;    // length-delimited and fixed values
};

[[noreturn]] void fail(const std::string& what) { throw VadError("voice-activity weights: " + what); }

// Cursor over one message. pos_ never passes the end of data_, which take() relies on when it
// subtracts the two.
class OnnxReader {
public:
    explicit OnnxReader(std::string_view data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }

    // Seven bits per byte, lowest group first; a set top bit means another byte follows. The bytes
    // AC 02 give 0x2C + (2 << 7) = 300.
    std::uint64_t varint() {
        std::uint64_t result = 0;
        // Shifts run 0, 7, ... 63, so at most ten bytes are read; of the tenth only the lowest bit
        // still fits into the result.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) fail("the file ends inside a number");
            auto byte = static_cast<unsigned char>(data_[pos_++]);
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return result;
        }
        fail("a number is longer than ten bytes");
    }

    std::string_view take(std::uint64_t n) {
        // Compared against what is left, since pos_ + n could wrap around for a huge length.
        if (n > data_.size() - pos_) fail("a field runs past the end of its message");
        auto out = data_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    // A key holds the field number above its low three bits, which give the encoding. Key 0x3A is
    // 58 = 7 * 8 + 2: field 7, length-delimited. The payload is consumed here too, so a caller
    // skips a field by ignoring the result.
    Field next() {
        std::uint64_t key = varint();
        Field f;
        if ((key >> 3) == 0 || (key >> 3) > std::numeric_limits<std::uint32_t>::max()) fail("bad field number");
        f.number = static_cast<std::uint32_t>(key >> 3);
        switch (key & 7) {
        case 0:
            f.wire = Wire::varint;
            f.value = varint();
            break;
        case 1:
            f.wire = Wire::fixed64;
            // Only bytes is filled here; value keeps its 0.
            f.bytes = take(8);
            break;
        case 2:
            f.wire = Wire::bytes;
            f.bytes = take(varint());
            break;
        case 5:
            f.wire = Wire::fixed32;
            f.bytes = take(4);
            std::memcpy(&f.value, f.bytes.data(), 4);  // little-endian hosts only, as the file
            break;
        default:
            fail("unsupported field encoding " + std::to_string(key & 7));
        }
        return f;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

static_assert(std::endian::native == std::endian::little, "the weights are read as little-endian floats");

// Appends, because a repeated field may arrive in several pieces. The copy goes through memcpy
// since the bytes can start at any address, not just one aligned for float.
void append_floats(std::string_view bytes, std::vector<float>& out) {
    if (bytes.size() % 4) fail("float data is not a whole number of floats");
    std::size_t old = out.size();
    out.resize(old + bytes.size() / 4);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(out.data() + old, bytes.data(), bytes.size());
}

struct Parsed {
    std::string name;
    OnnxTensor tensor;
};

// Returns false for a tensor we do not keep (not float32).
bool parse_tensor(std::string_view bytes, Parsed& out) {
    OnnxReader r(bytes);
    std::uint64_t type = 0;
    std::string_view raw;
    bool has_raw = false;
    std::vector<float> listed;
    // Fields may come in any order, so the type and the element count are judged only after the
    // loop.
    while (!r.done()) {
        Field f = r.next();
        switch (f.number) {
        case TENSOR_DIMS:
            // Dims may come one per field or packed together into one; both forms append in file
            // order.
            if (f.wire == Wire::varint) {
                out.tensor.dims.push_back(static_cast<std::int64_t>(f.value));
            } else if (f.wire == Wire::bytes) {
                OnnxReader packed(f.bytes);
                while (!packed.done()) out.tensor.dims.push_back(static_cast<std::int64_t>(packed.varint()));
            } else {
                fail("bad encoding of a tensor's dims");
            }
            break;
        case TENSOR_DATA_TYPE:
            if (f.wire != Wire::varint) fail("bad encoding of a tensor's type");
            type = f.value;
            break;
        case TENSOR_FLOAT_DATA:
            if (f.wire == Wire::bytes) {
                append_floats(f.bytes, listed);
            } else if (f.wire == Wire::fixed32) {
                append_floats(f.bytes, listed);
            } else {
                fail("bad encoding of a tensor's float data");
            }
            break;
        case TENSOR_NAME:
            if (f.wire != Wire::bytes) fail("bad encoding of a tensor's name");
            out.name.assign(f.bytes);
            break;
        case TENSOR_RAW_DATA:
            if (f.wire != Wire::bytes) fail("bad encoding of a tensor's data");
            raw = f.bytes;
            has_raw = true;
            break;
        case TENSOR_DATA_LOCATION:
            // Checked for tensors of any type, so an external tensor that would otherwise be
            // skipped still fails the read.
            if (f.wire == Wire::varint && f.value == LOCATION_EXTERNAL) fail("tensor " + out.name + " is stored outside the file");
            break;
        default:
            break;
        }
    }
    if (type != DATA_TYPE_FLOAT) return false;
    // Raw data wins when both forms are present. The flag tells an empty raw field from an absent
    // one.
    if (has_raw) {
        append_floats(raw, out.tensor.values);
    } else {
        out.tensor.values = std::move(listed);
    }
    // With no dims the product stays 1, so a scalar needs one value; dims {2, 3} need 6, and a
    // zero dimension needs none.
    std::uint64_t count = 1;
    for (auto d : out.tensor.dims) {
        if (d < 0) fail("tensor " + out.name + " has a negative dimension");
        auto ud = static_cast<std::uint64_t>(d);
        // Tests before multiplying, as a wrapped product could match the real count by chance. The
        // zero test keeps the division legal.
        if (ud != 0 && count > std::numeric_limits<std::uint64_t>::max() / ud) fail("tensor " + out.name + " is too large");
        count *= ud;
    }
    if (count != out.tensor.values.size()) {
        fail("tensor " + out.name + " holds " + std::to_string(out.tensor.values.size()) + " values for " +
             std::to_string(count) + " places");
    }
    return true;
}

void parse_graph(std::string_view bytes, std::map<std::string, OnnxTensor>& out) {
    OnnxReader r(bytes);
    while (!r.done()) {
        Field f = r.next();
        if (f.number != GRAPH_INITIALIZER) continue;
        if (f.wire != Wire::bytes) fail("bad encoding of an initializer");
        Parsed p;
        // A later initializer of the same name replaces the earlier one.
        if (parse_tensor(f.bytes, p)) out[p.name] = std::move(p.tensor);
    }
}

}  // namespace

// Several graph fields would all add to the same map; having none at all is an error, but a graph
// without float tensors gives an empty map.
std::map<std::string, OnnxTensor> read_onnx_initializers(std::string_view bytes) {
    std::map<std::string, OnnxTensor> out;
    OnnxReader r(bytes);
    bool graph = false;
    while (!r.done()) {
        Field f = r.next();
        if (f.number != MODEL_GRAPH) continue;
        if (f.wire != Wire::bytes) fail("bad encoding of the graph");
        parse_graph(f.bytes, out);
        graph = true;
    }
    if (!graph) fail("the file holds no model graph");
    return out;
}

}  // namespace nim::speech
