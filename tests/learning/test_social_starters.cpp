/*
 * Checks the built-in starter corrections and the NIM_LAB_STARTERS switch that adds the larger lab
 * set to the hand-picked rows. Lookups go by kind and the adaptive_key of the heard phrase, and
 * rejected pairs also by the key of their target. The switch is read at each call, so a test sets
 * the variable through ScopedEnv before it asks for a table.
 */
#include "nim_commands.hpp"
#include "nim_starter_data.hpp"
#include "social_adaptive.hpp"
#include "social_starters.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

using namespace nim;
using nim::test::ScopedEnv;

namespace {

// Counts the rows under every kind. The sum expected further down holds only if no lab row shares
// both kind and heard key with a hand-picked one, since the map has one place for each key.
std::size_t entries(const StarterTable& table) {
    std::size_t n = 0;
    for (const auto& [kind, rows] : table) n += rows.size();
    return n;
}

// Keys the heard phrase first, so it can be given as spoken. The result points into the table and
// is null for an unknown kind as well as for an unknown phrase.
const std::string* starter(const char* kind, const char* heard) {
    const StarterTable& table = starter_table();
    const auto k = table.find(kind);
    if (k == table.end()) return nullptr;
    const auto h = k->second.find(adaptive_key(heard));
    return h == k->second.end() ? nullptr : &h->second;
}

}  // namespace

TEST(StarterData, TablesAreSortedAndApart) {
    // Order is by kind, then by heard phrase, both compared as text.
    for (const auto* table : {&STARTERS, &REJECTED})
        EXPECT_TRUE(std::is_sorted(table->begin(), table->end(), [](const StarterRow& a, const StarterRow& b) {
            return std::make_pair(std::string(a.kind), std::string(a.heard)) <
                   std::make_pair(std::string(b.kind), std::string(b.heard));
        }));
    // Targets are left out of this comparison on purpose of strictness: a phrase rejected for one
    // target may not be a starter of that kind for another target either.
    for (const StarterRow& r : REJECTED)
        for (const StarterRow& s : STARTERS)
            EXPECT_FALSE(std::string(r.kind) == s.kind && adaptive_key(r.heard) == adaptive_key(s.heard)) << r.heard;
}

TEST(StarterData, LabSwitchReadAtEveryCall) {
    const std::size_t hand_picked = command_tables().STARTER_MAPPINGS.size();
    ASSERT_EQ(hand_picked, 14u);
    struct Case {
        const char* value;  // none: unset
        bool lab;
    };
    // Only the exact text "0" turns the lab rows off. An empty value, a zero with a space before
    // it and "false" all leave them on.
    const Case cases[] = {{nullptr, true}, {"1", true}, {"", true}, {" 0", true}, {"false", true}, {"0", false}};
    for (const auto& c : cases) {
        const std::string value = c.value ? c.value : "";
        // A null pointer unsets the variable, which is a different case from setting it to an
        // empty string.
        ScopedEnv env("NIM_LAB_STARTERS", c.value ? &value : nullptr);
        const std::string label = c.value ? std::string("\"") + c.value + "\"" : "unset";
        EXPECT_EQ(lab_starters_on(), c.lab) << label;
        EXPECT_EQ(entries(starter_table()), c.lab ? hand_picked + STARTERS.size() : hand_picked) << label;
        EXPECT_EQ(rejected_pairs().size(), c.lab ? REJECTED.size() : 0u) << label;
        EXPECT_EQ(shipped_rejected("emote_action", adaptive_key("great"), "greet"), c.lab) << label;
        EXPECT_EQ(starter("intent", "whisker fellow") != nullptr, c.lab) << label;
        // the hand-picked rows stand either way
        ASSERT_NE(starter("emote_action", "shit"), nullptr) << label;
        EXPECT_EQ(*starter("emote_action", "shit"), "sit");
        EXPECT_EQ(*starter("command_word", "Here are my computer"), "pair my computer");
    }
}

TEST(StarterData, TellingRows) {
    // Unsetting the variable turns the lab rows on, whatever the shell that runs the tests has
    // set.
    ScopedEnv env("NIM_LAB_STARTERS", nullptr);
    struct Case {
        const char* kind;
        const char* heard;
        const char* target;
    };
    const Case starters[] = {
        {"command", "respect target", "/inspect"},   {"command", "circle mokka", "/tm 2"},
        {"emote_action", "cross psalms", "crossarms"}, {"emote_action", "galplath", "golfclap"},
        {"emote_marker", "sadmo", "emote"},           {"intent", "whisker fellow", "whisper"},
        {"intent", "heart number", "type number"},    {"social_prefix", "party bike", "invite"},
    };
    for (const auto& c : starters) {
        const std::string* target = starter(c.kind, c.heard);
        ASSERT_NE(target, nullptr) << c.heard;
        EXPECT_EQ(*target, c.target);
    }
    const Case rejected[] = {
        {"command", "look at", "/logout"},       {"emote_action", "great", "greet"}, {"emote_marker", "now", "emote"},
        {"intent", "yo", "yell"},                {"social_prefix", "friends of", "friend"},
    };
    for (const auto& c : rejected) {
        EXPECT_TRUE(shipped_rejected(c.kind, adaptive_key(c.heard), c.target)) << c.heard;
        EXPECT_TRUE(rejected_pairs().count({c.kind, adaptive_key(c.heard), mapping_target_key(c.target)}));
        EXPECT_EQ(starter(c.kind, c.heard), nullptr) << c.heard;
    }
    // the target is compared by its key, not as written
    EXPECT_TRUE(shipped_rejected("command", "look at", "  /LOGOUT "));
    // The whole key must match, so a target that merely begins with the rejected one passes. The
    // kind belongs to the pair as well, as the next line shows.
    EXPECT_FALSE(shipped_rejected("command", "look at", "/logoutx"));
    EXPECT_FALSE(shipped_rejected("intent", "look at", "/logout"));
}
