/*
 * Checks how player names, user names, computer names, paths, addresses and spoken text are taken
 * out of free text, log lines and settings. A NameScrubber is built from known names and hands out
 * numbered placeholders on first use; it remembers them, so within one test the order of the calls
 * decides the expected numbers. The log tests try the single steps first, such as scrub_line and
 * redact_log_line, and then scrub_log_line, which runs them together with a scrubber. The last
 * tests cover reduced settings and clock times rewritten as offsets. Results are mostly compared
 * as whole strings, so spacing and key order count.
 */
#include "nim_reports.hpp"
#include "nim_files.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nim {
namespace {

using reports::NameScrubber;

// A span is the byte range of the input that a folded character came from, so a place in the
// folded text can be traced back to the written bytes.
TEST(ReportFold, FoldsAndKeepsTheWrittenSpans) {
    struct Case {
        std::string in, folded;
    };
    const std::vector<Case> cases = {
        {"Aelric", "aelric"},
        {"Zo\u00EB", "zoe"},
        {"ZOE", "zoe"},
        {"Kel\u2019dor", "kel'dor"},
        {"Kel`dor", "kel'dor"},
        {"Vel\u2013Tari", "vel-tari"},
        {"\u00C6thel", "aethel"},
        {"Stra\u00DFe", "strasse"},
        {"\u0141ukasz \u00D8ya \u0131", "lukasz oya i"},
        {"a\u0301", "a"},  // the lone combining mark is dropped
        {"\uFB01n", "fin"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto f = reports::fold_text(c.in);
        EXPECT_EQ(f.text, c.folded) << c.in;
        // Spans are counted against characters, not bytes: a folded character that takes several
        // bytes still has one span.
        EXPECT_EQ(f.spans.size(), utf8_length(f.text)) << c.in;
    }
    // "ß" gives two characters, both standing for the one written character.
    const auto f = reports::fold_text("x\u00DFy");
    // In the input x is bytes 0 to 1, the two-byte ß is 1 to 3 and y is 3 to 4, ends exclusive.
    // The folded text is "xssy", hence four spans.
    ASSERT_EQ(f.spans.size(), 4u);
    EXPECT_EQ(f.spans[1], (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(f.spans[2], (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(f.spans[3], (std::pair<std::size_t, std::size_t>{3, 4}));
    // Bad UTF-8 folds as replacement characters instead of failing.
    EXPECT_TRUE(valid_utf8(reports::fold_text("ab\xff\xfe" "C").text));
}

// A key is the folded name with hyphens turned into spaces, other punctuation dropped and runs of
// spaces joined. So "a - - b" gives "a b", and Kel'dor and Keldor meet in "keldor".
TEST(ReportFold, NameKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Vel-Tari", "vel tari"},   {"vel tari", "vel tari"},   {"V\u00E9l Tari", "vel tari"},
        {"Kel'dor", "keldor"},      {"Keldor", "keldor"},       {"Kel\u2019dor", "keldor"},
        {"  Ann,,. Lee!? ", "ann lee"}, {"a - - b", "a b"},     {"\"Zo\u00EB\"", "zoe"},
        {"", ""},
    };
    for (const auto& [in, key] : cases) EXPECT_EQ(reports::name_key(in), key) << in;
}

// The features are numbers and hold none of the name's text. "Zoë Ann" has 3 + 3 letters, two
// words and one accent; an empty name gives zeros instead of failing.
TEST(ReportFold, NameFeatures) {
    const Json f = reports::name_features("Zo\u00EB Ann");
    EXPECT_EQ(dump_json(f), R"({"letters": 6, "words": 2, "accents": 1, "sound_key": 3})");
    EXPECT_EQ(dump_json(reports::name_features("")), R"({"letters": 0, "words": 0, "accents": 0, "sound_key": 0})");
}

TEST(ReportNames, KnownNamesInFreeText) {
    // This scrubber serves all rows below, so the rows depend on their order: Aelric is met first
    // and becomes Player1, Zoe Player2, and so on. Names flagged true are counted apart, as Own1.
    NameScrubber s({{"Aelric", false}, {"Zoe", false}, {"Vel Tari", false}, {"Kel'dor", false}, {"Brightwing", true}});
    // A letter or digit joined to a name stops the match, as in Aelricson or 2Aelric, while an
    // underscore does not. Possessive and plural endings stay behind the placeholder, but x'Aelric
    // and Aelric'y count as other words.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Aelric's shield", "Player1's shield"},
        {"ask aelric now", "ask Player1 now"},
        {"Aelricson and Aelric_x", "Aelricson and Player1_x"},
        {"Zo\u00EB, ZOE and Zoe", "Player2, Player2 and Player2"},
        {"Vel-Tari Vel Tari vel-tari", "Player3 Player3 Player3"},
        {"Kel\u2019dor Keldor", "Player4 Player4"},
        {"Brightwing heals", "Own1 heals"},
        {"zoes' dog, Aelrics", "Player2s' dog, Player1s"},
        {"x'Aelric Aelric'y", "x'Aelric Aelric'y"},
        {"2Aelric", "2Aelric"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(s.text(in), out) << in;
    ASSERT_EQ(s.placeholders().size(), 5u);
    // Placeholders are listed in the order of first use, with the name as it was registered.
    EXPECT_EQ(s.placeholders()[0], (std::pair<std::string, std::string>{"Aelric", "Player1"}));
}

TEST(ReportNames, LongestNameFirstAndAliases) {
    // "Ann Lee" must win over "Ann" at the same place; a heard spelling counts as its player.
    NameScrubber s({{"Ann", false}, {"Ann Lee", false}}, {{"Anlee", "Ann Lee"}, {"x", "x"}});
    // Ann Lee is registered second but gets number 1, because numbers follow the text and not the
    // list.
    EXPECT_EQ(s.text("Ann Lee and Ann and Anlee"), "Player1 and Player2 and Player1");
    // The canonical form is the registered spelling, reached here from an alias in another case.
    // Empty and unknown names give no value.
    EXPECT_EQ(s.canonical("anlee"), "Ann Lee");
    EXPECT_EQ(s.canonical(""), std::nullopt);
    EXPECT_EQ(s.canonical("nobody"), std::nullopt);
}

TEST(ReportNames, ManyNamesMatchAsOnePattern) {
    // Thousands of names do not fit one compiled pattern; the parts must still act as one.
    std::vector<std::pair<std::string, bool>> players = {{"Ann", false}};
    // The filler puts the short "Ann" at the start of the list and the long "Ann Lee Marsh" at its
    // end. Trying names in list order would replace just the "Ann" and leave "Lee Marsh" readable.
    for (int i = 0; i < 4000; ++i) players.emplace_back("Filler" + std::to_string(i) + " Zar", false);
    players.emplace_back("Ann Lee Marsh", false);
    NameScrubber s(players);
    // Besides the longest match, this needs folding and the possessive to work for names at both
    // ends of the filler range.
    EXPECT_EQ(s.text("Ann Lee Marsh, Ann, filler3999-zar and Filler0 Zar's"), "Player1, Player2, Player3 and Player4's");
    EXPECT_EQ(s.placeholders()[0].first, "Ann Lee Marsh");
}

TEST(ReportNames, Halves) {
    // Two players share the word Dawnblade, so alone it cannot be pinned on one of them and
    // becomes the unnumbered [name]. The three-letter half Odo stays as an ordinary word.
    NameScrubber shared({{"Ser Dawnblade", false}, {"Lady Dawnblade", false}, {"Tom Odo", false}});
    EXPECT_EQ(shared.text("Dawnblade pulled, Odo too"), "[name] pulled, Odo too");

    // With a single owner the half stands for that player, and the full name later gets the same
    // number.
    NameScrubber one({{"Ser Dawnblade", false}});
    EXPECT_EQ(one.text("Dawnblades and Dawnblade's and Dawnblade"), "Player1s and Player1's and Player1");
    EXPECT_EQ(one.text("Ser Dawnblade"), "Player1");
}

TEST(ReportNames, ShownPlaceholdersAreKept) {
    // The third argument gives placeholders already shown, mapped to their names. Entries with a
    // bad number, an unknown prefix, an empty name or a number too large to hold are skipped.
    NameScrubber s({{"Aelric", false}, {"Brom", false}, {"Mine", true}},
                   {},
                   {{"Player4", "Aelric"}, {"Own2", "Mine"}, {"Heard3", "Gorvak"}, {"Playerx", "Brom"},
                    {"Friend1", "Brom"}, {"Player9", ""}, {"Player99999999999999999999999", "Brom"}});
    // New numbers go on after the highest one kept, so Brom follows Player4 as Player5. The
    // skipped Player9 does not push the count up.
    EXPECT_EQ(s.text("Aelric and Brom and Mine"), "Player4 and Player5 and Own2");
    EXPECT_EQ(s.text("Gorvak said hi"), "Heard3 said hi");
    // Heard names have their own count: Heard3 was kept for Gorvak, so the next one is Heard4.
    EXPECT_EQ(s.field("Zarnak", true), "Heard4");
}

TEST(ReportNames, NameFields) {
    NameScrubber s({{"Aelric", false}}, {{"Alrik", "Aelric"}});
    // A field may hold a name followed by speech. The whole field is replaced by the placeholder
    // of the name found in it, which is why the bare "Kel'dor" below gets Heard1 again.
    EXPECT_EQ(s.field("Kel'dor hello there", true), "Heard1");
    // With no usable name in it, the field becomes [name] and uses up no number.
    EXPECT_EQ(s.field("the", true), "[name]");
    EXPECT_EQ(s.field("Jo", false), "[name]");
    EXPECT_EQ(s.field("Kel'dor", true), "Heard1");
    EXPECT_EQ(s.field("", true), "");
    EXPECT_EQ(s.field("the Zarnak Stone hello", true), "Heard2");  // "Zarnak Stone"
    // A misheard spelling of a known player is counted once, in the order of first use.
    EXPECT_EQ(s.field("Alrik pull now", true), "Player1");
    EXPECT_EQ(s.field("Aelric", true), "Player1");
    EXPECT_EQ(s.field("Alrik", true), "Player1");
    // The number belongs to the misheard spelling, not to the player. The right spelling and
    // unknown names have none.
    EXPECT_EQ(s.heard_as("Alrik pull now"), 1u);
    EXPECT_EQ(s.heard_as("Aelric"), std::nullopt);
    EXPECT_EQ(s.heard_as("nobody here"), std::nullopt);
    EXPECT_EQ(s.heard_name("Alrik pull now"), "Alrik");
    EXPECT_EQ(s.heard_name("the Zarnak Stone hello"), "Zarnak Stone");
    // Alrik was used several times above, yet there is one entry, holding that spelling once.
    ASSERT_EQ(s.heard_used().size(), 1u);
    EXPECT_EQ(s.heard_used()[0].second, std::vector<std::string>{"Alrik"});
    // Heard names with a capital leave the free text too; lowercase ones are ordinary words.
    EXPECT_EQ(s.field("gorvak", true), "Heard3");
    EXPECT_EQ(s.text("Kel'dor met gorvak"), "Heard1 met gorvak");
    // Unlike text(), this call also replaces a heard name in lowercase, and keeps the punctuation
    // after it.
    EXPECT_EQ(s.unknown_text("zarnak stone!"), "Heard2!");
}

TEST(ReportNames, SoundText) {
    // Matching by sound replaces a near spelling only when it is capitalised; the lowercase form
    // could be an ordinary word and stays.
    NameScrubber one({{"Thrandoril", false}, {"Aelric", false}});
    EXPECT_EQ(one.sound_text("ask Trandoril now"), "ask Player1 now");
    EXPECT_EQ(one.sound_text("ask trandoril now"), "ask trandoril now");
    EXPECT_EQ(one.sound_text(""), "");

    // Both names are equally near to Trandoril, so the word stays as written rather than being
    // given to the wrong player.
    NameScrubber two({{"Thrandoril", false}, {"Thrandorel", false}});
    EXPECT_EQ(two.sound_text("ask Trandoril now"), "ask Trandoril now");

    // A scrubber without names must pass text through unchanged.
    NameScrubber none({});
    EXPECT_EQ(none.sound_text("ask Trandoril now"), "ask Trandoril now");
    EXPECT_EQ(none.text("ask Trandoril now"), "ask Trandoril now");
}

TEST(ReportNames, BadInputNeverFails) {
    // The last three names cannot be matched as names: one holds a separator character, one is
    // empty and one is broken UTF-8. They must not spoil the matching of Aelric.
    NameScrubber s({{"Aelric", false}, {"bad|name", false}, {"", false}, {"\xff\xfe", false}});
    const std::string out = s.text("Aelric \xff\xfe Aelric\xc3");
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_EQ(out.substr(0, 8), "Player1 ");
    EXPECT_TRUE(valid_utf8(s.sound_text("Aelrik \xff Bob")));
    EXPECT_EQ(s.text("bad|name"), "bad|name");
    // One mebibyte without a single word break: the input must come back whole, without an error
    // from the matcher.
    const std::string big(1 << 20, 'a');
    EXPECT_EQ(s.text(big), big);
}

}  // namespace
}  // namespace nim

namespace nim {
namespace {

using reports::NameSet;

TEST(ReportLogs, ScrubLine) {
    // "Zed Quo" is known only as a whole, so Zed and Quo alone stay in the second row. Matching
    // ignores case.
    const NameSet users = {"Zed Quo", "kai.vendel", "vendel"};
    const NameSet pcs = {"GAMING-RIG"};
    // The near misses matter as much as the hits: a three-part version, a four-digit group, a
    // clock time and the "::" of C++ must not pass for addresses. A path may contain spaces and
    // ends before a comma or bracket. Unknown device names go only on lines that start with
    // Companion, and traceback lines keep the bare file name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"opened C:\\Users\\Zed Quo\\AppData\\x.log", "opened [path]"},
        {"user zed quo and Zed and Quo", "user [user] and Zed and Quo"},
        {"kai.vendel@vendel vendelx", "[user]@[user] vendelx"},
        {"host gaming-rig_2 up", "host [PC name]_2 up"},
        {"~ alone", "[path] alone"},
        {"read /home/ann/My Games/wow.txt, done", "read [path], done"},
        {"tmp is /tmp", "tmp is [path]"},
        {"share \\\\srv\\x\\y) end", "share [path]) end"},
        {"D:/Games/World of Warcraft/Logs/WoWChatLog.txt", "[path]"},
        {"link 10.0.0.20:47800 up", "link [address] up"},
        {"v 1.2.3 and 1234.1.1.1 and 1.2.3.4x", "v 1.2.3 and 1234.1.1.1 and 1.2.3.4x"},
        {"a :: b std::string", "a :: b std::string"},
        {"ip fe80::1%eth0 and ::1 and 2001:db8:0:0:0:0:2:1", "ip [address] and [address] and [address]"},
        {"at 10:00:00", "at 10:00:00"},
        {"Companion paired with Kai's Deck (key 1)", "Companion paired with [PC name] (key 1)"},
        {"companion: hold A on Big Box to allow pairing", "companion: hold A on [PC name] to allow pairing"},
        {"Companion connected to GAMING-RIG", "Companion connected to [PC name]"},
        {"paired with Kai's Deck", "paired with Kai's Deck"},
        {"  File \"/home/ann/src/nim_reports.cpp\", line 12, in f", "  File \"nim_reports.cpp\", line 12, in f"},
        {"File \"C:\\b\\main.py\", line 3", "File \"main.py\", line 3"},
        {"nothing here", "nothing here"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(reports::scrub_line(in, users, pcs), out) << in;
    // Broken bytes both outside and inside a path must still give valid UTF-8.
    EXPECT_TRUE(valid_utf8(reports::scrub_line("bad \xff /home/x\xfe/y", users, pcs)));
}

TEST(ReportLogs, RedactLogLine) {
    // Words are split at spaces, so "a -> b" counts as three. An apostrophe inside a word does not
    // close a quote, and an unclosed quote is left alone. Button combinations, placeholders,
    // traceback lines and the program of a child process stay readable, while its arguments are
    // counted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sending to whisper Player2: see you at the bank", "Sending to whisper Player2: [5 words]"},
        {"Transcribed: hello there", "Transcribed: [2 words]"},
        {"transcribed : Player1", "transcribed : Player1"},
        {"Transcription correction: a -> b", "Transcription correction: [3 words]"},
        {"Groq Live API error: bad thing happened", "Groq Live API error: [3 words]"},
        {"Voice whisper target switched to: Bob", "Voice whisper target switched to: [1 word]"},
        {"heard '' and 'L4+R4' and \"A+B\"", "heard [0 words] and 'L4+R4' and \"A+B\""},
        {"said 'I don't know' ok", "said [3 words] ok"},
        {"don't 'x", "don't 'x"},
        {"esc \"a \\\" b\" end", "esc [3 words] end"},
        {"Child process: 'schtasks' '/query' 'My Task' \"L4+R4\"", "Child process: 'schtasks' [1 word] [2 words] \"L4+R4\""},
        {"Child process : transcribed: 'x y'", "Child process : transcribed: [2 words]"},
        {"File \"x.py\", line 3: 'secret'", "File \"x.py\", line 3: 'secret'"},
        {"unbalanced \"quote here", "unbalanced \"quote here"},
        {"plain line", "plain line"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(reports::redact_log_line(in), out) << in;
    // Text that is already a placeholder is kept, trimmed, so names replaced earlier are not
    // turned into word counts.
    EXPECT_EQ(reports::_words_placeholder("  Heard2 "), "Heard2");
    EXPECT_EQ(reports::_words_placeholder(""), "[0 words]");
}

TEST(ReportLogs, WholeLineWithNamesAndWhisperTarget) {
    NameScrubber s({{"Aelric", false}, {"Bob", false}});
    const NameSet none;
    EXPECT_EQ(reports::scrub_log_line("Sending to whisper Bob: see you at the bank", none, none, &s),
              "Sending to whisper Player1: [5 words]");
    // Stranger is not a known name, but its place after "whisper" marks it as one, so it becomes
    // [name].
    EXPECT_EQ(reports::scrub_log_line("Sending to whisper Stranger: see you at the bank", none, none, &s),
              "Sending to whisper [name]: [5 words]");
    // Bob took number 1 in the first call, so Aelric is Player2 here.
    EXPECT_EQ(reports::scrub_log_line("Aelric joined from 10.0.0.2", none, none, &s), "Player2 joined from [address]");
}

TEST(ReportLogs, UserNames) {
    // Names come from home folders in the texts, with either slash and any case of "users", and
    // from the second list, which is trimmed.
    const NameSet got = reports::_user_names(
        {"open C:\\Users\\Zed Quo\\x", "open d:/users/Deck/x", "/home/kai.vendel/.config", "/home/root/x"},
        {"ab", "  Mira-Lund  ", "steamuser"});
    // Parts of a name count from four letters on: vendel, Mira and Lund are added.
    for (const char* name : {"Zed Quo", "kai.vendel", "vendel", "Mira-Lund", "Mira", "Lund"})
        EXPECT_TRUE(got.count(name)) << name;
    // The three-letter parts, the two-letter "ab" and common account names such as root and Deck
    // are left out, since replacing them would damage ordinary text.
    for (const char* name : {"Zed", "Quo", "kai", "Deck", "root", "ab", "steamuser"}) EXPECT_FALSE(got.count(name)) << name;
}

TEST(ReportLogs, PcNames) {
    test::TempDir dir;
    EXPECT_NO_THROW(reports::pc_names(dir.path()));  // no link state
    // The deck entry "b" is a number instead of an object and must be skipped without losing the
    // others.
    write_file_atomic(dir.path() / "companion.json", "{\"pc\": {\"pc_name\": \"Big Box\"}, \"decks\": {\"a1\": {\"name\": \"Kai's Deck\"}, \"b\": 3}}");
    const NameSet got = reports::pc_names(dir.path());
    EXPECT_TRUE(got.count("Big Box"));
    EXPECT_TRUE(got.count("Kai's Deck"));
    // Each text is broken at another level: not JSON, no object at the root, pc not an object, and
    // a name of one letter once trimmed. Big Box must be gone as well, which shows that the file
    // is read anew on each call.
    for (const char* bad : {"not json", "[1]", "{\"pc\": 5}", "{\"pc\": {\"pc_name\": \" x \"}}"}) {
        write_file_atomic(dir.path() / "companion.json", bad);
        const NameSet names = reports::pc_names(dir.path());
        EXPECT_FALSE(names.count("x")) << bad;
        EXPECT_FALSE(names.count("Big Box")) << bad;
    }
}

TEST(ReportLogs, SafeSettings) {
    // The computer name is dropped, plain values pass, and the channel is cut to its kind so that
    // the whisper target does not get out.
    const Json in = {{"pcName", "x"}, {"talkSpeed", 2}, {"lastChannel", "whisper:Aelric"}, {"enabled", true}};
    EXPECT_EQ(dump_json(reports::safe_settings(in)), R"({"talkSpeed": 2, "lastChannel": "whisper", "enabled": true})");
    EXPECT_EQ(dump_json(reports::safe_settings(Json())), "{}");
    EXPECT_EQ(dump_json(reports::safe_settings(Json::array())), "{}");
    // The kind is the leading word in lowercase; leading spaces, empty text and null give no
    // value.
    EXPECT_EQ(reports::_channel_kind(Json("  party")), std::nullopt);
    EXPECT_EQ(reports::_channel_kind(Json("Raid now")), "raid");
    EXPECT_EQ(reports::_channel_kind(Json("")), std::nullopt);
    EXPECT_EQ(reports::_channel_kind(Json()), std::nullopt);
}

TEST(ReportLogs, ClockTimes) {
    FakeClock clock;
    clock.set_utc_offset(3600);
    // The result is dereferenced unchecked, so pass only valid times to this helper; bad ones go
    // to _stamp directly.
    const auto at = [&](const char* text) { return *reports::_stamp(text, clock); };
    const double t0 = at("2026-03-01 10:00:00");
    // Fractions of a second are cut off, and a T may stand between date and time.
    EXPECT_EQ(at("2026-03-01T10:00:05.250"), t0 + 5);
    for (const char* bad : {"2026-02-30 10:00:00", "2026-13-01 10:00:00", "2026-01-01 24:00:00", "2026-01-01 10:61:00"})
        EXPECT_EQ(reports::_stamp(bad, clock), std::nullopt) << bad;
    EXPECT_TRUE(reports::_stamp("2028-02-29 00:00:00", clock).has_value());

    const reports::LogLines logs = {
        {"a.log", {"2026-03-01 10:00:10 start", "bad 2026-02-30 10:00:00 and 2026-03-01 10:00:20,5"}},
        {"b.log", {"2026-03-01 10:00:00 first"}}};
    // Without sessions the zero point is the earliest valid time over all logs. That is 10:00:00
    // in b.log, so a.log starts at +10s although it comes first.
    const auto plain = reports::_clock_offsets(logs, {}, clock);
    EXPECT_EQ(plain[0].second[0], "+10s start");
    // An impossible date is still hidden as [time], and the ",5" goes with the time before it.
    EXPECT_EQ(plain[0].second[1], "bad [time] and +20s");
    EXPECT_EQ(plain[1].second[0], "+0s first");

    const Json entries = Json::parse(R"([
        {"session": "x", "kind": "session_start", "at": )" + std::to_string(t0 + 5) + R"(},
        {"session": "x", "kind": "session_end", "at": )" + std::to_string(t0 + 12.5) + R"(},
        {"kind": "note"},
        {"session": "y", "kind": "session_start", "at": )" + std::to_string(t0 + 100) + R"(}])");
    const auto sessions = reports::_sessions(entries);
    // The note has no session but still takes a label, so y is S3. It has no start time either, so
    // the timeline holds two entries.
    ASSERT_EQ(sessions.labels.size(), 3u);
    EXPECT_EQ(sessions.labels[2].second, "S3");
    ASSERT_EQ(sessions.timeline.size(), 2u);
    EXPECT_EQ(sessions.timeline[1].label, "S3");
    const auto timed = reports::_clock_offsets(logs, sessions.timeline, clock);
    // Session S1 runs from t0 + 5 to t0 + 12.5, so t0 + 10 lies five seconds into it.
    EXPECT_EQ(timed[0].second[0], "S1 +5s start");
    EXPECT_EQ(timed[0].second[1], "bad [time] and S1 end +8s");  // 7.5 rounds to even
    EXPECT_EQ(timed[1].second[0], "before WoW first");
    // Session y has no end entry, so a later time is still counted from its start: 130 - 100 = 30.
    EXPECT_EQ(reports::_session_label(sessions.timeline, t0 + 130), "S3 +30s");
}

}  // namespace
}  // namespace nim
