// The prompt and hotwords from the preset and the game's context file.
#include <gtest/gtest.h>

#include "local_host.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"

namespace {

using nim::Json;
using nim::LOCAL_WOW_PROMPT;
using Prompt = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Length checks go through utf8_length, while the name count is the size of the list. The two text
// checks pin the order of the joined prompt: the list of names comes first, ends with a full stop
// and a space, and the chat text follows. Changing a name or the wording means updating these
// numbers too.
TEST(LocalPrompts, TheConstantsAreTheirOwnLength) {
    EXPECT_EQ(nim::utf8_length(nim::LOCAL_WOW_BASE_PROMPT), 183u);
    EXPECT_EQ(nim::LOCAL_WOW_HINT_NAMES.size(), 29u);
    EXPECT_EQ(nim::utf8_length(LOCAL_WOW_PROMPT), 600u);
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(LOCAL_WOW_PROMPT.rfind("WoW words: lock, Dalaran, Righteous Orb, ", 0), 0u);
    EXPECT_NE(LOCAL_WOW_PROMPT.find("Krol'dok Stronghold. World of Warcraft chat. Say,"), std::string::npos);
    EXPECT_EQ(nim::utf8_length(nim::LOCAL_GENERIC_PROMPT), 714u);
}

// One row of the table. The text in what serves both as the failure message and, after cleaning,
// as the test's name, so it must stay unique. The expected pair holds the prompt first and the
// hotwords second, with nullopt where nothing should be given.
struct PromptCase {
    const char* what;
    Json preset;
    std::optional<std::string> language;
    Json context;
    Prompt expected;
};

// The context_file key is what lets zone, boss and the rest into the prompt: a later row drops the
// key and its zone is ignored. The test body sets the context on the host directly, so the file
// named here need not exist.
const Json WOW = Json{{"name", "World of Warcraft"}, {"context_file", "wow_context.json"}};

class Prompts : public ::testing::TestWithParam<PromptCase> {};

TEST_P(Prompts, FromPresetLanguageAndContext) {
    const auto& c = GetParam();
    nim::test::LocalHost host;
    host.preset = c.preset;
    host.transcription_language = c.language;
    host.context = c.context;
    EXPECT_EQ(host.build_prompt_from_context(), c.expected) << c.what;
}

const std::string GENERIC = nim::LOCAL_GENERIC_PROMPT;

// In the first row the zone gives " Currently in Tanaris", the subzone " at Gadgetzan" and the
// party " with party members Ann, Bo", closed by one full stop. The target adds nothing to that
// sentence but follows the zone in the hotwords. Without a zone the words "Currently in" go as
// well, so the boss row starts at " at Gadgetzan".
INSTANTIATE_TEST_SUITE_P(
    Table, Prompts,
    ::testing::Values(
        PromptCase{"the example", WOW, std::nullopt,
                   Json{{"zone", "Tanaris"}, {"subzone", "Gadgetzan"}, {"target", "Hogger"}, {"party", {"Ann", "Bo"}}},
                   {LOCAL_WOW_PROMPT + " Currently in Tanaris at Gadgetzan with party members Ann, Bo.", "Tanaris, Hogger"}},
        PromptCase{"another language gets nothing", WOW, "de", Json{{"zone", "Tanaris"}}, {std::nullopt, std::nullopt}},
        PromptCase{"English gets the prompt", WOW, "en", Json{{"zone", "Tanaris"}},
                   {LOCAL_WOW_PROMPT + " Currently in Tanaris.", "Tanaris"}},
        PromptCase{"only a target: hotwords but no context clause", WOW, std::nullopt, Json{{"target", "Hogger"}},
                   {LOCAL_WOW_PROMPT, "Hogger"}},
        PromptCase{"a party of seven names five", WOW, std::nullopt,
                   Json{{"party", {"A", "B", "C", "D", "E", "F", "G"}}},
                   {LOCAL_WOW_PROMPT + " with party members A, B, C, D, E.", std::nullopt}},
        PromptCase{"a boss is fought and a hotword; a subzone is no hotword", WOW, std::nullopt,
                   Json{{"subzone", "Gadgetzan"}, {"boss", "Onyxia"}},
                   {LOCAL_WOW_PROMPT + " at Gadgetzan fighting Onyxia.", "Onyxia"}},
        PromptCase{"empty members count as missing", WOW, std::nullopt,
                   Json{{"zone", ""}, {"boss", ""}, {"target", ""}, {"party", Json::array()}}, {LOCAL_WOW_PROMPT, std::nullopt}},
        PromptCase{"a context that is not an object is empty", WOW, std::nullopt, Json::array({"Tanaris"}),
                   {LOCAL_WOW_PROMPT, std::nullopt}},
        PromptCase{"a WoW preset without a context file ignores the context", Json{{"name", "World of Warcraft"}},
                   std::nullopt, Json{{"zone", "Tanaris"}}, {LOCAL_WOW_PROMPT, std::nullopt}},
        PromptCase{"another game's own prompt", Json{{"name", "Other"}, {"whisper_prompt", "Space game chat."}},
                   std::nullopt, Json{{"zone", "Mars"}}, {"Space game chat.", std::nullopt}},
        PromptCase{"another game's prompt with its context file",
                   Json{{"name", "Other"}, {"whisper_prompt", "Space game chat."}, {"context_file", "ctx.json"}},
                   std::nullopt, Json{{"zone", "Mars"}}, {"Space game chat. Currently in Mars.", "Mars"}},
        PromptCase{"another game without a prompt gets the generic one", Json{{"name", "Other"}}, std::nullopt,
                   Json::object(), {GENERIC, std::nullopt}},
        PromptCase{"a prompt mentioning the game makes the preset WoW's",
                   Json{{"name", "Other"}, {"whisper_prompt", "Talk about World of Warcraft"}}, std::nullopt,
                   Json::object(), {LOCAL_WOW_PROMPT, std::nullopt}}),
    [](const auto& test) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "the example"
        // becomes "the_example". Two descriptions that differ only in punctuation would end up as
        // the same name, which it rejects.
        std::string name;
        // The cast matters because isalnum is undefined for a negative char, which a non-ASCII
        // byte can be.
        for (const char* p = test.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(LocalContext, MissingOrBrokenFileKeepsTheLastGoodRead) {
    nim::test::TempDir dir;
    nim::test::LocalHost host;
    host.context_file = dir / "wow_context.json";
    nim::LogCapture log;
    // A file that does not exist is an ordinary state: the result is false, the context stays an
    // empty object and nothing is logged.
    EXPECT_FALSE(host.load_context());
    EXPECT_EQ(host.context, Json::object());
    EXPECT_TRUE(log.lines().empty());

    nim::write_file_atomic(host.context_file, R"({"zone": "Durotar", "party": ["Ann"]})");
    EXPECT_TRUE(host.load_context());
    EXPECT_EQ(host.context["zone"], "Durotar");

    // The parse fails, yet the zone from the earlier good read must survive. The single log line
    // also shows that the missing file and the good read said nothing.
    nim::write_file_atomic(host.context_file, "{broken");
    EXPECT_FALSE(host.load_context());
    EXPECT_EQ(host.context["zone"], "Durotar");
    // This has to be an ASSERT, since the next check indexes the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Warning: Could not load context: ", 0), 0u) << log.lines()[0];

    // A false result does not mean an empty context: with the file gone, the values last read are
    // still in use.
    std::filesystem::remove(host.context_file);
    EXPECT_FALSE(host.load_context());
    EXPECT_EQ(host.context["zone"], "Durotar");
}

TEST(LocalPromptNames, CleanedAndCappedAtTheCharacterLimit) {
    // Runs of spaces and tabs shrink to one space and the ends are trimmed. The number, the null
    // and the empty string are skipped, and "Bo|b" is dropped whole instead of losing its bar.
    EXPECT_EQ(nim::_prompt_names(Json{"  Ann  Lee ", 7, "", "Bo|b", "Cy\tDee", nullptr}),
              (std::vector<std::string>{"Ann Lee", "Cy Dee"}));
    // 24 names of 10 characters: each counts 12, so 20 fit in 250 and the 21st would make 252.
    Json many = Json::array();
    // The letter moves from a to x, so the 24 names all differ and the count below cannot depend
    // on how repeats are treated.
    for (int i = 0; i < 24; ++i) many.push_back("Name" + std::string(6, static_cast<char>('a' + i)));
    EXPECT_EQ(nim::_prompt_names(many).size(), 20u);
    // The first name that does not fit ends the list, even when a shorter one would.
    Json stop = Json::array({std::string(240, 'x'), std::string(20, 'y'), "z"});
    // By the same count the first name takes 242 of the 250. The second would bring the total to
    // 264 and ends the list, although "z" would have reached only 245.
    EXPECT_EQ(nim::_prompt_names(stop), std::vector<std::string>{std::string(240, 'x')});
    EXPECT_TRUE(nim::_prompt_names(Json("not a list")).empty());
}

}  // namespace
