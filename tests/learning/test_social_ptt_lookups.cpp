// The manager's name and typed-mapping lookups on the push-to-talk path, over a real
// database with known players, learned aliases and typed mappings.
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_context.hpp"
#include "social_lookups.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace nim;
using nim::test::eventually;

namespace {

// Each test gets its own temporary folder and a database seeded with the names, aliases and
// mappings below, so changes made through one test's manager can't reach another. The manager
// reads the fixture's clock and chat_log flag while it runs, which lets a test change either after
// make() has returned.
struct PttLookupsTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path cfg = dir / "cfg";
    fs::path db_file = cfg / "social_context.sqlite3";
    bool chat_log = true;

    PttLookupsTest() {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "proc");
        fs::create_directories(cfg);
        decisions::set_path(dir / "decisions.jsonl");
        decisions::reset_session();
        // seed() runs last because its database file lies in cfg, which has to exist by then.
        seed();
    }
    ~PttLookupsTest() override {
        // The decision log path outlives the fixture, so it is cleared here; otherwise later tests
        // would keep pointing into this test's temporary folder.
        decisions::set_path(std::nullopt);
        decisions::reset_session();
    }
    void seed() {
        // This handle is local, so the database is closed again when seeding ends, before make()
        // lets a manager open the same file.
        SocialContextDB db(db_file);
        // Brisa is the one single-word name and feeds the one-word tests. Ana Two ends in a number
        // word, so that a heard "ana 2" has something to meet.
        for (const char* name : {"Brisa", "Cato Vel", "Ana Two"}) db.mark_own(name);
        auto& c = *db.db;
        // Stores one active mapping. The kind is part of mapping_id, so the same heard text could
        // be stored under two kinds without a clash, and source_key goes through adaptive_key
        // while source_text keeps the text as heard.
        auto typed = [&](const std::string& kind, const std::string& heard, const std::string& target) {
            c.run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                  "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, 0.95, 'active')",
                  {kind + ":" + heard, kind, adaptive_key(heard), heard, mapping_target_key(target), target});
        };
        typed("command", "control-c please", "CTRL+C");
        typed("intent", "gilled", "guild");
        typed("intent", "raid ed", "raid");
        typed("command_word", "numbah", "number");
        typed("command_word", "plair", "player");
        typed("command_word", "jewel", "duel");
        // The heard_key stored here is just case-folded and keeps its space ("kato vell"), while
        // the use reported for the same alias carries the key "katovell". Expectations on uses
        // must be written with the latter.
        auto alias = [&](const std::string& heard, const std::string& name) {
            c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                  "active) VALUES (?, ?, ?, ?, 0.95, 1)",
                  {casefold(heard), heard, casefold(name), name});
        };
        alias("breesa", "Brisa");
        alias("kato vell", "Cato Vel");
    }
    // Opens a manager on the seeded file and returns it ready for lookups, with the recording of
    // uses already begun. Tests may call it several times; the managers then share one database
    // file.
    std::unique_ptr<SocialContextManager> make() {
        SocialContextOptions o;
        o.db_path = db_file;
        o.log_path = dir / "WoWChatLog.txt";
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.keyword_limit = 10;
        // The lambda holds a pointer to the fixture, so a manager must be gone before the fixture
        // is. Managers local to a test body meet this.
        o.chat_log_allowed_provider = [this] { return chat_log; };
        auto m = SocialContextManager::create(std::move(o));
        // The database may still be opening when create() returns, so this polls until the alias
        // index is filled; a lookup made earlier could miss for that reason alone. It has to be
        // EXPECT, since ASSERT returns without a value and does not compile in a function that
        // returns one.
        EXPECT_TRUE(eventually([&] { return m->database_open() && !m->lookups()->learned_alias_index.empty(); }));
        m->begin_expression_corrections();  // a line that will be sent
        return m;
    }
    // Flattens each recorded use to "kind:source>target", for example "name:katovell>cato vel", so
    // that one vector comparison checks the kinds, both keys, the number of uses and their order.
    static std::vector<std::string> use_keys(const SocialContextManager& m) {
        std::vector<std::string> out;
        for (const correction_use& u : m.expression_uses())
            out.push_back(u.kind + ":" + u.source_key + ">" + u.target_key);
        return out;
    }
};

using Keys = std::vector<std::string>;

TEST_F(PttLookupsTest, PlayerTargetsAndLearnedAliases) {
    auto m = make();
    struct Case {
        const char* text;
        std::optional<std::string> target;
        Keys uses;
    };
    const Case cases[] = {
        {"cato   VEL.", "Cato Vel", {}},  // known: spacing, case and a full stop
        {"ana 2!", "Ana Two", {}},        // digits meet number words
        {"kato vell?", "Cato Vel", {"name:katovell>cato vel"}},
        {"nobody here", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // Uses pile up within a manager, so each case gets a new one and sees just its own.
        auto fresh = make();
        EXPECT_EQ(fresh->resolve_player_target(c.text), c.target) << c.text;
        EXPECT_EQ(use_keys(*fresh), c.uses) << c.text;
        // The one case with a use is heard as "kato vell?", yet its source text has no question
        // mark, because it comes from the stored alias and not from the spoken line.
        EXPECT_EQ(fresh->expression_uses().empty() ? "" : fresh->expression_uses()[0].source_text,
                  c.uses.empty() ? "" : "kato vell");
        fresh->close();
    }

    // One use per alias applied, however often it matched; none for a name already right.
    EXPECT_EQ(m->apply_learned_corrections("tell Cato Vel hi"), "tell Cato Vel hi");
    EXPECT_TRUE(m->expression_uses().empty());
    EXPECT_EQ(m->apply_learned_corrections("kato vell and kato vell"), "Cato Vel and Cato Vel");
    // With true as second argument just the first match is replaced, so the second "kato vell"
    // stays as heard.
    EXPECT_EQ(m->apply_learned_corrections("kato vell, kato vell", true), "Cato Vel, kato vell");
    // The two calls above made three replacements, but they share one alias and so leave a single
    // use.
    EXPECT_EQ(use_keys(*m), Keys{"name:katovell>cato vel"});
    ASSERT_EQ(m->expression_uses().size(), 1u);
    EXPECT_EQ(m->expression_uses()[0].source_text, "kato vell");  // the stored heard text
    EXPECT_TRUE(logs.contains("SocialContext learned correction: 'kato vell and kato vell' -> 'Cato Vel and Cato Vel'"));

    EXPECT_EQ(m->canonicalize_transcript_names("hi cato vel"), "hi Cato Vel");
    // Returns the name in its stored spelling and leaves out the words that follow it.
    EXPECT_EQ(m->known_name_at_start("cato vel how are you"), "Cato Vel");
    EXPECT_EQ(m->known_name_at_start("how are you"), std::nullopt);
    EXPECT_EQ(use_keys(*m), Keys{"name:katovell>cato vel"});  // exact names are never uses
}

TEST_F(PttLookupsTest, RankedNamesAndTheMarkerFile) {
    auto m = make();
    EXPECT_EQ(m->get_ranked_names().size(), 3u);
    EXPECT_EQ(m->get_ranked_names(2).size(), 2u);
    // A negative limit gives an empty list, not an error or the full list.
    EXPECT_TRUE(m->get_ranked_names(-3).empty());
    EXPECT_EQ(m->get_rankings(1).size(), 1u);
    // The temporary stream is closed at the end of this statement, so the marker exists before the
    // next check. The open manager notices it without being made anew.
    std::ofstream(cfg / NAME_HINTS_OFF_FILE).put('x');
    EXPECT_TRUE(m->name_hints_paused());
    EXPECT_TRUE(m->get_ranked_names(20).empty());
}

TEST_F(PttLookupsTest, OneWordGamesAndAThrowingProvider) {
    auto m = make();
    // The index holds Brisa even while one-word names are switched off; the switch decides whether
    // lookups use it, not whether it is filled.
    ASSERT_FALSE(m->lookups()->one_word_name_index.empty());
    EXPECT_FALSE(m->one_word_names());
    m->set_one_word_names_provider([] { return true; });
    EXPECT_TRUE(m->one_word_names());
    // The leading space and the comma survive, as just the name itself is rewritten.
    EXPECT_EQ(m->canonicalize_transcript_names(" brisa, wanna queue", true), " Brisa, wanna queue");
    EXPECT_EQ(m->known_name_at_start("brisa wanna queue"), "Brisa");
    // An exception from the provider is caught and counts as false, so a failing provider turns
    // one-word names off instead of breaking the lookup. The change shows at the next call.
    m->set_one_word_names_provider([]() -> bool { throw std::runtime_error("no client"); });
    EXPECT_FALSE(m->one_word_names());  // a two-word game
    EXPECT_EQ(m->known_name_at_start("brisa wanna queue"), std::nullopt);
    EXPECT_EQ(m->message_names_state().one_word_names, false);
}

TEST_F(PttLookupsTest, NamesInMessagesFollowTheSwitchAndTheChatLog) {
    auto m = make();
    const auto on = m->set_message_name_player("Cato Vel", true);
    ASSERT_TRUE(on);
    // Starts as false so that a missing row for Cato Vel fails the check just like an unticked
    // one.
    bool ticked = false;
    for (const message_name_row& r : on->players)
        if (r.name == "Cato Vel") ticked = r.on;
    EXPECT_TRUE(ticked);  // the answer already shows the change
    const std::string body = "saw cato vel today";
    MessageNameFix fixed = m->fix_names_in_message(body);
    EXPECT_EQ(fixed.text, "saw Cato today");  // first names alone by default
    EXPECT_TRUE(logs.contains("Names in message: 'saw cato vel today' -> 'saw Cato today'"));
    const auto whole = m->set_message_name_first("Cato Vel", false);
    ASSERT_TRUE(whole);
    // The setter above changed one player; the general first-name default stays on beside that
    // exception.
    EXPECT_TRUE(whole->first_names_only);
    fixed = m->fix_names_in_message(body);
    EXPECT_EQ(fixed.text, "saw Cato Vel today");
    // Spans are start and end offsets into the fixed text, with the end exclusive: "saw " takes 4
    // characters and "Cato Vel" 8, giving 4 to 12.
    EXPECT_EQ(fixed.spans, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 12}}));

    const auto off = m->set_message_names_on(false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->on);
    fixed = m->fix_names_in_message(body);
    EXPECT_EQ(fixed.text, body);  // unchanged, yet the name is still protected
    EXPECT_EQ(fixed.spans.size(), 1u);
    // Switched on again so that the chat log alone can explain the unchanged text below.
    ASSERT_TRUE(m->set_message_names_on(true));
    chat_log = false;
    // Moves the clock one second past the check interval, so that the manager asks the provider
    // again and sees the flipped flag.
    clock.advance(CHAT_LOG_CHECK_SECONDS + 1.0);
    EXPECT_EQ(m->fix_names_in_message(body).text, body);
    EXPECT_FALSE(m->message_names_state().chat_log);
    EXPECT_TRUE(m->expression_uses().empty());  // fixes inside a message are not uses
    EXPECT_TRUE(m->fix_names_in_message("").spans.empty());
}

TEST_F(PttLookupsTest, SetterWhoseFileCannotBeWritten) {
    // A folder under the file's name makes the write fail whatever rights the test runs with,
    // which a read-only file would not do for a privileged user.
    fs::create_directories(cfg / MESSAGE_NAMES_FILE);  // a folder where the file goes
    auto m = make();
    EXPECT_FALSE(m->set_message_names_on(false));
    EXPECT_FALSE(m->set_message_name_first("Cato Vel", false));
    // The failed setter returned nothing and left the state in memory as it was, so memory and
    // disk don't drift apart.
    EXPECT_TRUE(m->message_names_state().on);
}

TEST_F(PttLookupsTest, TypedCorrectionsOfAHeardLine) {
    auto m = make();
    // The step picks the method under test: "intent", "bare" and "type" name one each, and any
    // other value falls through to swap_command_words. An empty uses list means that the line must
    // come back unchanged.
    struct Case {
        const char* step;
        const char* text;
        const char* expected;
        Keys uses;
    };
    const Case cases[] = {
        {"intent", "gilled, who's up for a run", "guild, who's up for a run", {"intent:gilled>guild"}},
        {"intent", "raid ed - pull in five", "raid - pull in five", {"intent:raid ed>raid"}},
        {"intent", "party gilled hello", "party gilled hello", {}},  // only the channel word
        {"bare", "numbah 42", "number 42", {"command_word:numbah>number"}},
        {"bare", "numbah hello there", "numbah hello there", {}},  // not a number line
        {"bare", "number 42", "number 42", {}},
        {"type", "type numbah 12", "type number 12", {"command_word:numbah>number"}},
        {"type", "Type plair name Cato Vel", "Type player name Cato Vel", {"command_word:plair>player"}},
        {"type", "type plair Cato Vel", "type plair Cato Vel", {}},  // "player" only before a name
        {"type", "type number 12", "type number 12", {}},
        {"type", "type numbah ...", "type numbah ...", {}},
        {"swap", "start jewel", "start duel", {"command_word:jewel>duel"}},
        {"swap", "dual target", "duel target", {"command_word:dual>duel"}},  // a hidden starter
        {"swap", "jewel please", "jewel please", {}},  // no known phrase at the end
        {"swap", "start duel", "start duel", {}},
    };
    for (const Case& c : cases) {
        auto fresh = make();
        // Made a std::string so that the comparisons below look at the characters; == on two const
        // char pointers would compare addresses.
        const std::string step = c.step;
        const std::string got = step == "intent" ? fresh->apply_adaptive_intent_correction(c.text)
                                : step == "bare" ? fresh->apply_bare_type_word_correction(c.text)
                                : step == "type" ? fresh->apply_type_word_correction(c.text)
                                                 : fresh->swap_command_words(c.text);
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_EQ(use_keys(*fresh), c.uses) << c.text;
        fresh->close();
    }
}

TEST_F(PttLookupsTest, WholeLinesFoundByTheirLooseKey) {
    auto m = make();
    // The stored text is "control-c please". Case, hyphen and comma are levelled before comparing,
    // so this spelling finds it too.
    EXPECT_EQ(m->resolve_adaptive_alias("command", "Control C, please"), "CTRL+C");
    EXPECT_EQ(m->resolve_adaptive_alias("command", "control-c please"), "CTRL+C");
    // Kinds are kept apart: the same words under "intent" don't reach the "command" mapping.
    EXPECT_EQ(m->resolve_adaptive_alias("intent", "control c please"), std::nullopt);
    EXPECT_EQ(m->resolve_adaptive_alias("no such kind", "gilled"), std::nullopt);
    EXPECT_EQ(m->_stored_command_key("control c please"), "control-c please");
    // A key that matches nothing comes back as it was given, so callers get a usable key either
    // way.
    EXPECT_EQ(m->_stored_command_key("never heard"), "never heard");
    EXPECT_EQ(SocialContextManager::_loose_command_key("Control-C, 'please'"), "control c please");
    m->note_correction_use("command", "control c please", "CTRL+C");
    // Both spellings lead to the stored source key and the target is folded to "ctrl+c", so the
    // second note finds the first one and adds nothing.
    m->note_correction_use("command", "Control-C please", "ctrl+c");  // the same mapping
    EXPECT_EQ(use_keys(*m), Keys{"command:control-c please>ctrl+c"});
}

// Odd text finds nothing, changes nothing and notes nothing in any lookup.
TEST_F(PttLookupsTest, OddTextFindsNothing) {
    auto m = make();
    m->set_one_word_names_provider([]() -> bool { throw std::runtime_error("no client"); });
    std::string long_line;
    while (long_line.size() < 255) long_line += "zq ";
    // Three bytes at a time reach 255 exactly after 85 rounds, so this cuts nothing now; it holds
    // the length if the filler text changes.
    long_line.resize(255);
    // Covers empty text, bare punctuation, one long line, multi-byte UTF-8 and a run of digits.
    // One text starts with "type" so that it gets past the first word of the type-word step.
    const std::string texts[] = {"",
                                 "?!.,;: ...",
                                 long_line,
                                 "type \xCC\x81\xCC\x81 e\xCC\x81",
                                 "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D",
                                 "\xF0\x9F\x98\x80 \xF0\x9F\x8E\x89",
                                 "zed 2 3 4 5 6 7 8 9"};
    for (const std::string& t : texts) {
        EXPECT_EQ(m->resolve_player_target(t), std::nullopt) << t;
        EXPECT_EQ(m->known_name_at_start(t), std::nullopt) << t;
        EXPECT_EQ(m->canonicalize_transcript_names(t, true), t) << t;
        EXPECT_EQ(m->apply_learned_corrections(t), t) << t;
        EXPECT_EQ(m->fix_names_in_message(t).text, t) << t;
        EXPECT_EQ(m->apply_adaptive_intent_correction(t), t) << t;
        EXPECT_EQ(m->apply_bare_type_word_correction(t), t) << t;
        EXPECT_EQ(m->apply_type_word_correction(t), t) << t;
        EXPECT_EQ(m->swap_command_words(t), t) << t;
        for (const char* kind : ADAPTIVE_TYPES) EXPECT_EQ(m->resolve_adaptive_alias(kind, t), std::nullopt) << t;
    }
    // One manager served every text and its uses were not cleared in between, so this single check
    // covers the whole loop.
    EXPECT_TRUE(m->expression_uses().empty());
}

}  // namespace
