#pragma once
// The transcription loop over 30 s windows: prompt, language, temperature fallback, segments.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech_decode.hpp"
#include "speech_features.hpp"
#include "speech_tokenizer.hpp"
#include "speech_whisper.hpp"

namespace nim::speech {

struct TranscribeOptions {
    std::size_t beam_size = 5;                  // beam width (at least 1)
    double patience = 1.0;                      // beam search patience factor
    double length_penalty = 1.0;                // exponent of the length in the beam score
    std::optional<std::string> initial_prompt;  // text before the first window
    std::optional<std::string> hotwords;        // text before every window
    std::optional<std::string> language;        // code such as "en"; none: detected (multilingual models)
    std::string task = "transcribe";            // "transcribe" or "translate"
    bool vad_filter = false;                    // transcribe only the speech the voice-activity filter keeps
    bool condition_on_previous_text = false;    // feed each window's text to the next
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};  // fallback order
    std::size_t best_of = 5;                    // samples drawn at temperatures above 0
    double compression_ratio_threshold = 2.4;   // above: decode again hotter
    double log_prob_threshold = -1.0;           // average log-probability below: decode again hotter
    double no_speech_threshold = 0.6;           // with a low log-probability: the window is silence
    double max_initial_timestamp_seconds = 1.0; // latest first timestamp
    std::size_t max_length = 448;               // decoder positions per window, prompt included
    std::uint64_t seed = 0;                     // sampling seed
};

struct Segment {
    double start = 0.0;  // seconds
    double end = 0.0;    // seconds
    std::string text;
    std::vector<int> tokens;
    double avg_logprob = 0.0;
    double no_speech_prob = 0.0;
    double compression_ratio = 0.0;
    double temperature = 0.0;
};

struct TranscriptionInfo {
    std::string language;
    double language_probability = 1.0;
    double duration_seconds = 0.0;
};

// The vocabulary facts the loop needs (ids found by name in the model folder).
struct DecodingVocabulary {
    SpecialTokens special;
    std::vector<int> language_ids;                        // multilingual: the language tokens
    std::vector<std::pair<std::string, int>> languages;   // code -> token id
    std::vector<int> suppress_begin;                      // from config.json, else blank and end of text
};

// Gives the decoder of one window; tests script it.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    // mel: [n_mels, 3000]
    virtual std::unique_ptr<DecoderSession> open_window(const std::vector<float>& mel) = 0;
};

// Tokens that must never be sampled as speech: symbols and music signs (by the tokenizer).
std::vector<int> non_speech_tokens(const Tokenizer& tokenizer);

std::vector<Segment> transcribe_features(const Features& features, const TranscribeOptions& options,
                                         WindowBackend& backend, const Tokenizer& tokenizer,
                                         const DecodingVocabulary& vocab, TranscriptionInfo* info = nullptr);

}  // namespace nim::speech
