#pragma once
// The Whisper network read from a model folder: encoder, decoder with its key/value caches, and the
// folder's vocabulary and special tokens.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nim_json.hpp"
#include "speech_matmul.hpp"
#include "speech_tokenizer.hpp"

namespace nim::speech {

constexpr std::size_t ENCODER_POSITIONS = 1500;
constexpr std::size_t MAX_DECODER_POSITIONS = 448;
constexpr int TIMESTAMP_COUNT = 1501;
constexpr double TIMESTAMP_SECONDS = 0.02;
constexpr std::size_t MULTILINGUAL_VOCABULARY = 51865;

enum class ComputeType { Float32, Int8 };
// "int8", "float32" (also "default", "auto" and "int8_float32", which mean int8 on the processor).
ComputeType parse_compute_type(const std::string& name);

// The special ids of a vocabulary, found by name.
struct SpecialTokens {
    int eot = -1;
    int sot = -1;
    int sot_prev = -1;
    int sot_lm = -1;
    int no_timestamps = -1;
    int no_speech = -1;
    int transcribe = -1;
    int translate = -1;
    int timestamp_begin = -1;  // no_timestamps + 1
    bool multilingual = false;
};

struct WhisperShape {
    std::size_t n_mels = 0;
    std::size_t width = 0;
    std::size_t ffn = 0;
    std::size_t encoder_layers = 0;
    std::size_t decoder_layers = 0;
    std::size_t encoder_heads = 0;
    std::size_t decoder_heads = 0;
    std::size_t vocabulary = 0;
    std::size_t decoder_positions = 0;
};

struct LayerNorm {
    std::vector<float> gamma, beta;
    void apply(const float* x, std::size_t rows, std::size_t width, float* y) const;
};

struct EncoderLayer {
    LayerNorm attn_norm;
    Linear qkv, out;
    LayerNorm ffn_norm;
    Linear ffn1, ffn2;
};

struct DecoderLayer {
    LayerNorm self_norm;
    Linear self_qkv, self_out;
    LayerNorm cross_norm;
    Linear cross_q, cross_kv, cross_out;
    LayerNorm ffn_norm;
    Linear ffn1, ffn2;
};

// Per-window decoder state: the cross-attention keys and values of one encoder output and the
// self-attention cache of each batch row. Belongs to one call; the model stays read-only.
struct DecoderState {
    std::size_t batch = 0;
    std::size_t length = 0;  // positions already in the cache
    std::size_t frames = 0;  // encoder positions
    std::vector<Buffer<float>> cross_kv;  // per layer [frames, 2d]: keys then values (written whole, not zeroed first)
    // Per layer, in our body's panels (then cross_kv is dropped): each head's keys, then each
    // head's values, packed once for all the window's steps. Empty with oneDNN's body.
    std::vector<Buffer<float>> cross_packed;
    std::size_t key_floats = 0, value_floats = 0;  // one head's keys and values there
    std::vector<std::vector<std::vector<float>>> self_k, self_v;  // per layer, per row [length, d]
    // Work vectors of a step, kept from one step to the next.
    std::vector<float> x, nrm, qkv, att, tmp, f, last;
    std::vector<std::vector<float>> scores;  // per thread
};

// Work vectors of one encoder pass, sized for the model on first use and kept between calls:
// fresh pages for some 50 MB a window cost as much as a third of the pass.
struct EncoderWork {
    Buffer<float> x, n, qkv, att, f;  // f also holds the attention's per-head keys and values
    std::vector<std::vector<float>> scores;  // per thread
};

class WhisperModel {
public:
    // Reads and checks a model folder; throws SpeechError with the reason when it is incomplete,
    // truncated, inconsistent or of another version.
    static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& folder, ComputeType type);

    const WhisperShape& shape() const { return shape_; }
    const SpecialTokens& special() const { return special_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const Json& config() const { return config_; }
    ComputeType compute_type() const { return compute_type_; }
    // Id of a token by its text in the vocabulary.
    std::optional<int> vocabulary_id(const std::string& token) const;
    const std::string& vocabulary_token(int id) const;
    std::size_t weight_bytes() const;

    // Encoder: mel [n_mels, 3000] -> [1500, d].
    std::vector<float> encode(const float* mel) const;
    // A fresh decoder state for one encoder output (cross keys and values computed here, once).
    DecoderState start(const std::vector<float>& encoded, std::size_t batch) const;
    // Keeps rows by parent index (the batch becomes parents.size()).
    void reorder(DecoderState& state, const std::vector<std::size_t>& parents) const;
    // Feeds n tokens per batch row (row-major [batch, n]) and returns the logits of the positions
    // asked for: all n per row ([batch, n, V]) or only the last ([batch, V]).
    std::vector<float> decode(DecoderState& state, const std::vector<int>& tokens, std::size_t n,
                              bool all_positions) const;

private:
    WhisperModel() = default;
    void attention_encoder(EncoderWork& w, std::size_t t) const;
    void encode_into(const float* mel, EncoderWork& w, float* out) const;

    WhisperShape shape_;
    SpecialTokens special_;
    ComputeType compute_type_ = ComputeType::Int8;
    Json config_;
    std::vector<std::string> vocabulary_;
    std::unordered_map<std::string, int> vocabulary_ids_;
    std::unique_ptr<Tokenizer> tokenizer_;

    Linear conv1, conv2;  // [d, n_mels*3], [d, d*3]
    std::vector<float> enc_positions;  // [1500, d]
    std::vector<EncoderLayer> enc_layers;
    LayerNorm enc_norm;
    Linear embeddings;                 // [V, d]; also the output projection when tied
    std::optional<Linear> projection;  // when not tied
    std::vector<float> dec_positions;  // [448, d]
    std::vector<DecoderLayer> dec_layers;
    LayerNorm dec_norm;

    // Idle encoder work areas: one per call running at once, kept for the model's life.
    mutable std::mutex work_mutex_;
    mutable std::vector<std::unique_ptr<EncoderWork>> idle_work_;
};

}  // namespace nim::speech
