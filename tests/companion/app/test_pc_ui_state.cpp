// The ui_state document, the page interface's rows and the PC's settings sync (state_rig.hpp).
// With the Deck's real link client and in a real web view: test_pc_ui_state_deck_linux.cpp.
#include "pc_ui.hpp"

#include "state_rig.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace nim::test {
namespace {

// ---- the document ----------------------------------------------------------------------

TEST(UiState, NoEngineYetKeysTypesAndDefaults) {
    // The rig isn't started, so there is no engine to ask: each value below has to come from the
    // settings, the defaults or the PC facts placed on the next line.
    StateRig rig({.started = false});
    rig.app->_pc.set(PcInfo{"NVIDIA GeForce RTX 4070", 12.0, 8, 32.0});
    const Json doc = rig.state();
    // The vectors compare in order, so a key that is added, dropped or moved in the document fails
    // here and in the nested lists below. The lists have to change together with the document.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"started", "setup_step", "status", "gear_warn", "rows",
                                                      "version", "copyright", "unsupported", "update_message",
                                                      "update_ready", "voice", "model", "pc", "deck", "test",
                                                      "report", "mic_level", "panel_open", "sizes", "handheld"}));
    EXPECT_EQ(keys_of(doc["voice"]),
              (std::vector<std::string>{"on", "engine_ready", "ptt", "panel", "ptt_bits", "panel_bits", "panel_hold",
                                        "capture", "mic", "talk_speed", "preroll", "record_auto", "remember_minutes",
                                        "item_brackets", "vocab_fix_level", "recording", "busy", "record_left",
                                        "deck_listens"}));
    EXPECT_EQ(keys_of(doc["model"]),
              (std::vector<std::string>{"models", "line", "chosen", "download", "gpu", "pc_known", "error"}));
    EXPECT_EQ(keys_of(entry(doc, "base.en")),
              (std::vector<std::string>{"id", "label", "good_for", "size", "installed", "suited", "required", "chosen",
                                        "in_use", "downloading", "queued", "needs_gpu"}));
    EXPECT_EQ(keys_of(doc["pc"]), (std::vector<std::string>{"log", "log_found", "log_chosen", "autostart",
                                                             "start_hidden", "update", "errors", "wow_needs_rights",
                                                             "rights_off", "update_check"}));
    EXPECT_EQ(keys_of(doc["deck"]),
              (std::vector<std::string>{"paired", "name", "version", "connected", "link_on", "address"}));

    EXPECT_EQ(doc["status"], (Json{{"text", "Starting\u2026"}, {"colour", "#60a5fa"}, {"warn", false}, {"kind", "busy"}}));
    EXPECT_EQ(doc["rows"]["thispc"]["dot"], "#6b7280");
    EXPECT_FALSE(doc["voice"]["engine_ready"].get<bool>());
    EXPECT_EQ(doc["test"], Json::object());
    EXPECT_EQ(doc["report"], Json::object());
    EXPECT_EQ(doc["voice"]["record_auto"], 16);
    // The type needs its own check, because the comparison above also holds for 16.0. The same
    // goes for record_left below, where a plain 0 would equal 0.0.
    EXPECT_TRUE(doc["voice"]["record_auto"].is_number_integer());
    EXPECT_EQ(doc["voice"]["record_left"], 0.0);
    EXPECT_TRUE(doc["voice"]["record_left"].is_number_float());
    EXPECT_EQ(doc["mic_level"], 0.0);
    EXPECT_TRUE(doc["voice"]["capture"].is_null());
    EXPECT_EQ(doc["voice"]["ptt"], (Json{{"keyboard", ""}, {"controller", ""}, {"text", "Not set"}, {"hold", ""}}));
    // base.en is installed and chosen here, yet "in_use" stays false: it tells what an engine has
    // loaded, and no engine runs.
    for (const Json& m : doc["model"]["models"]) EXPECT_FALSE(m["in_use"].get<bool>()) << m["id"];
    EXPECT_EQ(doc["model"]["gpu"], (Json{{"name", "NVIDIA GeForce RTX 4070"}, {"pack", false}, {"coming", false},
                                        {"in_use", false}}));
    EXPECT_TRUE(doc["model"]["pc_known"].get<bool>());
    EXPECT_TRUE(entry(doc, "large-v3")["suited"].get<bool>()) << "a 12 GB card suits Accurate";
    EXPECT_EQ(entry(doc, "base.en")["size"], "150 MB");
    EXPECT_EQ(entry(doc, "large-v3")["size"], "3.1 GB");
    EXPECT_TRUE(entry(doc, "base.en")["installed"].get<bool>());
    // Without an engine the line is the bare label. The text "(loaded in ... s)" is added once a
    // model has been loaded, as the next test shows.
    EXPECT_EQ(doc["model"]["line"], "Fast");
    EXPECT_EQ(doc["pc"]["log"], "Not found yet. It's found once WoW is running.");
    EXPECT_EQ(doc["pc"]["errors"], Json::array());
    EXPECT_EQ(doc["deck"], (Json{{"paired", false}, {"name", ""}, {"version", ""}, {"connected", false},
                                 {"link_on", true}, {"address", ""}}));
    EXPECT_EQ(doc["sizes"], (Json{{"window", 1.0}, {"panel", 1.0}, {"panelpad", 1.0}}));
    EXPECT_TRUE(doc["handheld"].is_null());

    // Unknown hardware is a state of its own: "gpu" turns to null instead of an object with an
    // empty name, and no model is called suited, not even the smallest.
    rig.app->_pc.set(std::nullopt);
    const Json unknown = rig.state();
    EXPECT_TRUE(unknown["model"]["gpu"].is_null());
    for (const Json& m : unknown["model"]["models"]) EXPECT_FALSE(m["suited"].get<bool>()) << "PC not known yet";
}

TEST(UiState, WithTheEngineTheLoadedLineAndTheLearningRowsAnswer) {
    StateRig rig;
    rig.engine_loaded();
    // The line is polled because its load time may appear later than the engine itself. The
    // document used for the checks below is read only after that, so they don't race with the
    // loading.
    ASSERT_TRUE(eventually([&] { return rig.state()["model"]["line"].get<std::string>().starts_with("Fast (loaded in "); },
                           20));
    const Json doc = rig.state();
    EXPECT_TRUE(doc["voice"]["engine_ready"].get<bool>());
    EXPECT_TRUE(entry(doc, "base.en")["in_use"].get<bool>());
    // "test" is an empty object while there is no engine, so having any content at all is what
    // shows that the engine filled it.
    EXPECT_TRUE(doc["test"].is_object() && !doc["test"].empty()) << doc["test"].dump();
    EXPECT_TRUE(doc["model"]["line"].get<std::string>().ends_with(" s)")) << doc["model"]["line"];
    EXPECT_EQ(rig.call("recent"), Json::array());
    // nothing learned yet; what is proposed depends on whether the new database is open yet
    EXPECT_EQ(rig.call("vocab", Json::array({"learned"}))["items"], Json::array());
    EXPECT_TRUE(rig.call("vocab")["items"].is_array());
    EXPECT_TRUE(rig.call("message_names").is_object()) << "the running learning service answers";
    // The same calls answer false in BeforeVoiceWasEverOn. Here true means that they reached a
    // running engine.
    EXPECT_TRUE(rig.call("arm_test").get<bool>());
    EXPECT_TRUE(rig.call("cancel_test").get<bool>());
    EXPECT_TRUE(rig.call("arm_search").get<bool>());

    // a learning service that throws answers the empty forms and logs the call
    LogCapture log;
    const auto hooks = rig.learning_hooks.lock();
    // lock() gives an empty pointer once the hooks are gone, so this has to hold before the flag
    // is set through it.
    ASSERT_TRUE(hooks);
    hooks->broken.store(true);
    // An empty list was also the answer before the failure, so this line alone proves little. The
    // log lines below show that the service was really called and threw. "message_names" does
    // change, from an object to null.
    EXPECT_EQ(rig.call("recent"), Json::array());
    EXPECT_EQ(rig.call("message_names"), nullptr);
    EXPECT_EQ(rig.call("set_flag", Json::array({"name", "a", "b"})), false);
    // The log names the service's own function, not the page's method: "recent" is logged as
    // recent_corrections and "message_names" as message_names_state.
    EXPECT_TRUE(log.has_line("Learning lists: recent_corrections failed: database is locked"));
    EXPECT_TRUE(log.has_line("Learning lists: message_names_state failed: database is locked"));
}

TEST(UiState, TheSnapshotsKeysItsMicrophoneAndItsModelError) {
    {
        // The block ends this rig before the second one is built, so the two never exist side by
        // side.
        StateRig rig({.fast_installed = false});
        const Json snap = rig.app->_snapshot();
        EXPECT_EQ(keys_of(snap),
                  (std::vector<std::string>{"start_error", "started", "privacy_pending", "voice_on", "deck_paired",
                                            "deck_connected",
                                            "last_ptt", "deck_link_on", "deck_version", "download", "ptt_set",
                                            "ptt_text", "engine_loading", "model_loading", "model_ready",
                                            "model_error", "mic_missing", "filling", "wow", "wow_needs_rights",
                                            "rights_off", "recording", "busy", "update_ready", "version"}));
        EXPECT_EQ(snap["model_error"], "missing") << "neither Fast nor the chosen model, and nothing downloading";
        EXPECT_FALSE(snap["mic_missing"].get<bool>()) << "before the first microphone check";
        // An empty list means that a check ran and found nothing, which differs from no check yet.
        // Only the former sets "mic_missing", and a single name clears it again.
        rig.app->_mics.set(std::vector<std::string>{});
        EXPECT_TRUE(rig.app->_snapshot()["mic_missing"].get<bool>());
        rig.app->_mics.set(std::vector<std::string>{"Headset Mic"});
        EXPECT_FALSE(rig.app->_snapshot()["mic_missing"].get<bool>());
    }
    StateRig rig;
    EXPECT_TRUE(rig.app->_snapshot()["model_error"].is_null()) << "Fast is installed";
}

TEST(UiState, BalancedDownloadingWhileFastIsChosen) {
    StateRig rig;
    rig.voice->set_enabled(true);
    ASSERT_TRUE(rig.voice->download_model("small.en"));
    // The download stops at a held point, and this waits until it gets there. All that follows is
    // therefore read in mid-download, with figures that don't move.
    ASSERT_TRUE(rig.held.wait_reached(1));
    const Json snap = rig.app->_snapshot();
    // "needed" is about the chosen model. Fast is chosen and installed, so fetching Balanced holds
    // up nothing, and the status line must not speak of a download.
    EXPECT_FALSE(snap["download"]["needed"].get<bool>());
    EXPECT_EQ(snap["download"]["share"], 1.0) << "more bytes than announced never pass the whole";
    const Json doc = rig.state();
    EXPECT_FALSE(doc["status"]["text"].get<std::string>().starts_with("Downloading"));
    EXPECT_EQ(doc["model"]["download"], (Json{{"what", "small.en"}, {"label", "Balanced"}, {"share", 1.0},
                                             {"done_mb", 2}, {"total_mb", 2}, {"step", 1}, {"steps", 1}}));
    // "downloading" marks the item being fetched and "queued" one that waits for its turn. They
    // exclude each other, so the page can show one or the other.
    EXPECT_TRUE(entry(doc, "small.en")["downloading"].get<bool>());
    EXPECT_FALSE(entry(doc, "small.en")["queued"].get<bool>());
    EXPECT_FALSE(entry(doc, "base.en")["downloading"].get<bool>());
    EXPECT_TRUE(doc["model"]["line"].get<std::string>().starts_with("Fast")) << doc["model"]["line"];
}

TEST(UiState, AccurateQueuedBehindAnotherItemThenNotDownloaded) {
    StateRig rig;
    rig.voice->set_model("large-v3");
    // small.en comes first and is the item held, so large-v3 stays in the queue for as long as the
    // checks need it there.
    ASSERT_TRUE(rig.voice->download_queue({"small.en", "large-v3"}));
    ASSERT_TRUE(rig.held.wait_reached(1));
    Json doc = rig.state();
    // The line says "downloading" even while the chosen model only waits its turn. The difference
    // shows in its entry, where "queued" is true and "downloading" is false.
    EXPECT_EQ(doc["model"]["line"], "Accurate (downloading)");
    EXPECT_TRUE(entry(doc, "large-v3")["queued"].get<bool>());
    EXPECT_FALSE(entry(doc, "large-v3")["downloading"].get<bool>());
    EXPECT_EQ(doc["model"]["download"]["steps"], 2);
    rig.voice->cancel_download();
    // The cancel doesn't have to be over when the call returns. Reading the document earlier could
    // still find the old queue in it.
    ASSERT_TRUE(eventually([&] { return rig.voice->download() == nullptr; }));
    rig.voice->set_model("large-v3");  // a cancel fell back to Fast
    doc = rig.state();
    EXPECT_EQ(doc["model"]["line"], "Accurate (not downloaded)");
    EXPECT_FALSE(entry(doc, "large-v3")["queued"].get<bool>());
}

TEST(UiState, TheSameServerErrorLeavesAfterSixHundredSecondsUntilItChanges) {
    StateRig rig;
    // Each call builds a new document, so between two reads only the clock or the server's text
    // can change the answer.
    const auto errors = [&] { return rig.state()["pc"]["errors"]; };
    const Json dropped = Json::array({"The connection to the Steam Deck dropped. It reconnects by itself."});
    rig.server->set_last_error("Link: timed out");
    EXPECT_EQ(errors(), dropped);
    // The steps stand on both sides of the limit: at 599.9 s the text is still shown, and at 599.9
    // + 0.1 = 600 s it is gone, so the limit itself already counts as over.
    rig.clock.advance(599.9);
    EXPECT_EQ(errors(), dropped);
    rig.clock.advance(0.1);
    EXPECT_EQ(errors(), Json::array()) << "gone at 600 s";
    // Reading the expired error must not start its time again. One second later the server still
    // holds the same text, and the list stays empty.
    rig.clock.advance(1.0);
    EXPECT_EQ(errors(), Json::array());
    rig.server->set_last_error("Input failed: wow_not_in_front");
    EXPECT_EQ(errors().size(), 1u) << "a new text shows again";
    // An empty text clears the list at once; the clock hasn't moved since the error before it was
    // set.
    rig.server->set_last_error("");
    EXPECT_EQ(errors(), Json::array());
}

// ---- the page interface ----------------------------------------------------------------

TEST(UiApi, BeforeVoiceWasEverOn) {
    StateRig rig;
    // rows and want belong together by index, and the loop counts by rows. A method added here
    // needs its answer at the same place in want.
    const std::pair<const char*, Json> rows[] = {
        {"recent", Json::array()},
        {"mappings", Json::array({"names"})},
        {"vocab", Json::array()},
        {"message_names", Json::array()},
        {"set_flag", Json::array({"name", "a", "b", "pinned"})},
        {"arm_test", Json::array()},
        {"cancel_test", Json::array()},
        {"arm_search", Json::array()},
        {"cancel_report", Json::array()},
        {"arm_report", Json::array()},
        {"report_answer", Json::array({"yes"})},
        {"report_preview", Json::array()},
        {"set_message_names_on", Json::array({false})},
    };
    // Each answer keeps a form the page can read without an engine: empty lists, false for
    // switches, null for a missing state, an object with an error for reports. Note that
    // "arm_report" says "ok" where the other two report calls say "success".
    const Json want[] = {
        Json::array(),
        Json::array(),
        Json{{"items", Json::array()}, {"total", 0}},
        nullptr,
        false,
        false,
        false,
        false,
        false,
        Json{{"ok", false}, {"error", "Voice on this PC is off"}},
        Json{{"success", false}, {"error", "Voice on this PC is off"}},
        Json{{"success", false}, {"error", "Voice on this PC is off"}},
        nullptr,
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rig.call(rows[i].first, rows[i].second), want[i]) << rows[i].first;
    EXPECT_EQ(rig.call("counts"), (Json{{"lists", Json::object()}, {"recent", Json::array()}}));
    // The last row called "set_message_names_on", so this shows that its null answer also means
    // that no file was written.
    EXPECT_FALSE(fs::exists(rig.dir / std::string(MESSAGE_NAMES_FILE))) << "nothing stored without the learning service";

    // The calls from here on work without an engine or a learning service, because they read and
    // change the voice settings themselves.
    const Json emotes = rig.call("emote_words");
    EXPECT_EQ(keys_of(emotes), (std::vector<std::string>{"on", "categories"}));
    // This stops the test if the list is shorter, because the next line reads its first element.
    ASSERT_EQ(emotes["categories"].size(), 5u);
    EXPECT_EQ(emotes["categories"][0]["key"], "greetings");
    EXPECT_EQ(rig.call("mics"), Json::array());
    EXPECT_EQ(rig.call("remember_channels").size(), rig.voice->remember_channel_list().size());
    EXPECT_EQ(rig.call("set_remember", Json::array({10})), true);
    EXPECT_EQ(rig.voice->remember_channel_minutes(), 10);
    // An unknown choice is no error for the page: the call answers with "auto" instead of
    // throwing.
    EXPECT_EQ(rig.call("set_item_brackets", Json::array({"loud"})), "auto");
    EXPECT_EQ(rig.call("set_emote_words_on", Json::array({true}))["on"], true);
    // The call is repeated with the switch already on, and the words are still ticked. The same
    // setting arriving from the Deck ticks nothing, which the settings sync test below checks.
    EXPECT_FALSE(rig.call("set_emote_words_on", Json::array({true}))["words"].empty()) << "switching on ticks every word";
}

TEST(UiApi, ArgumentConversions) {
    StateRig rig;
    struct Row {
        const char* method;
        Json args;
        // True expects std::invalid_argument. False also covers values that are quietly ignored,
        // and those show only in check.
        bool fails;
        // Runs after the call whether it threw or not, so a refused value is also shown to have
        // left the stored one alone.
        std::function<void()> check;
    };
    // Minutes are cut to a whole number (15.9 gives 15) or read from digits ("30"), "ten" throws,
    // and 7 is accepted but ignored. A switch isn't converted from text, so "yes" throws. The
    // address is trimmed and cut to 64 characters, not bytes: 40 a and 60 b leave 40 a and 24 b,
    // while 63 x and two accented letters leave 63 x and one letter, which is 65 bytes in UTF-8.
    const Row rows[] = {
        {"set_remember", Json::array({15.9}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 15); }},
        {"set_remember", Json::array({"30"}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_remember", Json::array({"ten"}), true, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_remember", Json::array({7}), false, [&] { EXPECT_EQ(rig.voice->remember_channel_minutes(), 30); }},
        {"set_emote_words", Json::array(), false, [&] { EXPECT_EQ(rig.voice->emote_words(), std::vector<std::string>{}); }},
        {"set_emote_words", Json::array({Json::array({"bye", "hello", "nonsense", "hello"})}), false,
         [&] { EXPECT_EQ(rig.voice->emote_words(), (std::vector<std::string>{"bye", "hello"})); }},
        {"set_deck_address", Json::array({"  deck.local \t"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), "deck.local"); }},
        {"set_deck_address", Json::array({std::string(40, 'a') + std::string(60, 'b')}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(40, 'a') + std::string(24, 'b')); }},
        {"set_deck_address", Json::array({std::string(70, 'x') + "\u00e9"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(64, 'x')); }},
        {"set_deck_address", Json::array({std::string(63, 'x') + "\u00e9\u00e9"}), false,
         [&] { EXPECT_EQ(rig.settings->get("deck_address"), std::string(63, 'x') + "\u00e9"); }},
        {"set_deck_address", Json::array({nullptr}), false, [&] { EXPECT_EQ(rig.settings->get("deck_address"), ""); }},
        {"set_voice", Json::array({"yes"}), true, [&] { EXPECT_FALSE(rig.voice->enabled()); }},
        {"remove_model", Json::array({"tiny"}), false, [] {}},
        {"delete_my_data", Json::array(), false, [] {}},
        {"legal", Json::array(), false, [] {}},
    };
    // The rows share one rig and run in order, so a row can rest on an earlier one: both "ten" and
    // 7 expect the 30 that the "30" row stored. Moving rows changes what they test.
    for (const Row& row : rows) {
        if (row.fails) {
            EXPECT_THROW(rig.call(row.method, row.args), std::invalid_argument) << row.method << row.args.dump();
        } else {
            EXPECT_NO_THROW(rig.call(row.method, row.args)) << row.method << row.args.dump();
        }
        row.check();
    }
    // An unknown model is answered with an error inside the result. The table above only showed
    // that the call doesn't throw.
    EXPECT_EQ(rig.call("remove_model", Json::array({"tiny"})), (Json{{"ok", false}, {"error", "Unknown model."}}));
    EXPECT_EQ(rig.call("delete_my_data", Json::array({Json::array({"names", "everything", "reports"})})),
              (Json{{"ok", true}, {"deleted", {"names", "reports"}}}))
        << "unknown parts dropped";
}

TEST(UiApi, RemovingTheModelInUseIsRefused) {
    StateRig rig;
    install_model(models_folder(), "small.en");
    // The model is chosen before the engine is loaded, so the engine takes small.en and not the
    // default.
    rig.voice->set_model("small.en");
    rig.engine_loaded();
    // The refusal depends on what the engine has in use, not only on what is chosen, so the
    // removal has to wait until the engine reports this model.
    ASSERT_TRUE(eventually([&] { return rig.voice->engine()->pc_model_in_use() == std::optional<std::string>("small.en"); }, 20));
    EXPECT_EQ(rig.call("remove_model", Json::array({"small.en"})),
              (Json{{"ok", false}, {"error", "Pick another model first. This one is in use."}}));
    // The refusal must come before anything is deleted; an error answer with the files already
    // gone would be no refusal.
    EXPECT_TRUE(is_installed("small.en"));
}

TEST(UiApi, SetVoiceQueuesFastOnlyWhenMissingAndNothingRuns) {
    StateRig rig({.fast_installed = false});
    EXPECT_EQ(rig.call("set_voice", Json::array({true})), true);
    ASSERT_TRUE(rig.held.wait_reached(1));
    // download() may be null, and the next line reads through it.
    ASSERT_TRUE(rig.voice->download());
    EXPECT_EQ(rig.voice->download()->queue, std::vector<std::string>{"base.en"});
    const Json doc = rig.state();
    // The model being fetched is the chosen one, so this download takes over the status line. In
    // BalancedDownloadingWhileFastIsChosen it doesn't.
    EXPECT_EQ(doc["status"]["text"], "Downloading the Fast model\u2026 100%");
    // Voice goes off and on again while the download is held. Switching on a second time must find
    // the running download and not queue base.en twice.
    EXPECT_EQ(rig.call("set_voice", Json::array({false})), true);
    EXPECT_EQ(rig.call("set_voice", Json::array({true})), true);
    EXPECT_EQ(rig.voice->download()->queue, std::vector<std::string>{"base.en"}) << "nothing more while it runs";
}

TEST(UiApi, PrivacyAnswersAndTheChatLogSwitchAgainstTheRealFile) {
    StateRig rig({.privacy_answered = false, .settings = Json{{"deck_link", true}}});
    LogCapture log;
    const fs::path file = privacy::privacy_file();
    EXPECT_EQ(rig.app->setup_step(), "privacy");
    // The age is checked before anything is stored, so a wrong one leaves no file and the setup
    // stays at the privacy step.
    EXPECT_THROW(rig.call("set_privacy", Json::array({true, "12"})), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file)) << "a wrong age saves nothing";
    EXPECT_EQ(rig.app->setup_step(), "privacy");

    // what the sync sends while a Deck is connected
    std::mutex m;
    // Both the send function and the test reach this list, so both take m.
    std::vector<std::string> sent;
    // Plays the connected Deck: it notes the keys of each message and answers true, as if the
    // message had gone out.
    rig.app->settings_sync->connected([&](const Json& msg) {
        std::lock_guard lock(m);
        for (const auto& [key, _] : msg["items"].items()) sent.push_back(key);
        return true;
    });
    // Hands out the keys noted so far and empties the list, so each check sees only what its own
    // call sent. The call just below throws away what connecting itself sent. The checks don't
    // wait, so a change has to be sent before its page call returns.
    const auto synced = [&] {
        std::lock_guard lock(m);
        return std::exchange(sent, {});
    };
    (void)synced();
    using Keys = std::vector<std::string>;
    Json status = rig.call("set_privacy", Json::array({true, "16_or_older"}));
    EXPECT_TRUE(log.has_line("Privacy answers saved (chat log unchanged)"));
    EXPECT_EQ(synced(), Keys{}) << "no choice given: nothing to sync";
    EXPECT_EQ(rig.app->setup_step(), "where");
    EXPECT_FALSE(privacy::blocks_talk(file));
    EXPECT_TRUE(status.is_object());

    // The third argument is the chat log choice. Going from no choice to true counts as a change,
    // so it syncs; repeating it below doesn't.
    rig.call("set_privacy", Json::array({true, "16_or_older", true}));
    EXPECT_TRUE(log.has_line("Privacy answers saved (chat log on)"));
    EXPECT_EQ(synced(), Keys{"chat_log"}) << "a first choice syncs";
    EXPECT_EQ(privacy::chat_log_choice(file), std::optional<bool>(true));
    rig.call("set_privacy", Json::array({true, "16_or_older", true}));
    EXPECT_EQ(synced(), Keys{}) << "the same choice again does not sync";

    // The switch was already on. The call is logged all the same, but with nothing changed there
    // is nothing to send.
    rig.call("set_chat_log", Json::array({true}));
    EXPECT_TRUE(log.has_line("Chat log option switched on in Settings"));
    EXPECT_EQ(synced(), Keys{});
    status = rig.call("set_chat_log", Json::array({false}));
    EXPECT_TRUE(log.has_line("Chat log option switched off in Settings"));
    EXPECT_EQ(synced(), Keys{"chat_log"});
    EXPECT_EQ(privacy::chat_log_choice(file), std::optional<bool>(false));
    // The page gets back what the file now holds, so its view and the stored answers agree after
    // the switch.
    EXPECT_EQ(status, privacy::status(file));
}

// ---- the settings sync -----------------------------------------------------------------

TEST(PcSettingsSync, BindingsTheirRefusalsAndAChatLogBeforeThePrivacyScreen) {
    StateRig rig({.privacy_answered = false, .learning = false});
    SettingsSync& sync = *rig.app->settings_sync;
    // Hands the sync a message as if the Deck had sent it. receive returns the keys it applied, so
    // an empty list means that the item was refused or skipped. The "at" times used below all lie
    // before "now".
    const auto send = [&](const Json& items) {
        return sync.receive(Json{{"t", "settings"}, {"now", 100.0}, {"items", items}});
    };
    LogCapture log;
    EXPECT_EQ(send({{"chat_log", {{"v", true}, {"at", 50.0}}}}), std::vector<std::string>{});
    EXPECT_EQ(privacy::chat_log_choice(), std::nullopt) << "refused before the privacy screen";
    EXPECT_FALSE(sync.message()["items"].contains("chat_log")) << "and none is sent";

    // "emote_words_on" from the Deck ticks nothing
    EXPECT_EQ(send({{"emote_words_on", {{"v", true}, {"at", 60.0}}}}), std::vector<std::string>{"emote_words_on"});
    EXPECT_TRUE(rig.voice->emote_words_on());
    // The words stay as they were because the Deck syncs them under a key of their own. Ticking
    // all of them here would overwrite that choice.
    EXPECT_TRUE(rig.voice->emote_words().empty());
    // a whole number of minutes is taken, also one the owner ignores (it stays as it was);
    // what is no whole number the sync itself skips
    struct Minutes {
        Json sent;
        // Whether receive lists the key. This can be true while the minutes don't change, as for 7
        // and 1440.
        bool applied;
        int stored;
    };
    // The sync tests the type and the voice settings test the value: 5.5 and "15" fail the first,
    // 7 and 1440 only the second. The page's own setter is more lenient and does take digits as
    // text.
    const Minutes minutes[] = {{10, true, 10}, {7, true, 10}, {1440, true, 10}, {5.5, false, 10}, {"15", false, 10}, {15, true, 15}};
    // Each item gets a later time than the one before, 61 to 66, so none can be passed over for
    // being older.
    double at = 61.0;
    for (const Minutes& m : minutes) {
        SCOPED_TRACE(m.sent.dump());
        const auto applied = send({{"remember_minutes", {{"v", m.sent}, {"at", at++}}}});
        EXPECT_EQ(applied, m.applied ? std::vector<std::string>{"remember_minutes"} : std::vector<std::string>{});
        EXPECT_EQ(rig.voice->remember_channel_minutes(), m.stored);
    }

    // a damaged message_names.json reads as its defaults
    std::ofstream(rig.dir / std::string(MESSAGE_NAMES_FILE)) << "{not json";
    // The getter must not throw on a file that can't be parsed. It answers true, the default, and
    // the message can still be built.
    EXPECT_EQ(sync.message(std::vector<std::string>{"message_names_on", "message_names_players"})["items"]
                  ["message_names_on"]["v"],
              true);
}

TEST(PcSettingsSync, WithoutASyncThePageSettersStillWork) {
    StateRig rig;
    // The page setters report their changes to the sync, so each has to cope with a null pointer
    // here and still store the value.
    rig.app->settings_sync = nullptr;
    EXPECT_EQ(rig.call("set_remember", Json::array({5})), true);
    EXPECT_EQ(rig.voice->remember_channel_minutes(), 5);
    EXPECT_EQ(rig.call("set_emote_words", Json::array({Json::array({"bye"})})), Json::array({"bye"}));
}

}  // namespace
}  // namespace nim::test
