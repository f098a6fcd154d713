/*
 * Checks how a chat log line is taken apart: first the stamp, then the text after it, then the
 * form of the text, which gives the kind of event, the name, the channel and the message. The
 * stamps carry no year, so a fake clock set to June 2027 fixes the expected times. The functions
 * get the clock, the own names and a reference time as arguments, and a line that fits no form
 * gives no event. The smaller helpers for names, messages and channels are checked by themselves.
 */
#include "social_chat_log.hpp"

#include <gtest/gtest.h>

using namespace nim;

namespace {

constexpr double JUNE_15_2027 = 1813060800.0;   // 12:00 UTC
constexpr double APRIL_12_2027 = 1807560932.0;  // 20:15:32 UTC

// One line and the event expected from it. The empty defaults mean that the event has no such
// part, and an event without a channel compares equal to an empty one.
struct Expect {
    const char* line;
    const char* kind;  // nullptr: no event
    const char* name = "";
    const char* channel = "";
    const char* message = "";
    bool own = false;
};

// Own names in lower case, as keys. "Arlen" in a line still counts as own, so the match does not
// depend on case.
const std::set<std::string, std::less<>> OWN = {"arlen", "mainchar"};

}  // namespace

// Goes through the accepted forms together with near misses that differ from them in one detail,
// such as a single blank after the stamp or a capital in "Says".
TEST(ChatLog, LineForms) {
    FakeClock clock(JUNE_15_2027);
    // Where several forms could fit, the earliest one decides: "Arlen yells: she says: hi" is a
    // yell with the rest as message. A channel link goes before the verbs, so "Cato says" is the
    // whole name in the raid line. The own flag means the own character acted or was the target of
    // an emote. It stays false for "To Arlen", where the name is that of the receiver. Impossible
    // dates and hours give nothing, even when the text behind them is a proper message.
    const Expect cases[] = {
        {"4/12 20:15:32.123  Arlen says: hello", "say", "Arlen", "say", "hello", true},
        {"4/12 20:15:32.123  Brisa says: hello\r\n", "say", "Brisa", "say", "hello"},
        {"4/12 20:15:32.123 Brisa says: hello", nullptr},  // one blank
        {"4/12 20:15:32.123\t Brisa says: hello", "say", "Brisa", "say", "hello"},
        {"4/12 20:15:32.123   Brisa says: hello", "say", "Brisa", "say", "hello"},  // three blanks
        {"4/12 20:15:32.123   To Brisa: hi", nullptr},
        {"4/12 20:15:32.123  ", nullptr},
        {"4/12 20:15:32.123  [2. Trade] Arlen says: hello", nullptr},
        {"4/12 20:15:32.123  |Hchannel:OFFICER|h[Officer]|h Brisa: plans", "guild", "Brisa", "guild", "plans"},
        {"4/12 20:15:32.123  |Hchannel:GUILD|h[Guild]|h Brisa:", "guild", "Brisa", "guild", ""},
        {"4/12 20:15:32.123  |Hchannel:PARTY|h[Party]|h Brisa: go", "party", "Brisa", "party", "go"},
        {"4/12 20:15:32.123  |Hchannel:INSTANCE_CHAT|h[Instance]|h Cato: pull", "raid", "Cato", "raid", "pull"},
        {"4/12 20:15:32.123  |Hchannel:RAID|h[Raid]|h Cato says: x", "raid", "Cato says", "raid", "x"},
        {"4/12 20:15:32.123  |Hchannel:WHISPER|h[W]|h Brisa says: hi", nullptr},  // unknown code decides
        {"4/12 20:15:32.123  Brisa whispers:", "whisper_in", "Brisa", "whisper", ""},
        {"4/12 20:15:32.123  Brisa whispers:hello", nullptr},
        {"4/12 20:15:32.123  Brisa whispers: hi there", "whisper_in", "Brisa", "whisper", "hi there"},
        {"4/12 20:15:32.123  To Arlen: see you", "whisper_out", "Arlen", "whisper", "see you", false},
        {"4/12 20:15:32.123  To Dr: Who: hi", "whisper_out", "Dr", "whisper", "Who: hi"},
        {"4/12 20:15:32.123  Arlen says: Brisa says: hi", "say", "Arlen", "say", "Brisa says: hi", true},
        {"4/12 20:15:32.123  Arlen yells: she says: hi", "yell", "Arlen", "yell", "she says: hi", true},
        {"4/12 20:15:32.123  Arlen says: they whispers: hi", "say", "Arlen", "say", "they whispers: hi", true},
        {"4/12 20:15:32.123  Brisa  yells:  LOUD", "yell", "Brisa", "yell", " LOUD"},
        {"4/12 20:15:32.123  Brisa Says: hi", nullptr},
        {"4/12 20:15:32.123  You wave at Arlen.", "targeted_emote", "Arlen", "", "", true},
        {"4/12 20:15:32.123  You point at at Brisa.", "targeted_emote", "at Brisa"},
        {"4/12 20:15:32.123  You wave at .", nullptr},
        {"4/12 20:15:32.123  Brisa joins the party.", "party_join", "Brisa"},
        {"4/12 20:15:32.123  Brisa invites you to join a group.", "party_event", "Brisa"},
        {"4/12 20:15:32.123  Brisa invites you to join .", nullptr},
        {"4/12 20:15:32.123  Cato has joined the guild.", "guild_event", "Cato"},
        {"4/12 20:15:32.123  Dagna added to friends.", "friend_added", "Dagna"},
        {"4/12 20:15:32.123  Van Dagna removed from friends list.", "friend_removed", "Van Dagna"},
        {"4/12 20:15:32.123  O'Neil-Ray added to friends.", "friend_added", "O'Neil-Ray"},
        {"4/12 20:15:32.123  Élodie D\u2019Arc added to friends.", "friend_added", "Élodie D\u2019Arc"},
        {"4/12 20:15:32.123  a b c added to friends.", nullptr},
        {"4/12 20:15:32.123  Dagna2 added to friends.", nullptr},
        {"4/12 20:15:32.123  -Dagna added to friends.", nullptr},
        {"4/12 20:15:32.123  |Hplayer:Dagna-Realm:12|h[Dagna]|h added to friends.", "friend_added", "Dagna"},
        {"4/12 20:15:32.123  |Hplayer:x|h[Bad]|h says: hi", nullptr},  // an unresolved link
        {"4/12 20:15:32.123  Bri\x01sa says: hi", nullptr},          // a control character
        {"4/12 20:15:32.123  Bri\xffsa says: hi", "say", "Bri\uFFFDsa", "say", "hi"},
        {"4/12 20:15:32.123     says: hi", nullptr},  // nothing left of the name
        {"4/12 20:15:32.123  Loot: you receive [Cloth].", nullptr},
        {"2/29 10:00:00.000  Brisa says: hi", nullptr},  // 2027 is a common year
        {"13/1 10:00:00.000  Brisa says: hi", nullptr},
        {"4/31 10:00:00.000  Brisa says: hi", nullptr},
        {"4/12 24:00:00.000  Brisa says: hi", nullptr},
        {"4/12 20:60:00.000  Brisa says: hi", nullptr},
        {"4/12 20:15:32.12  Brisa says: hi", nullptr},
        {"4/12 2:15:32.123  Brisa says: hi", nullptr},
        {"Brisa says: hi", nullptr},
    };
    for (const auto& c : cases) {
        const auto e = parse_event(c.line, OWN, std::nullopt, clock);
        if (!c.kind) {
            // The text after the line shows which event came out where none was expected.
            EXPECT_FALSE(e.has_value()) << c.line << " gave " << (e ? e->kind + " " + e->name : "");
            // There is no event whose fields could be compared.
            continue;
        }
        // Ends the whole test at the first missing event, because the checks below dereference it.
        ASSERT_TRUE(e.has_value()) << c.line;
        EXPECT_EQ(e->kind, c.kind) << c.line;
        EXPECT_EQ(e->name, c.name) << c.line;
        EXPECT_EQ(e->channel.value_or(""), c.channel) << c.line;
        EXPECT_EQ(e->message, c.message) << c.line;
        EXPECT_EQ(e->own, c.own) << c.line;
    }
}

// Covers the choice of the year, the local offset and the cut between stamp and text. With no
// reference time given, the year comes from the clock.
TEST(ChatLog, StampsAndFraming) {
    FakeClock clock(JUNE_15_2027);
    EXPECT_EQ(parse_timestamp("4/12 20:15:32.123", std::nullopt, clock), APRIL_12_2027 + 0.123);
    clock.set_utc_offset(2 * 3600);  // the stamp is local time
    // At two hours ahead of UTC, the same local stamp is 7200 s earlier in absolute time.
    EXPECT_EQ(parse_timestamp("4/12 20:15:32.123", std::nullopt, clock), APRIL_12_2027 - 7200 + 0.123);
    // Back to UTC, since the expected values below are UTC times.
    clock.set_utc_offset(0);
    // Lines from just before New Year, read just after, keep their year.
    const double jan_2_2027 = 1798884000.0;
    // The reference is 2 January 2027, 10:00 UTC. Taking its year would put 12/31 almost a year
    // ahead, so the stamp falls in 2026, 60 s before the new year.
    EXPECT_EQ(parse_timestamp("12/31 23:59:00.000", jan_2_2027, clock), 1798761540.0);
    // A stamp only 26 hours ahead of the reference keeps the reference's year.
    EXPECT_EQ(parse_timestamp("1/3 12:00:00.000", jan_2_2027, clock), jan_2_2027 + 26 * 3600.0);
    // Neither 2026 nor 2027 has a 29 February, so there is no time to give. The next check has a
    // reference in 2028, where the day exists.
    EXPECT_FALSE(parse_timestamp("2/29 00:00:00.000", jan_2_2027, clock));
    EXPECT_EQ(parse_timestamp("2/29 00:00:00.000", 1835395200.0 + 3600, clock), 1835395200.0);  // 2028
    // The stamp must fill the whole text, and one blank after it is too much.
    EXPECT_FALSE(parse_timestamp("4/12 20:15:32.123 ", std::nullopt, clock));

    auto [when, body] = split_log_line("4/12 20:15:32.123  Arlen says: hi\r\n", std::nullopt, clock);
    EXPECT_EQ(when, APRIL_12_2027 + 0.123);
    EXPECT_EQ(body, "Arlen says: hi");
    // Without a stamp the whole line comes back as the text, with its outer white space removed.
    auto [none, rest] = split_log_line("  not a line \n", std::nullopt, clock);
    EXPECT_FALSE(none);
    EXPECT_EQ(rest, "not a line");
    // U+2028 and U+001F are white space too.
    EXPECT_EQ(split_log_line("4/12 20:15:32.123\u2028\x1f" "x", std::nullopt, clock).second, "x");
}

// Names keep their case but have their white space evened out, including the no-break space, while
// keys and messages are also folded for comparing.
TEST(ChatLog, NamesAndMessages) {
    EXPECT_EQ(normalize_name("  Van \t  Dagna \u00a0"), "Van Dagna");
    // Full case folding turns the sharp s into "ss", which plain lower case would not do.
    EXPECT_EQ(player_key(" Straße "), "strasse");
    EXPECT_EQ(normalize_message(std::string("  Hello   THERE!?.. ")), "hello there");
    // Outer blanks are removed before the closing punctuation, so a blank in front of the comma is
    // left at the end.
    EXPECT_EQ(normalize_message(std::string("wait ,")), "wait ");
    EXPECT_EQ(normalize_message(std::nullopt), "");
    EXPECT_TRUE(is_social_channel("guild"));
    EXPECT_FALSE(is_social_channel("whisper"));
}

// Very long input must neither fail nor be cut: the message keeps all 100000 characters, and the
// same text without a known form gives no event.
TEST(ChatLog, HugeAndBrokenLinesGiveNothingOrTheirEvent) {
    FakeClock clock(JUNE_15_2027);
    const std::string body(100000, 'a');
    EXPECT_FALSE(parse_event("4/12 20:15:32.123  " + body, OWN, std::nullopt, clock));
    const auto e = parse_event("4/12 20:15:32.123  Brisa says: " + body, OWN, std::nullopt, clock);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.size(), body.size());
    // The length of 28 is given because the text contains a zero byte. Without it the string would
    // end there and the rest of the line would not be tested.
    EXPECT_FALSE(parse_event(std::string("4/12 20:15:32.123  \0 says: x", 28), OWN, std::nullopt, clock));
    EXPECT_FALSE(parse_event("", OWN, std::nullopt, clock));
}
