// The Deck's settings folder as the Deck program applies it: in a temporary home, every file
// of the voice service, the learning service, privacy, decisions, reports and the link client
// lies under .config/nimbrel, and an older install's files are read from .config/quorvel
// while only that folder has them. The built wow_voice_chat runs the same way.
#include "deck_support.hpp"
#include "delivery_support.hpp"
#include "fake_pc.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_process.hpp"
#include "nim_reports.hpp"
#include "plugin_host.hpp"
#include "speech_test_support.hpp"
#include "vad_speech.hpp"
#include "wow_voice_chat_deck.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace deck_folders_tests {
using namespace nim;
namespace fs = std::filesystem;
using test::eventually;

// Every regular file below root, as paths relative to it, sorted.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// The files below home that are not the ones the test put there, and those of them outside
// the Deck's folder.
std::vector<std::string> outside_the_decks_folder(const fs::path& home, const std::vector<std::string>& put) {
    std::vector<std::string> out;
    for (const auto& f : files_below(home))
        if (std::find(put.begin(), put.end(), f) == put.end() && f.rfind(".config/nimbrel/", 0) != 0) out.push_back(f);
    return out;
}

bool has(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// ---- the voice service of the Deck in its own folder ----

class DeckFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // DECK_HOME is the deck account's home where there is one: not a temporary folder.
        if (account_home("deck")) GTEST_SKIP() << "this machine has an account deck";
        fs::create_directories(home);
        env = std::make_unique<test::ScopedEnv>("HOME", home.string());
        for (const char* d : {"proc", "x11", "code", "plugin", "exe"}) fs::create_directories(work / d);
        speech = test::read_wav(test::fixture("party_hello_there.wav"));
        decisions::set_clock(&clock);
        decisions::reset_session();
    }
    void TearDown() override {
        if (voice) voice->shutdown();
        voice.reset();
        decisions::reset_session();
        decisions::set_clock(nullptr);
        set_config_folders(std::nullopt);
    }
    // The service as the plugin host builds it for WoW: the learning service and the link
    // client with every folder left to their defaults.
    void make() {
        DeckVoiceOptions o;
        o.voice.preset = test::wow_preset();
        o.voice.lazy_load = true;
        o.voice.audio = mic;
        o.voice.clock = &clock;
        o.voice.speech_library = std::make_shared<test::ScriptedLibrary>(model);
        o.tune_client = [this](CompanionClientOptions& c) {
            c.device_name = "Test Deck";
            c.udp_port = 0;
            c.listen_host = "127.0.0.1";
            c.broadcast_address = "127.0.0.1";
            c.app_version = "1.2.3";
            c.update_dir = work / "exe";
            c.times = test::fast_times();
        };
        o.find_local_wow = [] { return false; };
        o.delivery.places.socket_path = (work / "stream.sock").string();
        o.delivery.places.x11_socket_dir = work / "x11";
        o.delivery.places.proc_dir = work / "proc";
        o.delivery.places.code_dir = work / "code";
        o.delivery.places.plugin_dir = work / "plugin";
        o.delivery.keyboard = [this] { return &keyboard; };
        o.uid_of = [](const std::string&) { return std::optional<unsigned>(1000); };
        voice = std::make_unique<DeckVoiceChat>(std::move(o));
        voice->init();
    }
    void turn(const std::string& text) {
        {
            std::lock_guard lock(model->mutex);
            model->script.push_back(text);
        }
        voice->start_recording();
        mic->feed(speech);
        clock.advance(1.5);
        voice->stop_recording();
    }

    test::TempDir work;
    fs::path home = work / "home";
    fs::path folder = home / ".config" / "nimbrel", legacy = home / ".config" / "quorvel";
    std::unique_ptr<test::ScopedEnv> env;
    FakeClock clock{1800000000.0};
    std::shared_ptr<test::DeckMic> mic = std::make_shared<test::DeckMic>();
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    std::shared_ptr<test::RecordingSystem> keys = std::make_shared<test::RecordingSystem>();
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    AudioChunk speech;
    std::unique_ptr<DeckVoiceChat> voice;
    LogCapture log;
};

TEST_F(DeckFolders, EveryFileLiesInTheDecksFolderAndTheOlderFolderIsReadUntilThen) {
    // An older install: paired with a PC, the privacy screen answered.
    test::FakePc pc;
    fs::create_directories(legacy);
    const std::string old_state = pc.state_file();
    write_file_atomic(legacy / "companion.json", old_state);
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, legacy / privacy::PRIVACY_FILE_NAME);
    const std::vector<std::string> put = {".config/quorvel/companion.json", ".config/quorvel/privacy.json"};

    const ConfigFolders applied = apply_deck_config_folders();
    EXPECT_EQ(applied.dir, folder);
    EXPECT_EQ(applied.legacy, legacy);
    EXPECT_EQ(config_dir(), folder);
    EXPECT_EQ(privacy::privacy_file(), legacy / privacy::PRIVACY_FILE_NAME);

    make();
    ASSERT_NE(voice->companion(), nullptr);
    ASSERT_NE(voice->learning(), nullptr);
    EXPECT_EQ(voice->companion()->state_path(), folder / "companion.json");
    // The pairing came over and now lives in the Deck's folder; the older file stays as it was.
    ASSERT_TRUE(voice->companion()->paired_pc());
    EXPECT_EQ(json_string(*voice->companion()->paired_pc(), "pc_name"), "Fake PC");
    EXPECT_TRUE(log.contains("Windows companion: paired with"));
    const auto moved = read_file(folder / "companion.json");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->find("Fake PC"), std::string::npos);
    EXPECT_EQ(read_file(legacy / "companion.json"), old_state);

    // A bug report made here hides the paired PC's name in the logs it carries.
    write_file_atomic(folder / "nimbrel.log", "Companion: resumed with Fake PC\n");
    EXPECT_EQ(voice->report_log_dir.get(), folder);
    ASSERT_TRUE(voice->arm_report());
    turn("the chat froze again");
    const Json answer = voice->report_answer("yes", true);
    ASSERT_EQ(answer["success"], true) << answer;
    const auto saved = read_file(folder / "reports" / "outbox" / (answer["id"].get<std::string>() + ".json"));
    ASSERT_TRUE(saved);
    const Json doc = Json::parse(*saved);
    EXPECT_EQ(doc["data_choice"], "accepted");  // the older folder's privacy answers were read
    EXPECT_EQ(doc["logs"]["log1"][0], "Companion: resumed with [PC name]");
    EXPECT_EQ(saved->find("Fake PC"), std::string::npos);

    turn("party hello there");  // an ordinary line: its decision-log entry
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "reports" / "decisions.jsonl"); }));
    voice->shutdown();
    voice.reset();

    const auto files = files_below(folder);
    for (const char* name : {"companion.json", "reports/decisions.jsonl", reports::DB_NAME})
        EXPECT_TRUE(has(files, name)) << name << " in " << ::testing::PrintToString(files);
    EXPECT_EQ(outside_the_decks_folder(home, put), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home / "Nimbrel"));
    EXPECT_FALSE(fs::exists(legacy / "companion.tmp"));
}

TEST_F(DeckFolders, ANewFileWinsOverTheOlderOne) {
    apply_deck_config_folders();
    test::FakePc pc("00112233aabbccdd");
    fs::create_directories(legacy);
    fs::create_directories(folder);
    write_file_atomic(legacy / "companion.json", pc.state_file("0000000000000001"));
    write_file_atomic(folder / "companion.json", R"({"device_id": "0000000000000002"})");
    make();
    ASSERT_NE(voice->companion(), nullptr);
    EXPECT_EQ(voice->companion()->device_id(), "0000000000000002");
    EXPECT_FALSE(voice->companion()->paired_pc());
    EXPECT_EQ(config_path("talk_speed.json"), folder / "talk_speed.json");
}

TEST_F(DeckFolders, PrivacyAnswersReadFromTheOlderFolderAreWrittenIntoTheDecksFolder) {
    fs::create_directories(legacy);
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, legacy / privacy::PRIVACY_FILE_NAME, 1000.0, false);
    const auto old_text = read_file(legacy / privacy::PRIVACY_FILE_NAME);
    ASSERT_TRUE(old_text);
    apply_deck_config_folders();
    EXPECT_FALSE(privacy::chat_log_allowed());
    privacy::set_chat_log(true);
    EXPECT_EQ(privacy::privacy_file(), folder / privacy::PRIVACY_FILE_NAME);
    EXPECT_TRUE(privacy::chat_log_allowed());
    EXPECT_FALSE(privacy::blocks_talk());  // the older answers came along
    EXPECT_EQ(read_file(legacy / privacy::PRIVACY_FILE_NAME), old_text);
}

// ---- the built program ----

// A tiny model where the program looks for its base model, below DECKY_PLUGIN_RUNTIME_DIR.
void write_tiny_base_model(const fs::path& runtime) {
    speech::testing::TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    speech::testing::write_tiny_model(
        runtime / "models" / (std::string(LOCAL_MODEL_REPO_PREFIX) + speech_model_id("base")), spec);
}

// Lines of the child's output until one begins with `prefix` (kept in `seen`); false when the
// output ended or the time ran out first.
bool read_until(ChildProcess& child, const std::string& prefix, std::vector<std::string>& seen,
                double seconds = 60.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const auto line = child.read_line(1.0);
        if (!line) {
            if (!child.running()) return false;
            continue;
        }
        seen.push_back(*line);
        if (line->rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// One turn of the daemon mode as a new player would run it: a temporary home, a "pipewire"
// ALSA device that records silence, a tiny model where the Deck keeps its models, and the
// developer test file only an older install's folder holds.
TEST(DeckProgramFolders, TheProgramWritesOnlyInTheDecksFolderAndReadsTheOlderOne) {
    if (account_home("deck")) GTEST_SKIP() << "this machine has an account deck";
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "wow_voice_chat";
    ASSERT_TRUE(fs::exists(program));
    test::TempDir work;
    const fs::path home = work / "home", runtime = work / "runtime", tmp = work / "tmp", run = work / "run";
    for (const auto& d : {home, runtime, tmp, run}) fs::create_directories(d);
    const fs::path silence = work / "silence.raw";
    write_file_atomic(silence, std::string(10 * 44100 * 2, '\0'));
    write_file_atomic(home / ".asoundrc", "pcm.pipewire {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                          "  infile \"" + silence.string() + "\"\n  format \"raw\"\n}\n");
    fs::create_directories(home / ".config" / "quorvel");
    write_file_atomic(home / ".config" / "quorvel" / "local_whisper_test.json", "{}");
    const std::vector<std::string> put = {".asoundrc", ".config/quorvel/local_whisper_test.json"};
    write_tiny_base_model(runtime);

    Environment env = current_environment();
    env_set(env, "HOME", home.string());
    env_set(env, "TMPDIR", tmp.string());
    env_set(env, "DECKY_PLUGIN_RUNTIME_DIR", runtime.string());
    env_unset(env, "NIM_VAD_WEIGHTS");
    const fs::path control = run / "control.json";
    ProcessOptions o;
    o.argv = {program.string(), "--mode", "daemon", "--control-file", control.string()};
    o.env = env;
    ChildProcess child(o);
    std::vector<std::string> seen;
    ASSERT_TRUE(read_until(child, "Press Ctrl+C to stop", seen)) << ::testing::PrintToString(seen) << child.take_err();
    write_file_atomic(control, R"({"recording": true})");
    ASSERT_TRUE(read_until(child, "Recording started...", seen)) << ::testing::PrintToString(seen) << child.take_err();
    // Held past the shortest press that counts (the program keeps real time).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    write_file_atomic(control, R"({"recording": false})");
    ASSERT_TRUE(read_until(child, "Local transcription time: ", seen)) << ::testing::PrintToString(seen)
                                                                       << child.take_err();
    child.terminate();  // as Ctrl+C; the turn ends first
    const auto code = child.wait(60.0);
    for (const auto& line : child.take_out_lines()) seen.push_back(line);
    ASSERT_EQ(code, 0) << ::testing::PrintToString(seen) << child.take_err();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Local whisper test mode: this turn skips Live transcription") !=
                seen.end())
        << ::testing::PrintToString(seen);

    const fs::path folder = home / ".config" / "nimbrel";
    const auto files = files_below(folder);
    EXPECT_TRUE(has(files, "reports/decisions.jsonl")) << ::testing::PrintToString(files);
    EXPECT_TRUE(has(files, "local_whisper_test.jsonl")) << ::testing::PrintToString(files);
    EXPECT_EQ(outside_the_decks_folder(home, put), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp));
    bool empty_message = false;
    for (const auto& entry : decisions::read(folder / "reports" / "decisions.jsonl"))
        empty_message |= entry.value("kind", "") == "message" && entry.value("empty", false);
    EXPECT_TRUE(empty_message) << read_file(folder / "reports" / "decisions.jsonl").value_or("(none)");
}

// ---- the program as shipped ----

// The program copied into a folder of its own, as the Deck's package lays it out, finds the
// voice-activity weights beside itself; NIM_VAD_WEIGHTS only overrides. Without them the
// model does not load and says where it looked, although the build and the source tree
// still hold their copies.
TEST(DeckProgramPackage, TheCopiedProgramFindsTheWeightsBesideItself) {
    const fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path weights = built / speech::VAD_WEIGHTS_FILE;
    ASSERT_TRUE(fs::exists(built / "wow_voice_chat"));
    ASSERT_TRUE(fs::exists(weights)) << "the build lays the weights beside its programs";
    test::TempDir work;
    const fs::path bin = work / "bin", home = work / "home", runtime = work / "runtime";
    for (const auto& d : {bin, home, runtime}) fs::create_directories(d);
    fs::copy_file(built / "wow_voice_chat", bin / "wow_voice_chat");
    write_tiny_base_model(runtime);

    struct Row {
        const char* name;
        bool beside;                           // the weights copied beside the program
        std::optional<fs::path> override_path;  // NIM_VAD_WEIGHTS
        std::string expected;                   // the load's line
    };
    const std::vector<Row> rows = {
        {"beside the program", true, std::nullopt, "Model loaded!"},
        {"missing beside it", false, std::nullopt,
         "Failed to load model: voice-activity weights: " + (bin / speech::VAD_WEIGHTS_FILE).string() + " is missing"},
        {"an override", false, weights, "Model loaded!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(bin / speech::VAD_WEIGHTS_FILE, ec);
        if (row.beside) fs::copy_file(weights, bin / speech::VAD_WEIGHTS_FILE);
        Environment env = current_environment();
        env_set(env, "HOME", home.string());
        env_set(env, "DECKY_PLUGIN_RUNTIME_DIR", runtime.string());
        if (row.override_path)
            env_set(env, "NIM_VAD_WEIGHTS", row.override_path->string());
        else
            env_unset(env, "NIM_VAD_WEIGHTS");
        ProcessOptions o;
        o.argv = {(bin / "wow_voice_chat").string(), "--mode", "daemon", "--context", (work / "context.json").string(),
                  "--control-file", (work / "control.json").string()};
        o.env = env;
        ChildProcess child(o);
        std::vector<std::string> seen;
        // Built (and the model's load over) once the mode starts.
        EXPECT_TRUE(read_until(child, "Daemon mode: Watching", seen)) << ::testing::PrintToString(seen);
        child.terminate();
        EXPECT_TRUE(child.wait(60.0).has_value());
        const bool said = std::any_of(seen.begin(), seen.end(),
                                      [&](const std::string& l) { return l.rfind(row.expected, 0) == 0; });
        EXPECT_TRUE(said) << ::testing::PrintToString(seen) << child.take_err();
    }
}

}  // namespace deck_folders_tests
