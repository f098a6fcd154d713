#pragma once
// Tiny Whisper model folders written in the exact file format, and a runner for the numpy reference.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech_matmul.hpp"
#include "speech_model_file.hpp"

namespace nim::speech::testing {

class ModelBinWriter {
public:
    void add(const std::string& name, std::vector<std::size_t> shape, DType type, std::vector<std::uint8_t> bytes);
    void add_float(const std::string& name, std::vector<std::size_t> shape, const std::vector<float>& values,
                   DType type);
    void add_alias(const std::string& alias, const std::string& target);
    std::vector<std::uint8_t> bytes(std::uint32_t version = 6, const std::string& spec = "WhisperSpec",
                                    std::uint32_t revision = 3) const;

private:
    struct Entry {
        std::string name;
        std::vector<std::size_t> shape;
        DType type;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> entries_;
    std::vector<std::pair<std::string, std::string>> aliases_;
};

enum class VocabularyKind { English, Multilingual, LargeV3 };

struct TinySpec {
    std::size_t width = 16;
    std::size_t heads = 2;
    std::size_t ffn = 32;
    std::size_t encoder_layers = 2;
    std::size_t decoder_layers = 2;
    std::size_t n_mels = 80;
    VocabularyKind vocabulary = VocabularyKind::English;
    bool int8 = false;  // 8-bit weights with scales; otherwise float16
    std::uint32_t seed = 1;
};

struct TinyLayout {
    int eot, sot, sot_prev, no_timestamps, no_speech, transcribe, translate, en, timestamp_begin;
    std::size_t vocabulary;
};

TinyLayout tiny_layout(VocabularyKind kind);
// Writes model.bin, config.json, vocabulary.json, tokenizer.json and preprocessor_config.json.
void write_tiny_model(const std::filesystem::path& folder, const TinySpec& spec);
// Just the tokenizer.json of the tiny models (byte tokens, a few merges, the special tokens).
std::string tiny_tokenizer_json(VocabularyKind kind);

std::filesystem::path test_dir(const std::string& name);  // fresh, under the test root

void write_floats(const std::filesystem::path& path, const std::vector<float>& values);
std::vector<double> read_doubles(const std::filesystem::path& path);
// Runs the numpy reference; false when python3 with numpy is missing.
bool run_reference(const std::vector<std::string>& args);
bool reference_available();

// One way of doing the engine's products: a body and, for ours, its micro-kernels.
struct MatmulCase {
    MatmulBody body;
    MatmulIsa isa;
    std::string name;  // "onednn", "own_avx512", "own_avx2", "own_plain"
};
// Every body of this build; with all_kernels, ours once per set of kernels the processor can run.
std::vector<MatmulCase> matmul_cases(bool all_kernels);
// Uses a case until destroyed. Our kernels are chosen through NIM_SPEECH_ISA, as a user would.
class ScopedMatmul {
public:
    explicit ScopedMatmul(const MatmulCase& c);
    ~ScopedMatmul();
    ScopedMatmul(const ScopedMatmul&) = delete;
    ScopedMatmul& operator=(const ScopedMatmul&) = delete;

private:
    MatmulBody body_;
    MatmulIsa isa_;
};

}  // namespace nim::speech::testing
