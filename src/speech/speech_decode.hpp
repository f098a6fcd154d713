#pragma once
// Whisper decoding over any step-wise decoder: token rules, beam search and sampling, the
// temperature fallback and the split of a window's tokens into segments.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nim::speech {

// What decoding needs of the network for one window: a prompt fed once, then one token per row.
class DecoderSession {
public:
    virtual ~DecoderSession() = default;
    virtual std::size_t vocabulary() const = 0;
    // Starts over: feeds the prompt (one row) and returns the logits after each of the asked positions, [V] each.
    virtual std::vector<std::vector<float>> prefill(const std::vector<int>& prompt,
                                                    const std::vector<std::size_t>& positions) = 0;
    // Rows become copies of the given parent rows, then each row is fed its token; returns [rows, V].
    virtual std::vector<float> step(const std::vector<std::size_t>& parents, const std::vector<int>& tokens) = 0;
};

struct TokenRules {
    std::vector<int> suppress;        // every step
    std::vector<int> suppress_begin;  // the first sampled step (blank and end of text)
    int eot = -1;
    int no_timestamps = -1;
    int timestamp_begin = -1;            // -1: no timestamp rules
    int max_initial_timestamp_index = 50;  // 1.0 s
};

// Sets the logits of one row to -inf where the rules forbid a token. sampled: the tokens chosen so far.
void apply_token_rules(const TokenRules& rules, std::span<const int> sampled, std::span<float> logits);
// log-softmax in place; -inf stays -inf.
void log_softmax(std::span<float> x);

struct SearchOptions {
    std::size_t beam_size = 5;     // beams kept each step
    double patience = 1.0;         // finished hypotheses wanted = beam_size * patience
    double length_penalty = 1.0;   // score = sum of log-probs / length ^ penalty
    double temperature = 0.0;      // above 0: sampling instead of beam search
    std::size_t best_of = 5;       // samples drawn when sampling
    std::size_t max_length = 448;  // prompt plus generated tokens
    std::uint64_t seed = 0;        // sampling seed
};

struct SearchResult {
    std::vector<int> tokens;   // generated, without the end-of-text token
    double cum_logprob = 0.0;  // including the end-of-text token when it was reached
    double score = 0.0;
    float no_speech_prob = 0.0f;
};

// Generates one window's tokens after the prompt. sot_index: the prompt position whose logits give the
// no-speech probability (no_speech_id < 0: none).
SearchResult generate(DecoderSession& session, const std::vector<int>& prompt, std::size_t sot_index,
                      int no_speech_id, const TokenRules& rules, const SearchOptions& options);

// UTF-8 length over zlib-compressed length.
double compression_ratio(const std::string& text);

struct TokenSegment {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::vector<int> tokens;
};

struct WindowSplit {
    std::vector<TokenSegment> segments;
    std::size_t next_seek = 0;  // frames
};

// Splits at consecutive timestamp pairs; the window starts at seek (frames) and holds segment_frames.
WindowSplit split_segments(const std::vector<int>& tokens, int timestamp_begin, std::size_t seek,
                           std::size_t segment_frames);

}  // namespace nim::speech
