#include "nim_company.hpp"
#include "nim_privacy.hpp"
#include "nim_privacy_notice.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(Notice, DocumentKeysInOrder) {
    const Json doc = notice::as_dict();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "version", "full_notice_url", "title", "short", "scroll_hint", "full_notice_link", "read_box",
                        "chat_log_label", "chat_log_text", "chat_log_settings_text", "chat_log_sync_text",
                        "age_label", "age_under_16", "age_16_or_older", "continue", "licence_link",
                        "licence_confirms", "under_16_note", "report_always_sent", "report_not_read",
                        "report_under_16", "report_change_hint", "full_title", "full_subtitle", "full"}));
    EXPECT_EQ(doc["version"], "1.4");
    EXPECT_TRUE(doc["full_notice_url"].is_null());
    EXPECT_EQ(doc["full_subtitle"], "Privacy notice version 1.4, last updated 30 October 2026. Applies to the "
                                    "Nimbrel Steam Deck plugin and the Nimbrel PC app.");
    EXPECT_EQ(doc["report_change_hint"], "You can change this in Settings \u2192 Privacy.");
    ASSERT_EQ(doc["short"].size(), 4u);
    EXPECT_EQ(doc["short"][3], "Nimbrel is made by Nimbrel B.V. in the Netherlands, which is responsible for your data.");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it->is_string()) {
            EXPECT_FALSE(it->get<std::string>().empty()) << it.key();
        }
    }
}

TEST(Notice, SettingsTextIsTheChatLogTextBeforeItsPromise) {
    const std::string cut = " The chat log is not sent anywhere.";
    const auto at = notice::CHAT_LOG_TEXT.find(cut);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(notice::CHAT_LOG_SETTINGS_TEXT, notice::CHAT_LOG_TEXT.substr(0, at));
}

TEST(Notice, FullNoticeSectionsAndCompanyParts) {
    const Json full = notice::as_dict()["full"];
    const char* headings[] = {"1. Who is responsible",     "2. What happens on your device", "3. Bug reports",
                              "4. Other players' names",   "5. Who else sees the data",      "6. Your rights",
                              "7. Age",                    "8. Changes"};
    ASSERT_EQ(full.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(full[i]["heading"], headings[i]);

    // Without a trade-register number: name and address only, no empty part.
    const std::string first = full[0]["paragraphs"][0];
    EXPECT_NE(first.find(company::NAME + ", " + company::ADDRESS + "."), std::string::npos) << first;
    EXPECT_EQ(first.find(", ,"), std::string::npos);
    EXPECT_EQ(first.find(", ."), std::string::npos);
    EXPECT_EQ(full[0]["paragraphs"][1], "Contact: " + company::PRIVACY_EMAIL + ". We answer within one month.");

    EXPECT_TRUE(full[1]["paragraphs"][1].is_array());
    EXPECT_EQ(full[1]["paragraphs"][1].size(), 3u);
    EXPECT_TRUE(full[4]["paragraphs"][1].is_array());
    EXPECT_EQ(full[4]["paragraphs"][2], "We do not sell data, and we do not share it with anyone else unless the law "
                                        "requires it.");
    EXPECT_EQ(full[7]["paragraphs"][0], "If this notice changes in a way that matters, the app shows it again before "
                                        "you continue. Earlier versions are available on request.");
}

TEST(Notice, SavedAnswersAreForThisNotice) {
    test::TempDir dir;
    const auto path = dir / "privacy.json";
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, path);
    EXPECT_EQ(privacy::load_answers(path).notice_version, notice::as_dict()["version"].get<std::string>());
    EXPECT_FALSE(privacy::needs_screen(path));
}

}  // namespace
}  // namespace nim
