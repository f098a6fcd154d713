/*
 * Decodes speech into tokens and cuts them into timed segments. generate chooses beam search or
 * sampling; both run the prompt through the session once, then repeat the same steps: mask
 * forbidden tokens, normalise, choose, and feed the choices back with the row each one continues.
 * Masking comes before normalising so that probability is shared among allowed tokens only. Both
 * searches end in one scoring step that returns a single winner. Splitting works on the tokens
 * alone and also tells where the next window starts.
 */
#include "speech_decode.hpp"
#include "speech_kernels.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "speech_model_file.hpp"

namespace nim::speech {

namespace {
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
constexpr double TIME_PRECISION_SECONDS = 0.02;
// Has to agree with the two durations: 2 frames of 0.01 s make one timestamp step of 0.02 s.
constexpr std::size_t FRAMES_PER_TIMESTAMP = 2;
constexpr double SECONDS_PER_FRAME = 0.01;
}  // namespace

// Works in place. Because top is added back after the logarithm, the result is right only if
// sum_exp takes top out of each exponent; that keeps large logits from overflowing. Two equal
// logits both become log(1/2), about -0.693.
void log_softmax(std::span<float> x) {
    float top = NEG_INF;
    for (float v : x) top = std::max(top, v);
    // An empty or fully masked row is left as it is; going on would subtract minus infinity from
    // itself and give NaN.
    if (top == NEG_INF) return;
    const double sum = sum_exp(x.data(), x.size(), top);
    const float lse = top + static_cast<float>(std::log(sum));
    for (float& v : x) v -= lse;
}

// Masks logits in place by setting them to minus infinity. sampled holds only the tokens generated
// so far, without the prompt, so an empty one means the first step. The timestamp rules build on
// each other, and the comparison at the end must see the logits after all other masks.
void apply_token_rules(const TokenRules& rules, std::span<const int> sampled, std::span<float> logits) {
    const int vocab = static_cast<int>(logits.size());
    // Ids outside the vocabulary are ignored, so a negative id simply switches its rule off.
    auto kill = [&](int id) {
        if (id >= 0 && id < vocab) logits[static_cast<std::size_t>(id)] = NEG_INF;
    };
    auto kill_range = [&](int from, int to) {
        for (int i = std::max(from, 0); i < std::min(to, vocab); ++i) logits[static_cast<std::size_t>(i)] = NEG_INF;
    };
    for (int id : rules.suppress) kill(id);
    if (sampled.empty()) {
        for (int id : rules.suppress_begin) kill(id);
    }
    // A negative timestamp_begin turns off all the timestamp rules below.
    if (rules.timestamp_begin < 0) return;
    const int tb = rules.timestamp_begin;
    kill(rules.no_timestamps);
    const bool last_ts = !sampled.empty() && sampled.back() >= tb;
    // Counts as true with fewer than two tokens, so the opening timestamp alone is treated like a
    // closed pair and text must follow it.
    const bool penultimate_ts = sampled.size() < 2 || sampled[sampled.size() - 2] >= tb;
    if (last_ts) {
        if (penultimate_ts) kill_range(tb, vocab);  // a pair is closed: text next
        else kill_range(0, rules.eot);               // an open pair: a timestamp or the end next
    }
    int last_timestamp = -1;
    for (int t : sampled) {
        if (t >= tb) last_timestamp = t;
    }
    // The end is exclusive, so the last timestamp itself stays allowed: one segment may close at
    // 105 and the next open at 105, while ids from tb up to 104 are gone.
    if (last_timestamp >= 0) kill_range(tb, last_timestamp);  // never backwards
    // The first token has to be a timestamp, and not too late a one: with an index of 50 the
    // latest start is 50 * 0.02 = 1 second.
    if (sampled.empty()) {
        kill_range(0, tb);
        if (rules.max_initial_timestamp_index >= 0) kill_range(tb + rules.max_initial_timestamp_index + 1, vocab);
    }
    // Timestamps win outright when their total probability beats every single text token. The
    // log-softmax shifts both sides alike, so the raw logits compare the same.
    float text_max = NEG_INF;
    for (int i = 0; i < std::min(tb, vocab); ++i) text_max = std::max(text_max, logits[static_cast<std::size_t>(i)]);
    float ts_top = NEG_INF;
    for (int i = tb; i < vocab; ++i) ts_top = std::max(ts_top, logits[static_cast<std::size_t>(i)]);
    // Also covers a tb at or beyond the vocabulary, where the unsigned size in the next line would
    // otherwise wrap.
    if (ts_top == NEG_INF) return;
    const double sum = sum_exp(logits.data() + tb, static_cast<std::size_t>(vocab - tb), ts_top);
    const double ts_lse = ts_top + std::log(sum);
    // Two timestamps at logit 1.0 add up to 1.0 + log 2 = 1.69, so they beat a text token at 1.5
    // that is larger than either alone.
    if (ts_lse > text_max) kill_range(0, tb);
}

namespace {

// The k largest entries' ids, largest first; equal values by smaller id first.
std::vector<int> top_ids(std::span<const float> row, std::size_t k) {
    std::vector<int> best;
    best.reserve(k + 1);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const float v = row[i];
        // Ids come in rising order, so a tie never beats an entry already kept.
        if (best.size() == k && !(v > row[static_cast<std::size_t>(best.back())])) continue;
        std::size_t at = best.size();
        while (at > 0 && v > row[static_cast<std::size_t>(best[at - 1])]) --at;
        best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), static_cast<int>(i));
        if (best.size() > k) best.pop_back();
    }
    return best;
}

// The end token is never stored in tokens, but once a hypothesis has ended, its logprob includes
// the end token's share.
struct Hypothesis {
    std::vector<int> tokens;
    double logprob = 0.0;
};

// A penalty of 0 compares plain sums and 1 compares averages: -6 over 3 tokens scores -2. The
// length is at least 1, so an empty result does not divide by zero.
double score_of(const Hypothesis& h, double length_penalty) {
    const double len = std::max<std::size_t>(h.tokens.size(), 1);
    return h.logprob / std::pow(len, length_penalty);
}

float no_speech_from(const std::vector<float>& logits, int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= logits.size()) return 0.0f;
    // Normalises a copy, because log_softmax overwrites its input.
    std::vector<float> p(logits);
    log_softmax(p);
    return static_cast<float>(std::exp(p[static_cast<std::size_t>(id)]));
}

SearchResult pick_best(std::vector<Hypothesis>& finished, double length_penalty, float no_speech) {
    SearchResult r;
    r.no_speech_prob = no_speech;
    // Makes the first hypothesis count whatever its score, so the initial value of r.score does
    // not matter. With nothing finished, the result keeps its defaults plus the no-speech
    // probability.
    bool any = false;
    for (const Hypothesis& h : finished) {
        const double s = score_of(h, length_penalty);
        if (!any || s > r.score) {  // the earliest of equal scores wins
            any = true;
            r.tokens = h.tokens;
            r.cum_logprob = h.logprob;
            r.score = s;
        }
    }
    return r;
}

// Keeps up to beam live hypotheses and extends them together, one token per round, until enough
// have ended. Row r of logits always belongs to alive[r].
SearchResult beam_search(DecoderSession& session, const std::vector<int>& prompt, std::size_t sot_index,
                         int no_speech_id, const TokenRules& rules, const SearchOptions& o) {
    const std::size_t vocab = session.vocabulary();
    const std::size_t beam = std::max<std::size_t>(o.beam_size, 1);
    // How many ended hypotheses to collect before stopping: a beam of 5 with patience 1.5 gives
    // 7.5, rounded to 8.
    const std::size_t wanted = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(beam * o.patience)));
    // Asks for logits at two places in one pass: the first row serves the no-speech probability,
    // the second predicts the first new token.
    std::vector<std::size_t> positions{sot_index, prompt.size() - 1};
    auto first = session.prefill(prompt, positions);
    const float no_speech = no_speech_from(first[0], no_speech_id);
    // The prompt gives a single row, so the search starts from one empty hypothesis and widens to
    // the full beam from there.
    std::vector<Hypothesis> alive{Hypothesis{}};
    std::vector<float> logits = std::move(first[1]);
    std::vector<Hypothesis> finished;
    std::size_t length = prompt.size();
    while (true) {
        // Candidates over every live row.
        struct Cand {
            double logprob;
            std::size_t row;
            int token;
        };
        std::vector<Cand> cands;
        for (std::size_t r = 0; r < alive.size(); ++r) {
            std::span<float> row(logits.data() + r * vocab, vocab);
            apply_token_rules(rules, alive[r].tokens, row);
            log_softmax(row);
            // Only the top 2 x beam of each row can reach the overall top 2 x beam.
            const std::vector<int> idx = top_ids(row, std::min(vocab, 2 * beam));
            for (std::size_t i = 0; i < idx.size(); ++i) {
                const float lp = row[static_cast<std::size_t>(idx[i])];
                // Ids come largest first, so everything after a masked entry is masked too.
                if (lp == NEG_INF) break;
                cands.push_back({alive[r].logprob + lp, r, idx[i]});
            }
        }
        // Stable, so among equal sums the earlier row wins and results do not depend on the sort.
        std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.logprob > b.logprob; });
        // A row offers the end token at most once, so of 2 * beam candidates no more than beam can
        // be endings, which leaves enough others to refill the beam.
        if (cands.size() > 2 * beam) cands.resize(2 * beam);
        std::vector<Hypothesis> next;
        std::vector<std::size_t> parents;
        std::vector<int> tokens;
        for (const Cand& c : cands) {
            if (c.token == rules.eot) {
                // An ending does not take up a place in the beam. Once wanted is reached, further
                // endings are dropped.
                if (finished.size() < wanted) finished.push_back(Hypothesis{alive[c.row].tokens, c.logprob});
            } else {
                Hypothesis h{alive[c.row].tokens, c.logprob};
                h.tokens.push_back(c.token);
                next.push_back(std::move(h));
                parents.push_back(c.row);
                tokens.push_back(c.token);
            }
            // Candidates ranked below the last place in the beam are ignored, endings included.
            if (next.size() == beam) break;
        }
        // Counts prompt and generated tokens together, as max_length does.
        ++length;
        if (finished.size() >= wanted || next.empty() || length >= o.max_length) {
            // Stopped early, so the unfinished hypotheses compete as they are; otherwise hitting
            // the length limit could return nothing.
            if (finished.size() < wanted) {
                for (auto& h : next) finished.push_back(std::move(h));
            }
            break;
        }
        alive = std::move(next);
        // parents[i] names the old row that new row i continues, and tokens[i] the token added to
        // it; both were filled in the same order as alive.
        logits = session.step(parents, tokens);
    }
    return pick_best(finished, o.length_penalty, no_speech);
}

// Draws best_of independent sequences side by side and returns the best scored. The rows share one
// generator, and only unfinished rows draw from it.
SearchResult sample(DecoderSession& session, const std::vector<int>& prompt, std::size_t sot_index,
                    int no_speech_id, const TokenRules& rules, const SearchOptions& o) {
    const std::size_t vocab = session.vocabulary();
    const std::size_t n = std::max<std::size_t>(o.best_of, 1);
    std::vector<std::size_t> positions{sot_index, prompt.size() - 1};
    auto first = session.prefill(prompt, positions);
    const float no_speech = no_speech_from(first[0], no_speech_id);
    std::mt19937_64 rng(o.seed);
    std::vector<Hypothesis> rows(n);
    std::vector<bool> done(n, false);
    // All zeros at first because the session holds just the prompt's row; after the first step
    // each row continues itself.
    std::vector<std::size_t> parents(n, 0);
    std::vector<float> logits(n * vocab);
    for (std::size_t r = 0; r < n; ++r) std::copy(first[1].begin(), first[1].end(), logits.begin() + static_cast<std::ptrdiff_t>(r * vocab));
    std::size_t length = prompt.size();
    while (true) {
        // Finished rows keep feeding the end token, so the batch stays at n rows and row numbers
        // do not shift.
        std::vector<int> tokens(n, rules.eot);
        for (std::size_t r = 0; r < n; ++r) {
            if (done[r]) continue;
            std::span<float> row(logits.data() + r * vocab, vocab);
            apply_token_rules(rules, rows[r].tokens, row);
            // Masked entries stay at minus infinity when divided. The log-probabilities summed
            // below are those of the scaled distribution.
            for (float& v : row) v = static_cast<float>(v / o.temperature);
            log_softmax(row);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            // Walks the running total until it reaches the draw: with probabilities 0.2, 0.5, 0.3
            // and a draw of 0.6, the totals 0.2 and 0.7 choose the second token.
            double pick = u(rng), acc = 0.0;
            int chosen = -1;
            for (std::size_t i = 0; i < vocab; ++i) {
                if (row[i] == NEG_INF) continue;
                acc += std::exp(static_cast<double>(row[i]));
                // Set before the test, so if rounding leaves the total just short of the draw, the
                // last allowed token is taken.
                chosen = static_cast<int>(i);
                if (acc >= pick) break;
            }
            // Reached only when every token is masked; the row then ends.
            if (chosen < 0) chosen = rules.eot;
            rows[r].logprob += chosen >= 0 && static_cast<std::size_t>(chosen) < vocab ? row[static_cast<std::size_t>(chosen)] : 0.0f;
            if (chosen == rules.eot) done[r] = true;
            else rows[r].tokens.push_back(chosen);
            tokens[r] = chosen;
        }
        ++length;
        if (std::all_of(done.begin(), done.end(), [](bool b) { return b; }) || length >= o.max_length) break;
        logits = session.step(parents, tokens);  // the first step copies the prompt's row to every sample
        for (std::size_t r = 0; r < n; ++r) parents[r] = r;
    }
    return pick_best(rows, o.length_penalty, no_speech);
}

}  // namespace

SearchResult generate(DecoderSession& session, const std::vector<int>& prompt, std::size_t sot_index,
                      int no_speech_id, const TokenRules& rules, const SearchOptions& options) {
    // Both searches compute prompt.size() - 1, which would wrap for an empty prompt.
    if (prompt.empty() || sot_index >= prompt.size()) throw SpeechError("decoding needs a prompt");
    if (prompt.size() >= options.max_length) throw SpeechError("the prompt leaves no room to decode");
    if (options.temperature > 0.0) return sample(session, prompt, sot_index, no_speech_id, rules, options);
    return beam_search(session, prompt, sot_index, no_speech_id, rules, options);
}

// Original size over compressed size, so repetitive text scores high: 300 bytes packed into 100
// give 3.0. Empty text or a failed compression gives 0.
double compression_ratio(const std::string& text) {
    if (text.empty()) return 0.0;
    // Goes in as the room available, using zlib's upper bound, and comes back as the bytes
    // written.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || size == 0) {
        return 0.0;
    }
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

WindowSplit split_segments(const std::vector<int>& tokens, int timestamp_begin, std::size_t seek,
                           std::size_t segment_frames) {
    WindowSplit out;
    const double offset = static_cast<double>(seek) * SECONDS_PER_FRAME;
    auto is_ts = [&](int t) { return t >= timestamp_begin; };
    // True when text is followed by one lone timestamp, which closes the final segment without
    // opening another.
    const bool single_ending = tokens.size() >= 2 && !is_ts(tokens[tokens.size() - 2]) && is_ts(tokens.back());
    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (is_ts(tokens[i]) && is_ts(tokens[i - 1])) slices.push_back(i);
    }
    if (!slices.empty()) {
        // The lone final timestamp forms no pair, so the last segment needs its cut added by hand.
        if (single_ending) slices.push_back(tokens.size());
        std::size_t last = 0;
        for (std::size_t cut : slices) {
            std::vector<int> part(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                  tokens.begin() + static_cast<std::ptrdiff_t>(cut));
            TokenSegment seg;
            // Relies on each part starting with a timestamp. Later parts do by the way they are
            // cut; the first does because apply_token_rules forces one when timestamps are on.
            seg.start = offset + (part.front() - timestamp_begin) * TIME_PRECISION_SECONDS;
            seg.end = offset + (part.back() - timestamp_begin) * TIME_PRECISION_SECONDS;
            seg.tokens = std::move(part);
            out.segments.push_back(std::move(seg));
            last = cut;
        }
        if (single_ending) {
            out.next_seek = seek + segment_frames;
        } else {
            // Tokens after the last cut are an unfinished segment and are left out; the next
            // window starts at the last closing timestamp and decodes that speech again. For 100 5
            // 110 110 7 the position is 10, which moves seek on by 20 frames.
            const int last_pos = tokens[last - 1] - timestamp_begin;
            out.next_seek = seek + static_cast<std::size_t>(last_pos) * FRAMES_PER_TIMESTAMP;
            // A window that ends on its opening timestamp would be decoded again and again.
            if (out.next_seek <= seek) out.next_seek = seek + segment_frames;
        }
    } else {
        double duration = static_cast<double>(segment_frames) * SECONDS_PER_FRAME;
        int last_ts = -1;
        for (int t : tokens) {
            if (is_ts(t)) last_ts = t;
        }
        // Without a pair everything becomes one segment, ending at the last timestamp. A timestamp
        // of zero would give it no length, so then the whole window counts.
        if (last_ts >= 0 && last_ts != timestamp_begin) duration = (last_ts - timestamp_begin) * TIME_PRECISION_SECONDS;
        out.segments.push_back(TokenSegment{offset, offset + duration, tokens});
        out.next_seek = seek + segment_frames;
    }
    return out;
}

}  // namespace nim::speech
