// Decoding rules with a scripted decoder whose logits are fixed by the tokens chosen so far.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "speech_decode.hpp"
#include "speech_transcribe.hpp"
#include "speech_test_support.hpp"

namespace nim::speech {
namespace {

// As a logit this means probability zero, so the token can never be chosen.
constexpr float NEG = -INFINITY;

// Logits as a function of the tokens generated after the prompt.
using Script = std::function<std::vector<float>(const std::vector<int>& generated)>;

// rows_ keeps the tokens generated so far for each live beam. prefill starts over with one empty
// row, step replaces the rows by their children, and both ask the script for logits, so a test can
// predict the search fully.
class ScriptedSession : public DecoderSession {
public:
    // Without sot_logits the positions before the last prompt token answer with equal logits.
    ScriptedSession(std::size_t vocab, Script script, std::vector<float> sot_logits = {})
        : vocab_(vocab), script_(std::move(script)), sot_logits_(std::move(sot_logits)) {}
    std::size_t vocabulary() const override { return vocab_; }
    std::vector<std::vector<float>> prefill(const std::vector<int>& prompt,
                                            const std::vector<std::size_t>& positions) override {
        // A session can be prefilled again for another decoding attempt, so rows of the last
        // attempt must go.
        rows_.assign(1, {});
        prompts_->push_back(prompt);
        std::vector<std::vector<float>> out;
        for (std::size_t p : positions) {
            // The last prompt position predicts the first generated token, so it asks the script
            // with an empty prefix. Other positions, such as the start token in the middle of a
            // prompt, get the fixed logits.
            if (p + 1 == prompt.size()) out.push_back(script_({}));
            else out.push_back(sot_logits_.empty() ? std::vector<float>(vocab_, 0.0f) : sot_logits_);
        }
        return out;
    }
    // Beam i continues old row parents[i] with tokens[i]. A parent may occur more than once or not
    // at all, when beams split or die.
    std::vector<float> step(const std::vector<std::size_t>& parents, const std::vector<int>& tokens) override {
        std::vector<std::vector<int>> next;
        for (std::size_t i = 0; i < parents.size(); ++i) {
            // The row is copied, since another child may still need the same parent; for that
            // reason rows_ is replaced only after the loop.
            next.push_back(rows_.at(parents[i]));
            next.back().push_back(tokens[i]);
        }
        rows_ = next;
        std::vector<float> out;
        for (const auto& r : rows_) {
            auto l = script_(r);
            // The result is one flat array, vocabulary() values per beam in the order of parents.
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
    // Outlives the session, for the tests to read after the loop dropped it.
    std::shared_ptr<std::vector<std::vector<int>>> prompts_ = std::make_shared<std::vector<std::vector<int>>>();

private:
    std::size_t vocab_;
    Script script_;
    std::vector<float> sot_logits_;
    std::vector<std::vector<int>> rows_;
};

// Log-probabilities as logits: a table from a generated prefix to {token: probability}.
Script table_script(std::size_t vocab, std::map<std::vector<int>, std::map<int, double>> table, int fallback_token) {
    // The table is captured by value, so the script stays usable after the caller's table is gone.
    return [vocab, table, fallback_token](const std::vector<int>& g) {
        std::vector<float> l(vocab, NEG);
        auto it = table.find(g);
        if (it == table.end()) {
            // A prefix missing from the table has one certain continuation: logit 0 against minus
            // infinity is probability 1. Tests pass the end token here to finish a path.
            l[static_cast<std::size_t>(fallback_token)] = 0.0f;
            return l;
        }
        // Probabilities in a row of the table must add up to 1; otherwise the softmax rescales
        // them and the expected scores no longer hold. Tokens not listed stay impossible.
        for (auto [tok, p] : it->second) l[static_cast<std::size_t>(tok)] = static_cast<float>(std::log(p));
        return l;
    };
}

// Small vocabulary: text 0..4, end 5, no-timestamps 6, timestamps 7..16.
constexpr int EOT = 5, NOTS = 6, TB = 7, V = 17;

TokenRules small_rules() {
    TokenRules r;
    r.eot = EOT;
    r.no_timestamps = NOTS;
    r.timestamp_begin = TB;
    // The index counts from the first timestamp, so 2 allows 7, 8 and 9 at the first step.
    r.max_initial_timestamp_index = 2;
    // Token 4 is barred at every step, while 0 and the end are barred only at the first one.
    r.suppress = {4};
    r.suppress_begin = {0, EOT};
    return r;
}

// The rules change the logits in place, so they are taken by value and the shared rows of the
// table stay intact. What is still finite afterwards may be chosen.
std::vector<int> allowed(const TokenRules& rules, std::vector<int> sampled, std::vector<float> logits) {
    apply_token_rules(rules, sampled, logits);
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(logits.size()); ++i) {
        if (std::isfinite(logits[static_cast<std::size_t>(i)])) out.push_back(i);
    }
    return out;
}

TEST(SpeechTokenRules, Table) {
    // Two text tokens at 10 outweigh the timestamps: e^10 is about 22026, against 8 for eight
    // timestamps at logit 0.
    std::vector<float> text_strong(V, 0.0f);
    text_strong[1] = 10.0f;
    text_strong[2] = 10.0f;
    // With equal logits the timestamps win together: after text, 9 to 16 add up to 8 while the
    // best single text token has 1. The rule then leaves timestamps only.
    const std::vector<float> flat(V, 0.0f);
    std::vector<float> end_strong(V, 0.0f);
    end_strong[EOT] = 10.0f;
    struct Row {
        const char* what;
        std::vector<int> sampled;
        std::vector<float> logits;
        std::vector<int> expected;
    };
    // An open pair may close at 11, the time it was opened with, but not earlier. For end_strong
    // the end outweighs the six timestamps left; with flat logits it loses 1 to 6.
    const std::vector<Row> rows = {
        {"first step: only early timestamps", {}, text_strong, {7, 8, 9}},
        {"after one timestamp: text or end, never a timestamp", {TB + 2}, flat, {0, 1, 2, 3, EOT}},
        {"after text, timestamps may not go back", {TB + 2, 1}, text_strong, {0, 1, 2, 3, EOT, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"timestamp mass above every text token forces a timestamp", {TB + 2, 1}, flat, {9, 10, 11, 12, 13, 14, 15, 16}},
        {"an open pair closes with a timestamp or the end", {TB + 2, 1, TB + 4}, end_strong, {EOT, 11, 12, 13, 14, 15, 16}},
        {"the end counts as text against the timestamp mass", {TB + 2, 1, TB + 4}, flat, {11, 12, 13, 14, 15, 16}},
        {"a closed pair is followed by text", {TB + 2, 1, TB + 4, TB + 4}, flat, {0, 1, 2, 3, EOT}},
    };
    const TokenRules rules = small_rules();
    for (const Row& r : rows) EXPECT_EQ(allowed(rules, r.sampled, r.logits), r.expected) << r.what;

    // A negative first timestamp switches the timestamp rules off. Even 6 is then allowed, as it
    // is not in the suppression lists.
    TokenRules plain = rules;
    plain.timestamp_begin = -1;
    EXPECT_EQ(allowed(plain, {}, flat), (std::vector<int>{1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}))
        << "without timestamp rules only the suppression lists apply";
    // Once a token has been generated, the begin list no longer applies, and 0 and the end come
    // back.
    EXPECT_EQ(allowed(plain, {1}, flat), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

SearchOptions beam(std::size_t width) {
    SearchOptions o;
    o.beam_size = width;
    // The limit includes the prompt; 20 is well above what the scripted paths below need.
    o.max_length = 20;
    return o;
}

TEST(SpeechBeamSearch, FindsTheBetterPathGreedyMisses) {
    // Greedy takes 1 (0.6) then is stuck with 0.25 steps; 2 (0.4) leads to a sure end.
    TokenRules rules = small_rules();
    // With the rules off, the search sees exactly the probabilities of the table.
    rules.timestamp_begin = -1;
    rules.suppress_begin = {};
    rules.suppress = {};
    auto script = table_script(V, {{{}, {{1, 0.6}, {2, 0.4}}},
                                   {{1}, {{0, 0.25}, {3, 0.25}, {EOT, 0.5}}},
                                   {{2}, {{EOT, 1.0}}}},
                               EOT);
    ScriptedSession s1(V, script);
    // Width 1 keeps token 1 for its 0.6 and can reach 0.6 * 0.5 = 0.3 at best, while the path over
    // token 2 is worth 0.4 * 1.0 = 0.4.
    const SearchResult greedy = generate(s1, {9}, 0, -1, rules, beam(1));
    // The end token is not part of the result, but its probability is counted in cum_logprob.
    EXPECT_EQ(greedy.tokens, std::vector<int>{1});
    EXPECT_NEAR(greedy.cum_logprob, std::log(0.6) + std::log(0.5), 1e-5);

    ScriptedSession s5(V, script);
    // Five beams keep token 2 alive past the first step, so its better total can still win.
    const SearchResult best = generate(s5, {9}, 0, -1, rules, beam(5));
    EXPECT_EQ(best.tokens, std::vector<int>{2});
    EXPECT_NEAR(best.cum_logprob, std::log(0.4), 1e-5);
    EXPECT_NEAR(best.score, std::log(0.4), 1e-5);
}

TEST(SpeechBeamSearch, ScoresByLengthAndStopsAtTheLimit) {
    TokenRules rules = small_rules();
    rules.timestamp_begin = -1;
    rules.suppress_begin = {};
    rules.suppress = {};
    // A short path ending at once (score log 0.3) against a long sure path (score near log 0.7 / 3).
    auto script = table_script(V, {{{}, {{EOT, 0.3}, {1, 0.7}}}, {{1}, {{2, 1.0}}}, {{1, 2}, {{3, 1.0}}},
                                   {{1, 2, 3}, {{EOT, 1.0}}}},
                               EOT);
    ScriptedSession s(V, script);
    const SearchResult r = generate(s, {9}, 0, -1, rules, beam(2));
    EXPECT_EQ(r.tokens, (std::vector<int>{1, 2, 3}));
    // The sum is divided by the three tokens without the end. That gives about -0.12 against -1.20
    // for ending at once, so the longer path wins although it starts with an uncertain step.
    EXPECT_NEAR(r.score, std::log(0.7) / 3, 1e-5);

    // Never ending: the limit (prompt + generated = 6) ends the search with the live beams.
    auto endless = [](const std::vector<int>&) {
        // Token 1 is the only one possible, so the end is never offered and nothing but the limit
        // can stop the search.
        std::vector<float> l(V, NEG);
        l[1] = 0.0f;
        return l;
    };
    ScriptedSession e(V, endless);
    SearchOptions o = beam(3);
    o.max_length = 6;
    const SearchResult cut = generate(e, {9, 9}, 0, -1, rules, o);
    // Two of the six places belong to the prompt, which leaves four generated tokens.
    EXPECT_EQ(cut.tokens.size(), 4u);
}

TEST(SpeechBeamSearch, NoSpeechProbabilityComesFromTheStartPosition) {
    TokenRules rules = small_rules();
    std::vector<float> sot(V, 0.0f);
    // The other 16 tokens have logit 0 and add up to 16, so token 3 has 16 / (16 + 16).
    sot[3] = std::log(static_cast<float>(V - 1)) ;  // p(3) = 0.5 before any suppression
    // The timestamp rules are on in this test, so the script follows them: timestamp, text,
    // closing timestamp, end.
    auto script = table_script(V, {{{}, {{TB, 1.0}}}, {{TB}, {{1, 1.0}}}, {{TB, 1}, {{TB + 1, 1.0}}}}, EOT);
    ScriptedSession s(V, script, sot);
    // The start token is at position 1 of the prompt and the no-speech token is 3. Position 1 is
    // not the last, so its logits come from sot and not from the script.
    const SearchResult r = generate(s, {8, 9, 10}, 1, 3, rules, beam(5));
    EXPECT_NEAR(r.no_speech_prob, 0.5, 1e-5);
    EXPECT_EQ(r.tokens, (std::vector<int>{TB, 1, TB + 1}));
}

TEST(SpeechSegments, SplitTable) {
    struct Row {
        const char* what;
        std::vector<int> tokens;
        std::vector<std::pair<double, double>> times;
        std::size_t next_seek;
    };
    const int tb = 100;
    // A timestamp step is 0.02 seconds or two frames, so tb + 50 is 1.0 s. Two timestamps in a row
    // separate segments. If text follows the last pair, it is left for the next window, which
    // starts at the pair's first time: 75 * 2 = 150. A single timestamp at the end, or no pair at
    // all, uses up the window.
    const std::vector<Row> rows = {
        {"one pair closed at the end", {tb, 1, 2, tb + 50}, {{0.0, 1.0}}, 3000},
        {"two segments, last one open", {tb, 1, tb + 50, tb + 50, 2, tb + 75, tb + 80, 3},
         {{0.0, 1.0}, {1.0, 1.5}}, 150},
        {"two closed segments", {tb, 1, tb + 50, tb + 60, 2, tb + 75}, {{0.0, 1.0}, {1.2, 1.5}}, 3000},
        {"no timestamps at all", {1, 2, 3}, {{0.0, 30.0}}, 3000},
        {"single timestamp gives the duration", {tb, 1, 2}, {{0.0, 30.0}}, 3000},
        {"pair at the very start does not stall", {tb, tb, 1}, {{0.0, 0.0}}, 3000},
    };
    for (const Row& r : rows) {
        // The window starts at frame 0 and is 3000 frames long, which is 30 seconds.
        const WindowSplit s = split_segments(r.tokens, tb, 0, 3000);
        ASSERT_EQ(s.segments.size(), r.times.size()) << r.what;
        for (std::size_t i = 0; i < r.times.size(); ++i) {
            EXPECT_NEAR(s.segments[i].start, r.times[i].first, 1e-9) << r.what;
            EXPECT_NEAR(s.segments[i].end, r.times[i].second, 1e-9) << r.what;
        }
        // A pair at time zero would give 0 as the next position and repeat the same window
        // forever, so that row must move on by the full 3000.
        EXPECT_EQ(s.next_seek, r.next_seek) << r.what;
    }
    // The window starts at frame 1000, so 10 seconds are added. Without a pair the segment begins
    // at the window start, not at tb + 10; only the end comes from a timestamp, 20 * 0.02 = 0.4.
    const WindowSplit later = split_segments({tb + 10, 1, tb + 20}, tb, 1000, 2000);
    EXPECT_NEAR(later.segments[0].start, 10.0, 1e-9);
    EXPECT_NEAR(later.segments[0].end, 10.4, 1e-9);
}

TEST(SpeechSegments, CompressionRatio) {
    // Empty text has nothing to compress and gives 0 instead of a division by zero.
    EXPECT_EQ(compression_ratio(""), 0.0);
    EXPECT_LT(compression_ratio("the quick brown fox"), 1.2);
    // Text that repeats compresses well, so a high ratio marks a decoder stuck in a loop; the
    // window loop tests below use the same 2.4.
    EXPECT_GT(compression_ratio(std::string(200, 'a')), 2.4);
}

// The whole window loop with the tiny tokenizer's real special-token layout.
class SpeechLoop : public ::testing::Test {
protected:
    SpeechLoop() : tok(Tokenizer::from_json(*parse_json(testing::tiny_tokenizer_json(testing::VocabularyKind::English)))) {
        const auto l = testing::tiny_layout(testing::VocabularyKind::English);
        vocab.special.eot = l.eot;
        vocab.special.sot = l.sot;
        vocab.special.sot_prev = l.sot_prev;
        vocab.special.no_timestamps = l.no_timestamps;
        vocab.special.no_speech = l.no_speech;
        vocab.special.transcribe = l.transcribe;
        vocab.special.translate = l.translate;
        vocab.special.timestamp_begin = l.timestamp_begin;
        vocab.suppress_begin = {220, l.eot};
        // Inside the fixture this member hides the 17-token constant V, so the scripts below get
        // the tokenizer's real size.
        V = l.vocabulary;
    }
    // A test sets make, and the loop calls open_window for a new session per window. The prompts
    // are shared with the session, so they can be read after the loop has destroyed it.
    struct Backend : WindowBackend {
        std::function<std::unique_ptr<DecoderSession>()> make;
        std::vector<std::shared_ptr<std::vector<std::vector<int>>>> opened;  // prompts per window
        std::unique_ptr<DecoderSession> open_window(const std::vector<float>&) override {
            auto s = make();
            // The cast holds only because make returns a ScriptedSession in these tests; a make
            // with another session type must change this line as well.
            opened.push_back(static_cast<ScriptedSession*>(s.get())->prompts_);
            return s;
        }
    };
    Features silence(std::size_t seconds) {
        Features f;
        f.n_mels = 80;
        // There are 100 frames per second plus one extra, which does not count towards the
        // duration.
        f.frames = seconds * 100 + 1;
        f.data.assign(80 * f.frames, 0.0f);
        return f;
    }
    Tokenizer tok;
    DecodingVocabulary vocab;
    std::size_t V = 0;
};

TEST_F(SpeechLoop, PromptHoldsHotwordsAndInitialPromptOnlyInTheFirstWindow) {
    const int tb = vocab.special.timestamp_begin;
    // "<0.00> the <1.00>" then the end; each window ends on a closed pair.
    const int the = *tok.token_to_id("Ġthe");
    Backend b;
    // The lambda refers to local variables, so the backend must not outlive the test.
    b.make = [&] {
        return std::make_unique<ScriptedSession>(V, table_script(V, {{{}, {{tb, 1.0}}}, {{tb}, {{the, 1.0}}},
                                                                     {{tb, the}, {{tb + 50, 1.0}}}},
                                                                 vocab.special.eot));
    };
    TranscribeOptions o;
    o.initial_prompt = "  the world ";
    o.hotwords = "hello";
    // Forty seconds give two windows, from 0 and from 30, since the single closing timestamp uses
    // up the first one completely.
    const auto segs = transcribe_features(silence(40), o, b, tok, vocab);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].text, " the");
    EXPECT_NEAR(segs[0].end, 1.0, 1e-9);
    EXPECT_NEAR(segs[1].start, 30.0, 1e-9);
    // Each scripted token has probability 1, so its logarithm is 0.
    EXPECT_NEAR(segs[0].avg_logprob, 0.0, 1e-6);
    ASSERT_EQ(b.opened.size(), 2u);
    // Hotwords come before the initial prompt. Both are trimmed and then encoded with one leading
    // space, and the start token closes the prompt.
    std::vector<int> first{vocab.special.sot_prev};
    for (int id : tok.encode(" hello")) first.push_back(id);
    for (int id : tok.encode(" the world")) first.push_back(id);
    first.push_back(vocab.special.sot);
    EXPECT_EQ(b.opened[0]->at(0), first);
    // The hotwords are repeated in the second window, but neither the initial prompt nor the text
    // of the first window is.
    std::vector<int> second{vocab.special.sot_prev};
    for (int id : tok.encode(" hello")) second.push_back(id);
    second.push_back(vocab.special.sot);
    EXPECT_EQ(b.opened[1]->at(0), second) << "no conditioning on earlier text";
}

TEST_F(SpeechLoop, FallsBackToSamplingWhenTheTextRepeats) {
    const int tb = vocab.special.timestamp_begin;
    const int a = *tok.token_to_id("a");
    const int the = *tok.token_to_id("Ġthe");
    Backend b;
    int opened = 0;
    b.make = [&] {
        ++opened;
        // Certain tokens: the greedy pass loops on "a" until the limit; sampling (any temperature) takes
        // the second-best path, which ends.
        return std::make_unique<ScriptedSession>(V, [=, this](const std::vector<int>& g) {
            std::vector<float> l(V, NEG);
            // The order of the branches matters: g[1] is read only once at least two tokens exist.
            if (g.empty()) l[static_cast<std::size_t>(tb)] = 0.0f;
            else if (g.size() == 1) {
                l[static_cast<std::size_t>(a)] = 0.0f;
                l[static_cast<std::size_t>(the)] = 0.0f;
            } else if (g[1] == the) {
                // After " the" the path closes its pair with a timestamp and then ends, so this
                // text is short and does not repeat.
                if (g.size() == 2) l[static_cast<std::size_t>(tb + 20)] = 0.0f;
                else l[static_cast<std::size_t>(vocab.special.eot)] = 0.0f;
            } else {
                // After "a" there is no way out, so the pass runs to max_length with repeated
                // text.
                l[static_cast<std::size_t>(a)] = 0.0f;
            }
            return l;
        });
    };
    TranscribeOptions o;
    o.beam_size = 1;
    // The temperatures are tried in order. The pass at 0.0 fails on its compression ratio, which
    // leads to the one at 0.2.
    o.temperatures = {0.0, 0.2};
    o.best_of = 1;
    o.max_length = 60;
    // The greedy pass loops on "a" (ties go to the lower id); a sampler takes " the" half of the time,
    // and then that pass is the one kept.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        o.seed = seed;
        const auto segs = transcribe_features(silence(5), o, b, tok, vocab);
        ASSERT_FALSE(segs.empty());
        if (segs[0].text == " the") {
            EXPECT_DOUBLE_EQ(segs[0].temperature, 0.2);
            EXPECT_LE(segs[0].compression_ratio, 2.4);
            return;
        }
        // If both passes loop, a result is still returned, and its ratio shows that the text
        // repeats.
        EXPECT_GT(segs[0].compression_ratio, 2.4);
    }
    FAIL() << "no seed fell back to the sampled text";
}

TEST_F(SpeechLoop, SilentWindowYieldsNothing) {
    const int tb = vocab.special.timestamp_begin;
    Backend b;
    b.make = [&] {
        // Unlikely words: two steps spread over 100 tokens each.
        return std::make_unique<ScriptedSession>(
            V,
            [=, this](const std::vector<int>& g) {
                // At the start no-speech has e^5 / (e^5 + 1), about 0.99. The following two steps
                // cost log(1/100), about -4.6 each, so the average is low as well, and the window
                // counts as silent.
                std::vector<float> l(V, NEG);
                if (g.empty()) {
                    // Raw logits at the start token: mostly "no speech" (suppressed before choosing).
                    l[static_cast<std::size_t>(vocab.special.no_speech)] = 5.0f;
                    // Once no-speech is suppressed this timestamp is the only choice left, and it
                    // lies within the allowed first timestamps.
                    l[static_cast<std::size_t>(tb + 1)] = 0.0f;
                } else if (g.size() < 3) std::fill(l.begin() + 300, l.begin() + 400, 0.0f);
                else l[static_cast<std::size_t>(vocab.special.eot)] = 0.0f;
                return l;
            });
    };
    TranscribeOptions o;
    TranscriptionInfo info;
    EXPECT_TRUE(transcribe_features(silence(3), o, b, tok, vocab, &info).empty());
    EXPECT_NEAR(info.duration_seconds, 3.0, 1e-9);
    EXPECT_EQ(b.opened.size(), 1u);
    // A decoding attempt adds one prompt. Low probability alone would ask for another temperature,
    // but a silent window must stop after the first attempt.
    EXPECT_EQ(b.opened[0]->size(), 1u) << "a silent window is not decoded again hotter";
}

}  // namespace
}  // namespace nim::speech
