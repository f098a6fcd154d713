#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nim {
namespace {

using namespace privacy;

constexpr double NOW = 1793536496.5;  // 2026-11-01 UTC

class Privacy : public ::testing::Test {
protected:
    fs::path path() const { return dir / "privacy.json"; }
    void store(const Json& doc) { write_file_atomic(path(), doc.dump()); }
    void store_text(const std::string& text) { write_file_atomic(path(), text); }
    Json stored() const { return *parse_json(*read_file(path())); }
    static Json answers(const Json& extra = Json::object()) {
        Json doc = {{"notice_version", "1.4"}, {"read", true}, {"age", "16_or_older"}, {"answered_at", "2026-11-01"},
                    {"licence_version", "1.0"}, {"chat_log", true}, {"chat_log_changed_at", 100.0},
                    {"chat_log_announced", true}};
        if (extra.is_object()) doc.update(extra);
        return doc;
    }

    test::TempDir dir;
};

TEST_F(Privacy, NothingReadableCountsAsFirstRun) {
    const auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(blocks_talk(path()));
        EXPECT_TRUE(needs_screen(path()));
        EXPECT_FALSE(notice_changed(path()));
        EXPECT_FALSE(chat_log_allowed(path()));
        EXPECT_EQ(data_choice_base(path()), NOTICE_NOT_READ);
        EXPECT_FALSE(eligible(path()));
        EXPECT_EQ(chat_log_choice(path()), std::nullopt);
        const Json s = privacy::status(path());
        EXPECT_TRUE(s["first_run"].get<bool>());
        EXPECT_TRUE(s["needs_screen"].get<bool>());
        EXPECT_FALSE(s["read"].get<bool>());
        EXPECT_TRUE(s["age"].is_null());
        EXPECT_TRUE(s["chat_log"].is_null());
        EXPECT_EQ(s["data_choice_base"], "notice_not_read");
        EXPECT_EQ(s["notice"]["version"], "1.4");
    };
    check("missing");
    store_text("[1, 2]");
    check("array");
    store_text("{\"notice_version\": \"1.4\", ");
    check("broken");
    store_text("\xff\xfe{}");
    check("not text");
    fs::remove(path());
    fs::create_directory(path());
    check("a folder");
}

TEST_F(Privacy, RulesOverStoredAnswers) {
    struct Row {
        const char* what;
        Json extra;
        bool blocks, screen, changed, allowed;
        std::optional<std::string> base;
    };
    const Row rows[] = {
        {"current", {}, false, false, false, true, std::nullopt},
        {"older notice", {{"notice_version", "1.3"}}, false, true, true, true, NOTICE_NOT_READ},
        {"other licence", {{"licence_version", "0.9"}}, false, true, true, true, std::nullopt},
        {"no licence", {{"licence_version", nullptr}}, false, true, true, true, std::nullopt},
        {"under 16 read", {{"age", "under_16"}}, false, false, false, true, UNDER_16},
        {"under 16 unread", {{"age", "under_16"}, {"read", false}}, false, false, false, true, UNDER_16},
        {"not read", {{"read", false}}, false, false, false, true, NOTICE_NOT_READ},
        {"read as text", {{"read", "true"}}, false, false, false, true, NOTICE_NOT_READ},
        {"chat log as text", {{"chat_log", "true"}}, false, false, false, false, std::nullopt},
        {"chat log off", {{"chat_log", false}}, false, false, false, false, std::nullopt},
        {"no valid age", {{"age", "adult"}}, true, true, false, false, NOTICE_NOT_READ},
        {"empty notice version", {{"notice_version", ""}}, true, true, false, false, NOTICE_NOT_READ},
        {"notice version as number", {{"notice_version", 1.4}}, true, true, false, false, NOTICE_NOT_READ},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        store(answers(r.extra));
        EXPECT_EQ(blocks_talk(path()), r.blocks);
        EXPECT_EQ(needs_screen(path()), r.screen);
        EXPECT_EQ(notice_changed(path()), r.changed);
        EXPECT_EQ(chat_log_allowed(path()), r.allowed);
        EXPECT_EQ(data_choice_base(path()), r.base);
        EXPECT_EQ(eligible(path()), !r.base);
    }
}

TEST_F(Privacy, StatusForOlderAndChangedAnswers) {
    store(answers({{"notice_version", "1.3"}}));
    Json s = privacy::status(path());
    EXPECT_FALSE(s["read"].get<bool>());
    EXPECT_TRUE(s["age"].is_null());
    EXPECT_FALSE(s["licence_changed_only"].get<bool>());
    EXPECT_EQ(s["chat_log"], true);

    store(answers({{"licence_version", "0.9"}}));
    s = privacy::status(path());
    EXPECT_TRUE(s["licence_changed_only"].get<bool>());
    EXPECT_TRUE(s["read"].get<bool>());
    EXPECT_EQ(s["age"], "16_or_older");
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"needs_screen", "first_run", "licence_changed_only", "read", "age",
                                              "eligible", "data_choice_base", "chat_log", "notice"}));
    EXPECT_EQ(data_choice(std::nullopt, true), ACCEPTED);
    EXPECT_EQ(data_choice(std::nullopt, false), DECLINED);
    EXPECT_EQ(data_choice(UNDER_16, true), UNDER_16);
}

TEST_F(Privacy, NormalisedRecord) {
    store(answers({{"chat_log_changed_at", 5}, {"answered_at", 7}, {"extra", 1}}));
    Answers a = load_answers(path());
    EXPECT_EQ(a.chat_log_changed_at, 5.0);
    EXPECT_EQ(a.answered_at, 7);
    store(answers({{"chat_log_changed_at", true}, {"chat_log_announced", 1}}));
    a = load_answers(path());
    EXPECT_EQ(a.chat_log_changed_at, 0.0);
    EXPECT_FALSE(a.chat_log_announced);
}

TEST_F(Privacy, SaveWritesTheExactFile) {
    store(answers({{"chat_log", false}, {"chat_log_changed_at", 0}, {"unknown", "kept?"}}));
    const Json written = save_answers(true, AGE_16_OR_OLDER, path(), NOW, true);
    const std::string expected =
        "{\n  \"notice_version\": \"1.4\",\n  \"read\": true,\n  \"age\": \"16_or_older\",\n"
        "  \"answered_at\": \"2026-11-01\",\n  \"licence_version\": \"1.0\",\n  \"chat_log\": true,\n"
        "  \"chat_log_changed_at\": 1793536496.5,\n  \"chat_log_announced\": false,\n  \"eligible\": true\n}";
    EXPECT_EQ(*read_file(path()), expected);
    EXPECT_EQ(written, stored());
    EXPECT_FALSE(needs_screen(path()));
    EXPECT_TRUE(chat_log_allowed(path()));
}

TEST_F(Privacy, SaveWithoutChatLogAnswerKeepsTheChoice) {
    store(answers({{"notice_version", "1.3"}, {"chat_log_changed_at", 100.0}, {"extra", {1, 2}}}));
    save_answers(false, AGE_UNDER_16, path(), NOW);
    const Json doc = stored();
    EXPECT_EQ(doc["chat_log"], true);
    EXPECT_EQ(doc["chat_log_changed_at"], 100.0);
    EXPECT_EQ(doc["chat_log_announced"], true);
    EXPECT_EQ(doc["eligible"], false);
    EXPECT_FALSE(doc.contains("extra"));

    // Answering with the same choice keeps its time too.
    save_answers(true, AGE_16_OR_OLDER, path(), NOW, true);
    EXPECT_EQ(stored()["chat_log_changed_at"], 100.0);
    EXPECT_EQ(stored()["chat_log_announced"], true);
}

TEST_F(Privacy, SaveRefusesAnUnknownAge) {
    store(answers());
    const std::string before = *read_file(path());
    try {
        save_answers(true, "adult", path(), NOW);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "age must be one of under_16, 16_or_older");
    }
    EXPECT_EQ(*read_file(path()), before);
}

TEST_F(Privacy, ChatLogSwitch) {
    store(answers({{"extra", "kept"}}));
    auto [a, changed] = set_chat_log(true, path(), NOW);
    EXPECT_FALSE(changed);
    EXPECT_EQ(a.chat_log_changed_at, 100.0);
    EXPECT_TRUE(a.chat_log_announced);
    EXPECT_EQ(stored()["extra"], "kept");

    // A synced change with its time while the choice is already on.
    std::tie(a, changed) = set_chat_log(true, path(), NOW, 250.0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(a.chat_log_changed_at, 250.0);
    EXPECT_TRUE(a.chat_log_announced);

    std::tie(a, changed) = set_chat_log(false, path(), NOW);
    EXPECT_TRUE(changed);
    EXPECT_EQ(a.chat_log_changed_at, NOW);
    EXPECT_FALSE(a.chat_log_announced);
    EXPECT_FALSE(mark_chat_log_announced(path()));

    std::tie(a, changed) = set_chat_log(true, path(), NOW + 1);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(a.chat_log_announced);
    EXPECT_TRUE(mark_chat_log_announced(path()));
    EXPECT_FALSE(mark_chat_log_announced(path()));
    EXPECT_TRUE(load_answers(path()).chat_log_announced);
    EXPECT_EQ(stored()["extra"], "kept");
}

TEST_F(Privacy, ChatLogSwitchBeforeAnyAnswers) {
    auto [a, changed] = set_chat_log(true, dir / "sub" / "privacy.json", NOW);
    EXPECT_TRUE(changed);  // no choice stored differs from both
    const Json doc = *parse_json(*read_file(dir / "sub" / "privacy.json"));
    EXPECT_EQ(doc, (Json{{"chat_log", true}, {"chat_log_changed_at", NOW}, {"chat_log_announced", false}}));
    EXPECT_FALSE(chat_log_allowed(dir / "sub" / "privacy.json"));
    EXPECT_TRUE(blocks_talk(a));
}

TEST_F(Privacy, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    fs::create_directory(path());
    fs::create_directory(path() / "inside");  // a non-empty folder cannot be replaced by a file
    EXPECT_THROW(save_answers(true, AGE_16_OR_OLDER, path(), NOW), std::system_error);
    EXPECT_THROW(set_chat_log(true, path(), NOW), std::system_error);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "privacy.json") << entry.path();
}

TEST_F(Privacy, AFileThatCannotBeReadNowIsNeverReplaced) {
    struct Case {
        const char* what;
        Json stored;
        std::function<void()> write;
    } cases[] = {
        {"chat-log switch", answers({{"chat_log", false}, {"extra", "kept"}}), [&] { set_chat_log(true, path(), NOW); }},
        {"continue on the privacy screen", answers(), [&] { save_answers(true, AGE_UNDER_16, path(), NOW); }},
        {"chat-log toast mark", answers({{"chat_log_announced", false}}), [&] { mark_chat_log_announced(path()); }},
    };
    for (const Case& c : cases) {
        store(c.stored);
        const std::string before = *read_file(path());
        LogCapture log;
        {
            test::FailReadOnce fail(path());
            EXPECT_THROW(c.write(), std::system_error) << c.what;
            EXPECT_TRUE(fail.used()) << c.what;
        }
        EXPECT_EQ(*read_file(path()), before) << c.what;
        EXPECT_TRUE(log.contains("Privacy answers could not be read")) << c.what;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename(), "privacy.json") << c.what;
    }
    // Once the file reads again the switch keeps every other answer.
    store(answers({{"chat_log", false}, {"extra", "kept"}}));
    set_chat_log(true, path(), NOW);
    EXPECT_EQ(stored(), answers({{"chat_log", true}, {"chat_log_changed_at", NOW}, {"chat_log_announced", false},
                                 {"extra", "kept"}}));
}

TEST_F(Privacy, WritersInOneProcessNeverLoseAChange) {
    store(answers({{"chat_log", false}, {"extra", "kept"}}));
    std::atomic<bool> done{false};
    std::atomic<bool> bad_read{false};
    std::atomic<int> failed_writes{0};
    // A write that fails is counted, not thrown past the threads.
    const auto writing = [&](const std::function<void()>& write) {
        try {
            write();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failed_writes;
        }
    };
    std::thread keeper([&] {
        // Continue without a chat-log answer keeps whatever the switch stored last.
        while (!done && !failed_writes) writing([&] { save_answers(true, AGE_16_OR_OLDER, path(), NOW); });
    });
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(path());
            if (!text || !parse_json(*text)) bad_read = true;
        }
    });
    for (int i = 0; i < 200 && !failed_writes; ++i) writing([&] { set_chat_log(i % 2 == 0, path(), NOW + i); });
    writing([&] { set_chat_log(true, path(), NOW + 1000); });
    done = true;
    keeper.join();
    reader.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_FALSE(bad_read);
    EXPECT_EQ(load_answers(path()).chat_log, true);
    EXPECT_EQ(load_answers(path()).chat_log_changed_at, NOW + 1000);
}

}  // namespace
}  // namespace nim
