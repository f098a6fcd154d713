/*
 * Checks push-to-talk and controller input logic with GoogleTest, without a device or a real
 * clock: time, held keys and pad bits are plain arguments. Combinations are first read from JSON,
 * folded, named and checked against the keyboard and grid rules; later tests hand such
 * combinations to objects that watch a series of snapshots. Those objects keep state between
 * feeds, so the order and times of the calls are part of each case. Tables run in loops with
 * non-fatal expectations, so one failing row does not hide the rows after it.
 */
#include "pc_ptt.hpp"

#include "nim_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using nim::Combo;
using nim::Json;
using nim::KeySet;
using nim::PadBits;

namespace nim {
// Readable failures: a combination prints as its stored form.
void PrintTo(const Combo& combo, std::ostream* os) { *os << dump_json(combo.to_json()); }
}  // namespace nim

namespace {

// Windows virtual-key codes. 16, 17 and 18 are the side-neutral Shift, Ctrl and Alt, the codes
// that the left and right variants 160 to 165 are folded to.
constexpr nim::KeyCode F = 70, G = 71, W = 87, CTRL = 17, SHIFT = 16, ALT = 18;
const KeySet NONE;

// A text that does not parse fails the test here but does not stop it: the caller gets a null
// Json, which Combo::from_json turns into the empty combination.
Json parse(const std::string& text) {
    auto value = nim::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// The two builders each fill one side and leave the other empty. Rows that need keys and pad bits
// together call the Combo constructor directly.
Combo keys(KeySet codes) { return Combo(std::move(codes)); }
Combo pad(PadBits bits) { return Combo({}, bits); }

}  // namespace

// ---- Combo ------------------------------------------------------------------------------

TEST(Combo, ReadsStoredAndHandEditedForms) {
    // The pad mask is an unsigned 64-bit value, so 18446744073709551615 and -1 both read as this
    // one. Key codes have a narrower upper limit: 9223372036854775808 is already refused as a key.
    const PadBits all = ~PadBits{0};
    const std::pair<const char*, Combo> rows[] = {
        // the stored forms
        {R"({"keys": [17, 70], "pad": 0})", keys({CTRL, F})},
        {R"({"keys": [], "pad": 768})", pad(768)},
        {R"({"keys": [], "pad": 0})", Combo()},
        // left Ctrl folded, a pad beside keys dropped
        {R"({"keys": [162, 70], "pad": 4096})", keys({CTRL, F})},
        {R"({"keys": null, "pad": 512})", pad(512)},
        {R"({"pad": 512})", pad(512)},
        {R"({})", Combo()},
        // not an object
        {R"("Ctrl+F")", Combo()},
        {R"([17, 70])", Combo()},
        {"42", Combo()},
        {"null", Combo()},
        // elements as int() reads them
        {R"({"keys": [" 70 ", 17.9]})", keys({CTRL, F})},
        {R"({"keys": [true, "+6_5"]})", keys({65})},      // true is 1, the left mouse button
        {R"({"keys": [-5]})", keys({-5})},
        {R"({"pad": 768.9})", pad(768)},
        {R"({"pad": "\t768 "})", pad(768)},
        {R"({"pad": true})", pad(1)},
        {R"({"pad": 18446744073709551615})", pad(all)},
        {R"({"pad": -1})", pad(all)},                      // a mask no controller matches
        {R"({"pad": ""})", Combo()},                       // falsy: 0
        // elements int() refuses, or beyond 64 bits: nothing at all
        {R"({"keys": ["x"]})", Combo()},
        {R"({"keys": [null, 70]})", Combo()},
        {R"({"keys": [{}]})", Combo()},
        {R"({"keys": [[70]]})", Combo()},
        {R"({"keys": ["12.5"]})", Combo()},
        {R"({"keys": ["1__0"]})", Combo()},
        {R"({"keys": [18446744073709551616]})", Combo()},
        {R"({"keys": [9223372036854775808]})", Combo()},
        {R"({"keys": [1e300]})", Combo()},
        {R"({"keys": "70"})", Combo()},
        {R"({"keys": {"70": 1}})", Combo()},
        {R"({"keys": [70], "pad": "x"})", Combo()},
        {R"({"pad": [768]})", Combo()},
        {R"({"pad": 1e30})", Combo()},
        {R"({"pad": -1e30})", Combo()},
        // only ignored keys
        {R"({"keys": [1, 2]})", Combo()},
        {R"({"keys": [91, 92], "pad": 256})", pad(256)},
    };
    // The result is declared outside the macro so that it stays the empty combination if from_json
    // throws; the row is then still compared and its text printed.
    for (const auto& [text, want] : rows) {
        Combo got;
        EXPECT_NO_THROW(got = Combo::from_json(parse(text))) << text;
        EXPECT_EQ(got, want) << text;
    }
    // A negative mask never matches a reading.
    const Combo negative = Combo::from_json(parse(R"({"pad": -1})"));
    // A pad combination needs each of its bits in the reading, and even these two masks together
    // leave some of the 64 bits unset.
    EXPECT_FALSE(negative.held(NONE, nim::PAD_ALL | nim::GRID_KEY_BITS));
}

// Each row is checked in both directions. The first one is built as F, Ctrl but written as 17, 70,
// so the stored order does not depend on the order of entry.
TEST(Combo, StoredFormRoundTrips) {
    const std::pair<Combo, const char*> rows[] = {
        {keys({F, CTRL}), R"({"keys": [17, 70], "pad": 0})"},
        {pad(nim::PAD_LB | nim::PAD_RB), R"({"keys": [], "pad": 768})"},
        {Combo(), R"({"keys": [], "pad": 0})"},
        {pad(~PadBits{0}), R"({"keys": [], "pad": 18446744073709551615})"},
    };
    for (const auto& [combo, text] : rows) {
        EXPECT_EQ(nim::dump_json(combo.to_json()), text);
        EXPECT_EQ(Combo::from_json(parse(text)), combo) << text;
    }
    // As companion.json holds them, beside other settings.
    const Json settings = parse(R"({"ptt_keys": {"keys": [162, 70], "pad": 4096},)"
                                R"( "ptt_pad": {"keys": [], "pad": 768}, "panel_keys": "x"})");
    // Reading normalises, so writing back need not give the text that was read: 162 becomes 17,
    // and pad 4096 is lost because keys are present.
    const Combo read = Combo::from_json(settings["ptt_keys"]);
    EXPECT_EQ(read.describe(), "Ctrl+F");
    EXPECT_EQ(nim::dump_json(read.to_json()), R"({"keys": [17, 70], "pad": 0})");
    EXPECT_EQ(Combo::from_json(settings["ptt_pad"]).describe(), "LB+RB");
    EXPECT_EQ(Combo::from_json(settings["panel_keys"]).describe(), "Not set");
    // A setting absent from the file arrives as a null Json and must read as the empty
    // combination, just as the malformed "panel_keys" does.
    EXPECT_EQ(Combo::from_json(settings.value("panel_pad", Json())), Combo());
}

// Modifiers come first as Ctrl, Shift, Alt, whatever the order given, and the other keys follow by
// code: G, F, Alt gives "Alt+F+G". Buttons have a fixed order of their own, in which the D-pad
// comes before LT and LT before R5.
TEST(Combo, Describe) {
    const std::pair<Combo, const char*> rows[] = {
        {Combo(), "Not set"},
        {keys({F, SHIFT, CTRL}), "Ctrl+Shift+F"},
        {keys({ALT, SHIFT, 116}), "Shift+Alt+F5"},
        {keys({G, F, ALT}), "Alt+F+G"},
        {keys({192}), "`"},
        {keys({124}), "F13"},
        {keys({5, 4}), "Middle mouse+Mouse button 4"},
        {pad(nim::PAD_A | nim::PAD_RB | nim::PAD_LB), "LB+RB+A"},
        {pad(nim::PAD_R5 | nim::PAD_UP | nim::PAD_LT), "D-pad up+LT+R5"},
        {Combo({F}, nim::PAD_A), "F"},  // keys decide; the pad plays no part
    };
    for (const auto& [combo, text] : rows) EXPECT_EQ(combo.describe(), text);
    // A caller can supply its own key names. The function is asked for modifiers too, so Ctrl
    // appears as "<17>" instead of its built-in name.
    const auto layout = [](nim::KeyCode k) { return "<" + std::to_string(k) + ">"; };
    EXPECT_EQ(keys({F, CTRL}).describe(layout), "<17>+<70>");
}

// The rows sit on the edges of the named ranges. A function key's number is its code minus 111, so
// 124 is F13 and 135 is F24, while 136 falls back to "Key 136". 47 lies just below the digits, and
// a negative code still gets a name.
TEST(Combo, DefaultKeyNames) {
    const std::pair<nim::KeyCode, const char*> rows[] = {
        {4, "Middle mouse"}, {6, "Mouse button 5"}, {13, "Enter"}, {27, "Esc"},
        {145, "Scroll Lock"}, {192, "`"},         {48, "0"},       {57, "9"},
        {65, "A"},           {90, "Z"},           {96, "Numpad 0"}, {105, "Numpad 9"},
        {112, "F1"},         {124, "F13"},        {135, "F24"},    {136, "Key 136"},
        {47, "Key 47"},      {91, "Key 91"},      {-5, "Key -5"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(nim::default_key_name(code), name) << code;
}

TEST(Combo, FoldsKeysAndTellsWhatIsHeld) {
    // Mouse buttons 1 and 2 and the Windows keys 91 and 92 are dropped. Each left and right pair
    // becomes one code, so eleven inputs leave four keys.
    EXPECT_EQ(nim::fold_keys({1, 2, 91, 92, 160, 161, 162, 163, 164, 165, F}),
              (KeySet{SHIFT, CTRL, ALT, F}));
    // Plain int lists are accepted as well as key codes, with the same folding.
    EXPECT_EQ(nim::fold_keys(std::vector<int>{162, 70}), (KeySet{CTRL, F}));

    const Combo ctrl_f = keys({CTRL, F});
    EXPECT_TRUE(ctrl_f.held({CTRL, F, SHIFT}, 0));  // more held does no harm
    // The missing Ctrl cannot be made up for by buttons, even with the whole pad held.
    EXPECT_FALSE(ctrl_f.held({F}, nim::PAD_ALL));
    const Combo lb_rb = pad(nim::PAD_LB | nim::PAD_RB);
    EXPECT_TRUE(lb_rb.held(NONE, nim::PAD_LB | nim::PAD_RB | nim::PAD_A));
    EXPECT_FALSE(lb_rb.held({F}, nim::PAD_LB));
    EXPECT_TRUE(Combo({F}, nim::PAD_A).held({F}, 0));  // a key combination ignores its pad
    // The empty combination needs its own rule: an empty set is contained in any reading, so a
    // bare subset test would report it as held all the time.
    EXPECT_FALSE(Combo().held({F}, nim::PAD_ALL));
    EXPECT_TRUE(Combo().empty());
    EXPECT_FALSE(pad(1).empty());
}

// The order of the checks shows in the rows. Ctrl+F+Enter has two ordinary keys and gets the "one
// key" message, so the count is judged before the chat keys; Shift+Enter passes the count and is
// then refused for Enter.
TEST(Combo, KeyboardRules) {
    const char* const add = "Add a key to Ctrl, Shift or Alt.";
    const char* const one = "Use one key, optionally with Ctrl, Shift or Alt.";
    const char* const chat = "Enter and Esc are used by WoW's chat box. Pick another key.";
    const std::pair<KeySet, std::optional<std::string>> rows[] = {
        {{}, add},
        {{CTRL}, add},
        {{CTRL, SHIFT, ALT}, add},
        {{F, G}, one},
        {{CTRL, F, 13}, one},
        {{SHIFT, 13}, chat},
        {{27}, chat},
        {{CTRL, F}, std::nullopt},
        {{4}, std::nullopt},
        {{124}, std::nullopt},
    };
    for (const auto& [codes, want] : rows)
        EXPECT_EQ(nim::valid_keyboard_combo(codes), want) << keys(codes).describe();
}

TEST(Combo, ControllerParts) {
    // A stored controller part holding a key must pass the keyboard rules.
    EXPECT_EQ(nim::controller_part(keys({124})), keys({124}));
    // Ctrl alone breaks the keyboard rules, so the controller part becomes empty instead of
    // keeping a combination that a bare Ctrl press would trigger.
    EXPECT_EQ(nim::controller_part(keys({CTRL})), Combo());
    EXPECT_EQ(nim::controller_part(Combo({124}, 768)), keys({124}));
    EXPECT_EQ(nim::controller_part(pad(768)), pad(768));
    // A part held by a key has no pad bits to show, so the result is 0 even though F13 has a tick
    // of its own in the grid.
    EXPECT_EQ(nim::grid_bits(keys({124})), 0u);
    EXPECT_EQ(nim::grid_bits(pad(768)), 768u);
    // The pair is keyboard part first, controller part second. With keys present the whole
    // combination goes to the keyboard side and its pad bits are dropped.
    EXPECT_EQ(nim::split_combo(Combo({CTRL, F}, 768)), std::pair(keys({CTRL, F}), Combo()));
    EXPECT_EQ(nim::split_combo(pad(768)), std::pair(Combo(), pad(768)));
}

TEST(Combo, GridRules) {
    const char* const tick = "Tick at least one button.";
    const char* const alone = "F13 to F16 work on their own. Tick just one.";
    const char* const most = "Use at most 5 buttons.";
    // These are bits 24, 25 and 27. The ticks for F13 to F16 stand for keys, not buttons: bit 24
    // becomes key 124 and bit 27 becomes key 127.
    const PadBits f13 = 16777216, f14 = 33554432, f16 = 134217728;
    const PadBits five = nim::PAD_A | nim::PAD_B | nim::PAD_X | nim::PAD_Y | nim::PAD_LB;
    // The grid is stricter than from_json, which reads true as 1 and accepts numeric strings; here
    // both are refused. Whole-number floats such as 768.0 pass, 768.5 does not. One unknown bit
    // refuses the whole mask, as with A plus 2048, and the unknown bits 22 and 28 lie on either
    // side of the F13 to F16 ticks.
    const std::pair<Json, nim::GridChoice> rows[] = {
        {0, {std::nullopt, tick}},
        {-1, {std::nullopt, tick}},
        {-768, {std::nullopt, tick}},
        {1024, {std::nullopt, tick}},
        {nim::PAD_A | 2048, {std::nullopt, tick}},
        {PadBits{1} << 22, {std::nullopt, tick}},
        {PadBits{1} << 28, {std::nullopt, tick}},
        {~PadBits{0}, {std::nullopt, tick}},
        {768.5, {std::nullopt, tick}},
        {true, {std::nullopt, tick}},
        {"768", {std::nullopt, tick}},
        {nullptr, {std::nullopt, tick}},
        {f13 | nim::PAD_A, {std::nullopt, alone}},
        {f13 | f14, {std::nullopt, alone}},
        {five | nim::PAD_RB, {std::nullopt, most}},
        {nim::PAD_ALL, {std::nullopt, most}},
        {five, {pad(five), std::nullopt}},
        {768.0, {pad(768), std::nullopt}},
        {nim::PAD_R5, {pad(nim::PAD_R5), std::nullopt}},
        {f16, {keys({127}), std::nullopt}},
        {f13, {keys({124}), std::nullopt}},
    };
    // In each row just one side is set, either the combination or the message. Both are compared,
    // so a result that carried a message along with a valid combination would fail.
    for (const auto& [ticks, want] : rows) {
        const auto got = nim::combo_from_grid(ticks);
        EXPECT_EQ(got.combo, want.combo) << ticks;
        EXPECT_EQ(got.problem, want.problem) << ticks;
    }
}

// Every key or button must belong to the menu set: W, A, S and D together qualify, but W+F does
// not, nor does A with the Menu button. Shift is allowed beside such a key, Ctrl is not, and Shift
// alone is not enough.
TEST(Combo, MenuCombinations) {
    const std::pair<Combo, bool> rows[] = {
        {Combo(), false},
        {keys({SHIFT, W}), true},
        {keys({CTRL, W}), false},
        {keys({ALT, 13}), false},
        {keys({SHIFT}), false},
        {keys({W, 65, 83, 68}), true},
        {keys({5}), true},
        {keys({W, F}), false},
        {pad(nim::PAD_A | nim::PAD_B), true},
        {pad(nim::MENU_BUTTONS), true},
        {pad(nim::PAD_A | nim::PAD_MENU), false},
        {pad(nim::PAD_LT), false},
    };
    for (const auto& [combo, menu] : rows) EXPECT_EQ(nim::is_menu_combo(combo), menu) << combo.describe();
}

// ---- ComboRecorder ----------------------------------------------------------------------

namespace {

// The zero default lets a row name keys alone, and an empty pair of braces means that everything
// was let go.
struct Snap {
    KeySet keys;
    PadBits pad = 0;
};

// Feeds one snapshot every 10 ms from t0; the answer of each feed.
std::vector<std::optional<Combo>> record(nim::ComboRecorder& rec, double t0,
                                         const std::vector<Snap>& snaps) {
    // Times are computed from the index, not summed up step by step, so rounding errors do not
    // build up over a long list. Feeding goes on after a result, which lets the caller see an
    // answer that came too soon.
    std::vector<std::optional<Combo>> out;
    for (std::size_t i = 0; i < snaps.size(); ++i)
        out.push_back(rec.feed(t0 + static_cast<double>(i) / 100.0, snaps[i].keys, snaps[i].pad));
    return out;
}

// The result once every snapshot was fed (the last must let everything go).
std::optional<Combo> recorded(std::optional<std::string> kind, const std::vector<Snap>& snaps) {
    // The snapshot list must not be empty, since the last answer is read with back(). No value can
    // mean either that the recorder finished before the last snapshot or that it never finished; a
    // kind of nullopt lets keys and buttons both be recorded.
    nim::ComboRecorder rec(1000.0, std::move(kind));
    const auto answers = record(rec, 1000.0, snaps);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i)
        if (answers[i]) return std::nullopt;  // completed early
    return answers.back();
}

}  // namespace

// The first case ends with Ctrl still down and must finish all the same: a key discounted at the
// start does not hold up the end of the recording. In the third case Ctrl is released first, so
// its second press becomes part of the result.
TEST(ComboRecorder, KeyHeldAtStartCountsOnlyAfterRelease) {
    // Ctrl held when recording starts: only F is seen.
    EXPECT_EQ(recorded(std::nullopt, {{{CTRL}}, {{CTRL, F}}, {{CTRL}}}), keys({F}));
    EXPECT_EQ(recorded(std::nullopt, {{{CTRL}}, {{CTRL, F}}, {}}), keys({F}));
    // Let go and pressed again, it counts.
    EXPECT_EQ(recorded(std::nullopt, {{{CTRL}}, {}, {{CTRL}}, {{CTRL, F}}, {}}),
              keys({CTRL, F}));
    // Buttons have no such rule.
    EXPECT_EQ(recorded(std::nullopt, {{{}, nim::PAD_LB}, {}}), pad(nim::PAD_LB));
}

// A smaller set never replaces a bigger one, so the order of letting go does not matter. In the
// last row the buttons are up at the third snapshot while F and G are still down; finishing there
// would make recorded() return nothing, so the recorder must also wait for the keys it ignores.
TEST(ComboRecorder, BiggestSetWinsAndKindsExcludeEachOther) {
    const PadBits A = nim::PAD_A, B = nim::PAD_B;
    const std::pair<std::vector<Snap>, Combo> rows[] = {
        // A, A+B, let go of B, then of A: A+B
        {{{{}, A}, {{}, A | B}, {{}, A}, {}}, pad(A | B)},
        {{{}, {{F}}, {{F, G}}, {{F}}, {}}, keys({F, G})},
        // a tie goes to the later set
        {{{}, {{F}}, {{G}}, {}}, keys({G})},
        {{{{}, A}, {{}, B}, {}}, pad(B)},
        // once one kind is recorded the other is ignored
        {{{}, {{F}}, {{F, G}, A | B}, {}}, keys({F, G})},
        {{{{}, A}, {{F, G}, A}, {{F, G}}, {}}, pad(A)},
    };
    for (const auto& [snaps, want] : rows) EXPECT_EQ(recorded(std::nullopt, snaps), want);
}

TEST(ComboRecorder, KindFilter) {
    // F comes down first, so without a filter the keyboard would claim this recording. With the
    // controller filter LB is recorded although F was there before it.
    const std::vector<Snap> both = {{}, {{F}}, {{F}, nim::PAD_LB}, {}};
    EXPECT_EQ(recorded(std::string(nim::CONTROLLER), both), pad(nim::PAD_LB));
    EXPECT_EQ(recorded(std::string(nim::KEYBOARD), both), keys({F}));
    // Keys alone do not even count as seen while recording the controller.
    nim::ComboRecorder rec(1000.0, std::string(nim::CONTROLLER));
    EXPECT_EQ(rec.feed(1000.0, {F}, 0), std::nullopt);
    EXPECT_EQ(rec.feed(1016.0, {F}, 0), Combo());  // timed out
}

// The start time is the constructor's argument, not the first feed. No value means still
// recording, while an empty combination means that the recorder gave up, so callers must tell the
// two apart.
TEST(ComboRecorder, TimesOutOnlyWhenNothingWasSeen) {
    nim::ComboRecorder idle(1000.0);
    EXPECT_EQ(idle.feed(1000.0, NONE, 0), std::nullopt);
    EXPECT_EQ(idle.feed(1015.0, NONE, 0), std::nullopt);  // exactly 15 s: still waiting
    EXPECT_EQ(idle.feed(1015.01, NONE, 0), Combo());

    nim::ComboRecorder slow(1000.0);
    EXPECT_EQ(slow.feed(1000.0, NONE, 0), std::nullopt);
    // The first key arrives 14 s after the start, inside the limit. From then on the time-out no
    // longer applies, and the recording ends when F is released.
    EXPECT_EQ(slow.feed(1014.0, {F}, 0), std::nullopt);
    EXPECT_EQ(slow.feed(1020.0, {F}, 0), std::nullopt);  // held past the time-out
    EXPECT_EQ(slow.feed(1020.01, NONE, 0), keys({F}));
}

// ---- PushToTalk, DualPushToTalk ---------------------------------------------------------

TEST(DualPushToTalk, TalksWhileEitherPartIsHeld) {
    nim::DualPushToTalk ptt(keys({F}), pad(nim::PAD_LB));
    EXPECT_FALSE(ptt.empty());
    EXPECT_EQ(ptt.source(), std::nullopt);
    double t = 0.0;
    // Each call moves the shared clock on by 10 ms, so the calls must stay in this order.
    const auto feed = [&](KeySet k, PadBits p) { return ptt.feed(t += 0.01, k, p); };
    EXPECT_EQ(feed({F}, 0), "start");
    EXPECT_EQ(ptt.source(), nim::KEYBOARD);
    EXPECT_EQ(feed({F}, nim::PAD_LB), std::nullopt);
    EXPECT_EQ(feed({}, nim::PAD_LB), std::nullopt);  // F let go, LB still held
    EXPECT_EQ(feed({}, 0), "stop");
    // The source is settled when talking starts. LB kept the talk going after F was released, but
    // that does not change the source to the controller.
    EXPECT_EQ(ptt.source(), nim::KEYBOARD);  // kept after "stop"
    EXPECT_EQ(feed({}, 0), std::nullopt);
    EXPECT_EQ(feed({F}, nim::PAD_LB), "start");
    EXPECT_EQ(ptt.source(), nim::CONTROLLER);  // both: the controller
    EXPECT_EQ(feed({}, 0), "stop");

    // The keyboard part sees no pad bits.
    nim::DualPushToTalk odd(pad(nim::PAD_A), Combo());
    EXPECT_EQ(odd.feed(0.0, NONE, nim::PAD_A), std::nullopt);
    EXPECT_TRUE(nim::DualPushToTalk(Combo(), Combo()).empty());
}

// The slot decides the source, not the device: F13 arrives as a key press but is reported as the
// controller. Holding every pad button neither starts the talk nor keeps it going.
TEST(DualPushToTalk, ControllerKeyIsHeldByTheKeyboardAlone) {
    nim::DualPushToTalk ptt(Combo(), keys({124}));  // F13 from the controller's software
    EXPECT_EQ(ptt.feed(0.00, NONE, nim::PAD_ALL), std::nullopt);
    EXPECT_EQ(ptt.feed(0.01, {124}, 0), "start");
    EXPECT_EQ(ptt.source(), nim::CONTROLLER);
    EXPECT_EQ(ptt.feed(0.02, NONE, nim::PAD_ALL), "stop");

    // An extra key does no harm, and releasing G while Ctrl+F stays down changes nothing. Losing
    // Ctrl is what ends it.
    nim::PushToTalk single(keys({CTRL, F}));
    EXPECT_EQ(single.feed(0.0, {CTRL, F, G}, 0), "start");
    EXPECT_EQ(single.feed(0.01, {CTRL, F}, 0), std::nullopt);
    EXPECT_EQ(single.feed(0.02, {F}, 0), "stop");
}

// ---- PressToToggle ----------------------------------------------------------------------

TEST(PressToToggle, HoldToOpenForTheController) {
    // The two flags switch on hold-to-open for the keyboard and the controller, in that order.
    nim::PressToToggle opener(keys({CTRL, F}), pad(nim::PAD_LB | nim::PAD_RB), false, true);
    EXPECT_FALSE(opener.hold().at(std::string(nim::KEYBOARD)));
    EXPECT_TRUE(opener.hold().at(std::string(nim::CONTROLLER)));
    const PadBits both = nim::PAD_LB | nim::PAD_RB;
    // Fed every 10 ms from 1000 s: held 0.4 s gives nothing, 0.5 s the toggle, then nothing.
    std::vector<int> toggles;
    // From 101 to 109 just LB is held, which is enough to end the press. The next one starts at
    // 110 and must again last 50 steps, hence 160. Running on to 200 shows that a long hold does
    // not toggle twice.
    for (int i = 0; i <= 200; ++i) {
        const double now = 1000.0 + i / 100.0;
        const bool held = i <= 100 || i >= 110;
        if (opener.feed(now, NONE, held ? both : nim::PAD_LB)) toggles.push_back(i);
    }
    EXPECT_EQ(toggles, (std::vector<int>{50, 160}));  // pressed again at 1.1 s
    EXPECT_EQ(opener.source(), nim::CONTROLLER);
}

TEST(PressToToggle, OneTogglePerPress) {
    nim::PressToToggle opener(keys({CTRL, F}), pad(nim::PAD_LB | nim::PAD_RB));
    EXPECT_EQ(opener.feed(0.00, {CTRL, F}, 0), "toggle");  // no hold: at once
    EXPECT_EQ(opener.source(), nim::KEYBOARD);
    // 768 is LB+RB. The pad joins while the keys are still down, which counts as the same press; a
    // new toggle needs both parts let go first.
    EXPECT_EQ(opener.feed(0.01, {CTRL, F}, 768), std::nullopt);
    EXPECT_EQ(opener.feed(0.02, {}, 0), std::nullopt);
    EXPECT_EQ(opener.feed(0.03, {CTRL, F}, 768), "toggle");
    EXPECT_EQ(opener.source(), nim::CONTROLLER);  // both at once: the controller
    // The keyboard part is held by keys only, the pad part by buttons.
    EXPECT_EQ(opener.feed(0.04, {}, 0), std::nullopt);
    // Half of each combination does not add up to a whole one.
    EXPECT_EQ(opener.feed(0.05, {CTRL}, nim::PAD_LB), std::nullopt);

    nim::PressToToggle by_key(Combo(), keys({125}), false, true);  // F14 from the controller
    EXPECT_EQ(by_key.feed(0.0, NONE, nim::PAD_ALL), std::nullopt);
    EXPECT_EQ(by_key.feed(0.1, {125}, 0), std::nullopt);
    // The wait runs from the first feed that saw the key, at 0.1 s, so 0.5 s are reached at 0.6 s.
    // The controller's hold rule applies although this part is a key.
    EXPECT_EQ(by_key.feed(0.6, {125}, 0), "toggle");
    EXPECT_TRUE(nim::PressToToggle(Combo(), Combo()).empty());
}

// The answer depends on which part opened the window, so one object can say yes for one source and
// no for the other. Without a source it is no.
TEST(PressToToggle, MenuButton) {
    nim::PressToToggle opener(keys({CTRL, F}), pad(nim::PAD_LB | nim::PAD_RB));
    EXPECT_TRUE(opener.menu_button(nim::CONTROLLER));
    EXPECT_FALSE(opener.menu_button(nim::KEYBOARD));
    EXPECT_FALSE(opener.menu_button(std::nullopt));
    nim::PressToToggle menu(keys({SHIFT, W}), pad(nim::PAD_LT));
    EXPECT_TRUE(menu.menu_button(nim::KEYBOARD));
    EXPECT_FALSE(menu.menu_button(nim::CONTROLLER));
}

// ---- PadNavigator, MouseBack ------------------------------------------------------------

namespace {

// Feeds one snapshot every 20 ms (snapshot i at base + i/50 s) and gives "i:move" for every
// move, so timings read as grid steps.
std::vector<std::string> navigate(nim::PadNavigator& nav, const std::vector<PadBits>& snaps,
                                  double base = 1000.0) {
    // Moves from one snapshot share its index. The navigator keeps its state from call to call,
    // but the times start again at base each time.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < snaps.size(); ++i)
        for (const auto& move : nav.feed(base + static_cast<double>(i) / 50.0, snaps[i]))
            out.push_back(std::to_string(i) + ":" + move);
    return out;
}

std::vector<PadBits> held_for(PadBits bits, int steps) {
    std::vector<PadBits> snaps{0};
    snaps.insert(snaps.end(), static_cast<std::size_t>(steps), bits);
    return snaps;  // snapshot 0 is empty, so the press comes at 1
}

// Steps count from the press, which held_for puts at snapshot 1, so step 25 is written as "26:"
// and means 0.5 s held.
std::vector<std::string> at(const std::vector<int>& steps, const std::string& move) {
    std::vector<std::string> out;
    for (const int s : steps) out.push_back(std::to_string(s + 1) + ":" + move);
    return out;
}

}  // namespace

TEST(PadNavigator, DpadRepeatsAfterTheDelay) {
    nim::PadNavigator nav;
    // 0, then 0.5 s, then every 0.12 s: 0.62, 0.74, 0.86, 0.98 s
    EXPECT_EQ(navigate(nav, held_for(nim::PAD_DOWN, 50)), at({0, 25, 31, 37, 43, 49}, "down"));
    nim::PadNavigator select;
    // Select does not repeat: 100 steps are 2 s of holding and still give one move.
    EXPECT_EQ(navigate(select, held_for(nim::PAD_A, 100)), at({0}, "select"));
}

TEST(PadNavigator, PageTurnsSpeedUp) {
    // The wait runs from the feed that gave the last move. After step 25, 0.33 s is 16.5 steps, so
    // the move comes at 42, then at 59. The next would be due at 76, but at step 75 the hold
    // reaches 1.5 s and the shorter wait has already passed. Likewise 120 is followed by 126,
    // because the wait shrinks again at step 125.
    nim::PadNavigator nav;
    // every 0.33 s until 1.5 s held, every 1/6 s from then, every 1/9 s from 2.5 s
    EXPECT_EQ(navigate(nav, held_for(nim::PAD_RB, 151)),
              at({0, 25, 42, 59, 75, 84, 93, 102, 111, 120, 126, 132, 138, 144, 150}, "next"));
    const std::pair<double, double> rows[] = {
        {0.0, 0.33}, {1.49, 0.33}, {1.5, 1.0 / 6.0}, {2.49, 1.0 / 6.0}, {2.5, 1.0 / 9.0}, {9.0, 1.0 / 9.0}};
    for (const auto& [held, every] : rows) EXPECT_DOUBLE_EQ(nim::page_repeat_every(held), every);
}

// The order is fixed by the navigator, not by how the bits are combined: directions first, then
// select, then the page turn.
TEST(PadNavigator, MovesOfOneSnapshotInButtonOrder) {
    nim::PadNavigator nav;
    EXPECT_EQ(navigate(nav, {0, nim::PAD_RB | nim::PAD_A | nim::PAD_UP | nim::PAD_LEFT}),
              (std::vector<std::string>{"1:up", "1:left", "1:select", "1:next"}));
}

TEST(PadNavigator, ButtonsHeldAtTheStartCountAfterRelease) {
    const PadBits LB = nim::PAD_LB, RB = nim::PAD_RB;
    // LB is up at snapshot 2, so its press at 3 counts, while RB has been down since the start and
    // stays silent. RB is up at 5 and counts at 6.
    nim::PadNavigator nav;
    // LB+RB held at the first snapshot: nothing until each was let go and pressed again.
    const std::vector<PadBits> snaps = {LB | RB, LB | RB, RB, LB | RB, LB | RB, LB, LB | RB};
    EXPECT_EQ(navigate(nav, snaps), (std::vector<std::string>{"3:prev", "6:next"}));

    // reset: what is held now gives nothing, B included.
    nim::PadNavigator again;
    EXPECT_EQ(navigate(again, {0, nim::PAD_B}), std::vector<std::string>{});
    // B was pressed but not yet released, so a back move was still pending. The reset must drop
    // it: releasing B at snapshot 1 gives nothing, and Down counts at 3 after its release at 2.
    again.reset(nim::PAD_B | nim::PAD_DOWN);
    EXPECT_EQ(navigate(again, {nim::PAD_B | nim::PAD_DOWN, nim::PAD_DOWN, 0, nim::PAD_DOWN}),
              (std::vector<std::string>{"3:down"}));
}

// Back waits for the release so that B can be part of a combination. Any other button seen during
// the hold cancels it for that whole press, even if that button came first or was let go before B.
TEST(PadNavigator, BackOnReleaseOfBAlone) {
    const PadBits A = nim::PAD_A, B = nim::PAD_B, LB = nim::PAD_LB;
    const std::pair<std::vector<PadBits>, std::vector<std::string>> rows[] = {
        {{0, B, B, 0}, {"3:back"}},
        {{0, B, B | A, 0}, {"2:select"}},
        {{0, B, B | A, B, 0}, {"2:select"}},
        {{0, LB, LB | B, LB, 0}, {"1:prev"}},
        {{0, B | A, 0}, {"1:select"}},
        {{0, B, 0, B, 0}, {"2:back", "4:back"}},
    };
    for (const auto& [snaps, moves] : rows) {
        nim::PadNavigator nav;
        EXPECT_EQ(navigate(nav, snaps), moves);
    }
}

// The repeat stays tied to the press at 10.0. At 9.6 the clock is 0.6 s past the earlier reading
// of 9.0, yet nothing comes, so the step back does not restart the delay. The move comes at 10.5,
// 0.5 s after the press.
TEST(PadNavigator, ClockGoingBackGivesNoRepeat) {
    nim::PadNavigator nav;
    EXPECT_TRUE(nav.feed(9.98, 0).empty());
    EXPECT_EQ(nav.feed(10.0, nim::PAD_UP), std::vector<std::string>{"up"});
    EXPECT_TRUE(nav.feed(9.0, nim::PAD_UP).empty());
    EXPECT_TRUE(nav.feed(9.6, nim::PAD_UP).empty());
    EXPECT_TRUE(nav.feed(10.4, nim::PAD_UP).empty());
    EXPECT_EQ(nav.feed(10.5, nim::PAD_UP), std::vector<std::string>{"up"});
}

TEST(PadNavigator, StickDirections) {
    // A direction needs more than 16000 on its axis: 16000 gives nothing, 16001 gives right. The
    // axes are judged separately, so a diagonal gives two bits, and positive y is up. -32768 is
    // tested because it has no positive counterpart in 16 bits.
    const std::tuple<int, int, PadBits> rows[] = {
        {0, 20000, nim::PAD_UP},
        {0, -20000, nim::PAD_DOWN},
        {-20000, -20000, nim::PAD_DOWN | nim::PAD_LEFT},
        {32767, 32767, nim::PAD_UP | nim::PAD_RIGHT},
        {16000, 0, 0},
        {16001, -16000, nim::PAD_RIGHT},
        {-32768, 0, nim::PAD_LEFT},
        {0, 0, 0},
    };
    for (const auto& [x, y, bits] : rows) EXPECT_EQ(nim::stick_directions(x, y), bits) << x << "," << y;
}

// A press counts once, on the change from up to down. The constructor assumes that the button is
// held. reset(false) declares it up, so the next true counts although the feed before it was also
// true; reset(true) asks for a release first.
TEST(PadNavigator, MouseBackCountsAfterRelease) {
    nim::MouseBack back;
    EXPECT_FALSE(back.feed(true));  // held when built
    EXPECT_FALSE(back.feed(false));
    EXPECT_TRUE(back.feed(true));
    EXPECT_FALSE(back.feed(true));
    back.reset(false);
    EXPECT_TRUE(back.feed(true));
    back.reset(true);
    EXPECT_FALSE(back.feed(true));
}
