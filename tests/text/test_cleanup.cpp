/*
 * Checks the path from a raw transcript to the text that gets used: spoken numbers become digits,
 * filler words go, lines that ask for typing are kept raw, and names and local corrections are
 * applied. The number and filler steps are first tested alone with tables of input and output,
 * then as part of the whole pipeline, without a learning service and with a fake one that records
 * the order of its calls. The last test drives the corrections file through loading, failing,
 * fixing and removal. Its steps build on each other, because the loaded corrections outlive a
 * single call. Captured log lines are part of the tested behaviour, so changing a message's
 * wording breaks tests here.
 */
#include "nim_cleanup.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

using namespace nim;

TEST(SpokenNumbers, TableOfCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"sixty five seventy", "65 70"},
        {"twenty thirty", "20 30"},
        {"five twenty", "5 20"},
        {"one hundred and five", "105"},
        {"sixty five and seventy", "65 and 70"},
        {"one hundred five hundred", "100 500"},
        {"two thousand three thousand", "2000 3000"},
        {"five thousand two hundred thousand", "5200 1000"},
        {"five hundred thousand", "500000"},
        {"one million two hundred thousand", "1200000"},
        {"twelve hundred", "1200"},
        {"three hundred fifty two", "352"},
        {"twenty-one", "21"},
        {"Twenty One", "21"},
        {"twenty - five", "25"},
        {"twenty,five", "20,5"},
        {"nineteen ninety", "19 90"},
        {"zero zero seven", "0 0 7"},
        {"twenty zero", "20 0"},
        {"one, two, three", "1, 2, 3"},
        {"one or two", "1 or 2"},
        {"two or one", "2 or 1"},
        {"give me one to two", "give me 1 to 2"},
        {"forty two and one half", "42 and 1 half"},
        {"one", "1"},
        {"thousand", "1000"},
        {"I need one more", "I need one more"},
        {"hundred gold", "hundred gold"},
        {"need a million", "need a million"},
        {"the one", "the one"},
        {"one and only", "one and only"},
        {"one-on-one", "one-on-one"},
        {"a hundred", "a hundred"},
        {"one hundred and", "100 and"},
        {"someone", "someone"},
        {"onetwo", "onetwo"},
        {"", ""},
        {"and and", "and and"},
        {"pull in five, caf\xc3\xa9 at nine", "pull in 5, caf\xc3\xa9 at 9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_spoken_numbers(in), out) << in;
}

TEST(SpokenNumbers, SplitterGivesSpansAndLogsChanges) {
    using T = std::tuple<std::size_t, std::size_t, long long>;
    // A tuple holds the first word's index, the index after the last word, and the value. Words 0
    // and 1 make 65, "and" at index 2 belongs to no span, and word 3 makes 70.
    EXPECT_EQ(_split_number_words({"sixty", "five", "and", "seventy"}), (std::vector<T>{{0, 2, 65}, {3, 4, 70}}));
    // The splitter gives a bare "hundred" a value, while the table above expects "hundred gold" to
    // stay in words.
    EXPECT_EQ(_split_number_words({"hundred"}), (std::vector<T>{{0, 1, 100}}));
    EXPECT_TRUE(_split_number_words({"and", "gold"}).empty());
    LogCapture log;
    _normalize_spoken_numbers("pull five");
    EXPECT_TRUE(log.has_line("Number normalization: 'pull five' -> 'pull 5'"));
    // very long text: no crash, every number written
    std::string big;
    for (int i = 0; i < 2000; ++i) big += "twenty one and ";
    // The first 14 characters are exactly two repeats of "21 and ".
    EXPECT_EQ(_normalize_spoken_numbers(big).substr(0, 14), "21 and 21 and ");
}

TEST(Fillers, TableOfCases) {
    // "uh oh" and "uh huh" are words of their own and must survive, also when a real filler stands
    // between them. Fillers inside longer or hyphenated words stay, as does one that directly
    // follows a long dash. A line made of nothing but fillers becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Um.", ""},
        {"Well, um, let's go", "Well, let's go"},
        {"I think, uh, we go", "I think we go"},
        {"uh oh", "uh oh"},
        {"Uh-huh", "Uh-huh"},
        {"umbrella", "umbrella"},
        {"hum", "hum"},
        {"um-hum", "um-hum"},
        {"so erm. yes", "so yes"},
        {"uhmm ehm errr uhh go", "errr go"},
        {"uh, um, uh", ""},
        {"", ""},
        {"wait \xe2\x80\x94um it", "wait \xe2\x80\x94um it"},
        {"uh oh, um, uh huh", "uh oh uh huh"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_remove_filler_words(in), out) << in;
    LogCapture log;
    _remove_filler_words("um go");
    EXPECT_TRUE(log.has_line("Filler cleanup: 'um go' -> 'go'"));
}

TEST(Cleanup, PipelineWithoutLearning) {
    // Raw type lines keep their number words, and a line starting with "number" or "Player name"
    // gains the missing "type". The invalid bytes ff and fe each become one U+FFFD, so bad input
    // comes out as valid UTF-8 and does not throw.
    const std::pair<const char*, const char*> cases[] = {
        {"type hello one two", "type hello one two"},
        {"type number twenty five", "type number twenty five"},
        {"Type player name Oswin Tarrow", "Type player name Oswin Tarrow"},
        {"type players named Oswin", "Type player name Oswin"},
        {"type player name", "type player name"},
        {"number five", "Type number five"},
        {"Player name Oswin Tarrow", "Type player name Oswin Tarrow"},
        {"um, need twenty five gold", "need 25 gold"},
        {"Um.", ""},
        {"", ""},
        {"\xff\xfe hi", "\xef\xbf\xbd\xef\xbf\xbd hi"},
        {"\xe2\x80\x9cum\xe2\x80\x9d", "\xe2\x80\x9c \xe2\x80\x9d"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_postprocess_transcription(in, nullptr), out) << in;
}

namespace {

// Notes each call by name, so that a test can compare the exact order of the pipeline's steps.
// Texts pass through unchanged except for the one misheard word and the one name that the tests
// use.
struct Social : SocialHooks {
    std::vector<std::string> calls;
    bool fail_intent = false;
    std::optional<std::string> apply_adaptive_intent_correction(const std::string& t) override {
        // Noted before the throw, so a failing call still shows up in the list.
        calls.push_back("intent");
        if (fail_intent) throw std::runtime_error("db gone");
        if (t.rfind("whisker ", 0) == 0) return "whisper " + t.substr(8);
        return t;
    }
    std::optional<std::string> apply_type_word_correction(const std::string& t) override {
        calls.push_back("type");
        return t;
    }
    std::optional<size_t> name_target_offset(const std::string& line, const PrefixLookup* lookup) override {
        calls.push_back("offset");
        // Calls the lookup just to prove that the one handed over can be used; its answer is
        // ignored.
        if (lookup) (*lookup)("whisper");
        // 8 is the length of "whisper ", so the offset points at the first letter of the name.
        if (line.rfind("whisper ", 0) == 0) return 8;
        return std::nullopt;
    }
    std::optional<std::string> canonicalize_transcript_names(const std::string& t, bool first) override {
        calls.push_back(first ? "canon-first" : "canon");
        // Matches at the very start alone. The tests therefore pass just if the pipeline hands
        // over the text from the name's offset on, not the whole line.
        if (t.rfind("oswin tarrow", 0) == 0) return "Oswin Tarrow" + t.substr(12);
        return t;
    }
    std::optional<std::string> apply_name_one_shot(const std::string& t, double timeout) override {
        // Cutting the timeout to whole seconds keeps the noted text short and stable.
        calls.push_back("oneshot:" + std::to_string(static_cast<int>(timeout)));
        return t;
    }
    std::optional<std::string> apply_learned_corrections(const std::string& t, bool) override {
        calls.push_back("learned");
        return t;
    }
};

}  // namespace

TEST(Cleanup, PipelineWithLearningService) {
    Social s;
    LogCapture log;
    // Traced: the intent step turns "whisker" into "whisper", the offset is 8, the name gets its
    // capitals, then the filler goes and "five" becomes 5.
    EXPECT_EQ(_postprocess_transcription("whisker oswin tarrow um, ready in five", &s),
              "whisper Oswin Tarrow ready in 5");
    // The offset is asked for twice, before the names are made canonical and again after the
    // one-shot step, since either may change the line.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"intent", "type", "offset", "canon-first", "oneshot:1", "offset",
                                                 "learned"}));
    // The logged line still holds "um," and "five", which pins down that names are handled before
    // fillers and numbers.
    EXPECT_TRUE(log.has_line(
        "SocialContext name normalization: 'whisper oswin tarrow um, ready in five' -> "
        "'whisper Oswin Tarrow um, ready in five'"));
    s.calls.clear();
    s.fail_intent = true;
    // A throwing hook costs just its own step: the text goes on as it was, the name is still
    // corrected, and the error becomes a log line.
    EXPECT_EQ(_postprocess_transcription("whisper oswin tarrow hi", &s), "whisper Oswin Tarrow hi");
    EXPECT_TRUE(log.has_line("Adaptive intent-correction warning: db gone"));
    // a raw type line stops before the name steps
    s.calls.clear();
    EXPECT_EQ(_postprocess_transcription("type um five", &s), "type um five");
    // The intent hook still throws here, yet the type step runs and the raw line ends the pipeline
    // after it.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"intent", "type"}));
}

TEST(Cleanup, DeveloperCorrectionsFile) {
    test::TempDir dir;
    // Both folders point into the temporary one, so a real corrections file is neither read nor
    // changed. The setting is global and is undone on the last line.
    set_config_folders(ConfigFolders{dir.path(), dir.path()});
    const fs::path file = dir / TRANSCRIPTION_CONTEXT_FILE;
    auto write = [&](const std::string& body) {
        // The temporary stream closes at the end of the statement, so the whole body is on disk
        // before the next load.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    };
    // Three entries, of which one counts: the blank term and the one with null are skipped without
    // making the file invalid, hence "1 local corrections" below.
    write(R"({"corrections": {"Moonfire": ["moon fire"], "  ": ["x"], "Wrath": null}})");
    {
        // Unsets the variable even if the caller's environment has it; without it the file is not
        // used at all. The inner block ends before the variable is set below.
        test::ScopedEnv env("NIM_DEV_CONTEXT", nullptr);
        EXPECT_EQ(_postprocess_transcription("cast moon fire now", nullptr), "cast moon fire now");
        EXPECT_TRUE(_load_transcription_context().empty());
    }
    test::ScopedEnv env("NIM_DEV_CONTEXT", std::string("1"));
    {
        LogCapture log;
        EXPECT_EQ(_postprocess_transcription("cast moon fire now", nullptr), "cast Moonfire now");
        // Whole words alone match, so "fire" within "fireworks" leaves the phrase as it is.
        EXPECT_EQ(_postprocess_transcription("moon fireworks", nullptr), "moon fireworks");
        // Matching ignores case and the term's own spelling is written. Both hits are counted in a
        // single log line, the "(2x)" below.
        EXPECT_EQ(_apply_transcription_corrections("MOON FIRE, moon fire"), "Moonfire, Moonfire");
        EXPECT_TRUE(log.has_line("Transcription context file loaded: 0 manual keywords, 1 local corrections"));
        EXPECT_TRUE(log.has_line("Transcription correction: 'moon fire' -> 'Moonfire' (2x)"));
    }
    // an invalid file: one warning, the last valid corrections stay
    write(R"({"corrections": {"Bad<term": ["x"]}}     )");
    {
        // Two calls with an unchanged file must give one warning, so a broken file does not fill
        // the log with every transcript.
        LogCapture log;
        EXPECT_EQ(_apply_transcription_corrections("moon fire"), "Moonfire");
        EXPECT_EQ(_apply_transcription_corrections("moon fire"), "Moonfire");
        std::size_t warnings = 0;
        for (const auto& l : log.lines())
            if (l.find("Transcription context warning: keeping last valid configuration; could not load ") == 0) {
                ++warnings;
                EXPECT_NE(l.find(": term contains an unsupported character: 'Bad<term'"), std::string::npos) << l;
            }
        EXPECT_EQ(warnings, 1u);
    }
    const std::pair<const char*, const char*> invalid[] = {
        {"[1]", "top-level JSON value must be an object"},
        {R"({"terms": []})", "\"corrections\" must be a JSON object"},
        {R"({"corrections": {"A": "a"}})", "mishearings for 'A' must be a list"},
        {R"({"corrections": {"A": [1]}})", "mishearing for 'A' must be a string"},
        {"{not json", "file is not valid JSON"},
    };
    std::string pad;
    for (const auto& [body, message] : invalid) {
        // Blanks are legal around JSON, so they change the size without changing what is wrong
        // with the body.
        pad += " ";  // a new size makes a new file version
        write(body + pad);
        LogCapture log;
        _load_transcription_context();
        EXPECT_TRUE(log.contains(message)) << body;
    }
    // fixing it loads the new corrections; later terms win for the same misheard text
    write(R"({"terms": {"Starfall": ["star fall"], "Starfell": ["star fall"], "Fire": ["fire"]}})");
    // The new file replaces the old corrections as a whole: "moon fire" is no longer a phrase, so
    // just "fire" in it is corrected.
    EXPECT_EQ(_apply_transcription_corrections("star fall moon fire"), "Starfell moon Fire");
    // the longest misheard text goes first, whatever the file's order
    write(R"({"terms": {"Flame": ["fire"], "Moonfire": ["moon fire"]}})");
    // If "fire" were replaced first, "moon fire" would turn into "moon Flame" and its own
    // correction could not match.
    EXPECT_EQ(_apply_transcription_corrections("moon fire, fire"), "Moonfire, Flame");
    fs::remove(file);
    // A removed file drops the corrections, unlike an invalid one, which keeps the last valid set.
    EXPECT_EQ(_apply_transcription_corrections("star fall"), "star fall");
    // Undoes the override so that later tests in this process do not look in the deleted temporary
    // folder.
    set_config_folders(std::nullopt);
}
