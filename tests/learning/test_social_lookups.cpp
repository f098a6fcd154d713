// The manager's lookups, flag changes and Delete my data over a real database, a real
// journal and a reader thread taking the lookups while the worker rebuilds them.
#include "nim_decisions.hpp"
#include "nim_delete_data.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_thread.hpp"
#include "social_adaptive.hpp"
#include "social_context.hpp"
#include "social_lookups.hpp"
#include "social_starters.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace nim;
using nim::test::eventually;

namespace {

struct LookupsTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path cfg = dir / "cfg";
    fs::path db_file = cfg / "social_context.sqlite3";
    Guarded<std::optional<wow_session_record>> run;

    LookupsTest() {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "proc");
        fs::create_directories(cfg);
        decisions::set_path(dir / "decisions.jsonl");
        decisions::reset_session();
    }
    ~LookupsTest() override {
        decisions::set_path(std::nullopt);
        decisions::reset_session();
    }
    std::unique_ptr<SocialContextManager> make() {
        SocialContextOptions o;
        o.db_path = db_file;
        o.log_path = dir / "WoWChatLog.txt";
        o.poll_interval = 2.0;
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.keyword_limit = 3;
        o.chat_log_allowed_provider = [] { return true; };
        auto m = SocialContextManager::create(std::move(o));
        m->set_remote_session_provider([this] { return run.get(); });
        return m;
    }
    // The learners' rows, put in before the manager starts.
    void seed() {
        SocialContextDB db(db_file);
        for (const char* name : {"Brisa", "Cato Vel", "Bad|Name", "Ctl\x01name"}) db.mark_own(name);
        auto& c = *db.db;
        auto typed = [&](const std::string& kind, const std::string& heard, const std::string& target) {
            c.run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                  "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, 0.95, 'active')",
                  {kind + ":" + heard, kind, adaptive_key(heard), heard, mapping_target_key(target), target});
        };
        typed("emote_action", "sitt daun", "sit");
        typed("command", "sitt daun", "/sit");
        typed("command", "control-c please", "CTRL+C");
        auto alias = [&](const std::string& heard, const std::string& name) {
            c.run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                  "active) VALUES (?, ?, ?, ?, 0.95, 1)",
                  {casefold(heard), heard, casefold(name), name});
        };
        alias("breesa", "Brisa");
        alias("kato vell", "Cato Vel");
        alias("kato-vell", "Brisa");  // the same structural key, another player: no alias index entry
        for (int i = 0; i < 30; ++i)
            c.run("INSERT INTO correction_uses (kind, source_key, target_key, source_text, target_text, used_at) "
                  "VALUES ('command', 'sitt daun', '/sit', 'sitt daun', '/sit', ?)",
                  {100.0 + i});
    }
    static wow_session_record pc_run() {
        wow_session_record r;
        r.pid = 7;
        r.cmdline = "Wow.exe";
        r.token = "pc:7:100";
        return r;
    }
};

// A rejected mapping leaves the index and joins the blocked answers in the same rebuild.
bool one_rebuild(const SocialLookups& l) {
    const bool listed = l.adaptive_indexes.at("emote_action").contains("sitt daun");
    const auto& blocked = l.adaptive_blocked.at("emote_action");
    const auto b = blocked.find("sitt daun");
    return listed != (b != blocked.end() && b->second.contains("sit"));
}

TEST_F(LookupsTest, RebuildSwapsWholeSetsWhileReadersRead) {
    seed();
    std::atomic<int> callbacks{0};
    auto m = make();
    m->set_rankings_updated_callback([&] { ++callbacks; });
    ASSERT_TRUE(eventually([&] { return m->database_open() && !m->lookups()->rankings.empty(); }));

    const int callbacks_at_start = callbacks.load();
    const auto first = m->lookups();
    std::vector<std::string> ranked;
    for (const auto& r : first->rankings) ranked.push_back(r.name);
    EXPECT_EQ(ranked.size(), 2u);
    for (const std::string& n : ranked) EXPECT_TRUE(listable_name(n)) << n;
    EXPECT_EQ(first->keyword_names.size(), 2u);
    EXPECT_EQ(first->learned_corrections.size(), 3u);
    EXPECT_EQ(first->learned_alias_index.size(), 1u);  // "breesa" only: "kato vell" leads to two players
    EXPECT_EQ(first->learned_alias_index.begin()->second, "Brisa");
    // The older whole-line command mapping of an emote was merged into its emote word.
    EXPECT_EQ(first->adaptive_indexes.at("emote_action").at("sitt daun"), "sit");
    EXPECT_FALSE(first->starter_virtual.contains({"emote_action", "sitt daun"}));
    EXPECT_FALSE(first->starter_virtual.empty());
    for (const auto& [kind, heard] : first->starter_virtual) EXPECT_TRUE(first->adaptive_indexes.at(kind).contains(heard));
    EXPECT_EQ(first->adaptive_loose_commands.at("control c please"), "control-c please");
    EXPECT_EQ(m->get_rankings(1).size(), 1u);
    m->add_pending_one_shot("emote_action", "sitt daun", "sit");  // already stored: pruned
    m->add_pending_one_shot("number", "nover heard", "9");     // still pending

    std::atomic<bool> stop{false};
    std::atomic<long long> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto l = m->lookups();
            if (!one_rebuild(*l)) ++torn;
            ++reads;
        }
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("rejected")));
        EXPECT_FALSE(m->lookups()->adaptive_indexes.at("emote_action").contains("sitt daun"));
        ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::nullopt));
        EXPECT_EQ(m->lookups()->adaptive_indexes.at("emote_action").at("sitt daun"), "sit");
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(callbacks.load(), callbacks_at_start);  // the keyword names did not change
    EXPECT_EQ(m->pending_one_shots(), (PendingOneShots{{"number", "nover heard", "9"}}));

    // A mapping nobody learned: false, no change; the first change of the run made its copy.
    EXPECT_FALSE(m->set_mapping_flag("command", "nothing", "/nothing", std::string("pinned")));
    EXPECT_FALSE(m->set_mapping_flag("bogus", "sitt daun", "/sit", std::string("pinned")));
    EXPECT_FALSE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("loved")));
    int copies = 0;
    for (const auto& e : fs::directory_iterator(cfg / "backups")) copies += e.path().filename().string().rfind("social-before-review-", 0) == 0;
    EXPECT_EQ(copies, 1);

    // The page readers see what the worker stored.
    const auto rows = m->mappings("emotes", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].list, "learned");
    EXPECT_EQ(m->recent_corrections().size(), 1u);
    EXPECT_EQ(m->vocab_list(std::string("proposed"), "az", "", 0, 0).rows.size(), 300u);
    const auto page = m->vocab_list(std::string("proposed"), "az", "", 100, 50);
    EXPECT_EQ(page.rows.size(), 50u);
    EXPECT_EQ(page.rows[0], m->vocab_list(std::string("proposed"), "az", "", 0, 0).rows[100]);
    EXPECT_EQ(m->mapping_counts()["totals"]["emotes"]["learned"], 1);
}

// Delete my data through the running worker: nothing deleted stays in a byte of the file,
// its write-ahead log or the backups, and the open session's journal cannot bring it back.
TEST_F(LookupsTest, DeleteMyDataThroughTheWorker) {
    seed();
    run.set(pc_run());
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running() && m->session_uuid().has_value(); }));
    const std::string id = *m->session_uuid();
    const fs::path journal = journal_path_for(cfg, id);
    ExpressionArgs line;
    line.text = "whisper kato vell hello";
    line.raw_text = line.text;
    m->record_expression(line);
    ASSERT_TRUE(eventually([&] { return read_file(journal).value_or("").find("kato vell") != std::string::npos; }));
    ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("pinned")));  // makes a backup
    ASSERT_TRUE(fs::exists(cfg / "backups"));

    std::atomic<int> callbacks{0};
    m->set_rankings_updated_callback([&] {
        ++callbacks;
        throw std::runtime_error("window gone");
    });
    privacy::DeleteMyDataPaths paths;
    paths.db_file = db_file;
    paths.outbox = dir / "outbox";
    paths.decision_log = dir / "decisions.jsonl";
    const privacy::delete_result r = privacy::delete_my_data({"words", "names", "players"}, m.get(), paths);
    EXPECT_EQ(r, (privacy::delete_result{true, {"names", "players", "words"}}));
    EXPECT_TRUE(logs.has_line("Delete my data: names, players, words deleted from the learning database"));
    EXPECT_TRUE(logs.has_line("Delete my data: names, players, words (done)"));

    for (const char* word : {"breesa", "kato vell", "sitt daun", "Cato Vel", "control-c"}) {
        SCOPED_TRACE(word);
        for (const fs::path& p : {db_file, fs::path(db_file.string() + "-wal")})
            EXPECT_EQ(read_file(p).value_or("").find(word), std::string::npos) << p;
        for (const auto& e : fs::directory_iterator(cfg / "backups"))
            EXPECT_EQ(read_file(e.path()).value_or("").find(word), std::string::npos) << e.path();
        EXPECT_EQ(read_file(journal).value_or("").find(word), std::string::npos);
    }
    const auto l = m->lookups();
    EXPECT_TRUE(l->rankings.empty());
    EXPECT_EQ(callbacks.load(), 1);  // the ranked names changed; its failure is only logged
    EXPECT_TRUE(logs.has_line("SocialContext warning: ranking callback failed: window gone"));
    EXPECT_TRUE(l->learned_corrections.empty());
    EXPECT_FALSE(l->adaptive_indexes.at("emote_action").contains("sitt daun"));
    EXPECT_TRUE(m->mappings("emotes", std::nullopt).empty());

    // Later lines of the session still count, from a fresh start of its journal.
    line.text = "after the deletion";
    line.raw_text = line.text;
    m->record_expression(line);
    ASSERT_TRUE(eventually([&] { return read_file(journal).value_or("").find("after the deletion") != std::string::npos; }));

    EXPECT_EQ(m->delete_data({"reports"}, 20.0), privacy::DeletedCounts{});
}

// A change whose caller stopped waiting is still carried out when the worker gets there:
// pins, rejects and clears from a page, and a deletion that answered "not all done", whose
// result the next look at the lists shows.
TEST_F(LookupsTest, ChangesWhoseCallerStoppedWaitingAreCarriedOut) {
    seed();
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->database_open() && !m->lookups()->rankings.empty(); }));
    std::atomic<bool> busy{false}, inside{false};
    m->set_remote_session_provider([&]() -> std::optional<wow_session_record> {
        if (busy) {
            inside = true;
            while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    });
    // The worker stays in its poll until let go.
    auto hold_worker = [&] {
        busy = true;
        inside = false;
        clock.advance(2.5);
        return eventually([&] { return inside.load(); });
    };
    auto listed = [&](const char* which) { return m->mappings("emotes", std::string(which)).size(); };

    struct Case {
        std::optional<std::string> flag;
        const char* list;
    };
    const Case cases[] = {{"pinned", "pinned"}, {std::nullopt, "learned"}, {"rejected", "rejected"}, {std::nullopt, "learned"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag.value_or("clear"));
        ASSERT_TRUE(hold_worker());
        EXPECT_FALSE(m->set_mapping_flag("emote_action", "sitt daun", "sit", c.flag, 0.2));
        EXPECT_EQ(listed(c.list), 0u);
        busy = false;
        EXPECT_TRUE(eventually([&] { return listed(c.list) == 1; }));
    }

    privacy::DeleteMyDataPaths paths;
    paths.db_file = db_file;
    paths.outbox = dir / "outbox";
    paths.decision_log = dir / "decisions.jsonl";
    paths.service_wait_s = 0.2;
    ASSERT_TRUE(hold_worker());
    EXPECT_EQ(privacy::delete_my_data({"words", "names"}, m.get(), paths), (privacy::delete_result{false, {}}));
    EXPECT_TRUE(logs.has_line("Delete my data: names, words (not all done)"));
    EXPECT_EQ(listed("learned"), 1u);
    busy = false;
    EXPECT_TRUE(eventually([&] { return m->mappings("emotes", std::nullopt).empty(); }));
    EXPECT_TRUE(m->mappings("commands", std::nullopt).empty());
    EXPECT_TRUE(m->mappings("names", std::nullopt).empty());
    EXPECT_TRUE(eventually([&] { return logs.has_line("Delete my data: names, words deleted from the learning database"); }));
    EXPECT_TRUE(m->lookups()->learned_corrections.empty());
    m->close();
    sql::Connection check(db_file);
    EXPECT_EQ(std::get<std::string>(*check.scalar("PRAGMA integrity_check")), "ok");
}

// The hidden starters fill only heard words without a mapping and never give an answer
// blocked for the word; of two command lines with one loose key the one entered last
// wins, and the starters are entered after the learned lines.
TEST(StarterLookups, StartersAndLooseCommandKeys) {
    const StarterTable table = {{"intent", {{"gild", "guild"}, {"partie", "party"}, {"rayd", "raid"}, {"yel", "yell"}}}};
    struct Case {
        const char* heard;
        const char* stored;   // a stored mapping of the word, or ""
        const char* blocked;  // a blocked answer of the word, or ""
        const char* found;    // what the index holds afterwards, "" for nothing
        bool starter;
    };
    const Case cases[] = {
        {"gild", "", "", "guild", true},
        {"partie", "party time", "", "party time", false},  // a stored mapping stays
        {"rayd", "", "raid", "", false},                     // its own answer is blocked
        {"yel", "", "say", "yell", true},                    // another answer is blocked
    };
    AdaptiveIndexes indexes{{"intent", {}}};
    AdaptiveBlocked blocked{{"intent", {}}};
    for (const Case& c : cases) {
        if (*c.stored) indexes["intent"][c.heard] = c.stored;
        if (*c.blocked) blocked["intent"][c.heard].insert(c.blocked);
    }
    const StarterPairs added = add_starters(indexes, blocked, table);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heard);
        const auto it = indexes["intent"].find(c.heard);
        EXPECT_EQ(it == indexes["intent"].end() ? std::string() : it->second, c.found);
        EXPECT_EQ(added.contains({"intent", c.heard}), c.starter);
    }

    struct Loose {
        std::vector<std::string> learned, starters;
        const char* wins;
    };
    const Loose loose[] = {
        {{"control c-please", "control-c please"}, {}, "control-c please"},
        {{"control-c please"}, {"control c please"}, "control c please"},
        {{"control c please"}, {"control-c please"}, "control-c please"},
    };
    for (const Loose& l : loose) {
        SCOPED_TRACE(l.wins);
        AdaptiveIndexes commands{{"command", {}}};
        StarterPairs starters;
        for (const std::string& k : l.learned) commands["command"][k] = "CTRL+C";
        for (const std::string& k : l.starters) {
            commands["command"][k] = "CTRL+C";
            starters.insert({"command", k});
        }
        const auto keys = build_loose_commands(commands, starters);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys.at("control c please"), l.wins);
    }
}

// After a deletion the backups are gone and the next flag change makes a new one.
TEST_F(LookupsTest, AFlagChangeAfterADeletionBacksUpAgain) {
    seed();
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->database_open(); }));
    auto copies = [&] {
        int n = 0;
        std::error_code ec;
        if (fs::is_directory(cfg / "backups", ec))
            for (const auto& e : fs::directory_iterator(cfg / "backups"))
                n += e.path().filename().string().rfind("social-before-review-", 0) == 0;
        return n;
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        int copies;
    };
    const Step steps[] = {
        {"first pin", [&] { ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("pinned"))); }, 1},
        {"second pin", [&] { ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::nullopt)); }, 1},
        {"deletion", [&] { ASSERT_TRUE(m->delete_data({"names"}).has_value()); }, 0},
        {"pin after it", [&] { ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("pinned"))); }, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.run();
        EXPECT_EQ(copies(), s.copies);
    }
}

// While another program holds the database's write lock, a page's pin and a deletion
// answer within their time-outs and the lists read as before; once the lock goes, the
// worker carries both out and the file passes its integrity check.
TEST_F(LookupsTest, ALockedDatabaseAnswersInTimeAndTheChangesFollowTheLock) {
    seed();
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->database_open() && !m->lookups()->rankings.empty(); }));
    ASSERT_TRUE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::nullopt));  // the review copy is made
    auto other = std::make_unique<sql::Connection>(db_file);
    other->exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(m->set_mapping_flag("emote_action", "sitt daun", "sit", std::string("pinned"), 0.3));
    EXPECT_EQ(m->mappings("emotes", std::string("learned")).size(), 1u);
    other->exec("COMMIT");
    EXPECT_TRUE(eventually([&] { return m->mappings("emotes", std::string("pinned")).size() == 1; }));

    other->exec("BEGIN IMMEDIATE");
    EXPECT_EQ(m->delete_data({"words"}, 0.3), std::nullopt);
    EXPECT_EQ(m->mappings("emotes", std::nullopt).size(), 1u);
    other->exec("COMMIT");
    other.reset();
    EXPECT_TRUE(eventually([&] { return m->mappings("emotes", std::nullopt).empty(); }));
    m->close();
    sql::Connection check(db_file);
    EXPECT_EQ(std::get<std::string>(*check.scalar("PRAGMA integrity_check")), "ok");
}

// The known players' indexes are kept from one rebuild to the next: a change of the players
// on the database's own connection, a commit of another connection and a rollback all
// reach the next rebuild.
TEST(KnownNameIndexes, EveryChangeOfThePlayersReachesTheNextRebuild) {
    test::TempDir dir;
    const fs::path file = dir / "social_context.sqlite3";
    SocialContextDB db(file);
    const auto known = [&](const std::string& name) {
        return build_lookups(db, 25)->structural_name_index.count(structural_name_key(name)) > 0;
    };
    EXPECT_FALSE(known("Arlen"));
    db.mark_own("Arlen");
    EXPECT_TRUE(known("Arlen"));
    {
        sql::Connection other(file);
        other.run("INSERT INTO players (name_key, display_name) VALUES ('brisa', 'Brisa')");
    }
    EXPECT_TRUE(known("Brisa")) << "another connection's commit";
    db.db->begin();
    db.db->run("DELETE FROM players WHERE name_key = 'arlen'");
    EXPECT_FALSE(known("Arlen")) << "inside the transaction";
    db.db->rollback();
    EXPECT_TRUE(known("Arlen")) << "after the rollback";
}

}  // namespace
