// The whole PC road in one process: a press, spoken audio, text, and the line typed into
// WoW through the link server's input operation and the Desktop stand-in.
#include "test_support.hpp"
#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "social_wow_client.hpp"
#include "voice_harness.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nim {
namespace {

using test::eventually;

// The PC's ends of the voice service, as the PC engine supplies them: every key and text
// goes through the link server's input operation.
class PcRoadVoice : public VuRUraruZari {
public:
    // The server is kept by reference and must outlive this object. With wow_only set, the outcome
    // depends on _wow_only_blocks below.
    PcRoadVoice(VoiceOptions options, CompanionServer& server) : VuRUraruZari(std::move(options)), server_(server) {
        wow_only = true;
    }
    // Shutdown has to run here, while the overrides and server_ still exist. Once the base
    // destructor is reached, virtual calls no longer land in this class.
    ~PcRoadVoice() override { shutdown(); }

    bool _keyboard_available(LeveledLogger&) override { return true; }
    // Events are first translated into key names and only then sent, so an event with no PC key
    // fails before anything is pressed. A refusal while sending stops the rest, but keys already
    // sent stay sent.
    bool _press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) override {
        std::vector<std::string> keys;
        if (events == ENTER) {
            keys.push_back("ENTER");
        } else {
            // Events come in pairs of press and release, and the press alone decides the key: six
            // events for three backspaces give three BACKSPACE entries.
            for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
                if (events[i] != std::pair{KEY_BACKSPACE_CODE, 1}) {
                    logger.error(std::string(label) + " not sent: no PC key for these events");
                    return false;
                }
                keys.push_back("BACKSPACE");
            }
        }
        for (const auto& k : keys) {
            const input_result r = server_.do_input("key", k);
            if (!r.ok) {
                logger.error(std::string(label) + " not sent on the PC: " + r.error.value_or(""));
                return false;
            }
        }
        return true;
    }
    // The return value names the road the text took, and nullopt means it was not typed. The three
    // numbers are ignored, as the server's input operation takes only the text.
    std::optional<std::string> _inject_text(const std::string& text, LeveledLogger& logger, double, double,
                                            double) override {
        const input_result r = server_.do_input("type", text);
        if (r.ok) return std::string("pc");
        logger.error("Text not sent on the PC: " + r.error.value_or(""));
        _report_diagnostic("text_injection.failed");
        return std::nullopt;
    }
    bool _send_voice_key(const std::string& key, LeveledLogger&) override { return server_.do_input("key", key).ok; }
    std::string _wow_client_folder() override {
        const auto w = server_.wow();
        if (!w) return "";
        return wow_client_folder({w->folder, w->log_path});
    }
    std::string wow_location() override { return server_.wow() ? "pc" : ""; }
    // True means the turn is blocked. The running check comes first because the second one needs
    // the process id from that record, and each case shows its own message.
    bool _wow_only_blocks() override {
        const auto w = server_.wow();
        if (!w) {
            _show_voice_toast("WoW isn't running", "Start WoW first.");
            return true;
        }
        if (!server_.desktop().wow_in_front(w->pid)) {
            _show_voice_toast("Not sent", "Click into WoW first, then use push-to-talk.");
            return true;
        }
        return false;
    }

private:
    CompanionServer& server_;
};

// A Desktop stand-in whose Windows refuses some input.
class PickyDesktop : public WindowsDesktop {
public:
    // The refusal returns before the base class is called, so refused text does not show up in
    // inputs().
    input_result type_text(const std::string& text) override {
        if (text.find("blocked") != std::string::npos)
            return input_result::refused("Windows blocked the input (SendInput sent 0 of 14, error 5)");
        return WindowsDesktop::type_text(text);
    }
};

struct PcRoad {
    PcRoad() {
        settings = std::make_unique<Settings>(rig.dir.path() / "pc");
        CompanionServerOptions o;
        // Port 0 lets the system choose a free port, so the test does not clash with a running
        // server. Binding to the loopback address keeps it on this machine.
        o.tcp_port = 0;
        o.udp_port = 0;
        o.bind_host = "127.0.0.1";
        o.announce = false;
        o.announce_host = "127.0.0.1";
        // A short poll keeps wow_runs quick, since it waits until the server has noticed the
        // pretended game.
        o.wow_poll_seconds = 0.05;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        server->start();
        VoiceOptions v;
        v.preset = test::wow_preset();
        v.lazy_load = true;
        v.transcription_language = "en";
        v.remember_last_channel = true;
        v.audio = rig.mic;
        v.clock = &rig.clock;
        v.talk_speed_file = rig.dir / "talk_speed.json";
        v.speech_library = std::make_shared<test::ScriptedLibrary>(rig.model);
        // The voice service comes last because it needs a server that already exists.
        voice = std::make_unique<PcRoadVoice>(std::move(v), *server);
        voice->init();
    }
    ~PcRoad() {
        // The voice goes first: its overrides call into the server, which must still be there
        // while the service shuts down.
        voice.reset();
        server->stop();
    }
    // The scripted answer is queued before the press, under the model's lock, so it is ready when
    // the recording is transcribed. Tests look at the inputs as soon as this returns, so the whole
    // turn, typing included, has to finish inside stop_recording.
    void turn(const std::string& said) {
        {
            std::lock_guard lock(rig.model->mutex);
            rig.model->script.push_back(said);
        }
        voice->start_recording();
        rig.mic->feed(rig.speech);
        rig.clock.advance(1.5);
        voice->stop_recording();
    }
    void wow_runs(bool in_front) {
        desktop.pretend_wow(pc_wow_record{4242, "133500000000000000", "Wow.exe", "_retail_",
                                          "C:/WoW/_retail_/Logs/WoWChatLog.txt", false});
        desktop.pretend_in_front(in_front);
        // A failed ASSERT leaves only this helper, not the test that called it. The front window
        // state is set before the wait, so it is already in place when the game is found.
        ASSERT_TRUE(eventually([&] { return server->wow().has_value(); }));
    }

    test::VoiceRig rig;  // the fake clock, microphone, model and settings folder
    // Desktop and settings are both handed to the server, so they are declared before it and are
    // destroyed after it.
    PickyDesktop desktop;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PcRoadVoice> voice;
};

using Input = WindowsDesktop::Input;

// "party" turns into "/p" and the rest gets a capital letter. The first Enter opens the chat line
// and the second sends it.
TEST(PcRoad, PressAudioTextAndTheLineTypedIntoWow) {
    PcRoad road;
    road.wow_runs(true);
    road.turn("party hello there");
    EXPECT_EQ(road.desktop.inputs(),
              (std::vector<Input>{{"key", "ENTER"}, {"type", "/p Hello there"}, {"key", "ENTER"}}));

    road.desktop.clear_inputs();
    // Four kinds of speech follow. A whisper keeps the name and capitalises the message, and an
    // emote becomes a slash command; both are wrapped in Enters. A spoken key is one key press,
    // and "type" enters bare text with no Enter, no capital and no closing full stop.
    road.turn("whisper Thrall see you soon");
    road.turn("dance");
    road.turn("control z");
    road.turn("type hello there.");
    EXPECT_EQ(road.desktop.inputs(),
              (std::vector<Input>{{"key", "ENTER"},
                                  {"type", "/w Thrall See you soon"},
                                  {"key", "ENTER"},
                                  {"key", "ENTER"},
                                  {"type", "/dance"},
                                  {"key", "ENTER"},
                                  {"key", "CTRL+Z"},
                                  {"type", "hello there"}}));
}

TEST(PcRoad, RefusalsEndTheLineAndNothingElseIsTyped) {
    PcRoad road;
    road.turn("party hello");  // WoW is not running
    EXPECT_TRUE(road.desktop.inputs().empty());
    EXPECT_EQ(road.voice->voice_toast_status()["voice_toast_title"], "WoW isn't running");

    // The game now runs but is not in front, so the second check in _wow_only_blocks stops the
    // turn with a different message.
    road.wow_runs(false);
    road.turn("party hello");
    EXPECT_TRUE(road.desktop.inputs().empty());
    EXPECT_EQ(road.voice->voice_toast_status()["voice_toast_body"], "Click into WoW first, then use push-to-talk.");

    // Windows refuses the text: the Enters still go, the turn is logged, the server says why
    road.desktop.pretend_in_front(true);
    // Only type_text refuses, so both Enters are recorded and the text between them is missing.
    road.turn("party this is blocked");
    EXPECT_EQ(road.desktop.inputs(), (std::vector<Input>{{"key", "ENTER"}, {"key", "ENTER"}}));
    EXPECT_EQ(road.server->last_error().value_or("").rfind("Input failed: Windows blocked the input", 0), 0u);
    const Json entries = road.rig.decisions();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["sent"], true);
    EXPECT_EQ(entries.back()["channel"], "party");

    // the next line goes through
    road.desktop.clear_inputs();
    // Enter, text and Enter again: the earlier refusal leaves nothing behind that would hold up a
    // later turn.
    road.turn("party hello again");
    EXPECT_EQ(road.desktop.inputs().size(), 3u);
}

}  // namespace
}  // namespace nim
