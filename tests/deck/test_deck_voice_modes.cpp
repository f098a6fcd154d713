// The Deck's microphone, Bluetooth test, privacy reminders and the command-line modes: a
// pactl script on PATH, PortAudio on ALSA devices of a test HOME, input_event records
// written into a pipe, and the built wow_voice_chat.
#include "delivery_support.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_portaudio.hpp"
#include "plugin_host.hpp"
#include "speech_test_support.hpp"
#include "vad_whisper_library.hpp"
#include "wow_voice_chat_modes.hpp"

#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace deck_voice_modes_tests {
using namespace nim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

// A learning service reduced to one answer, whether the game is running. The flag is atomic
// because the test changes it while the reminder thread may be asking.
class Learning : public VoiceLearning {
public:
    std::optional<bool> wow_running() override { return wow.load(); }
    std::atomic<bool> wow{false};
};

// Gives each test its own folders, fake clock, scripted microphone and scripted model. Config
// folders, decisions path and decisions clock are process-wide, so TearDown has to undo what SetUp
// sets. The service is not built in SetUp: tests call make() themselves, after they have arranged
// the environment and sockets it should meet.
class DeckVoiceModes : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(work.path().c_str(), 0755);
        set_config_folders(ConfigFolders{work.path(), work.path()});
        decisions::set_path(work / "reports" / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        for (const char* d : {"proc", "x11", "code", "plugin"}) fs::create_directories(work / d);
        speech = test::read_wav(test::fixture("party_hello_there.wav"));
    }
    void TearDown() override {
        // The service goes first, while the clock, decisions path and config folders it may use
        // are still in place. The pointer is null when a test never built a service or already
        // dropped it.
        if (voice) voice->shutdown();
        voice.reset();
        decisions::reset_session();
        decisions::set_clock(nullptr);
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    // The service as the command line builds it: no preset, so no client and no learning.
    void make(std::function<void(DeckVoiceOptions&)> tune = {}) {
        DeckVoiceOptions o;
        o.voice.lazy_load = true;
        o.voice.audio = mic;
        o.voice.clock = &clock;
        o.voice.talk_speed_file = work / "talk_speed.json";
        o.voice.speech_library = std::make_shared<test::ScriptedLibrary>(model);
        // The socket, X11, proc, code and plugin places all lie in the work folder, so delivery
        // does not depend on what runs on the test machine.
        o.delivery.places.socket_path = socket_path();
        o.delivery.places.x11_socket_dir = work / "x11";
        o.delivery.places.proc_dir = work / "proc";
        o.delivery.places.code_dir = work / "code";
        o.delivery.places.plugin_dir = work / "plugin";
        o.delivery.keyboard = [this] { return &keyboard; };
        o.find_local_wow = [] { return false; };
        // The reminder thread looks every 10 ms of real time, while the times it compares come
        // from the fake clock.
        o.reminder_poll = 0.01;
        // Runs after the defaults are set, so a test can replace them.
        if (tune) tune(o);
        voice = std::make_unique<DeckVoiceChat>(std::move(o));
        voice->init();
    }
    // Queues one transcript for the scripted model. The model's own mutex is taken because the
    // service may be transcribing on another thread.
    void script(const std::string& text) {
        std::lock_guard lock(model->mutex);
        model->script.push_back(text);
    }
    // Feeds the speech once the next stream is open.
    std::thread feed_when_open(std::size_t opened_before) {
        // The caller passes the count read before the recording starts, so the samples go to the
        // new stream and not to one left from an earlier recording. If no stream opens in time,
        // nothing is fed. The caller has to join the thread.
        return std::thread([this, opened_before] {
            if (eventually([&] { return mic->streams_opened() > opened_before; })) mic->feed(speech);
        });
    }
    std::string socket_path() const { return (work / "stream.sock").string(); }
    std::vector<std::string> toast_titles() {
        std::vector<std::string> out;
        // Kept in a local because the loop walks over a part of it; a temporary would be destroyed
        // before the loop begins. Being const, the lookup needs the key to be present.
        const Json status = voice->voice_toast_status();
        for (const auto& t : status["voice_toasts"]) out.push_back(t["title"]);
        return out;
    }

    test::TempDir work;
    FakeClock clock{1800000000.0};
    std::shared_ptr<test::DeckMic> mic = std::make_shared<test::DeckMic>();
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    std::shared_ptr<test::RecordingSystem> keys = std::make_shared<test::RecordingSystem>();
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    AudioChunk speech;
    // Declared after the clock, microphone, model and keyboard it uses, so it would be destroyed
    // before them even without TearDown.
    std::unique_ptr<DeckVoiceChat> voice;
    LogCapture log;
};

// ---- the microphone ----

TEST_F(DeckVoiceModes, ThePipewireInputIsTheFirstOfThatNameWithInputs) {
    struct Row {
        const char* name;
        std::vector<AudioDevice> devices;
        std::optional<int> chosen;
    };
    // The name is compared as a whole, ignoring case and outer blanks: " PipeWire " matches and
    // "pipewire-pulse" does not. In the first row index 0 has no inputs and is passed over, then 1
    // comes before 2.
    const std::vector<Row> rows = {
        {"the second of two", {{0, "pipewire", 0, "ALSA"}, {1, " PipeWire ", 2, "ALSA"}, {2, "pipewire", 2, "ALSA"}}, 1},
        {"no inputs anywhere", {{0, "pipewire", 0, "ALSA"}, {1, "default", 0, "ALSA"}}, std::nullopt},
        {"other names only", {{0, "pipewire-pulse", 2, "ALSA"}, {1, "pulse", 2, "ALSA"}}, std::nullopt},
        {"an empty list", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto d = find_pipewire_input(row.devices);
        EXPECT_EQ(d ? std::optional<int>(d->index) : std::nullopt, row.chosen);
    }

    make();
    EXPECT_EQ(voice->_get_pipewire_input_device(), 1);
    EXPECT_EQ(voice->_get_pipewire_input_device(), 1);
    // The list is read again at each call, so a device that moved is found at its new index
    // without building the service again.
    mic->list.set({{0, "pipewire", 0, "ALSA"}, {3, "pipewire", 2, "ALSA"}});
    EXPECT_EQ(voice->_get_pipewire_input_device(), 3);
    EXPECT_EQ(voice->_get_pipewire_input_device(), 3);
    // Four calls gave index 1 twice and then index 3 twice, so two lines are expected, not four.
    std::size_t said = 0;
    for (const auto& line : log.lines()) said += line.rfind("Using PipeWire input device ", 0) == 0;
    EXPECT_EQ(said, 2u);  // once per index
    EXPECT_TRUE(log.has_line("Using PipeWire input device 3: pipewire"));
    mic->list.set({{0, "pipewire", 0, "ALSA"}});
    try {
        voice->_get_pipewire_input_device();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "PipeWire input device not found");
    }
    // a press without the device records nothing and reaches the caller
    EXPECT_THROW(voice->start_recording(), std::exception);
    // The exception must not leave the service looking as if it were recording.
    EXPECT_FALSE(voice->is_recording);
}

// This process's children whose command is `name`, whatever their state.
int children_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // a process may end between the listing and the read: its file then reads empty
        const std::string stat = read_file(entry.path() / "stat").value_or("");
        // The command stands in parentheses and may itself contain blanks or parentheses, so it is
        // taken from the first opening one to the last closing one. Entries without both are
        // skipped.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        long long ppid = 0;
        // After the last parenthesis come the state letter, which is read but not stored, and the
        // parent's process id. sscanf counts stored values only, so success is 1.
        if (std::sscanf(stat.c_str() + close + 1, " %*c %lld", &ppid) != 1) continue;
        // The kernel keeps at most 15 characters of the command here, so a longer name would never
        // match.
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) ++n;
    }
    return n;
}

TEST_F(DeckVoiceModes, TheBluetoothAnswerComesFromPactlAndIsKeptTenSeconds) {
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    // The work folder goes in front, so the scripts written below are found before a real pactl.
    // The rest of PATH has to stay, since the scripts need commands such as sleep.
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    test::ScopedEnv env("PATH", path);
    struct Row {
        const char* name;
        std::string script;
        bool bluetooth;
    };
    // Only the first two rows count as Bluetooth: outer blanks and capitals do not matter, but
    // bluez behind binary bytes is no match. In the last row exec turns the script itself into
    // sleep, so the process to be killed is a direct child, which children_named can find.
    const std::vector<Row> rows = {
        {"a Bluetooth input", "echo bluez_input.00_1B_66_AA.0\n", true},
        {"blanks and capitals", "printf '  BLUEZ_SOURCE.00_1B.a2dp\\n'\n", true},
        {"the built-in input", "echo alsa_input.pci-0000_04_00.5-platform-acp5x_mach.0.HiFi__hw_acp5x_0__source\n", false},
        {"binary", "printf '\\377\\376\\000bluez'\n", false},
        {"nothing", "exit 1\n", false},
        {"too slow", "exec sleep 3\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_script(bin / "pactl", row.script);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(default_source_is_bluetooth(), row.bluetooth);
        // The slow script would take 3 seconds, so staying under 2.9 means that the call gave up
        // on it instead of waiting for its end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
    }
    // the slow one was killed and reaped: no child of this process named sleep is left, running
    // or a zombie (another test's sleep on this machine is none of ours)
    EXPECT_EQ(children_named("sleep"), 0);
    fs::remove(bin / "pactl");
    EXPECT_FALSE(default_source_is_bluetooth());  // no pactl at all

    // Counts how often the replaced runner is called; an answer still being kept must not raise
    // it.
    int runs = 0;
    make([&](DeckVoiceOptions& o) {
        o.pactl_runner = [&](const ProcessOptions& p, std::string_view, double timeout) {
            ++runs;
            EXPECT_EQ(p.argv, (std::vector<std::string>{"pactl", "get-default-source"}));
            EXPECT_EQ(timeout, 2.0);
            return ProcessResult{0, "bluez_input.x\n", "", false};
        };
    });
    EXPECT_TRUE(voice->_mic_is_bluetooth(1));
    // The first answer is kept at 9.9 seconds and asked for again at 10.0, so the limit itself
    // already counts as too old. The fake clock makes this exact. Calls with device 1 and with no
    // device share the one kept answer.
    clock.advance(9.9);
    EXPECT_TRUE(voice->_mic_is_bluetooth(std::nullopt));
    EXPECT_EQ(runs, 1);
    clock.advance(0.1);
    EXPECT_TRUE(voice->_mic_is_bluetooth(1));
    EXPECT_EQ(runs, 2);
}

TEST_F(DeckVoiceModes, TheSoundServerIsReachedThroughTheDeckAccountsRuntimeFolder) {
    // For account 1001 both values are built from the same runtime folder, with the PulseAudio
    // socket below it.
    EXPECT_EQ(audio_environment(1001),
              (Environment{{"XDG_RUNTIME_DIR", "/run/user/1001"}, {"PULSE_SERVER", "unix:/run/user/1001/pulse/native"}}));
    make();  // the service sets them once, before its threads
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(run && pulse);
    // The account number is not fixed for this part, so the two variables are checked against each
    // other and for their common start rather than against full paths.
    EXPECT_EQ(std::string("unix:") + run + "/pulse/native", pulse);
    EXPECT_EQ(std::string(run).rfind("/run/user/", 0), 0u);
}

// PortAudio over ALSA devices this test defines: an input-less "PipeWire" first, then a
// "pipewire" that plays the spoken fixture as its capture.
TEST_F(DeckVoiceModes, PortAudioFindsThePipewireDeviceOfTheAlsaConfiguration) {
    const fs::path home = work / "home";
    fs::create_directories(home);
    const fs::path raw = work / "speech.raw";
    // Two bytes per sample in the machine's own byte order and no header, as the raw format named
    // in the configuration below expects.
    std::string bytes(reinterpret_cast<const char*>(speech.data()), speech.size() * 2);
    write_file_atomic(raw, bytes);
    write_file_atomic(home / ".asoundrc",
                      "pcm.PipeWire {\n  type asym\n  playback.pcm \"null\"\n}\n"
                      "pcm.pipewire {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                          raw.string() + "\"\n  format \"raw\"\n}\n");
    // Has to be set before PortAudio starts, because ALSA looks for .asoundrc in the home folder
    // when the devices are listed.
    test::ScopedEnv env("HOME", home.string());
    std::shared_ptr<AudioLibrary> library;
    try {
        library = make_portaudio_library();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "PortAudio can't start here: " << e.what();
    }
    const auto devices = library->devices();
    std::vector<std::string> names;
    // Gathered only for the failure message, which then shows each device with its number of
    // inputs.
    for (const auto& d : devices) names.push_back(d.name + "/" + std::to_string(d.max_input_channels));
    const auto chosen = find_pipewire_input(devices);
    ASSERT_TRUE(chosen) << ::testing::PrintToString(names);
    EXPECT_EQ(chosen->name, "pipewire");
    EXPECT_EQ(chosen->host_api, "ALSA");
    for (const auto& d : devices)
        if (d.name == "PipeWire") {
            // The device without inputs has to come earlier in the list; otherwise the choice
            // would not show that such devices are passed over.
            EXPECT_LT(d.index, chosen->index);
        }
    make([&](DeckVoiceOptions& o) { o.voice.audio = library; });
    voice->sample_rate = 16000;
    const auto samples = record_audio(*voice, 0.3);
    ASSERT_TRUE(samples);
    // 0.3 seconds at 16000 samples a second would be 4800, so a bound of 1000 leaves room for a
    // stream that starts slowly.
    EXPECT_GT(samples->size(), 1000u);
    // Done in the body because HOME is restored when the body ends, which is before TearDown runs;
    // the service should not outlive the configuration it was opened with.
    voice->shutdown();
    voice.reset();
}

// ---- privacy reminders ----

TEST_F(DeckVoiceModes, RemindersComeThirtySecondsInThenEvery600Seconds) {
    auto learning = std::make_shared<Learning>();
    // Atomic because the hook below is also called from the reminder thread.
    std::atomic<int> pending{1};  // 1 pending, 0 done, -1 raising
    make([&](DeckVoiceOptions& o) {
        // Reminders depend on the game running, which only a learning service can tell, so this
        // test adds the preset and the service that make() leaves out.
        o.voice.preset = test::wow_preset();
        o.voice.learning_factory = [learning] { return learning; };
        o.companion_unavailable = "not in this test";
    });
    // The hook refers to a local of this test, so the thread calling it has to be joined before
    // the body ends; the shutdown at the end sees to that.
    voice->privacy_pending = [&] {
        if (pending < 0) throw std::runtime_error("privacy.json is unreadable");
        return pending == 1;
    };
    const double start = clock.wall();
    learning->wow = true;
    voice->start_privacy_reminders();
    EXPECT_TRUE(voice->privacy_reminders_running());
    voice->start_privacy_reminders();  // once
    // Several turns of the thread at 10 ms each. The fake clock has not moved since the start, so
    // no reminder is due yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(toast_titles().empty());

    struct Step {
        double at;  // seconds after the start
        int pending;
        bool wow;
        bool due;
        int toasts;  // reminders shown so far
    };
    // The first reminder comes at 30 seconds, which makes the next one due at 630. There the game
    // is not running, so it is held back and comes at 631, as soon as the game is back. A hook
    // that throws, at 500 and 631, counts as pending. At 900 the hook answers no and the result
    // turns false.
    const std::vector<Step> steps = {
        {29.0, 1, true, true, 0},  {30.0, 1, true, true, 1},   {31.0, 1, true, true, 1},
        {500.0, -1, true, true, 1}, {629.0, 1, true, true, 1}, {630.0, 1, false, true, 1},
        {631.0, -1, true, true, 2}, {900.0, 0, true, false, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        pending = s.pending;
        learning->wow = s.wow;
        // The time is passed in and the fake clock stays where it is, so the thread, which goes by
        // the clock, adds no reminders to the count.
        EXPECT_EQ(voice->_privacy_reminder_due(start + s.at), s.due);
        const auto titles = toast_titles();
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Finish setting up Nimbrel"), s.toasts);
    }
    const Json last = voice->voice_toast_status();
    EXPECT_EQ(last["voice_toast_body"], "Open it in the Quick Access Menu");
    EXPECT_TRUE(last["voice_toast_critical"]);
    // the privacy screen is done: the thread ends, and a later call starts it again
    ASSERT_TRUE(eventually([&] { return !voice->privacy_reminders_running(); }));
    pending = 1;
    voice->start_privacy_reminders();
    EXPECT_TRUE(voice->privacy_reminders_running());
    voice->shutdown();  // stops and joins it
    EXPECT_FALSE(voice->privacy_reminders_running());
}

TEST_F(DeckVoiceModes, WithoutALearningServiceThereIsNoWowAndNoReminder) {
    make();
    voice->privacy_pending = [] { return true; };
    // True only says that the privacy screen is still pending. Without a learning service the game
    // is not known to run, so even 10000 seconds later no toast follows.
    EXPECT_TRUE(voice->_privacy_reminder_due(clock.wall() + 10000));
    EXPECT_TRUE(toast_titles().empty());
    voice->privacy_pending = nullptr;  // no hook: not pending
    EXPECT_FALSE(voice->_privacy_reminder_due());
}

// ---- recording and the modes ----

TEST_F(DeckVoiceModes, AWavFileIs16kHzMono16BitScaledAndClipped) {
    const AudioChunk samples = {0, 16384, -16384, 32767, -32768};
    save_audio_to_wav(samples, 16000, work / "a.wav");
    const std::string bytes = *read_file(work / "a.wav");
    // A header of 44 bytes and two bytes for each of the five samples.
    ASSERT_EQ(bytes.size(), 44u + 10u);
    auto le = [&](std::size_t at, int n) {
        unsigned v = 0;
        // WAV stores the lowest byte first, so the bytes are taken from the last to the first. For
        // the rate 16000 they are 128, 62, 0, 0, and 62 * 256 + 128 gives 16000.
        for (int i = n - 1; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    EXPECT_EQ(le(22, 2), 1u);      // channels
    EXPECT_EQ(le(24, 4), 16000u);  // frames per second
    EXPECT_EQ(le(34, 2), 16u);     // bits
    std::vector<std::int16_t> back;
    for (std::size_t at = 44; at < bytes.size(); at += 2) back.push_back(static_cast<std::int16_t>(le(at, 2)));
    // Both ends of the range come back unchanged, so the scaling neither wraps 32767 nor shifts it
    // by one.
    EXPECT_EQ(back, (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32768}));

    // One second at 44100 is written as one second at 16000: 44 + 2 * 16000 = 32044 bytes.
    AudioChunk second(44100, 1000);
    save_audio_to_wav(second, 44100, work / "b.wav");
    EXPECT_EQ(read_file(work / "b.wav")->size(), 44u + 2u * 16000u);
}

TEST_F(DeckVoiceModes, OnceSendsOnlyANonEmptyTextAndLeavesNoTemporaryFile) {
    const fs::path tmp = work / "tmp";
    fs::create_directories(tmp);
    // Temporary files go to a folder that starts empty, so a recording left behind makes the
    // is_empty checks fail.
    test::ScopedEnv env("TMPDIR", tmp.string());
    test::UnixListener listener(socket_path());
    make();

    run_once(*voice, 0.2);  // the microphone gave nothing
    EXPECT_TRUE(log.has_line("No audio recorded"));

    struct Row {
        const char* heard;
        std::size_t sent;  // messages on the socket afterwards
    };
    // The numbers are totals for the listener, not per row: the empty transcript leaves it at 0
    // and the second text brings it to 1.
    for (const Row& row : {Row{"", 0}, Row{"hello there", 1}}) {
        SCOPED_TRACE(row.heard);
        script(row.heard);
        std::thread feeder = feed_when_open(mic->streams_opened());
        run_once(*voice, 0.3);
        feeder.join();
        EXPECT_TRUE(log.has_line("Transcribing..."));
        // Accepts the logged text either as the model gave it or with a capital first letter.
        EXPECT_TRUE(log.has_line(std::string("Transcribed: ") + (row.sent ? "Hello there" : "")) ||
                    log.has_line(std::string("Transcribed: ") + row.heard));
        EXPECT_TRUE(eventually([&] { return listener.messages().size() == row.sent; }));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    // From here the model fails. run_once has to pass the exception on to its caller and still
    // remove its temporary file.
    model->fail = true;
    std::thread feeder = feed_when_open(mic->streams_opened());
    EXPECT_THROW(run_once(*voice, 0.3), std::exception);
    feeder.join();
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(DeckVoiceModes, ControlFileValues) {
    struct Row {
        const char* text;
        std::optional<bool> recording;  // none: an error
    };
    // The value counts by its truth, not its type: "yes" and 1 are true, while 0, null and a
    // missing key are false. An array, broken text and an empty file are errors, which the caller
    // has to catch.
    const std::vector<Row> rows = {
        {R"({"recording": true})", true}, {R"({"recording": false})", false}, {R"({"recording": "yes"})", true},
        {R"({"recording": 0})", false},   {R"({"recording": null})", false},  {R"({"other": 1})", false},
        {R"({"recording": 1})", true},    {"[true]", std::nullopt},           {"garbage{", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        write_file_atomic(work / "control.json", row.text);
        if (row.recording) {
            EXPECT_EQ(read_control_file(work / "control.json"), *row.recording);
        } else {
            EXPECT_THROW(read_control_file(work / "control.json"), std::exception);
        }
    }
}

TEST_F(DeckVoiceModes, DaemonPressesOnceForTrueTwiceAndReleasesOnFalse) {
    test::UnixListener listener(socket_path());
    make();
    const fs::path control = work / "wow_voice_control.json";
    StopEvent interrupted;
    std::thread daemon([&] { run_daemon_mode(*voice, control, interrupted, 0.01); });
    // Broken text must not end the loop. The logged error is awaited before the next write,
    // because otherwise the good command could replace this one unread.
    write_file_atomic(control, "not json");
    ASSERT_TRUE(eventually([&] { return log.contains("Error reading control file: "); }));
    // Queued before the recording begins, so the text is ready by the time the release starts the
    // transcription.
    script("hello there");
    write_file_atomic(control, R"({"recording": true})");
    ASSERT_TRUE(eventually([&] { return mic->open_streams() == 1; }));
    mic->feed(speech);
    // Recording length goes by the fake clock; without this step press and release would fall on
    // the same instant.
    clock.advance(1.5);
    write_file_atomic(control, R"({"recording": "yes"})");
    // A press that must not happen cannot be waited for, so the loop gets time for several turns
    // before the streams are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mic->streams_opened(), 1u);  // one press
    write_file_atomic(control, R"({"recording": false})");
    ASSERT_TRUE(eventually([&] { return !voice->is_recording.load(); }));
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == 1; }));

    write_file_atomic(control, R"({"recording": true})");  // still held at Ctrl+C
    ASSERT_TRUE(eventually([&] { return voice->is_recording.load(); }));
    // Set while the recording is still on, so the daemon has to end it itself before it returns.
    interrupted.set();
    daemon.join();
    EXPECT_FALSE(voice->is_recording);
    // One stream for each of the two true commands that followed a release or the start.
    EXPECT_EQ(mic->streams_opened(), 2u);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(log.has_line("Daemon mode: Watching " + control.string() + " for commands"));
    EXPECT_TRUE(log.has_line("Commands: {\"recording\": true} or {\"recording\": false}"));
    EXPECT_TRUE(log.has_line("Stopping service..."));
}

// One daemon turn for real: PortAudio on an ALSA "pipewire" device that plays the spoken
// fixture, the Deck's model folder holding a tiny model, and the game-stream socket.
TEST_F(DeckVoiceModes, DaemonTurnRunsFromThePipewireDeviceOnATinyModel) {
    const fs::path home = work / "home", runtime = work / "runtime";
    fs::create_directories(home);
    const fs::path raw = work / "speech.raw";
    write_file_atomic(raw, std::string(reinterpret_cast<const char*>(speech.data()), speech.size() * 2));
    write_file_atomic(home / ".asoundrc", "pcm.pipewire {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                          "  infile \"" + raw.string() + "\"\n  format \"raw\"\n}\n");
    test::ScopedEnv env_home("HOME", home.string());
    // Set, like HOME, before the model folder is asked for and the service is built, so both see
    // the work folder.
    test::ScopedEnv env_runtime("DECKY_PLUGIN_RUNTIME_DIR", runtime.string());
    speech::testing::TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    // Built from the same prefix and id function as the real name, so that the service finds the
    // tiny model when it looks for "base".
    const std::string folder = std::string(LOCAL_MODEL_REPO_PREFIX) + speech_model_id("base");
    speech::testing::write_tiny_model(LOCAL_MODEL_DIR() / folder, spec);
    std::shared_ptr<AudioLibrary> library;
    try {
        library = make_portaudio_library();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "PortAudio can't start here: " << e.what();
    }
    // Random weights seldom end a window: one temperature and a short limit keep the turn small.
    speech::TranscribeOptions decode;
    decode.temperatures = {0.0};
    decode.max_length = 256;  // room for the WoW prompt and a few tokens
    test::UnixListener listener(socket_path());
    make([&](DeckVoiceOptions& o) {
        o.voice.audio = library;
        // Loads the model while the service is being built, so a missing or broken one shows in
        // model_load_error before anything is recorded.
        o.voice.lazy_load = false;
        o.voice.speech_library =
            std::make_shared<speech::WhisperLibrary>(speech::WhisperLibrary::default_vad_weights_path(), decode);
    });
    ASSERT_EQ(voice->model_load_error.get(), std::nullopt);

    const fs::path control = work / "wow_voice_control.json";
    StopEvent interrupted;
    std::thread daemon([&] { run_daemon_mode(*voice, control, interrupted, 0.01); });
    write_file_atomic(control, R"({"recording": true})");
    ASSERT_TRUE(eventually([&] { return voice->is_recording.load(); }));
    // Repeats the command while the recording is on; the count of presses below must stay at 1.
    write_file_atomic(control, R"({"recording": true})");
    // The file device reads faster than real time: a short wait records the fixture and more.
    std::this_thread::sleep_for(100ms);
    // The sound arrives in real time but the length is taken from the fake clock, which has to be
    // moved by hand.
    clock.advance(1.5);
    write_file_atomic(control, R"({"recording": false})");
    // Up to 60 seconds, because a real model decodes here. The result is only stored: a failed
    // ASSERT would leave the body at once, and destroying a thread that was not joined ends the
    // process.
    const bool done = eventually([&] { return log.contains("Local transcription time: "); }, 60.0);
    interrupted.set();
    daemon.join();
    ASSERT_TRUE(done);
    std::size_t presses = 0;
    std::optional<std::string> heard;
    for (const auto& line : log.lines()) {
        presses += line == "Recording started...";
        // 19 is the length of "Local transcribed: ", so an empty transcript gives an empty string,
        // which differs from no such line at all.
        if (line.rfind("Local transcribed: ", 0) == 0) heard = line.substr(19);
    }
    EXPECT_EQ(presses, 1u);
    ASSERT_TRUE(heard);
    // An empty transcript sends nothing; any other text goes out on the socket once.
    EXPECT_TRUE(eventually([&] { return listener.messages().size() == (heard->empty() ? 0u : 1u); }));
    voice->shutdown();
    voice.reset();
}

// ---- the key listener ----

void put_event(int fd, int type, int code, int value) {
    // Cleared first, so the timestamp, which is not set here, is zero.
    input_event ev{};
    ev.type = static_cast<std::uint16_t>(type);
    ev.code = static_cast<std::uint16_t>(code);
    ev.value = value;
    // A record is small enough for a pipe to take in one piece, so a short write is an error.
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

TEST_F(DeckVoiceModes, TheKeyListenerReadsInputEventsWithAUsLayout) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    InputEventListener listener({fds[0]});
    // An event that is not a key event. Its value happens to be the key code used next, and it
    // must produce nothing.
    put_event(fds[1], EV_MSC, 4, 41);
    put_event(fds[1], EV_KEY, 41, 1);
    put_event(fds[1], EV_KEY, 41, 2);  // a repeat is another press
    put_event(fds[1], EV_KEY, 41, 0);
    put_event(fds[1], EV_KEY, 42, 1);  // Shift: no character
    put_event(fds[1], EV_KEY, 41, 1);
    put_event(fds[1], EV_KEY, 42, 0);
    put_event(fds[1], EV_KEY, 30, 1);
    put_event(fds[1], EV_KEY, 59, 1);  // F1
    ::close(fds[1]);
    std::vector<std::pair<bool, std::string>> heard;
    StopEvent stop;
    // The write end is already closed, so the listener reads the records waiting in the pipe and
    // returns at the end of the data; stop is never set.
    listener.run([&](const KeyEvent& e) { heard.emplace_back(e.pressed, e.character.value_or("-")); }, stop);
    // Nine records give eight entries, since the first was no key event. Shift shows as "-",
    // having no character, and turns the next press of key 41 into "~". After its release key 30
    // gives a small "a".
    EXPECT_EQ(heard, (std::vector<std::pair<bool, std::string>>{
                         {true, "`"}, {true, "`"}, {false, "`"}, {true, "-"}, {true, "~"}, {false, "-"}, {true, "a"},
                         {true, "-"}}));
    EXPECT_EQ(us_key_character(41, false), "`");
    EXPECT_EQ(us_key_character(2, true), "!");
    EXPECT_EQ(us_key_character(1, false), std::nullopt);  // Esc
}

TEST_F(DeckVoiceModes, PushToTalkOnTheKeyRecordsWhileHeld) {
    test::UnixListener socket(socket_path());
    make();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    InputEventListener listener({fds[0]});
    StopEvent interrupted;
    std::thread mode([&] { run_push_to_talk_keyboard(*voice, "`", listener, interrupted); });
    // Queued before the key goes down, so the model has its text when the release starts the
    // transcription.
    script("hello there");
    put_event(fds[1], EV_KEY, 30, 1);  // another key does nothing
    put_event(fds[1], EV_KEY, 41, 1);
    ASSERT_TRUE(eventually([&] { return mic->open_streams() == 1; }));
    mic->feed(speech);
    clock.advance(1.5);
    // A repeat is reported as one more press, so the mode has to ignore it while recording; the
    // stream count below stays at 1.
    put_event(fds[1], EV_KEY, 41, 2);
    put_event(fds[1], EV_KEY, 41, 0);
    ASSERT_TRUE(eventually([&] { return !voice->is_recording.load(); }));
    EXPECT_TRUE(eventually([&] { return socket.messages().size() == 1; }));
    EXPECT_EQ(mic->streams_opened(), 1u);
    // The pipe is still open here, so the mode has to end because of the event alone and not for
    // want of input.
    interrupted.set();
    mode.join();
    ::close(fds[1]);
    EXPECT_TRUE(log.has_line("Push-to-talk mode: Hold '`' to record, release to transcribe"));
    EXPECT_TRUE(log.has_line("Stopping service..."));
}

// ---- the command line ----

TEST_F(DeckVoiceModes, ArgumentsAndTheirErrors) {
    // Mixes both spellings, a separate value and one behind an equals sign. Pause, control file
    // and context are left out, so the checks below see their defaults.
    const auto ok = parse_voice_args({"--mode", "daemon", "--channel=auto", "--duration", "7", "--ptt-key", "x"});
    ASSERT_TRUE(ok.args);
    EXPECT_EQ(ok.args->mode, "daemon");
    EXPECT_EQ(ok.args->channel, "auto");
    EXPECT_EQ(ok.args->duration, 7);
    EXPECT_EQ(ok.args->pause, 1);
    EXPECT_EQ(ok.args->ptt_key, "x");
    EXPECT_EQ(ok.args->control_file, "wow_voice_control.json");
    EXPECT_EQ(ok.args->context, "wow_context.json");
    // In order: two values outside the allowed choices, two that are not whole numbers, an option
    // without its value, an unknown option and a stray word.
    const std::vector<std::vector<std::string>> bad = {
        {"--mode", "bogus"}, {"--channel", "world"}, {"--duration", "five"}, {"--pause", "1.5"},
        {"--pause"},         {"--loud"},             {"extra"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = parse_voice_args(args);
        EXPECT_FALSE(r.args);
        // Bad arguments come back as an exit code and a text in the result; the parser does not
        // end the process, which lets one test try them all.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("usage: wow_voice_chat", 0), 0u);
    }
}

TEST_F(DeckVoiceModes, TheBuiltProgramAnswersHelpABadModeAndAMissingDevice) {
    // Looked up beside the running test binary, so the current folder does not matter.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "wow_voice_chat";
    ASSERT_TRUE(fs::exists(program));
    const fs::path home = work / "home", tmp = work / "tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    // The home folder's configuration defines a single silent device with another name, so the
    // recording run below ends with the device not found.
    write_file_atomic(home / ".asoundrc", "pcm.quiet {\n  type null\n}\n");
    // The child keeps the present environment apart from HOME and TMPDIR; this process's own
    // variables stay as they are.
    Environment env = current_environment();
    env_set(env, "HOME", home.string());
    env_set(env, "TMPDIR", tmp.string());

    const ProcessResult help = run_process({{program.string(), "--help"}, env}, "", 30.0);
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text :
         {"WoW Voice-to-Chat Service", "Path to WoW context JSON file", "Recording mode (default: once)",
          "Default chat channel (default: say). Use 'auto' to detect from context or voice prefix",
          "Recording duration in seconds for 'once' and 'continuous' modes (default: 5)",
          "Pause between recordings in continuous mode (default: 1)",
          "Push-to-talk key for 'push-to-talk' mode (default: `)",
          "Control file path for 'daemon' mode (default: wow_voice_control.json)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    const ProcessResult bogus = run_process({{program.string(), "--mode", "bogus"}, env}, "", 30.0);
    // Wrong arguments end with 2, while the run that starts but lacks its device ends with 1, so a
    // caller can tell them apart.
    EXPECT_EQ(bogus.exit_code, 2);
    EXPECT_NE(bogus.err.find("invalid choice: 'bogus'"), std::string::npos);

    const ProcessResult once = run_process({{program.string(), "--mode", "once", "--duration", "1"}, env}, "", 60.0);
    EXPECT_EQ(once.exit_code, 1);
    EXPECT_NE(once.out.find("PipeWire input device not found"), std::string::npos) << once.out << once.err;
    // The failed run must not leave a recording behind in its temporary folder.
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace deck_voice_modes_tests
