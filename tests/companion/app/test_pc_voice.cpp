// The PC voice owner over the real settings store and the real link server on 127.0.0.1.
#include "loopback_server.hpp"
#include "pc_voice.hpp"

#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_reports.hpp"
#include "nim_paths.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace nim::test {
namespace {

// Checks how PCVoice and Microphones read settings, build an engine and list devices, with
// scripted audio and speech libraries in place of real ones. OwnerRig prepares a temporary folder,
// the settings store and a started server, and its make builds the PCVoice that a test reads,
// changes or starts. Engine tests call start, then enable the voice or ask for the engine, and
// poll, because the build finishes later than the call. Microphone tests build Microphones
// straight from a ListedAudio and a list of capture endpoints. The config folders and the
// decisions path are process-wide, so a rig resets them when it ends.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A speech library that counts its model builds.
class CountingLibrary : public SpeechLibrary {
public:
    // Ignores its arguments and hands out the one shared model, so a test sees how often a build
    // was asked for, not what was asked.
    std::shared_ptr<SpeechModel> build(const std::string&, const std::string&, const std::string&) const override {
        ++builds;
        return model;
    }
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    // Mutable because build is const, and atomic because a build may run on another thread than
    // the test that reads the count.
    mutable std::atomic<int> builds{0};
};

// A microphone list that answers fixed devices (Windows-like), and fails when asked.
class ListedAudio : public FakeMic {
public:
    std::vector<std::string> host_apis() override {
        if (fail) throw std::runtime_error("library gone");
        return apis;
    }
    std::vector<AudioDevice> devices() override {
        if (fail) throw std::runtime_error("library gone");
        std::lock_guard lock(m);
        return list;
    }
    std::optional<int> default_input() override {
        if (fail) throw std::runtime_error("library gone");
        return default_index;
    }
    // Counts and does nothing else, so a test can tell a rescan that reached the audio library
    // from one refused before it.
    void restart() override { ++restarts; }
    std::vector<std::string> apis;
    std::vector<AudioDevice> list;
    std::optional<int> default_index;
    // Makes the three queries above throw; restart still counts.
    std::atomic<bool> fail{false};
    std::atomic<int> restarts{0};
    std::mutex m;
};

struct OwnerRig {
    // doc: a companion.json written as if by hand before the store reads it.
    explicit OwnerRig(const Json& doc = nullptr) {
        // The default null writes nothing, so the store opens on a folder without a settings file.
        // A given object has to be on disk before Settings is constructed below.
        if (doc.is_object()) {
            fs::create_directories(dir / "pc");
            std::ofstream(dir / "pc" / SETTINGS_FILE) << doc.dump();
        }
        // Points the process-wide folders into the temporary one first, so that what follows works
        // there and not in the user's own folders.
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        decisions::reset_session();
        (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o = loopback_server_options();
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        server->start();
    }
    // The voice goes first because it was built over the settings and the server. The process-wide
    // paths are cleared last, once the server has stopped.
    ~OwnerRig() {
        voice.reset();
        server->stop();
        decisions::reset_session();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    // The returned reference is valid until the next make or the end of the rig, since voice owns
    // the object.
    PCVoice& make(KeyNamer names = {}) {
        PCVoiceOptions o;
        o.key_name = std::move(names);
        // An empty endpoint list keeps the rig's microphones independent of the devices of the
        // machine running the test.
        o.microphones = std::make_shared<Microphones>(audio, [] { return std::vector<CaptureEndpoint>{}; });
        o.speech_library = library;
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {}, o);
        return *voice;
    }
    // Declared first because models_home is initialised from it. Members are destroyed in reverse
    // order, so the folder outlives everything that uses files in it.
    TempDir dir;
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    PcDesktop desktop;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::shared_ptr<ListedAudio> audio = std::make_shared<ListedAudio>();
    std::shared_ptr<CountingLibrary> library = std::make_shared<CountingLibrary>();
    std::unique_ptr<PCVoice> voice;
};

using Reading = std::function<Json(const PCVoice&)>;

// Each row stores one value, builds a fresh owner over it and compares a single getter. The getter
// has to cope with the value by itself, because the file must come out byte for byte as it went
// in.
TEST(PCVoice, MalformedSettingsReadAsDefaultsAndStayStored) {
    struct Case {
        const char* key;
        Json stored;
        Reading read;
        Json expected;
    };
    const Reading model = [](const PCVoice& v) { return Json(v.model_id()); };
    const Reading minutes = [](const PCVoice& v) { return Json(v.remember_channel_minutes()); };
    const Reading speed = [](const PCVoice& v) { return Json(v.talk_speed()); };
    const Reading preroll = [](const PCVoice& v) { return Json(v.preroll()); };
    const Reading words = [](const PCVoice& v) { return Json(v.emote_words()); };
    const Reading items = [](const PCVoice& v) { return Json(v.item_brackets()); };
    const Reading vocab = [](const PCVoice& v) { return Json(v.vocab_fix_level()); };
    const Reading enabled = [](const PCVoice& v) { return Json(v.enabled()); };
    const Reading mic = [](const PCVoice& v) { return Json(v.mic()); };
    // Compares emptiness, so an expected true means that no usable keyboard combination was read.
    const Reading keys = [](const PCVoice& v) { return Json(v.keyboard_combo().empty()); };
    // The rules differ by key. Minutes stored as the text "10" read as 10, while 3 is a number but
    // no offered choice and falls back to 5. preroll is turned off by a real false, so 0 still
    // reads as true; voice_enabled goes by truthiness, so "yes" is on and 0 is off.
    const std::vector<Case> cases = {
        {"voice_model", "base", model, "base.en"},
        {"voice_model", "huge", model, "base.en"},
        {"voice_model", 3, model, "base.en"},
        {"remember_channel_minutes", "10", minutes, 10},
        {"remember_channel_minutes", 3, minutes, 5},
        {"remember_channel_minutes", "x", minutes, 5},
        {"remember_channel_minutes", 30, minutes, 30},
        {"talk_speed", "warp", speed, "auto"},
        {"talk_speed", "slow", speed, "slow"},
        {"preroll", 0, preroll, true},
        {"preroll", nullptr, preroll, true},
        {"preroll", false, preroll, false},
        {"emote_words", "wave", words, Json::array()},
        {"item_brackets", "x", items, "auto"},
        {"vocab_fix_level", "wild", vocab, "balanced"},
        {"voice_enabled", "yes", enabled, true},
        {"voice_enabled", 0, enabled, false},
        {"mic", 7, mic, ""},
        {"ptt_keys", "ctrl", keys, true},
        {"ptt_keys", Json{{"keys", Json::array()}, {"pad", 256}}, keys, true},
    };
    for (const auto& c : cases) {
        OwnerRig rig(Json{{c.key, c.stored}});
        // Taken before make, so a write by the constructor would show up as well as one by the
        // getter.
        const std::string before = read_text(rig.settings->path());
        PCVoice& v = rig.make();
        EXPECT_EQ(c.read(v), c.expected) << c.key << " = " << c.stored.dump();
        EXPECT_EQ(read_text(rig.settings->path()), before) << c.key;
    }
}

TEST(PCVoice, MissingSettingsReadAsTheirStartValues) {
    OwnerRig rig;
    PCVoice& v = rig.make();
    EXPECT_FALSE(v.enabled());
    EXPECT_EQ(v.model_id(), "base.en");
    EXPECT_EQ(v.remember_channel_minutes(), 5);
    EXPECT_TRUE(v.preroll());
    EXPECT_EQ(v.mic(), "");
    EXPECT_FALSE(v.ptt_set());
    EXPECT_FALSE(v.emote_words_on());
    EXPECT_TRUE(v.needs_setup());
    // The start value is a filled list: some channels are remembered before the user has chosen
    // any.
    EXPECT_FALSE(v.remember_channels().empty());
}

// A refused value must leave no trace in the store. Checking for the key, and not just for the
// getter's answer, catches a setter that writes the bad value and relies on the getter to hide it.
TEST(PCVoice, SettersIgnoreUnknownValues) {
    OwnerRig rig;
    PCVoice& v = rig.make();
    v.set_remember_minutes(3);
    v.set_talk_speed("warp");
    v.set_model("huge");
    v.set_vocab_fix_level("wild");
    EXPECT_EQ(v.set_item_brackets("x"), "auto");
    for (const char* key : {"remember_channel_minutes", "talk_speed", "voice_model", "vocab_fix_level", "item_brackets"})
        EXPECT_FALSE(rig.settings->contains(key)) << key;
    EXPECT_EQ(v.set_item_brackets("off"), "off");
    // The setter answers with the value in force. The refused "x" gave "auto" while nothing was
    // stored and gives "off" now, so the stored choice survives a bad call.
    EXPECT_EQ(v.set_item_brackets("x"), "off");
    // 0 is an accepted choice although 3 is not, so the check is for membership and not for a
    // minimum.
    v.set_remember_minutes(0);
    EXPECT_EQ(v.remember_channel_minutes(), 0);
}

// The two channels act as one choice: switching "alert" must move "warning" with it in both
// directions. Starting from "party" alone lets the last loop check that no other channel was
// touched.
TEST(PCVoice, RememberChannelsKeepAlertAndWarningTogether) {
    OwnerRig rig;
    PCVoice& v = rig.make();
    v.set_remember_channels({"party"});
    v.set_remember_channel("alert", true);
    auto on = v.remember_channels();
    EXPECT_TRUE(std::count(on.begin(), on.end(), "alert") && std::count(on.begin(), on.end(), "warning"));
    EXPECT_TRUE(std::is_sorted(on.begin(), on.end()));
    v.set_remember_channel("alert", false);
    on = v.remember_channels();
    EXPECT_EQ(std::count(on.begin(), on.end(), "alert") + std::count(on.begin(), on.end(), "warning"), 0);
    const auto rows = v.remember_channel_list();
    ASSERT_EQ(rows.size(), command_tables().REMEMBER_CHANNEL_CHOICES.size());
    for (const auto& row : rows) EXPECT_EQ(row.on, row.key == "party") << row.key;
}

TEST(PCVoice, EmoteWordsTakeKnownWordsAndStoreTheSwitch) {
    OwnerRig rig;
    PCVoice& v = rig.make();
    // Taken from the tables, so the test holds whatever words they list.
    const std::string known = command_tables().EMOTE_WORD_CATEGORIES.at(0).words.at(0);
    // Three entries go in and one comes out: the unknown word is dropped and the repeated one is
    // kept once.
    EXPECT_EQ(v.set_emote_words({known, "notaword", known}), std::vector<std::string>{known});
    EXPECT_EQ(rig.settings->get("emote_words_on"), Json(false));  // a fresh install's switch was off
    // The tick is stored, but a word counts as active only while the switch is on.
    EXPECT_TRUE(v.active_emote_words().empty());
    v.set_emote_words({});
    // Switching on with nothing ticked fills the list, which is why more than one word comes back
    // after the empty set just stored.
    const auto all = v.set_emote_words_on(true);
    EXPECT_GT(all.size(), 1u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(v.set_emote_words_on(false), all);  // switching off keeps the ticks
    EXPECT_TRUE(v.active_emote_words().empty());
}

TEST(PCVoice, OldCombinationIsSplitOnceAtConstruction) {
    // A combination of the old form holds keyboard keys and controller buttons in one value, here
    // Ctrl and key 70 with button mask 256.
    const Json old = Combo(fold_keys({VK_CONTROL, 70}), 256).to_json();
    OwnerRig rig(Json{{"ptt", old}});
    PCVoice& v = rig.make();
    EXPECT_EQ(v.keyboard_combo(), Combo(fold_keys({VK_CONTROL, 70})));
    // The split adds the new entries and leaves the old one as it was.
    EXPECT_EQ(rig.settings->get("ptt"), old);
    EXPECT_TRUE(rig.settings->contains("ptt_pad"));

    // One new entry is enough to mark the split as done. With ptt_pad present, the old value is
    // not read again, so the keyboard part stays empty and no ptt_keys appears.
    OwnerRig other(Json{{"ptt", old}, {"ptt_pad", Combo({}, 512).to_json()}});
    PCVoice& w = other.make();
    EXPECT_TRUE(w.keyboard_combo().empty());
    EXPECT_FALSE(other.settings->contains("ptt_keys"));
}

TEST(PCVoice, SetComboChoosesThePartByKindAndControllerRules) {
    OwnerRig rig;
    PCVoice& v = rig.make();
    const Combo enter(fold_keys({13}));
    // A combination without buttons is refused as a controller choice and changes nothing. Without
    // a kind, as in the next call, the contents decide: keys go to the keyboard part and a bare
    // button mask to the controller part.
    v.set_combo(enter, "controller");
    EXPECT_TRUE(v.controller_combo().empty());
    v.set_combo(enter);
    EXPECT_EQ(v.keyboard_combo(), enter);
    v.set_combo(Combo({}, 256 | 512));
    EXPECT_EQ(v.controller_combo(), Combo({}, 256 | 512));
    EXPECT_FALSE(v.push_to_talk()->empty());
    v.clear_combo("keyboard");
    v.clear_combo("controller");
    EXPECT_FALSE(v.ptt_set());
    // With both parts cleared the result can still be dereferenced and is empty, so callers test
    // empty() and not for its absence.
    EXPECT_TRUE(v.push_to_talk()->empty());
}

TEST(PCVoice, CombinationTexts) {
    OwnerRig rig;
    // Names 70 itself, throws for 116 and leaves other codes to the default names, so one namer
    // covers both the working and the failing path.
    PCVoice& v = rig.make([](KeyCode code) -> std::string {
        if (code == 70) return "F";
        if (code == 116) throw std::runtime_error("layout gone");
        return default_key_name(code);
    });
    EXPECT_EQ(v.combo_text(), "Not set");
    EXPECT_EQ(v.hold_text(), "Not set");
    v.set_combo(Combo({}, 256 | 512));
    EXPECT_EQ(v.combo_text(), "LB+RB");
    EXPECT_EQ(v.hold_text(), "LB+RB");
    v.set_combo(Combo(fold_keys({VK_CONTROL, 70})));
    EXPECT_EQ(v.combo_text(), "Ctrl+F \u00b7 LB+RB");
    // combo_text joins both parts, whereas hold_text names the keyboard part when there is one.
    // Before the keys were set it fell back to the controller's "LB+RB".
    EXPECT_EQ(v.hold_text(), "Ctrl+F");
    // the layout's namer fails: the default names
    EXPECT_EQ(v.combo_text(Combo(fold_keys({VK_MENU, VK_SHIFT, 116}))), "Shift+Alt+F5");
}

TEST(PCVoice, ReportSettingsCarryTheStoredChoices) {
    OwnerRig rig(Json{{"voice_model", "huge"}, {"emote_words", Json::array({"wave"})}});
    PCVoice& v = rig.make();
    const Json r = v._report_settings();
    // model_id() would answer "base.en" for this value; the report shows what is really in the
    // file.
    EXPECT_EQ(r["voice_model"], "huge");  // as stored
    EXPECT_TRUE(r["talk_speed"].is_null());
    // The words are reported as a count, not as text.
    EXPECT_EQ(r["emote_words"], 1);
    // No switch is stored here. The ticked word alone makes it read as on, while an empty store
    // reads as off.
    EXPECT_EQ(r["emote_words_on"], true);
    EXPECT_EQ(r["ptt_keyboard"], false);
    EXPECT_EQ(r.size(), REPORT_SETTINGS.size() + 5);
    EXPECT_EQ(reports::safe_settings(r), r);  // a PC report keeps every one of them
}

TEST(PCVoice, VoiceOffLoadsNothing) {
    OwnerRig rig;
    install_model(rig.dir / "models", "base.en");
    PCVoice& v = rig.make();
    v.start();
    // Gives a build started by mistake time to show. The model is installed, so the voice setting
    // is what holds the engine back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(v.engine(), nullptr);
    EXPECT_FALSE(v.engine_loading());
    EXPECT_EQ(rig.library->builds.load(), 0);
    v.stop();
}

TEST(PCVoice, EngineIsBuiltOnceSwitchedAndKept) {
    OwnerRig rig;
    install_model(rig.dir / "models", "base.en");
    PCVoice& v = rig.make();
    v.start();
    // Set while there is no engine yet; the value has to reach the engine once it is built, which
    // is checked further down.
    v.set_talk_speed("slow");
    v.set_model("small.en");  // chosen before the engine exists: the build switches to it
    v.set_enabled(true);
    v.ensure_engine();  // one build only
    // Either state is right, since the build may already have finished by the time this line runs.
    EXPECT_TRUE(v.engine_loading() || v.engine());
    ASSERT_TRUE(eventually([&] { return v.engine() != nullptr; }, 20.0)) << v.engine_error().value_or("");
    auto e = v.engine();
    EXPECT_FALSE(v.engine_loading());
    EXPECT_EQ(e->talk_speed(), "slow");
    EXPECT_EQ(e->report_version.get(), VERSION);
    // Polled because the change of model may complete after the engine has become visible.
    EXPECT_TRUE(eventually([&] { return e->model_size.get() == "small.en"; }));
    v.set_enabled(false);
    v.ensure_engine();
    // Switching the voice off keeps the engine, and asking again returns the same object instead
    // of building a second one.
    EXPECT_EQ(v.engine(), e);
    v.set_item_brackets("on");
    v.stop();
}

TEST(PCVoice, FailedBuildIsReportedAndRetried) {
    OwnerRig rig;
    // Overrides the build step alone, so the error handling and the job queue under test are those
    // of PCVoice.
    struct Failing : PCVoice {
        using PCVoice::PCVoice;
        std::atomic<int> tries{0};
        std::shared_ptr<PCVoiceChat> _make_engine() override {
            ++tries;
            throw std::runtime_error("no speech library");
        }
    };
    Failing f(*rig.settings, *rig.server, [](const std::string&, const std::string&) {});
    LogCapture log;
    f.start();
    // The stored voice setting is off, so start builds nothing and this call makes the first try.
    f.ensure_engine();
    ASSERT_TRUE(eventually([&] { return f.engine_error().has_value(); }));
    EXPECT_EQ(*f.engine_error(), "Voice could not start: no speech library");
    EXPECT_FALSE(f.engine_loading());
    EXPECT_TRUE(log.has_line("Voice could not start: no speech library"));
    // An error does not block later tries: the next request builds again, taking the count from 1
    // to 2.
    f.ensure_engine();
    EXPECT_TRUE(eventually([&] { return f.tries.load() == 2; }));
    // The second job proves that the queue outlives a job that throws. 10 is a marker that the two
    // tries cannot reach, and once it shows, the first job has already been logged.
    f.queue_job([] { throw std::runtime_error("boom"); });
    f.queue_job([&] { f.tries = 10; });
    EXPECT_TRUE(eventually([&] { return f.tries.load() == 10; }));
    EXPECT_TRUE(log.has_line("Voice job failed: boom"));
    // The rig does not own this object, so the test stops it while the rig's settings and server
    // still exist.
    f.stop();
}

TEST(PCVoice, PressAndRescanTogetherNeverWaitOnEachOther) {
    OwnerRig rig;
    install_model(rig.dir / "models", "base.en");
    PCVoice& v = rig.make();
    rig.settings->set("preroll", false);
    v.start();
    v.set_enabled(true);
    ASSERT_TRUE(eventually([&] { return v.engine() != nullptr; }, 20.0));
    auto e = v.engine();
    v.set_mic("Microphone (USB Audio)");
    std::atomic<bool> done{false};
    // Presses run on a second thread while the test thread keeps asking for a rescan, so that both
    // sides take their locks at the same time as often as possible.
    std::thread presses([&] {
        for (int i = 0; i < 200; ++i) {
            e->start_recording();
            e->stop_recording(false);
        }
        done = true;
    });
    // Refusals are counted but not checked: how many rescans meet a recording in progress depends
    // on timing. What must hold is that a rescan succeeds once the presses are over.
    int refused = 0;
    while (!done) refused += v.refresh_devices() ? 0 : 1;
    presses.join();  // a lock-order fault hangs here (the suite's timeout ends it)
    EXPECT_TRUE(v.refresh_devices());
    EXPECT_GT(rig.audio->restarts.load(), 0);
    v.stop();
}

// ---- microphones ----

std::vector<AudioDevice> windows_like() {
    // MME 0, DirectSound 1, WASAPI 2
    return {
        {0, "Microphone (USB Audio)", 2, "MME", 0},
        {1, "Speakers (USB Audio)", 0, "MME", 0},
        {2, "Microphone (USB Audio)", 2, "Windows DirectSound", 1},
        {3, "Headset (Hands-Free AG Audio)", 1, "Windows WASAPI", 2},
        {4, "Microphone (USB Audio)", 2, "Windows WASAPI", 2},
        {5, "Microphone (USB Audio)", 2, "Windows WASAPI", 2},
    };
}

TEST(Microphones, WindowsListsEachMicrophoneOnceFromWasapi) {
    auto audio = std::make_shared<ListedAudio>();
    // The position in this list is the API number that the last field of a device refers to, so
    // the order has to match windows_like().
    audio->apis = {"MME", "Windows DirectSound", "Windows WASAPI"};
    audio->list = windows_like();
    Microphones mics(audio, [] { return std::vector<CaptureEndpoint>{}; });
    // The speakers have no input channels and drop out, and the MME and DirectSound copies are
    // passed over. Devices 4 and 5 share a name, so it is listed once and resolves to the first,
    // 4.
    EXPECT_EQ(mics.list_microphones(), (std::vector<std::string>{"Headset (Hands-Free AG Audio)", "Microphone (USB Audio)"}));
    EXPECT_EQ(mics.microphone_index("Microphone (USB Audio)"), 4);
    EXPECT_EQ(mics.microphone_index("Gone mic"), std::nullopt);
    EXPECT_EQ(mics.microphone_index(""), std::nullopt);

    // Without WASAPI the list comes from another API. The microphone is now known as 0 under MME
    // and 2 under DirectSound, and 0 is chosen.
    audio->apis = {"MME", "Windows DirectSound"};
    audio->list.resize(3);
    EXPECT_EQ(mics.list_microphones(), std::vector<std::string>{"Microphone (USB Audio)"});
    EXPECT_EQ(mics.microphone_index("Microphone (USB Audio)"), 0);

    // A failing library gives empty answers; the exceptions must not reach the caller.
    audio->fail = true;
    EXPECT_TRUE(mics.list_microphones().empty());
    EXPECT_EQ(mics.microphone_index("Microphone (USB Audio)"), std::nullopt);
    EXPECT_FALSE(mics.microphone_is_bluetooth(""));
}

TEST(Microphones, BluetoothByNameOrCaptureEndpoint) {
    const std::string shown = "Headset Microphone (WH-1000XM4 Stereo Hands)";  // longer than 31
    auto audio = std::make_shared<ListedAudio>();
    audio->apis = {"MME"};
    // Device 1 carries the name as MME shows it, cut to 31 characters, while the endpoint list
    // holds the full one.
    audio->list = {{0, "USB Desk Mic", 1, "MME", 0}, {1, shown.substr(0, 31), 1, "MME", 0}};
    Microphones mics(audio, [&] {
        return std::vector<CaptureEndpoint>{{"Studio Mic (Focusrite)", false}, {shown, true}};
    });
    struct Case {
        std::string name;
        bool bluetooth;
    };
    // A name counts by its own wording or by matching an endpoint marked as Bluetooth. The
    // 31-character cut matches the long endpoint name, but 30 characters do not, so an arbitrary
    // prefix is not enough.
    const std::vector<Case> cases = {
        {"", false},
        {"Headset (Hands-Free AG Audio)", true},
        {"My Bluetooth mic", true},
        {shown.substr(0, 31), true},
        {shown.substr(0, 30), false},
        {shown, true},
        {"studio mic (focusrite)", false},
        {"USB Desk Mic", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mics.is_bluetooth_mic(c.name), c.bluetooth) << c.name;
    // An empty name stands for the default input, so the answer follows default_index: the cut
    // headset name at 1, the desk microphone at 0.
    audio->default_index = 1;
    EXPECT_TRUE(mics.microphone_is_bluetooth(""));
    audio->default_index = 0;
    EXPECT_FALSE(mics.microphone_is_bluetooth(""));
    EXPECT_FALSE(mics.microphone_is_bluetooth("USB Desk Mic"));
}

TEST(Microphones, CaptureEndpointNamesAndMarks) {
    // The first two properties form the shown name, "Headset (Buds)". The Bluetooth mark comes
    // from the text BTHHFENUM inside the value of a further property, whatever that property's key
    // is.
    const auto e = capture_endpoint({{{ENDPOINT_NAME_PROPERTY, "Headset"},
                                      {ENDPOINT_DEVICE_PROPERTY, "Buds"},
                                      {"{x},1", "{1}.BTHHFENUM\\{0000111e}"}}});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (CaptureEndpoint{"Headset (Buds)", true}));
    EXPECT_EQ(capture_endpoint({{{ENDPOINT_NAME_PROPERTY, "Mic"}, {"{x},1", "USB"}}}), (CaptureEndpoint{"Mic", false}));
    // Without a name property there is no endpoint at all, even though the device name is known.
    EXPECT_FALSE(capture_endpoint({{{ENDPOINT_DEVICE_PROPERTY, "Buds"}}}));
    EXPECT_TRUE(capture_endpoints().empty());  // no registry here
}

TEST(Microphones, RefreshIsRefusedWhileInUse) {
    auto audio = std::make_shared<ListedAudio>();
    Microphones mics(audio, [] { return std::vector<CaptureEndpoint>{}; });
    EXPECT_FALSE(mics.refresh_devices([] { return true; }));
    // Either check can refuse by itself, and the count of 0 below shows that both refusals come
    // before the library is touched.
    EXPECT_FALSE(mics.refresh_devices([] { return false; }, [] { return true; }));
    EXPECT_EQ(audio->restarts.load(), 0);
    EXPECT_TRUE(mics.refresh_devices([] { return false; }));
    EXPECT_EQ(audio->restarts.load(), 1);

    // A restart that throws becomes a false result and a log line, not an exception for the
    // caller.
    struct Broken : ListedAudio {
        void restart() override { throw std::runtime_error("Device unavailable"); }
    };
    LogCapture log;
    Microphones broken(std::make_shared<Broken>(), [] { return std::vector<CaptureEndpoint>{}; });
    EXPECT_FALSE(broken.refresh_devices([] { return false; }));
    EXPECT_TRUE(log.has_line("Microphone list not refreshed: Device unavailable"));
}

TEST(Microphones, GamePresetFileOrBuiltIn) {
    TempDir dir;
    // Process-wide, so it is reset at the end of the test.
    legal::set_search_folders(std::vector<fs::path>{dir.path()});
    const Json builtin = builtin_wow_preset();
    EXPECT_EQ(nim::wow_preset(), builtin);  // missing
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Unreadable JSON, and valid JSON without "wow", both give the built-in preset. The
    // changing answers also show that the file is read again on later calls.
    std::ofstream(dir / "game_presets.json") << "{not json";
    EXPECT_EQ(nim::wow_preset(), builtin);
    std::ofstream(dir / "game_presets.json") << R"({"other": {}})";
    EXPECT_EQ(nim::wow_preset(), builtin);
    std::ofstream(dir / "game_presets.json") << R"({"wow": {"name": "WoW", "default_channel": "party"}})";
    EXPECT_EQ(nim::wow_preset()["default_channel"], "party");
    EXPECT_EQ(resource_path("game_presets.json"), dir / "game_presets.json");
    legal::set_search_folders(std::nullopt);
}

}  // namespace
}  // namespace nim::test
