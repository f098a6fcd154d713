// The ui_state document and the settings sync with the Deck's real link client on 127.0.0.1
// (the Deck's end, built for this machine alone), the documents the pages' tests answer
// with, and the document read by a page through the real WebKitGTK bridge on a private Xvfb
// display.
#include "deck/deck_support.hpp"
#include "state_rig.hpp"
#include "test_support.hpp"
#include "win_webview.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

namespace nim::test {
namespace {

// The rig with the Deck's real link client, gone before the rig.
struct DeckStateRig : StateRig {
    using StateRig::StateRig;
    // The Deck's real link client, paired with this PC and connected.
    void deck_connects(const std::string& version = "1.2.3", std::function<void(CompanionClient&)> before = {}) {
        // The Deck's end is pointed at the port this rig's server listens on, so parallel rigs
        // don't meet.
        CompanionClientOptions c = loopback_deck(server->udp_port(), "Test Deck", version);
        // The hooks go into the options before these are moved into the client; afterwards c no
        // longer holds them.
        heard.hook(c);
        deck = std::make_unique<CompanionClient>(deck_dir.path(), std::move(c));
        // Runs between building the client and pairing, so that what it installs, such as a
        // settings sync, is there before the connection comes up.
        if (before) before(*deck);
        deck->request_pairing();
        // Both ends are awaited, because one can see the connection before the other, and the
        // tests read the server's side.
        ASSERT_TRUE(eventually([&] { return deck->connected() && server->connection() != nullptr; }, 20));
    }

    // Members are destroyed in reverse order: the client goes first, then what its hooks write to,
    // then its folder, and last the base rig with the server.
    TempDir deck_dir;
    Heard heard;
    std::unique_ptr<CompanionClient> deck;
};

TEST(UiState, ADeckConnectedWithoutAVersionAndOneLineSent) {
    DeckStateRig rig({.chat_log = true});
    const fs::path log = rig.dir / "WoWChatLog.txt";
    // Writing nothing still creates the file, so the path chosen below exists and the row can say
    // "Found."
    std::ofstream(log) << "";
    rig.settings->set("log_path", log.string());
    rig.deck_connects("");
    Json doc = rig.state();
    EXPECT_TRUE(doc["deck"]["connected"].get<bool>());
    EXPECT_TRUE(doc["voice"]["deck_listens"].get<bool>());
    // A Deck that gives no version yields an empty text and not null, and the row falls back to
    // "Paired".
    EXPECT_EQ(doc["deck"]["version"], "");
    EXPECT_EQ(doc["deck"]["name"], "Test Deck");
    EXPECT_EQ(rig.app->_snapshot()["deck_version"], "");
    EXPECT_EQ(doc["rows"]["deck"]["value"], "Paired");
    EXPECT_TRUE(doc["pc"]["log_chosen"].get<bool>());
    EXPECT_EQ(doc["pc"]["log"], "Found.");

    // The line is appended after the Deck has connected, so it is new text to forward. The count
    // has to reach 1 before the row can name it, in the singular.
    std::ofstream(log, std::ios::app) << "12/16 07:00:00.000  Hello there\n";
    ASSERT_TRUE(eventually([&] { return rig.server->chat_log().lines_forwarded() == 1; }, 10));
    EXPECT_EQ(rig.state()["pc"]["log"], "Found. 1 line sent to the Steam Deck.");
    fs::remove(log);
    // The path stays chosen when the file goes. The text then explains the wait and drops the
    // count of lines sent.
    EXPECT_EQ(rig.state()["pc"]["log"], "Found. WoW writes it after you log in.");
}


// The documents the pages' browser tests answer with, for named situations, written into
// NIM_UI_FIXTURE_DIR when it is set (tests/pages/fixtures/ holds a copy).
TEST(UiState, DocumentsForThePagesTests) {
    // Each situation below gets a rig of its own, so nothing carries over from one document to the
    // next.
    std::map<std::string, Json> docs;
    {
        DeckStateRig rig({.privacy_answered = false, .settings = Json{{"deck_link", false}}});
        docs["first_run"] = rig.state();
        EXPECT_EQ(docs["first_run"]["setup_step"], "privacy");
    }
    {
        DeckStateRig rig({.fast_installed = false});
        // Set before the download starts, so the held point reports this amount and the line reads
        // 40%, not the 100% that other tests see with the rig's own amount.
        rig.held.report = 1'000'000;
        rig.voice->set_enabled(true);
        ASSERT_TRUE(rig.voice->download_queue({FAST_MODEL, "small.en"}));
        ASSERT_TRUE(rig.held.wait_reached(1));
        docs["models_downloading"] = rig.state();
        EXPECT_EQ(docs["models_downloading"]["status"]["text"], "Downloading the Fast model\u2026 40%");
    }
    {
        DeckStateRig rig;
        install_model(models_folder(), "small.en");
        // Holds back the loading of this one model. It has to be set before voice goes on, or
        // small.en could be ready before Fast is seen filling in.
        rig.library->held = model_folder("small.en").filename().string();
        rig.voice->set_model("small.en");
        rig.voice->set_combo(Combo(KeySet{0x70}), "keyboard");
        rig.voice_on();
        ASSERT_TRUE(eventually([&] { return rig.voice->engine()->pc_filling_in().has_value(); }, 20));
        docs["fast_filling_in"] = rig.state();
        // The line speaks of the chosen model that is still loading, not of Fast, which answers in
        // the meantime.
        EXPECT_EQ(docs["fast_filling_in"]["model"]["line"], "Balanced (loading\u2026)");
        EXPECT_EQ(docs["fast_filling_in"]["status"]["text"], "Loading speech model\u2026");
    }
    {
        DeckStateRig rig;
        rig.voice->set_combo(Combo(KeySet{0x70}), "keyboard");
        rig.deck_connects();
        // Set by hand, so no speech has to come from the Deck to reach this status.
        rig.voice->last_used.set("deck");
        docs["streaming_to_deck"] = rig.state();
        EXPECT_EQ(docs["streaming_to_deck"]["status"]["text"], "Streaming to your Steam Deck");
    }
    {
        DeckStateRig rig;
        rig.app->rights_off = true;
        docs["rights_off"] = rig.state();
        EXPECT_TRUE(docs["rights_off"]["pc"]["rights_off"].get<bool>());
    }
    {
        DeckStateRig rig;
        // The side panel gets the same controller buttons that are "recorded" below. This clash is
        // what gives the problem text.
        rig.settings->set("panel_pad", Combo(KeySet{}, 0x1000).to_json());
        ASSERT_TRUE(rig.app->capture_start("ptt", "controller"));
        {
            // recorder and recorded change under one lock, so no reader finds the recording over
            // but its result still missing.
            std::lock_guard lock(rig.voice->lock());
            rig.voice->recorder = nullptr;  // the recording ended with the panel's own buttons
            rig.voice->recorded = Combo(KeySet{}, 0x1000);
        }
        docs["capture_got_problem"] = rig.state();
        EXPECT_EQ(docs["capture_got_problem"]["voice"]["capture"]["phase"], "got");
        EXPECT_EQ(docs["capture_got_problem"]["voice"]["capture"]["problem"],
                  "That opens the side panel. Pick something else.");
    }
    Json pair_state;
    {
        DeckStateRig rig;
        auto record = std::make_shared<AskRecord>();
        record->id = 1;
        record->kind = "pair";
        record->deck = "Test Deck";
        record->shown = true;  // on screen, its page not yet heard from
        record->code = "123 456";
        record->deadline = rig.clock.monotonic() + 120.0;
        (void)record->hold.update(rig.clock.monotonic(), false, false);
        (void)record->hold.update(rig.clock.monotonic(), true, false);
        rig.app->_pair.set(record);
        // The first update above has nothing pressed and the second starts the hold. The clock
        // then moves by 0.4 of the needed time, so "accept" reads 0.4 without any real waiting.
        rig.clock.advance(0.4 * HOLD_TO_ANSWER_SECONDS);
        docs["pairing_hold"] = rig.state();
        pair_state = rig.app->pair_state();
        EXPECT_NEAR(pair_state["accept"].get<double>(), 0.4, 1e-9);
        // The record made by hand is taken back before the rig ends.
        rig.app->_pair.set(nullptr);
    }
    // the privacy screen's document on a first start (no answers stored)
    const TempDir none;
    const Json privacy_status = privacy::status(none / "privacy.json");
    EXPECT_TRUE(privacy_status["first_run"].get<bool>());
    // Null means that no choice was made yet, which the page has to tell apart from false.
    EXPECT_TRUE(privacy_status["chat_log"].is_null());
    const char* out = std::getenv("NIM_UI_FIXTURE_DIR");
    // The checks above run in any case; only the writing depends on the variable, and an empty
    // value counts as unset.
    if (!out || !*out) return;
    fs::create_directories(out);
    for (const auto& [name, doc] : docs) std::ofstream(fs::path(out) / (name + ".json")) << dump_json_file(doc) << "\n";
    std::ofstream(fs::path(out) / "pairing_hold.pair_state.json") << dump_json_file(pair_state) << "\n";
    std::ofstream(fs::path(out) / "privacy_status.json") << dump_json_file(privacy_status) << "\n";
}

// One display for the process: GTK opens it once.
const std::string& display() {
    // A local static starts the server at the first call and keeps it until the process ends, so
    // later calls get the same display.
    static XvfbDisplay server("1280x1024x24");
    return server.name();
}

TEST(UiState, APageReadsTheDocumentThroughTheRealBridge) {
    if (display().empty()) GTEST_SKIP() << "no Xvfb";
    StateRig rig;
    rig.app->_pc.set(PcInfo{"NVIDIA GeForce RTX 4070", 12.0, 8, 32.0});
    ::setenv("DISPLAY", display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const fs::path pages = test_data() / "companion" / "win" / "webview" / "ui";
    // The web view is made after the two variables are set, because GTK looks at DISPLAY when it
    // opens the display.
    auto layer = make_webview(pages);
    auto window = layer->create_window(
        {.title = "Nimbrel test", .url = "file://" + (pages / "page.html").string(), .api = rig.app->api});
    std::optional<Json> seen;
    layer->allow_file_urls();
    // The windows are destroyed whether the page loaded or not, so that start can return. If it
    // didn't load, seen stays empty and the assertion below fails.
    layer->start([&] {
        // state() gives a promise, and its result is turned into text in the page. That is why it
        // arrives as a string and is parsed again below.
        if (window->loaded.wait(30)) seen = window->evaluate_js_result("nimHost.api.state().then(s => JSON.stringify(s))", 20);
        for (auto& w : layer->windows()) w->destroy();
    }, true, false);
    ASSERT_TRUE(seen && seen->is_string());
    const auto page = parse_json(seen->get<std::string>());
    ASSERT_TRUE(page);
    const Json here = rig.state();
    // For most parts only the keys are compared: the two documents are read at different moments,
    // so their values may differ.
    EXPECT_EQ(keys_of(*page), keys_of(here));
    for (const char* part : {"status", "rows", "voice", "model", "pc", "deck", "sizes"})
        EXPECT_EQ(keys_of((*page)[part]), keys_of(here[part])) << part;
    EXPECT_EQ(keys_of((*page)["model"]["models"][0]), keys_of(here["model"]["models"][0]));
    // JavaScript has one number type. 16 is written without a point and comes back as an integer,
    // but so would 0.0, as 0.
    EXPECT_TRUE((*page)["voice"]["record_auto"].is_number_integer());
    EXPECT_TRUE((*page)["voice"]["capture"].is_null());
    EXPECT_TRUE((*page)["handheld"].is_null());
    EXPECT_TRUE((*page)["test"].is_object() && (*page)["test"].empty());
    EXPECT_EQ((*page)["model"]["gpu"], here["model"]["gpu"]);
    EXPECT_EQ((*page)["sizes"], here["sizes"]);
}

TEST(PcSettingsSync, TheDeckSendsSettingsAndAPcChangeReachesIt) {
    DeckStateRig rig({.learning = false});
    ASSERT_TRUE(rig.app->settings_sync);
    EXPECT_EQ(rig.server->settings_sync(), rig.app->settings_sync);
    EXPECT_EQ(rig.app->settings_sync->path().parent_path(), rig.dir.path());

    // the Deck's own sync, with what it holds and what it was told
    std::mutex m;
    // Good and bad values are mixed on purpose of the checks below: "bogus" is no known word, and
    // "yes" has the wrong type for a switch.
    Json deck_values = {{"remember_minutes", 15},
                        {"emote_words", {"bye", "bogus"}},
                        {"emote_words_on", true},
                        {"message_names_players", {{"thrall", true}, {"jaina", false}}},
                        {"message_names_on", "yes"}};
    Json told = Json::object();
    SyncBindings deck_side;
    // key is captured by value because the functions outlive the loop step. The getter's nullopt
    // stands for a setting the Deck doesn't hold. Both take m, as the link may call them while the
    // test reads.
    for (const auto& key : settings_sync::KEYS) {
        deck_side.getters[key] = [&, key]() -> std::optional<Json> {
            std::lock_guard lock(m);
            if (!deck_values.contains(key)) return std::nullopt;
            return deck_values[key];
        };
        deck_side.setters[key] = [&, key](const Json& v, double) {
            std::lock_guard lock(m);
            told[key] = v;
            return true;
        };
    }
    FakeClock deck_clock;
    // The Deck's clock runs a billion seconds ahead of its start, so the exchange can't rest on
    // both ends showing the same time.
    deck_clock.advance(1e9);
    const fs::path deck_sync_dir = rig.dir / "deck-sync";
    fs::create_directories(deck_sync_dir);
    auto deck_sync = std::make_shared<SettingsSync>(deck_sync_dir, deck_side, deck_clock);
    // Marks the values as changed before there is a connection, so they wait to be sent when the
    // Deck connects.
    deck_sync->changed({"remember_minutes", "emote_words", "emote_words_on", "message_names_players", "message_names_on"});
    rig.deck_connects("1.2.3", [&](CompanionClient& client) {
        client.set_settings_sync(CompanionSync{
            [deck_sync](std::function<bool(const Json&)> send) { deck_sync->connected(std::move(send)); },
            [deck_sync](const Json& msg) { deck_sync->receive(msg); }});
    });
    ASSERT_TRUE(eventually([&] { return rig.voice->remember_channel_minutes() == 15; }, 20));
    ASSERT_TRUE(eventually([&] { return rig.voice->emote_words() == std::vector<std::string>{"bye"}; }));
    EXPECT_TRUE(rig.voice->emote_words_on());
    // Each try reads the file anew, so this waits for the stored result and not for a value in
    // memory.
    ASSERT_TRUE(eventually([&] { return !MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).chosen().empty(); }));
    EXPECT_EQ(MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).chosen(), (PlayerFlags{{"jaina", false}, {"thrall", true}}));
    EXPECT_EQ(rig.app->_message_names()->chosen().size(), 2u) << "read back by the next getter";
    EXPECT_TRUE(MessageNameSettings(rig.dir / std::string(MESSAGE_NAMES_FILE)).on()) << "a wrong type is not applied";

    // a later change on a PC page reaches the Deck
    deck_clock.advance(10.0);
    EXPECT_EQ(rig.call("set_remember", Json::array({2})), true);
    // The setter fills told while the test waits, hence the lock in each try. contains comes first
    // because [] would add a null for a missing key.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return told.contains("remember_minutes") && told["remember_minutes"] == 2;
    }));
}

}  // namespace
}  // namespace nim::test
