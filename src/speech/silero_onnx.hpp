#pragma once
// Reads the weights of an ONNX model: the float32 initializers of its main graph, by name. A small
// protobuf reader of our own, for the one file the voice-activity filter needs; every length and
// count in the file is checked against what is left of it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nim_errors.hpp"

namespace nim::speech {

// A weights file that is missing, unreadable, damaged or not the filter's.
class VadError : public NimError {
public:
    using NimError::NimError;
};

struct OnnxTensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;  // row-major, as many as the dims' product
};

// Float32 initializers stored in the file itself (raw or as float_data); tensors of other types
// are skipped. Throws VadError when the bytes are not a well-formed model.
std::map<std::string, OnnxTensor> read_onnx_initializers(std::string_view bytes);

}  // namespace nim::speech
