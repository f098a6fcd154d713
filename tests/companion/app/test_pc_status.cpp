// The status rules as tables: one row per rule and per edge case, the rows and the gear's
// "!" from the same snapshots, and the pop-up rewording.
#include "pc_status.hpp"

#include "pc_models.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

// Builds a snapshot in which all is well and lays the given keys over it, so a row names only what
// differs: snap({{"wow", false}}) is a healthy PC without WoW. It can change or add a key but not
// remove one, so rows that need keys to be absent pass a plain object.
Json snap(Json extra) {
    Json s = {{"started", true}, {"voice_on", true}, {"ptt_set", true}, {"model_ready", true}, {"wow", true}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// The order of the rules is part of what is tested. Rows such as "1 before 5" and "start error
// before privacy" meet two conditions at once and pin which one wins, so moving a rule in
// status_line should fail here.
TEST(StatusRules, FirstMatchingRuleGivesTheLine) {
    struct Row {
        // Numbers give the rule a row belongs to. The text is added to each failed check, since
        // the loop alone wouldn't tell which row failed.
        const char* why;
        Json snapshot;
        std::string text;
        std::string colour;
        bool warn;
    };
    // The null label is fine for the graphics card pack, whose name comes from "what". Share 0.5
    // shows as 50%.
    const Json gpu = {{"what", "gpu"}, {"needed", true}, {"label", nullptr}, {"share", 0.5}};
    // Several rows feed missing or odd values. A share of 0.999 is cut to 99%, so 100% isn't shown
    // early; a missing share or the text "half" counts as 0%. A download that isn't needed is
    // passed over. A "wow" that is an array and a "recording" that is text both count as false,
    // and a snapshot that isn't an object gives the same line as an empty one.
    const Row rows[] = {
        {"1", snap({{"start_error", "ports"}}), "Couldn't start, restart Nimbrel", "error", true},
        {"1 before 5", snap({{"start_error", "x"}, {"wow_needs_rights", true}}), "Couldn't start, restart Nimbrel",
         "error", true},
        {"2", Json::object(), "Starting\u2026", "busy", false},
        {"3", snap({{"voice_on", false}, {"rights_off", true}, {"deck_paired", true}}),
         "Off: WoW needs administrator rights. Turn on in \u2699 \u2192 This PC", "off", true},
        {"4 alone", {{"started", true}}, "Voice off, turn on in \u2699 \u2192 This PC", "off", true},
        {"privacy unanswered", snap({{"privacy_pending", true}, {"wow_needs_rights", true}}),
         "Finish the privacy screen to start.", "nowow", true},
        {"privacy unanswered, voice off", {{"started", true}, {"privacy_pending", true}},
         "Finish the privacy screen to start.", "nowow", true},
        {"start error before privacy", snap({{"start_error", "x"}, {"privacy_pending", true}}),
         "Couldn't start, restart Nimbrel", "error", true},
        {"5 voice off", snap({{"voice_on", false}, {"deck_paired", true}, {"wow_needs_rights", true}}),
         "WoW runs as administrator, see \u2699", "error", true},
        {"6 gpu", snap({{"download", gpu}}), "Downloading the Graphics card pack\u2026 50%", "busy", false},
        {"6 model cut toward zero",
         snap({{"download", {{"what", "large-v3"}, {"needed", true}, {"label", "Accurate"}, {"share", 0.999}}}}),
         "Downloading the Accurate model\u2026 99%", "busy", false},
        {"6 no label", snap({{"download", {{"what", "x"}, {"needed", true}}}}),
         "Downloading a speech model\u2026 0%", "busy", false},
        {"6 not needed: ignored", snap({{"download", {{"what", "small.en"}, {"needed", false}, {"share", 0.3}}}}),
         "WoW on this PC", "ok", false},
        {"6 share a text", snap({{"download", {{"what", "gpu"}, {"needed", true}, {"share", "half"}}}}),
         "Downloading the Graphics card pack\u2026 0%", "busy", false},
        {"7", snap({{"ptt_set", false}}), "Choose push-to-talk in \u2699", "nowow", true},
        {"8 engine", snap({{"engine_loading", true}}), "Loading speech model\u2026", "busy", false},
        {"8 model", snap({{"model_loading", true}, {"model_ready", false}}), "Loading speech model\u2026", "busy",
         false},
        {"9", snap({{"model_error", "missing"}, {"model_ready", false}}), "Speech model not loaded", "error", true},
        {"9 ready model wins", snap({{"model_error", "boom"}}), "WoW on this PC", "ok", false},
        {"10", snap({{"mic_missing", true}}), "Microphone not found", "error", true},
        {"11 voice off, no activity",
         {{"started", true}, {"deck_paired", true}, {"deck_connected", true}, {"last_ptt", "deck"}, {"recording", true}},
         "Streaming to your Steam Deck", "pc", false},
        {"11 listening", snap({{"deck_connected", true}, {"last_ptt", "deck"}, {"recording", true}}),
         "Listening\u2026", "pc", false},
        {"12 ignores the activity", snap({{"filling", "Accurate"}, {"recording", true}}), "Loading speech model\u2026",
         "busy", false},
        {"13", snap({}), "WoW on this PC", "ok", false},
        {"13 listening", snap({{"recording", true}}), "Listening\u2026", "ok", false},
        {"13 writing", snap({{"busy", true}}), "Writing it down\u2026", "ok", false},
        {"14", snap({{"wow", false}}), "No WoW detected", "nowow", false},
        {"14 wrong types", snap({{"wow", Json::array({1})}, {"recording", "yes"}}), "No WoW detected", "nowow", false},
        {"not an object", Json::array({1, 2}), "Starting\u2026", "busy", false},
    };
    for (const Row& r : rows) {
        const status_line_t line = status_line(r.snapshot);
        EXPECT_EQ(line.text, r.text) << r.why;
        EXPECT_EQ(line.colour, r.colour) << r.why;
        EXPECT_EQ(line.warn, r.warn) << r.why;
    }
    // In JSON the colour name becomes a hex value for drawing, and the name itself moves to
    // "kind". Both must agree with the line's colour.
    EXPECT_EQ(status_line(snap({})).to_json(),
              (Json{{"text", "WoW on this PC"}, {"colour", "#4ade80"}, {"warn", false}, {"kind", "ok"}}));
}

// All three rows and the gear's mark are computed from the same snapshot, so they can't be tested
// into disagreement. In this table the gear is true exactly where at least one of the three rows
// ends in true.
TEST(StatusRules, RowsAndGear) {
    struct Row {
        const char* why;
        Json snapshot;
        // Expected results for this PC, the Deck and push-to-talk, each starting with the name of
        // its dot's colour. Push-to-talk has no dot, hence the nullopt.
        settings_row this_pc, deck, ptt;
        bool gear;
    };
    // A number such as 2.1 gets a "v" in front, "development copy" stays as it is, and an empty
    // version adds nothing after "Paired". A missing deck_link_on counts as on; only an explicit
    // false turns the paired Deck's dot off. That dot is "ok" only with both a connection and WoW,
    // and "nowow" when either is lacking.
    const Row rows[] = {
        {"nothing but started", {{"started", true}, {"version", "1.4.0"}},
         {"off", "v1.4.0", false, true}, {"off", "Not paired", false, false}, {std::nullopt, "Not set", false, false},
         true},
        {"update ready, all well", snap({{"update_ready", true}, {"ptt_text", "F8"}, {"version", "1.0"}}),
         {"nowow", "Update ready", true, true}, {"off", "Not paired", false, false}, {std::nullopt, "F8", false, false},
         true},
        {"link on missing, paired, connected, WoW",
         snap({{"deck_paired", true}, {"deck_connected", true}, {"deck_version", ""}, {"version", "development copy"}}),
         {"ok", "development copy", false, false}, {"ok", "Paired", false, false},
         {std::nullopt, "Not set", false, false}, false},
        {"paired Deck not connected, no WoW",
         snap({{"deck_paired", true}, {"deck_version", "2.1"}, {"wow", false}, {"deck_link_on", true}}),
         {"nowow", "", false, false}, {"nowow", "Paired \u00b7 v2.1", false, false},
         {std::nullopt, "Not set", false, false}, false},
        {"link off", snap({{"deck_paired", true}, {"deck_connected", true}, {"deck_link_on", false}}),
         {"ok", "", false, false}, {"off", "Paired", false, false}, {std::nullopt, "Not set", false, false}, false},
        {"connected, no WoW", snap({{"deck_paired", true}, {"deck_connected", true}, {"wow", false}}),
         {"nowow", "", false, false}, {"nowow", "Paired", false, false}, {std::nullopt, "Not set", false, false},
         false},
        {"no push-to-talk", snap({{"ptt_set", false}}), {"nowow", "", false, true}, {"off", "Not paired", false, false},
         {std::nullopt, "Not set", true, true}, true},
        {"loading", snap({{"engine_loading", true}}), {"busy", "", false, false},
         {"off", "Not paired", false, false}, {std::nullopt, "Not set", false, false}, false},
        {"rights refused, Deck paired", {{"started", true}, {"rights_off", true}, {"deck_paired", true}},
         {"off", "", false, true}, {"nowow", "Paired", false, false}, {std::nullopt, "Not set", false, false}, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(this_pc_row(r.snapshot), r.this_pc) << r.why;
        EXPECT_EQ(deck_row(r.snapshot), r.deck) << r.why;
        EXPECT_EQ(ptt_row(r.snapshot), r.ptt) << r.why;
        EXPECT_EQ(gear_warn(r.snapshot), r.gear) << r.why;
    }
    // The healthy snapshot alone would give an "ok" dot, so "error" can only come from the second
    // argument.
    EXPECT_EQ(this_pc_row(snap({}), status_line_t{"x", "error", true}).dot, "error") << "the line given is used";
    // A paired Deck that isn't connected has the "nowow" dot, written here as its hex value. The
    // push-to-talk row below has no dot and must give a JSON null, not an empty text.
    EXPECT_EQ(deck_row({{"deck_paired", true}}).to_json()["dot"], "#fb923c");
    EXPECT_EQ(ptt_row(Json::object()).to_json()["dot"], nullptr);
    // A version that isn't text is shown as nothing and must not throw.
    EXPECT_EQ(shown_version(42), "");
}

TEST(StatusRules, PopUpTextsInPlayerWords) {
    // The whole expected body: the technical reason after the colon in the original text is gone,
    // and the player is told where to look instead.
    const std::string mic = "Recording didn't start. Check your microphone in \u2699 Settings \u2192 Push-to-talk.";
    struct Row {
        std::string title, body, title_out, body_out;
    };
    // A failed download keeps its body if the reason is one of PLAIN_PROBLEMS; a raw one such as
    // "HTTP 503" replaces the whole body with the connection advice. Text after "didn't go
    // through" is cut and a hint to try again is added. "GPU pack" is reworded at each place it
    // occurs, in title and body alike, and a pop-up that matches nothing passes unchanged.
    const Row rows[] = {
        {"Download failed", "Accurate didn't download. " + PLAIN_PROBLEMS[3], "Download failed",
         "Accurate didn't download. " + PLAIN_PROBLEMS[3]},
        {"Download failed", "GPU pack didn't download. HTTP 503", "Download failed",
         "Check your internet connection and try again."},
        {"Microphone problem", "Recording didn't start: device busy", "Microphone problem", mic},
        {"Nimbrel", "That message didn't go through: timeout", "Nimbrel", "That message didn't go through. Try again."},
        {"Nimbrel", "GPU pack ready. Speech now runs on your graphics card.", "Nimbrel",
         "Graphics card pack ready. Speech now runs on your graphics card."},
        {"GPU pack", "GPU pack, GPU pack", "Graphics card pack", "Graphics card pack, Graphics card pack"},
        {"WRAP IT UP!", "3 s left", "WRAP IT UP!", "3 s left"},
    };
    // Titles repeat across the rows, so the incoming body is what identifies a failed one.
    for (const Row& r : rows) {
        const auto [title, body] = plain_toast(r.title, r.body);
        EXPECT_EQ(title, r.title_out) << r.body;
        EXPECT_EQ(body, r.body_out) << r.body;
    }
}

}  // namespace
}  // namespace nim
