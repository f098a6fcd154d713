// The status rules: the first matching rule gives the line, and the rows and the gear's "!"
// follow from the same snapshot.
#include "pc_status.hpp"

#include "pc_models.hpp"

#include <algorithm>
#include <cmath>

namespace nim {
namespace {

// An absent key, or a snapshot that isn't an object, gives a reference to one shared null, so
// callers test the type and need no lookup check. A found value is a reference into the snapshot
// and lives only as long as it does.
const Json& key(const Json& snap, const char* name) {
    static const Json none;
    if (!snap.is_object()) return none;
    const auto it = snap.find(name);
    return it == snap.end() ? none : *it;
}

// A value of another type counts as missing: the number 1 or the text "true" gives the default,
// not true.
bool flag(const Json& snap, const char* name, bool missing = false) {
    const Json& v = key(snap, name);
    return v.is_boolean() ? v.get<bool>() : missing;
}

std::string text(const Json& snap, const char* name) {
    const Json& v = key(snap, name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

const char* const LISTENING = "Listening\u2026";
const char* const WRITING = "Writing it down\u2026";

}  // namespace

std::string colour_hex(std::string_view name) {
    for (const auto& c : COLOURS)
        if (name == c.name) return c.hex;
    return "";
}

Json status_line_t::to_json() const {
    return Json{{"text", text}, {"colour", colour_hex(colour)}, {"warn", warn}, {"kind", colour}};
}

Json settings_row::to_json() const {
    return Json{{"dot", dot ? Json(colour_hex(*dot)) : Json()},
                {"value", value},
                {"value_warn", value_warn},
                {"warn", warn}};
}

// Each rule that returns early may count on every rule above it having failed. With voice off and
// the privacy screen still open, the privacy line is given, not the one about voice.
status_line_t status_line(const Json& s) {
    const bool voice = flag(s, "voice_on");
    if (!text(s, "start_error").empty()) return {"Couldn't start, restart Nimbrel", "error", true};
    if (!flag(s, "started")) return {"Starting\u2026", "busy", false};
    if (flag(s, "privacy_pending")) return {"Finish the privacy screen to start.", "nowow", true};
    // This comes before the plain "Voice off" line because it names the cause, and it shows even
    // with a paired Deck.
    if (!voice && flag(s, "rights_off"))
        return {"Off: WoW needs administrator rights. Turn on in \u2699 \u2192 This PC", "off", true};
    // With a paired Deck, voice off here is a normal state and falls through to the lines about
    // the Deck and WoW. That is why the rules on downloads, models, push-to-talk and the
    // microphone below each test voice again.
    if (!voice && !flag(s, "deck_paired")) return {"Voice off, turn on in \u2699 \u2192 This PC", "off", true};
    if (flag(s, "wow_needs_rights")) return {"WoW runs as administrator, see \u2699", "error", true};
    const Json& download = key(s, "download");
    if (voice && download.is_object() && flag(download, "needed")) {
        std::string what = "a speech model";
        if (text(download, "what") == "gpu") {
            what = "the Graphics card pack";
        } else if (const std::string label = text(download, "label"); !label.empty()) {
            what = "the " + label + " model";
        }
        const Json& share = key(download, "share");
        // A missing share counts as 0, and one outside 0 to 1 is clamped, so 1.2 shows 100%. The
        // percentage is cut, not rounded: 0.999 gives 99%, and 100% appears only at a full share.
        const double part = share.is_number() ? std::clamp(share.get<double>(), 0.0, 1.0) : 0.0;
        const int percent = static_cast<int>(std::trunc(part * 100.0));
        return {"Downloading " + what + "\u2026 " + std::to_string(percent) + "%", "busy", false};
    }
    if (voice && !flag(s, "ptt_set")) return {"Choose push-to-talk in \u2699", "nowow", true};
    // A ready model outranks both a model still loading and a model error, so neither hides the
    // normal line while one can be used. An engine that is loading is shown regardless.
    const bool ready = flag(s, "model_ready");
    if (voice && (flag(s, "engine_loading") || (flag(s, "model_loading") && !ready)))
        return {"Loading speech model\u2026", "busy", false};
    if (voice && !text(s, "model_error").empty() && !ready) return {"Speech model not loaded", "error", true};
    if (voice && flag(s, "mic_missing")) return {"Microphone not found", "error", true};

    status_line_t line;
    if (flag(s, "deck_connected") && text(s, "last_ptt") == "deck") {
        line = {"Streaming to your Steam Deck", "pc", false};
    } else if (voice && !text(s, "filling").empty()) {
        // Returning here keeps the recording and busy texts below from replacing the loading line.
        // Streaming from the Deck is tested first and is not held up by it.
        return {"Loading speech model\u2026", "busy", false};
    } else if (flag(s, "wow")) {
        line = {"WoW on this PC", "ok", false};
    } else {
        line = {"No WoW detected", "nowow", false};
    }
    // Only the text changes. The colour stays that of the line chosen above, so recording without
    // WoW shows "Listening…" in the "nowow" colour. Recording wins when busy is set too.
    if (voice && flag(s, "recording")) {
        line.text = LISTENING;
    } else if (voice && flag(s, "busy")) {
        line.text = WRITING;
    }
    return line;
}

std::string shown_version(const Json& version) {
    std::string v = version.is_string() ? version.get<std::string>() : std::string();
    if (!v.empty() && v[0] >= '0' && v[0] <= '9') v.insert(v.begin(), 'v');
    return v;
}

// A caller that already has the status line can pass it in to save working it out again. It must
// come from the same snapshot, or the dot and the line disagree.
settings_row this_pc_row(const Json& s, const std::optional<status_line_t>& given) {
    const status_line_t status = given ? *given : status_line(s);
    const bool voice = flag(s, "voice_on");
    const bool update = flag(s, "update_ready");
    settings_row row;
    if (!voice) {
        row.dot = "off";
    } else if (status.colour == "error" || status.colour == "busy") {
        // Only these two colours are taken over from the line. The others are decided anew below:
        // while streaming to the Deck the line is "pc", yet the dot is "ok" if WoW runs,
        // push-to-talk is set and no update waits.
        row.dot = status.colour;
    } else if (update || !flag(s, "ptt_set") || !flag(s, "wow")) {
        row.dot = "nowow";
    } else {
        row.dot = "ok";
    }
    row.value = update ? std::string("Update ready") : shown_version(key(s, "version"));
    row.value_warn = update;
    // With voice off the line's own warning is left out, and only an unpaired Deck, missing rights
    // or a waiting update warns.
    row.warn = update || (voice && status.warn) || (!voice && (!flag(s, "deck_paired") || flag(s, "rights_off")));
    return row;
}

settings_row deck_row(const Json& s) {
    const bool paired = flag(s, "deck_paired");
    settings_row row;
    // A snapshot without deck_link_on counts as having the link on. Switching the link off changes
    // only the dot, as the value below depends on pairing alone.
    if (!flag(s, "deck_link_on", true) || !paired) {
        row.dot = "off";
    } else if (flag(s, "deck_connected")) {
        row.dot = flag(s, "wow") ? "ok" : "nowow";
    } else {
        row.dot = "nowow";
    }
    if (!paired) {
        row.value = "Not paired";
    } else {
        const std::string version = shown_version(key(s, "deck_version"));
        row.value = version.empty() ? std::string("Paired") : "Paired \u00b7 " + version;
    }
    return row;
}

settings_row ptt_row(const Json& s) {
    settings_row row;
    row.value = text(s, "ptt_text");
    if (row.value.empty()) row.value = "Not set";
    // The shown text and the warning come from separate keys, ptt_text and ptt_set, so the
    // snapshot has to keep them in step.
    row.warn = row.value_warn = flag(s, "voice_on") && !flag(s, "ptt_set");
    return row;
}

bool gear_warn(const Json& s, const std::optional<status_line_t>& given) {
    const status_line_t status = given ? *given : status_line(s);
    return status.warn || flag(s, "update_ready");
}

std::pair<std::string, std::string> plain_toast(std::string title, std::string body) {
    const auto replace_all = [](std::string& t) {
        static const std::string from = "GPU pack", to = "Graphics card pack";
        // Stepping past the inserted text continues the search behind it, so every occurrence is
        // replaced and none is scanned twice.
        for (std::size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size()) t.replace(at, from.size(), to);
    };
    replace_all(title);
    replace_all(body);
    if (title == "Download failed") {
        // The body was reworded above, so PLAIN_PROBLEMS is compared with the new wording.
        // Matching the end lets a body keep words in front of a known problem.
        const bool plain = std::any_of(PLAIN_PROBLEMS.begin(), PLAIN_PROBLEMS.end(),
                                       [&](const std::string& p) { return body.ends_with(p); });
        if (!plain) body = "Check your internet connection and try again.";
        return {title, body};
    }
    if (title == "Microphone problem")
        return {title, "Recording didn't start. Check your microphone in \u2699 Settings \u2192 Push-to-talk."};
    if (body.starts_with("That message didn't go through")) return {title, "That message didn't go through. Try again."};
    return {title, body};
}

}  // namespace nim
