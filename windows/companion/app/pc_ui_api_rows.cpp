// The page interface's rows over the learning lists, the privacy answers, voice on this PC,
// the models, the test and report buttons and the Deck link. Each converts its arguments,
// calls one operation and tells the settings sync about a synced key it changed.
#include "pc_ui.hpp"

#include "nim_delete_data.hpp"
#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_text.hpp"
#include "social_lists.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace nim {
namespace {

using namespace page_args;

// The error text of the report rows while app.voice.engine() gives nothing. The search row answers
// a plain false in that case instead.
constexpr const char* VOICE_OFF = "Voice on this PC is off";
// Counted in code points, not bytes, because first_code_points does the cutting. An address with
// multi-byte characters may therefore be stored in more than 64 bytes.
constexpr std::size_t DECK_ADDRESS_MAX = 64;

// True for an argument that is present but null. A caller that wants null to count as missing has
// to test for it as well, as whole_or does.
bool given(const Json& a, std::size_t at) { return a.is_array() && at < a.size(); }

// The fallback replaces a missing argument only. One that is present goes through text, so a null
// or a wrong type is judged there and may fail the page's call instead of quietly becoming the
// fallback.
std::string text_or(const Json& a, std::size_t at, const std::string& fallback, bool or_empty = false) {
    return given(a, at) ? text(a, at, or_empty) : fallback;
}

// Null counts as missing here, unlike in text_or and truth_or, so a page can skip one number and
// still send the arguments after it.
long long whole_or(const Json& a, std::size_t at, long long fallback) {
    return given(a, at) && !a[at].is_null() ? whole(a, at) : fallback;
}

bool truth_or(const Json& a, std::size_t at, bool fallback) { return given(a, at) ? truth(a, at) : fallback; }

// A whole number the int setters take; anything outside int range is a value they ignore.
int small_whole(long long n) {
    // Clamped before the cast because a plain narrowing could wrap into a believable value:
    // 4294967301 would become 5, while the clamp gives 2147483647, which stays far out of range.
    return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Strict: one entry that text can't convert throws and fails the whole list, where picked_items
// and unticked_items drop entries of the wrong type and keep the rest.
std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(text(list, i));
    return out;
}

// Entries that are no objects are skipped, so the result can be shorter than the page's list and
// its positions need not match it.
std::vector<reports::picked_correction> picked_items(const Json& list) {
    std::vector<reports::picked_correction> out;
    for (const Json& item : list) {
        if (!item.is_object()) continue;
        out.push_back({json_string(item, "kind"), json_string(item, "source"), json_string(item, "target")});
    }
    return out;
}

// Keeps the strings in their order and drops everything else without an error.
std::vector<std::string> unticked_items(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The first n code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t n) {
    std::size_t count = 0, at = 0;
    // Leaves `at` on the byte where the cut belongs. A text of n code points or fewer runs to the
    // end and comes back whole.
    for (; at < text.size(); ++at) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the loop can
        // stop only where a character starts and never splits one. For "aéb" (61 C3 A9 62) and n =
        // 2, 61 and C3 raise the count to 2, A9 is passed over, and 62 finds count equal to n with
        // `at` at 3, which leaves "aé".
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == n) break;
    }
    return text.substr(0, at);
}

Json message_names_json(const MessageNamesState& s) {
    Json players = Json::array();
    for (const message_name_row& r : s.players)
        players.push_back(Json{{"key", r.key},
                               {"name", r.name},
                               {"on", r.on},
                               {"risky", r.risky},
                               {"own", r.own},
                               {"guild", r.guild},
                               {"shared_first", r.shared_first},
                               {"first", r.first}});
    return Json{{"on", s.on},
                {"first_names_only", s.first_names_only},
                {"one_word_names", s.one_word_names},
                {"players", players},
                {"chat_log", s.chat_log}};
}

// An empty state becomes null, the same answer app.social gives without the learning service, so a
// page has one case to handle for both.
Json state_or_null(const std::optional<MessageNamesState>& s) { return s ? message_names_json(*s) : Json(); }

Json remember_list(const PCVoice& voice) {
    Json out = Json::array();
    for (const RememberChannelRow& r : voice.remember_channel_list())
        out.push_back(Json{{"key", r.key}, {"label", r.label}, {"on", r.on}});
    return out;
}

// app.social answers null without the learning service or when the operation throws. The rows that
// promise a list pass their answer through here, so the page can loop over it without a check.
Json or_empty_list(Json v) { return v.is_array() ? v : Json::array(); }

// A Names in messages setter: null and nothing stored without the learning service.
UiApi::Row names_setter(const char* method, std::vector<std::string> keys,
                        std::function<std::optional<MessageNamesState>(SocialContextManager&, const Json&)> set) {
    // The row outlives this call inside the static table, so the keys and the setter are moved
    // into it. The method name is kept as a bare pointer and must be a string literal or something
    // that lives as long.
    return [method, keys = std::move(keys), set = std::move(set)](UiApp& app, const Json& a) {
        // The setter converts its arguments inside the operation, so a bad value is caught with
        // the operation's own errors and the page gets null. Rows that convert before calling
        // app.social fail the page's call instead.
        const Json answer = app.social(method, [&](SocialContextManager& s) { return state_or_null(set(s, a)); });
        app.sync_changed(keys);
        return answer;
    };
}

// Shared by the two setters that work on a single player. more_rows copies these keys when it
// builds its table, so its first call must come after this file's globals are initialised.
const std::vector<std::string> NAME_KEYS = {"message_names_players", "message_names_first"};

}  // namespace

// The caller looks a method up by name and runs its row with the shell and the page's arguments.
// Rows hold no shell of their own, so one table serves any UiApp. What a conversion throws outside
// app.social leaves the row and fails the page's call.
const std::unordered_map<std::string, UiApi::Row>& UiApi::more_rows() {
    // Built once, at the first call, and safely so when two threads arrive together. Names must be
    // unique: a second entry with the same name would be dropped without an error.
    static const std::unordered_map<std::string, Row> rows = {
        {"privacy", [](UiApp&, const Json&) { return privacy::status(); }},
        {"legal",
         [](UiApp&, const Json& a) {
             const std::string kind = text_or(a, 0, "list");
             // The second argument is handed on unconverted, with null standing for a missing one,
             // so legal::page has to judge its type.
             return legal::page(kind, given(a, 1) ? a[1] : Json());
         }},
        {"recent",
         [](UiApp& app, const Json& a) {
             const long long limit = whole_or(a, 0, RECENT_CORRECTIONS_DEFAULT);
             // The limit is converted before this call on purpose: a bad number fails the page's
             // call, while an error inside the operation only ends as an empty list.
             return or_empty_list(app.social("recent_corrections", [&](SocialContextManager& s) {
                 Json out = Json::array();
                 for (const auto& row : s.recent_corrections(limit)) out.push_back(to_json(row));
                 return out;
             }));
         }},
        {"mappings",
         [](UiApp& app, const Json& a) {
             const std::string category = text(a, 0);
             // Three cases: a missing argument means "learned", an explicit null means no choice
             // of list (nullopt), and a text is passed on as it is. Merging the first two would
             // take away the page's way to ask without a choice.
             const std::optional<std::string> which =
                 given(a, 1) && a[1].is_null() ? std::nullopt : std::optional<std::string>(text_or(a, 1, "learned"));
             const std::string sort = text_or(a, 2, "used");
             const std::string query = text_or(a, 3, "", true);
             return or_empty_list(app.social("mappings", [&](SocialContextManager& s) {
                 Json out = Json::array();
                 for (const auto& row : s.mappings(category, which, sort, query)) out.push_back(to_json(row));
                 return out;
             }));
         }},
        {"vocab",
         [](UiApp& app, const Json& a) {
             // The same three cases as in "mappings", but a missing argument means "proposed"
             // here.
             const std::optional<std::string> which =
                 given(a, 0) && a[0].is_null() ? std::nullopt : std::optional<std::string>(text_or(a, 0, "proposed"));
             const std::string sort = text_or(a, 1, "az");
             const std::string query = text_or(a, 2, "", true);
             const long long offset = whole_or(a, 3, 0);
             const long long limit = whole_or(a, 4, 0);
             const Json page = app.social("vocab_list", [&](SocialContextManager& s) {
                 const vocab_page p = s.vocab_list(which, sort, query, offset, limit);
                 Json items = Json::array();
                 for (const auto& row : p.rows) items.push_back(to_json(row));
                 return Json{{"items", items}, {"total", p.total}};
             });
             // Without an answer the page still gets an object with both keys, so it can read the
             // items and the total without a null check.
             return page.is_object() ? page : Json{{"items", Json::array()}, {"total", 0}};
         }},
        {"counts",
         [](UiApp& app, const Json&) {
             const Json counts = app.social("mapping_counts", [](SocialContextManager& s) { return s.mapping_counts(); });
             // An empty object is treated like no answer, so the page finds "lists" and "recent"
             // in either case.
             if (counts.is_object() && !counts.empty()) return counts;
             return Json{{"lists", Json::object()}, {"recent", Json::array()}};
         }},
        {"emote_words", [](UiApp& app, const Json&) { return app.emote_words(); }},
        {"mics", [](UiApp& app, const Json&) { return Json(app.mics(true)); }},
        {"message_names",
         [](UiApp& app, const Json&) {
             return app.social("message_names_state",
                               [](SocialContextManager& s) { return message_names_json(s.message_names_state()); });
         }},
        {"set_flag",
         [](UiApp& app, const Json& a) {
             const std::string kind = text(a, 0), source = text(a, 1), target = text(a, 2);
             const std::string flag = text_or(a, 3, "");
             const Json done = app.social("set_mapping_flag", [&](SocialContextManager& s) {
                 // A missing flag and an empty one both arrive as nullopt, so the service never
                 // sees an empty flag text.
                 return Json(s.set_mapping_flag(kind, source, target,
                                                flag.empty() ? std::nullopt : std::optional<std::string>(flag)));
             });
             // The type is tested first because app.social may answer null, and get<bool> on null
             // would throw. Null therefore reads as false.
             return Json(done.is_boolean() && done.get<bool>());
         }},
        {"set_privacy",
         [](UiApp& app, const Json& a) {
             const bool read = truth(a, 0);
             const std::string age = text(a, 1);
             // Nullopt means the page did not answer the chat log question: nothing is reported to
             // the sync for it and the log line says "unchanged". It is not the same as false,
             // which is an answer.
             const std::optional<bool> choice =
                 given(a, 2) && !a[2].is_null() ? std::optional<bool>(truth(a, 2)) : std::nullopt;
             // checked before anything is saved
             if (std::find(std::begin(privacy::AGES), std::end(privacy::AGES), age) == std::end(privacy::AGES))
                 throw std::invalid_argument("unknown age: " + py_repr(cut_text(age)));
             const fs::path path = privacy::privacy_file();
             // Read before the save. Afterwards the file would already hold the new choice, the
             // comparison below would find no difference, and the sync would not hear of the
             // change.
             const std::optional<bool> stored = privacy::chat_log_choice(path);
             (void)privacy::save_answers(read, age, path, std::nullopt, choice);
             log_line(std::string("Privacy answers saved (chat log ") + (!choice ? "unchanged" : *choice ? "on" : "off") +
                      ")");
             // A first answer counts as a change even when it is off, because an empty stored
             // choice differs from false. Sending the stored choice again tells the sync nothing.
             if (choice && choice != stored) app.sync_changed({"chat_log"});
             // Comes after the save, so whatever it starts can read the new answers; the status
             // below is read last and reflects both.
             app.after_privacy();
             return privacy::status(path);
         }},
        {"set_chat_log",
         [](UiApp& app, const Json& a) {
             const bool on = truth(a, 0);
             const fs::path path = privacy::privacy_file();
             // The setter itself reports whether the value changed, so no earlier read is needed
             // here as in "set_privacy".
             const auto [answers, changed] = privacy::set_chat_log(on, path);
             log_line(std::string("Chat log option switched ") + (on ? "on" : "off") + " in Settings");
             if (changed) app.sync_changed({"chat_log"});
             return privacy::status(path);
         }},
        {"delete_my_data",
         [](UiApp& app, const Json& a) {
             // Converted before anything is deleted, so one bad entry fails the call with all data
             // still in place.
             const auto parts = texts(list(a, 0));
             // The shared pointer is held until the row returns, which keeps the service alive
             // while the deletion uses the raw pointer. It is null when no learning service runs.
             const auto service = app._social_context();
             const privacy::delete_result r = privacy::delete_my_data(privacy::clean_parts(parts), service.get());
             return Json{{"ok", r.ok}, {"deleted", r.deleted}};
         }},
        {"set_voice",
         [](UiApp& app, const Json& a) {
             const bool on = truth(a, 0);
             app.voice.set_enabled(on);
             if (on) {
                 (void)app.ask_rights_again();
                 // Tried in order and only while setup is needed: download() first, and the queue
                 // with FAST_MODEL only if that answers false. Both results are dropped, so the
                 // row's true means the switch was taken, not that a download is running.
                 if (app.voice.needs_setup() && !app.voice.download()) (void)app.voice.download_queue({FAST_MODEL});
             }
             return Json(true);
         }},
        {"pick_model",
         [](UiApp& app, const Json& a) {
             app.voice.set_model(text(a, 0));
             return Json(true);
         }},
        {"download_model", [](UiApp& app, const Json& a) { return Json(app.voice.download_model(text(a, 0))); }},
        {"download_gpu", [](UiApp& app, const Json&) { return Json(app.voice.download_queue({"gpu"})); }},
        {"cancel_download",
         [](UiApp& app, const Json&) {
             app.voice.cancel_download();
             return Json(true);
         }},
        {"remove_model",
         [](UiApp& app, const Json& a) {
             const auto error = app.voice.remove_model(text(a, 0));
             // The operation returns an error text or nothing, so "ok" is the absence of an error.
             // Both branches are made Json because a conditional needs one common type.
             return Json{{"ok", !error.has_value()}, {"error", error ? Json(*error) : Json()}};
         }},
        {"set_mic",
         [](UiApp& app, const Json& a) {
             app.voice.set_mic(text(a, 0, true));
             return Json(true);
         }},
        {"set_talk_speed",
         [](UiApp& app, const Json& a) {
             app.voice.set_talk_speed(text(a, 0));
             return Json(true);
         }},
        {"set_preroll",
         [](UiApp& app, const Json& a) {
             app.voice.set_preroll(truth(a, 0));
             return Json(true);
         }},
        {"set_remember",
         [](UiApp& app, const Json& a) {
             const long long minutes = whole(a, 0);
             // The page's number may be larger than an int, so it goes through the clamp instead
             // of a silent narrowing.
             app.voice.set_remember_minutes(small_whole(minutes));
             app.sync_changed({"remember_minutes"});
             return Json(true);
         }},
        {"remember_channels", [](UiApp& app, const Json&) { return remember_list(app.voice); }},
        {"set_remember_channel",
         [](UiApp& app, const Json& a) {
             const std::string key = text(a, 0);
             const bool on = truth(a, 1);
             app.voice.set_remember_channel(key, on);
             app.sync_changed({"remember_channels"});
             // Read again from the voice after the change, so the page shows what is stored and
             // not what it asked for.
             return remember_list(app.voice);
         }},
        {"set_vocab_fix_level",
         [](UiApp& app, const Json& a) {
             app.voice.set_vocab_fix_level(text(a, 0, true));
             return Json(true);
         }},
        {"set_emote_words",
         [](UiApp& app, const Json& a) {
             // The setter returns the words it kept, and those go back to the page, which should
             // show them in place of the list it sent.
             const auto kept = app.voice.set_emote_words(texts(list(a, 0)));
             app.sync_changed({"emote_words"});
             return Json(kept);
         }},
        {"set_item_brackets", [](UiApp& app, const Json& a) { return Json(app.voice.set_item_brackets(text(a, 0))); }},
        {"set_emote_words_on",
         [](UiApp& app, const Json& a) {
             const bool on = truth(a, 0);
             const auto words = app.voice.set_emote_words_on(on);
             // The setter answers with the word list as well as taking the switch, so both keys
             // are reported to the sync.
             app.sync_changed({"emote_words_on", "emote_words"});
             return Json{{"on", on}, {"words", words}};
         }},
        {"set_message_names_on",
         names_setter("set_message_names_on", {"message_names_on"},
                      [](SocialContextManager& s, const Json& a) { return s.set_message_names_on(truth(a, 0)); })},
        {"set_message_names_first_only",
         names_setter("set_message_names_first_only", {"message_names_first_only"},
                      [](SocialContextManager& s, const Json& a) { return s.set_message_names_first_only(truth(a, 0)); })},
        {"set_message_name_player",
         names_setter("set_message_name_player", NAME_KEYS,
                      [](SocialContextManager& s, const Json& a) {
                          // Converted in a statement of its own because C++ leaves the order of
                          // call arguments open; this way a bad name is reported before a bad
                          // switch value.
                          const std::string name = text(a, 0);
                          return s.set_message_name_player(name, truth(a, 1));
                      })},
        {"set_message_name_first",
         names_setter("set_message_name_first", NAME_KEYS,
                      [](SocialContextManager& s, const Json& a) {
                          const std::string name = text(a, 0);
                          return s.set_message_name_first(name, truth(a, 1));
                      })},
        {"arm_test", [](UiApp& app, const Json&) { return Json(app.engine_call("arm_test")); }},
        {"cancel_test", [](UiApp& app, const Json&) { return Json(app.engine_call("cancel_test")); }},
        {"arm_search",
         [](UiApp& app, const Json&) {
             // engine_call takes only a name and can't pass the 60.0, so this row repeats its
             // handling: false without an engine, and false with a log line when the call throws.
             const auto engine = app.voice.engine();
             if (!engine) return Json(false);
             try {
                 engine->arm_test(60.0);
                 return Json(true);
             } catch (const std::exception& e) {
                 log_line(std::string("arm_search failed: ") + e.what());
                 return Json(false);
             }
         }},
        {"arm_report",
         [](UiApp& app, const Json& a) {
             const bool addition = truth_or(a, 0, false);
             const auto engine = app.voice.engine();
             // This row answers with "ok", while "report_answer" and "report_preview" answer with
             // "success". The pages read these keys, so they can't be unified on this side alone.
             if (!engine) return Json{{"ok", false}, {"error", VOICE_OFF}};
             if (engine->arm_report(addition)) return Json{{"ok", true}};
             return Json{{"ok", false}, {"error", "No more additions"}};
         }},
        {"cancel_report", [](UiApp& app, const Json&) { return Json(app.engine_call("cancel_report")); }},
        {"report_answer",
         [](UiApp& app, const Json& a) {
             const std::string answer = text(a, 0);
             const bool include_data = truth_or(a, 1, false);
             // All arguments are converted before the engine is looked up, so a malformed call
             // fails the same way whether voice is on or off.
             const auto picked = picked_items(list(a, 2));
             const auto unticked = unticked_items(list(a, 3));
             const auto engine = app.voice.engine();
             if (!engine) return Json{{"success", false}, {"error", VOICE_OFF}};
             // The engine's answer goes to the page unchanged, and what it throws is not caught
             // here, unlike in "arm_search".
             return engine->report_answer(answer, include_data, picked, unticked);
         }},
        {"report_preview",
         [](UiApp& app, const Json& a) {
             const auto picked = picked_items(list(a, 0));
             const auto engine = app.voice.engine();
             if (!engine) return Json{{"success", false}, {"error", VOICE_OFF}};
             return engine->report_preview(true, picked);
         }},
        {"set_deck_link", [](UiApp& app, const Json& a) { return Json(app.server.set_deck_link(truth(a, 0))); }},
        {"unpair",
         [](UiApp& app, const Json&) {
             app.server.forget_decks();
             return Json(true);
         }},
        {"set_deck_address",
         [](UiApp& app, const Json& a) {
             // Stripped first and cut second, so spaces around a pasted address don't use up the
             // 64 code points.
             app.settings.set("deck_address", first_code_points(py_strip(text(a, 0, true)), DECK_ADDRESS_MAX));
             return Json(true);
         }},
    };
    // A reference to the static table, valid until the program ends, so callers need not copy it.
    return rows;
}

}  // namespace nim
