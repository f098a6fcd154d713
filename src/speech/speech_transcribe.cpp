/*
 * Turns mel features into timed text, window by window. transcribe_features checks the options,
 * builds the token rules once, then loops from seek: it opens a decoder session, settles the
 * language on the first window if needed, builds the prompt, decodes at one temperature after
 * another until a result is accepted, and turns that result into segments. The split of one window
 * sets where the next begins, so windows must run in order. all_tokens and prompt_reset carry text
 * from window to window, and seek counts feature frames of 10 ms.
 */
#include "speech_transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "speech_model_file.hpp"

namespace nim::speech {

namespace {

constexpr std::size_t PROMPT_HALF = MAX_DECODER_POSITIONS / 2;  // hotwords and earlier text get 223 tokens each

std::string strip(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool blank(const std::string& s) { return strip(s).empty(); }

}  // namespace

std::vector<int> non_speech_tokens(const Tokenizer& tokenizer) {
    std::vector<std::string> symbols;
    for (char c : std::string("\"#()*+/:;<=>@[\\]^_`{|}~")) symbols.emplace_back(1, c);
    for (const char* s : {"「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((",
                          "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"}) {
        symbols.emplace_back(s);
    }
    const std::vector<std::string> misc{"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    std::set<int> result;
    // Only the forms with a leading space are banned here; a dash or apostrophe without one stays
    // allowed, as words like "don't" need it.
    for (const char* s : {" -", " '"}) {
        auto ids = tokenizer.encode(s);
        if (!ids.empty()) result.insert(ids[0]);
    }
    auto consider = [&](const std::string& sym, bool is_misc) {
        for (const std::string& text : {sym, " " + sym}) {
            auto ids = tokenizer.encode(text);
            // A symbol is banned only if one token covers it, because the first piece of a longer
            // encoding may also begin ordinary text. Music signs give up their first piece even
            // then.
            if (ids.size() == 1 || (is_misc && !ids.empty())) result.insert(ids[0]);
        }
    };
    for (const auto& s : symbols) consider(s, false);
    for (const auto& s : misc) consider(s, true);
    return {result.begin(), result.end()};
}

std::vector<Segment> transcribe_features(const Features& features, const TranscribeOptions& options,
                                         WindowBackend& backend, const Tokenizer& tokenizer,
                                         const DecodingVocabulary& vocab, TranscriptionInfo* info) {
    const SpecialTokens& sp = vocab.special;
    if (options.task != "transcribe" && options.task != "translate") {
        throw SpeechError("task must be transcribe or translate");
    }
    if (options.temperatures.empty()) throw SpeechError("at least one temperature is needed");
    TranscriptionInfo local;
    TranscriptionInfo& inf = info ? *info : local;
    // One frame fewer than given counts as content, and the test keeps an empty input from
    // wrapping round below zero: 3001 frames make 3000, or 30.0 s, and 0 stays 0, which skips the
    // loop.
    const std::size_t content_frames = features.frames > 0 ? features.frames - 1 : 0;
    inf.duration_seconds = static_cast<double>(content_frames) * 0.01;
    inf.language = "en";
    inf.language_probability = 1.0;

    TokenRules rules;
    rules.suppress = non_speech_tokens(tokenizer);
    for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech}) {
        // Ids the vocabulary lacks are -1 and must stay out of the list.
        if (id >= 0) rules.suppress.push_back(id);
    }
    rules.suppress_begin = vocab.suppress_begin;
    rules.eot = sp.eot;
    rules.no_timestamps = sp.no_timestamps;
    rules.timestamp_begin = sp.timestamp_begin;
    // Rounding keeps a quotient such as 49.9999 from losing a step to truncation.
    rules.max_initial_timestamp_index =
        static_cast<int>(std::lround(options.max_initial_timestamp_seconds / TIMESTAMP_SECONDS));

    int language_token = -1;
    // A model that is not multilingual skips detection and ignores options.language; its result
    // stays at the "en" set above.
    bool language_known = !sp.multilingual;
    if (sp.multilingual && options.language) {
        for (const auto& [code, id] : vocab.languages) {
            if (code == *options.language) language_token = id;
        }
        if (language_token < 0) throw SpeechError("the model does not know the language " + *options.language);
        inf.language = *options.language;
        language_known = true;
    }

    std::vector<int> all_tokens;
    std::size_t prompt_reset = 0;
    if (options.initial_prompt && !blank(*options.initial_prompt)) {
        all_tokens = tokenizer.encode(" " + strip(*options.initial_prompt));
    }
    std::vector<int> hot;
    if (options.hotwords && !blank(*options.hotwords)) {
        hot = tokenizer.encode(" " + strip(*options.hotwords));
        // Keeps the first 223 hotword tokens, while earlier text below keeps its last 223, the
        // part closest to the window.
        if (hot.size() >= PROMPT_HALF) hot.resize(PROMPT_HALF - 1);
    }

    std::vector<Segment> segments;
    std::size_t seek = 0;
    while (seek < content_frames) {
        const std::size_t segment_frames = std::min<std::size_t>(WINDOW_FRAMES, content_frames - seek);
        auto session = backend.open_window(features.window(seek, segment_frames));
        if (!language_known) {
            // Language detection: the most likely language token after the start token.
            auto lg = session->prefill({sp.sot}, {0});
            std::vector<float> row = lg[0];
            // Softmax over the language tokens alone. Subtracting the top logit keeps exp from
            // overflowing and makes the top term 1, so its probability is 1 / sum: logits 10 and 8
            // give 1 / 1.135 = 0.88.
            double top = -INFINITY;
            for (int id : vocab.language_ids) top = std::max(top, static_cast<double>(row[static_cast<std::size_t>(id)]));
            double sum = 0.0;
            for (int id : vocab.language_ids) sum += std::exp(row[static_cast<std::size_t>(id)] - top);
            for (const auto& [code, id] : vocab.languages) {
                // top was copied from this same row, so an exact comparison finds it.
                if (static_cast<double>(row[static_cast<std::size_t>(id)]) == top) {
                    language_token = id;
                    inf.language = code;
                    inf.language_probability = 1.0 / sum;
                    break;
                }
            }
            if (language_token < 0) throw SpeechError("language detection found no language token");
            language_known = true;
        }
        std::vector<int> prompt;
        // Context is only what was added since the last reset.
        const std::vector<int> previous(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset), all_tokens.end());
        if (!previous.empty() || !hot.empty()) {
            if (sp.sot_prev < 0) throw SpeechError("the vocabulary has no start-of-previous token");
            prompt.push_back(sp.sot_prev);
            prompt.insert(prompt.end(), hot.begin(), hot.end());
            const std::size_t keep = std::min(previous.size(), PROMPT_HALF - 1);
            prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
        }
        // Taken before the push, so it is the start token's own index: 0 without context,
        // otherwise just past the context tokens.
        const std::size_t sot_index = prompt.size();
        prompt.push_back(sp.sot);
        if (sp.multilingual) {
            prompt.push_back(language_token);
            prompt.push_back(options.task == "translate" ? sp.translate : sp.transcribe);
        }

        // Decode, hotter each time the result looks like a loop or is unlikely.
        struct Attempt {
            SearchResult result;
            double avg_logprob;
            double ratio;
            double temperature;
        };
        std::vector<Attempt> attempts;
        std::optional<Attempt> chosen;
        for (double t : options.temperatures) {
            SearchOptions so;
            so.beam_size = std::max<std::size_t>(options.beam_size, 1);
            so.patience = options.patience;
            so.length_penalty = options.length_penalty;
            so.temperature = t;
            so.best_of = options.best_of;
            so.max_length = std::min(options.max_length, MAX_DECODER_POSITIONS);
            // Each attempt in a window gets its own seed, so a retry does not start from the same
            // one.
            so.seed = options.seed + attempts.size();
            SearchResult r = generate(*session, prompt, sot_index, sp.no_speech, rules, so);
            const std::string text = tokenizer.decode(r.tokens, sp.eot);
            // The extra 1 keeps an empty result from dividing by zero; a sum of -6.0 over 11
            // tokens averages -0.5.
            Attempt a{r, r.cum_logprob / static_cast<double>(r.tokens.size() + 1), compression_ratio(text), t};
            attempts.push_back(a);
            bool fallback = a.ratio > options.compression_ratio_threshold || a.avg_logprob < options.log_prob_threshold;
            if (r.no_speech_prob > options.no_speech_threshold && a.avg_logprob < options.log_prob_threshold) {
                fallback = false;  // silence: a hotter decode will not find words
            }
            if (!fallback) {
                chosen = a;
                break;
            }
        }
        if (!chosen) {
            // No attempt passed. Take the most likely one among those that do not look like a
            // loop, or among all if each does; the strict comparison keeps the earlier attempt on
            // a tie.
            std::vector<Attempt> pool;
            for (const auto& a : attempts) {
                if (a.ratio <= options.compression_ratio_threshold) pool.push_back(a);
            }
            if (pool.empty()) pool = attempts;
            chosen = pool.front();
            for (const auto& a : pool) {
                if (a.avg_logprob > chosen->avg_logprob) chosen = a;
            }
        }
        const Attempt& a = *chosen;
        if (a.result.no_speech_prob > options.no_speech_threshold && !(a.avg_logprob > options.log_prob_threshold)) {
            seek += segment_frames;  // nothing said in this window
            continue;
        }
        const WindowSplit split = split_segments(a.result.tokens, sp.timestamp_begin, seek, segment_frames);
        for (const TokenSegment& ts : split.segments) {
            Segment s;
            s.start = ts.start;
            s.end = ts.end;
            s.tokens = ts.tokens;
            s.text = tokenizer.decode(ts.tokens, sp.eot);
            // Skipped segments also leave no tokens in the context for later windows.
            if (s.start == s.end || blank(s.text)) continue;
            s.avg_logprob = a.avg_logprob;
            s.no_speech_prob = a.result.no_speech_prob;
            s.compression_ratio = a.ratio;
            s.temperature = a.temperature;
            all_tokens.insert(all_tokens.end(), ts.tokens.begin(), ts.tokens.end());
            segments.push_back(std::move(s));
        }
        // Moving the reset to the end empties the next window's context. That also drops
        // initial_prompt, which sits at the front of all_tokens; windows skipped as silence do not
        // get here, so the prompt waits for the first window with an accepted result.
        if (!options.condition_on_previous_text || a.temperature > 0.5) prompt_reset = all_tokens.size();
        seek = split.next_seek;
    }
    return segments;
}

}  // namespace nim::speech
