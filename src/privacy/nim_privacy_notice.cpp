/*
 * Supplies the wording of the privacy screen, the bug report notes, the toasts and the full
 * notice, and packs all but the toasts into one JSON document. Fixed texts are namespace constants
 * built once at start-up, in the order written, while texts that need the company's details are
 * put together by functions on each call. as_dict is where both kinds meet: it copies the
 * constants under string keys, calls short_points and full, and turns the sections into nested
 * arrays. The sentences describe how the program behaves, so a change in behaviour needs a
 * matching change of wording here.
 */
#include "nim_privacy_notice.hpp"

#include "nim_company.hpp"

namespace nim::notice {

const std::string TITLE = "Privacy";
// Quotes the button by its label, as LICENCE_CONFIRMS does, so both have to change together with
// CONTINUE.
const std::string SCROLL_HINT = "Read the notice, then press Continue at the bottom to open Nimbrel.";
const std::string FULL_NOTICE_LINK = "Read the full privacy notice";
const std::string READ_BOX = "I've read the privacy notice";
// Section 2 of full() quotes this label without its "(recommended)" ending, so a reworded option
// needs the same edit there.
const std::string CHAT_LOG_LABEL = "Learn names from WoW's chat log (recommended)";
// The leading space is needed because this is appended straight after the full stop that ends
// CHAT_LOG_SETTINGS_TEXT. short_points and section 2 of full() make the same statement in literals
// of their own, which have to stay in agreement with it.
const std::string CHAT_LOG_NOT_SENT = " The chat log is not sent anywhere.";
const std::string CHAT_LOG_SETTINGS_TEXT =
    "Nimbrel switches on WoW's own chat log with your first push-to-talk message each time WoW starts. "
    "After each play session (when you log out, switch characters or close WoW) it reads the log on this "
    "device to learn the names of people you whisper, invite and befriend, so it can spell them right.";
// Globals of one translation unit are initialised in the order they are defined, so the two
// constants joined here have to stay above this line; below it they would be read before they are
// constructed.
const std::string CHAT_LOG_TEXT = CHAT_LOG_SETTINGS_TEXT + CHAT_LOG_NOT_SENT +
    " Without it, names are often misspelled. You can change this anytime in Settings.";
const std::string CHAT_LOG_SYNC_TEXT = "If your Steam Deck and PC are paired, this changes on both.";
const std::string AGE_LABEL = "Age";
// The limit of 16 is written out here, in AGE_16_OR_OLDER, UNDER_16_NOTE, REPORT_UNDER_16 and
// section 7 of full(). No shared constant ties them together, so another limit means editing each
// of them, and the key names in as_dict carry the number too.
const std::string AGE_UNDER_16 = "Under 16";
const std::string AGE_16_OR_OLDER = "16 or older";
const std::string CONTINUE = "Continue";
const std::string LICENCE_LINK = "Read the Nimbrel licence";
const std::string LICENCE_CONFIRMS = "By pressing Continue you accept the Nimbrel licence.";
const std::string UNDER_16_NOTE =
    "Bug reports won't include your Nimbrel data, and online features aren't available under 16.";
const std::string REPORT_ALWAYS_SENT = "Your report text and technical details will be sent.";
// This and REPORT_UNDER_16 give different reasons for the same outcome. Each is a complete
// sentence, so either can be shown without the other.
const std::string REPORT_NOT_READ = "Your Nimbrel data can't be added because you haven't read the privacy notice.";
const std::string REPORT_UNDER_16 = "Your Nimbrel data can't be added because you're under 16.";
// The escape is an arrow. In a plain string literal its bytes follow the compiler's execution
// character set, which has to be UTF-8 for the text to be valid in the JSON document.
const std::string REPORT_CHANGE_HINT = "You can change this in Settings \u2192 Privacy.";
const std::string FULL_TITLE = "Privacy notice";
// Joined at start-up from two inline constants of the header. Their definitions come before this
// one in the translation unit, so they are initialised first. With version 1.4 the text begins
// "Privacy notice version 1.4, last updated".
const std::string FULL_SUBTITLE = "Privacy notice version " + VERSION + ", last updated " + UPDATED +
                                  ". Applies to the Nimbrel Steam Deck plugin and the Nimbrel PC app.";

// The three toast texts have no key in as_dict's document and are reached through the extern
// declarations in the header.
const std::string CHANGED_TOAST_TITLE = "The privacy notice has changed";
const std::string CHANGED_TOAST_BODY = "Open Nimbrel to read it.";
const std::string LICENCE_CHANGED_TOAST_TITLE = "The Nimbrel licence has changed";

// Built on each call instead of being a constant, so that company::NAME is read when the text is
// wanted and not during start-up, when globals of other translation units may not be initialised
// yet.
std::vector<std::string> short_points() {
    return {
        "Your voice stays on this device. No audio is saved or sent.",
        "If you allow it below, Nimbrel turns on WoW's chat log to learn the names of people you talk to. "
        "The chat log is not sent anywhere.",
        "Apart from checking for updates and downloading speech models, nothing is sent unless you report an "
        "issue and press Send.",
        "Nimbrel is made by " + company::NAME + " in the Netherlands, which is responsible for your data.",
    };
}

// Section numbers are part of the heading texts, so inserting a section means renumbering the
// later ones by hand. Retention times, the contents of a report and what is removed before sending
// are stated as plain text; nothing links them to the code that carries them out.
std::vector<Section> full() {
    std::string controller;
    // The braced list holds its own copies until the loop ends, so part stays valid even for the
    // temporary that kvk_text() returns.
    for (const std::string& part : {company::NAME, company::ADDRESS, company::kvk_text()}) {
        if (part.empty()) continue;
        // The separator goes in front of each part except the first one kept. With a first and a
        // third part but an empty second, the result is "first, third", with no doubled or
        // trailing comma.
        if (!controller.empty()) controller += ", ";
        controller += part;
    }
    // Used in sections 1, 3 and 6, so that the contact address is the same in each.
    const std::string& mail = company::PRIVACY_EMAIL;
    using Bullets = std::vector<std::string>;
    // A paragraph is a variant of one string or a list of strings. Plain literals convert to the
    // string alternative, while bullet points have to be written as Bullets{...} to select the
    // list; bare braces would not name an alternative.
    return {
        {"1. Who is responsible",
         {"The company responsible for your data (the data controller) is " + controller + ".",
          "Contact: " + mail + ". We answer within one month."}},
        {"2. What happens on your device",
         {"Almost everything Nimbrel does happens on your own device and never reaches us.",
          Bullets{
              "Voice: your speech becomes text on your device, only while you hold the push-to-talk button. "
              "No audio is saved or sent. While WoW runs, Nimbrel keeps the last half second of microphone sound "
              "in memory so your first word is not cut off; it is overwritten all the time and never saved, sent "
              "or turned into text unless you press push-to-talk. Pre-roll in Settings > Push-to-talk switches "
              "it off, and it is always off for Bluetooth headset microphones.",
              "WoW's chat log: only when you choose \"Learn names from WoW's chat log\" (on the first screen or "
              "in Settings) does Nimbrel switch on WoW's own chat log and read it on your device, to learn the "
              "character names you whisper, invite and befriend. The chat log is not sent. Switching the option "
              "off stops both the reading and the switching on. The log file belongs to WoW and stays in WoW's "
              "Logs folder until you delete it.",
              "Names and corrections: the character names, rankings and word corrections Nimbrel learns are "
              "stored on your device only.",
          },
          "We have no access to any of this. We receive data only from a bug report you send, plus the daily "
          "update check.",
          "Update check: once a day Nimbrel asks the Nimbrel website whether a new version exists. This shares "
          "your internet address and the app version and nothing else. The check can tell the app that its "
          "version is no longer supported. Updates are installed only when you choose."}},
        {"3. Bug reports",
         {"You speak a bug report in Settings. Before anything is sent you see the exact text and answer Yes or "
          "No to \"Add your Nimbrel data?\". Nothing is pre-selected.",
          "A bug report always contains: the report text as you confirmed it, and technical information about "
          "the session: Nimbrel's own log lines, with timings as seconds since the session started, and the app "
          "version. File paths and user names are removed on your device before sending.",
          "If you choose Yes, it also contains: the scores, thresholds and decisions made while matching names "
          "and corrections in the last three sessions; the character names and corrections involved in those "
          "sessions, the top 20 names ranked highest, and your own characters; for the one name or word the "
          "report is about, what was heard and its sound code; and counts, such as how many corrections exist.",
          "The list \"Your report includes\" shows every name before sending, and you can remove any of them.",
          "A bug report never contains audio, the text of your chat messages, other players' messages, or your "
          "IP address.",
          "Legal basis: fixing bugs is our legitimate interest (GDPR art. 6(1)(f)). Adding your data needs your "
          "consent (art. 6(1)(a)), which you give per report and withdraw by asking us to delete the report.",
          "Retention: 90 days after upload, then deleted automatically. A sent report cannot be deleted from the "
          "app; mail " + mail + " with the report ID that the app shows after sending, and we delete it within "
          "one month."}},
        {"4. Other players' names",
         {"A report with your data can hold other players' character names. They serve only to understand why "
          "name recognition failed, are never published and are deleted with the report. Because we cannot tell "
          "those players one by one, this notice is public. Anyone who believes their character name is in a "
          "report can ask us to remove it."}},
        {"5. Who else sees the data",
         {"Two processors handle bug reports for us, under data processing agreements with EU Standard "
          "Contractual Clauses:",
          Bullets{
              "Our report storage service receives and stores reports, in the European Union. It counts IP "
              "addresses to limit abuse, but they are not stored. The same service delivers the updates and the "
              "speech model downloads from the Nimbrel website.",
              "An AI model provider may supply the model that helps us analyse reports, used only under its "
              "commercial terms through an account we hold. Those terms prohibit training on the data, and the "
              "provider deletes inputs within 30 days.",
          },
          "We do not sell data, and we do not share it with anyone else unless the law requires it."}},
        {"6. Your rights",
         {"Under the GDPR you can ask for access to, correction and deletion of the personal data we hold; "
          "restriction of its use; objection to processing based on legitimate interest; your data in a "
          "portable form where that applies; and you can withdraw consent at any time. Mail " + mail +
          ", with the report ID when there is one; we answer within one month.",
          "You can complain to the Dutch data-protection authority, the Autoriteit Persoonsgegevens "
          "(autoriteitpersoonsgegevens.nl), or to the data-protection authority of the EU country where you "
          "live. Contacting us first is welcome but not required."}},
        {"7. Age",
         {"Everyone can use Nimbrel on their own device. Adding your data to a bug report, and future online "
          "features, are only for players aged 16 and over who have read this notice. Players under 16 can "
          "still send a report with its text and technical details, but without names. Data we hold from "
          "someone under 16 is deleted on request."}},
        {"8. Changes",
         {"If this notice changes in a way that matters, the app shows it again before you continue. Earlier "
          "versions are available on request."}},
    };
}

// Builds a new document on each call. The keys are what a reader looks values up by, so renaming
// one cuts off whoever still asks for the old name.
Json as_dict() {
    // Starting from an explicit array keeps the value an array even when nothing is added; a
    // default value would be null.
    Json full_list = Json::array();
    for (const auto& section : full()) {
        Json paragraphs = Json::array();
        for (const auto& p : section.paragraphs) {
            // The kind of paragraph survives as the JSON type: a string for running text, an array
            // of strings for bullets. Section 2 thus becomes four entries: a string, an array of
            // three, and two more strings. The variant has just these two alternatives, so
            // std::get cannot throw here.
            if (const auto* text = std::get_if<std::string>(&p)) paragraphs.push_back(*text);
            else paragraphs.push_back(Json(std::get<std::vector<std::string>>(p)));
        }
        full_list.push_back(Json{{"heading", section.heading}, {"paragraphs", paragraphs}});
    }
    Json doc = Json::object();
    doc["version"] = VERSION;
    // The key is present either way, with null standing for no address. The header sets the
    // constant to nullopt, so null is what this yields now.
    doc["full_notice_url"] = FULL_NOTICE_URL ? Json(*FULL_NOTICE_URL) : Json(nullptr);
    doc["title"] = TITLE;
    doc["short"] = short_points();
    doc["scroll_hint"] = SCROLL_HINT;
    doc["full_notice_link"] = FULL_NOTICE_LINK;
    doc["read_box"] = READ_BOX;
    doc["chat_log_label"] = CHAT_LOG_LABEL;
    doc["chat_log_text"] = CHAT_LOG_TEXT;
    doc["chat_log_settings_text"] = CHAT_LOG_SETTINGS_TEXT;
    doc["chat_log_sync_text"] = CHAT_LOG_SYNC_TEXT;
    doc["age_label"] = AGE_LABEL;
    doc["age_under_16"] = AGE_UNDER_16;
    doc["age_16_or_older"] = AGE_16_OR_OLDER;
    doc["continue"] = CONTINUE;
    doc["licence_link"] = LICENCE_LINK;
    doc["licence_confirms"] = LICENCE_CONFIRMS;
    doc["under_16_note"] = UNDER_16_NOTE;
    doc["report_always_sent"] = REPORT_ALWAYS_SENT;
    doc["report_not_read"] = REPORT_NOT_READ;
    doc["report_under_16"] = REPORT_UNDER_16;
    doc["report_change_hint"] = REPORT_CHANGE_HINT;
    doc["full_title"] = FULL_TITLE;
    doc["full_subtitle"] = FULL_SUBTITLE;
    doc["full"] = full_list;
    return doc;
}

}  // namespace nim::notice
