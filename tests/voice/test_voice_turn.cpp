// Whole push-to-talk turns: spoken audio through the microphone's stream, a scripted
// transcript, and what reaches WoW recorded in order with its waits.
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nim {
namespace {

using test::Delivered;
using test::VoiceRig;

// Builds expected entries with time 0.0. Comparing them ignores the time: the party test below
// matches such a list although its second entry came 0.025 s after the first.
std::vector<Delivered> keys_and_text(std::initializer_list<std::pair<const char*, const char*>> items) {
    std::vector<Delivered> out;
    for (const auto& [k, v] : items) out.push_back({k, v, 0.0});
    return out;
}

// Walks back from the newest entry and skips other kinds. Without a message entry it returns null,
// so callers that need one check for an object first.
Json last_message(const Json& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)["kind"] == "message") return *it;
    return nullptr;
}

TEST(VoiceTurn, PartyLineGoesOutAsEnterLineEnterWithItsWaitsAndItsEntry) {
    VoiceRig rig;
    LogCapture log;
    rig.turn("party hello there");
    const auto d = rig.voice->delivered();
    EXPECT_EQ(d, keys_and_text({{"key", "Enter"}, {"text", "/p Hello there"}, {"key", "Enter"}}));
    ASSERT_EQ(d.size(), 3u);
    // In WoW the first Enter opens the chat box, and the text follows 0.025 s later; the closing
    // Enter needs no wait after the text.
    EXPECT_NEAR(d[1].at - d[0].at, 0.025, 1e-9);
    EXPECT_NEAR(d[2].at - d[1].at, 0.0, 1e-9);
    // the model was given the whole spoken fixture at 16 kHz
    ASSERT_EQ(rig.model->sample_counts.size(), 1u);
    // Equal counts show that no samples were lost at the start or the end of the press.
    EXPECT_EQ(rig.model->sample_counts[0], rig.speech.size());
    ASSERT_TRUE(rig.model->requests[0].initial_prompt);  // the WoW prompt
    EXPECT_EQ(rig.model->requests[0].initial_prompt->rfind("WoW words: ", 0), 0u);
    // This keeps the line as it was heard, with its channel word and without the capital letter
    // that was typed.
    EXPECT_EQ(rig.voice->get_last_transcription()["text"], "party hello there");

    const Json entry = last_message(rig.decisions());
    ASSERT_TRUE(entry.is_object());
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    // Compares the keys in order, so a field added, dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"session", "t", "kind", "route", "channel", "sent", "injection_s",
                                              "total_s", "engine", "live_failed", "recorded_s", "transcribe_s",
                                              "words"}));
    EXPECT_EQ(entry["route"], "local");
    EXPECT_EQ(entry["channel"], "party");
    EXPECT_EQ(entry["engine"], "base.en");
    // The channel word is counted too: "party hello there" makes 3.
    EXPECT_EQ(entry["words"], 3);
    EXPECT_EQ(entry["recorded_s"], decisions::round_decimals(rig.speech.size() / 16000.0, 3));
    EXPECT_TRUE(log.has_line("Recording limit: 16.2s (cut-off guard automatic)"));

    // Remember channel: the next line without a channel word stays in party
    rig.voice->clear_delivered();
    rig.turn("pulling now");
    EXPECT_EQ(rig.voice->delivered()[1].value, "/p Pulling now");
    // the entry after a sent line never carries the earlier line's channel
    rig.turn("");
    const Json empty = last_message(rig.decisions());
    EXPECT_FALSE(empty.contains("channel"));
    EXPECT_EQ(empty["empty"], true);
}

TEST(VoiceTurn, EachKindOfLineTypesWhatItShould) {
    struct Case {
        const char* said;
        std::string folder;
        std::vector<Delivered> expected;
    };
    // The two whisper rows differ after the line: with no folder set, a /click line and PAD2 Enter
    // follow, while with "_retail_" the whisper ends at its Enter. "reload" also runs without a
    // folder and gets no such extra. Typed text and the voice key come without a chat box around
    // them.
    const std::vector<Case> cases = {
        {"whisper Thrall, hello there", "_retail_",
         keys_and_text({{"key", "Enter"}, {"text", "/w Thrall Hello there"}, {"key", "Enter"}})},
        {"whisper Jaina Proudmoore see you", "",
         keys_and_text({{"key", "Enter"},
                        {"text", "/w Jaina Proudmoore See you"},
                        {"key", "Enter"},
                        {"text", "/click InputFunctionBindingButton_PAD2 LeftButton 1"},
                        {"key", "PAD2 Enter"}})},
        {"type hello there.", "_retail_", keys_and_text({{"text", "hello there"}})},
        {"dance", "_retail_", keys_and_text({{"key", "Enter"}, {"text", "/dance"}, {"key", "Enter"}})},
        {"control z", "_retail_", keys_and_text({{"voice_key", "CTRL+Z"}})},
        {"slash who mage", "_retail_", keys_and_text({{"key", "Enter"}, {"text", "/who mage"}, {"key", "Enter"}})},
        {"reload", "", keys_and_text({{"key", "Enter"}, {"text", "/reload"}, {"key", "Enter"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // A fresh rig for each case, since a remembered whisper would otherwise send a later line
        // to that target.
        VoiceRig rig;
        rig.voice->folder = c.folder;
        rig.turn(c.said);
        EXPECT_EQ(rig.voice->delivered(), c.expected);
    }
}

TEST(VoiceTurn, ARefusedLineIsLoggedAsAttemptedAndNotRetriedElsewhere) {
    VoiceRig rig;
    // Refuses only text that starts with "/s ", so the Enter keys around it still go through.
    rig.voice->refuse_text = [](const std::string& t) { return t.rfind("/s ", 0) == 0; };
    rig.turn("say hello");
    // The closing Enter is pressed although the text was refused, so the chat box is not left
    // open.
    EXPECT_EQ(rig.voice->delivered(), keys_and_text({{"key", "Enter"}, {"key", "Enter"}}));
    const Json entry = last_message(rig.decisions());
    // "sent" means that sending was attempted; the refused line is still logged as true.
    EXPECT_EQ(entry["sent"], true);
    EXPECT_EQ(entry["channel"], "say");

    // a hook that throws while typing ends the line, not the turn or the thread
    rig.voice->refuse_text = nullptr;
    rig.voice->throw_on_text = true;
    rig.voice->clear_delivered();
    // The exception must stop inside the turn, because the next press has to work on the same
    // service.
    EXPECT_NO_THROW(rig.turn("say hello again"));
    rig.voice->throw_on_text = false;
    rig.voice->clear_delivered();
    rig.turn("say third time");
    EXPECT_EQ(rig.voice->delivered()[1].value, "/s Third time");
}

TEST(VoiceTurn, TapsSilenceAndFillersTypeNothing) {
    VoiceRig rig;
    LogCapture log;
    rig.voice->start_recording();
    rig.mic->feed(rig.speech);
    // The whole spoken fixture was fed, yet 0.49 s is a tap: the length of the press decides, not
    // the audio.
    rig.clock.advance(0.49);
    rig.voice->stop_recording();
    EXPECT_TRUE(log.contains("Push-to-talk tap (0.49s): nothing written down"));
    // the wall clock stepping back during a real press does not make it a tap
    rig.model->script.push_back("um");
    rig.voice->start_recording();
    rig.mic->feed(rig.speech);
    rig.clock.advance(1.0);
    // The wall clock goes back an hour while one second passes. Measured by it, the press would
    // have a negative length and be dropped as a tap.
    rig.clock.jump_wall(-3600.0);
    rig.voice->stop_recording();
    EXPECT_EQ(rig.model->sample_counts.size(), 1u);  // the tap was never transcribed, this press was
    EXPECT_TRUE(rig.decisions().empty());

    rig.turn("um uh");  // cleanup empties it
    EXPECT_EQ(rig.model->sample_counts.size(), 2u);
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_EQ(rig.voice->get_last_transcription()["text"], "");
    // Speech that cleanup empties leaves no entry, while a transcript that was empty from the
    // start, as in the next turn, is logged with empty set.
    EXPECT_TRUE(rig.decisions().empty());

    rig.turn("");  // nothing heard
    const Json heard_nothing = last_message(rig.decisions());
    EXPECT_EQ(heard_nothing["empty"], true);
    EXPECT_EQ(heard_nothing["words"], 0);
    EXPECT_TRUE(heard_nothing.contains("engine"));

    // a stalled microphone: no chunk arrives
    rig.voice->start_recording();
    // The press lasts a second but no audio arrives. recorded_s counts the audio received, hence
    // 0.0, and there is no engine because nothing was decoded.
    rig.clock.advance(1.0);
    rig.voice->stop_recording();
    const Json no_audio = last_message(rig.decisions());
    EXPECT_EQ(no_audio["empty"], true);
    EXPECT_EQ(no_audio["recorded_s"], 0.0);
    EXPECT_FALSE(no_audio.contains("engine"));
    EXPECT_TRUE(rig.voice->delivered().empty());

    // send false: transcribed and cleaned, never sent or logged
    const std::size_t entries = rig.decisions().size();
    // With sending off, the cleaned text can still be read back, but nothing is typed and the
    // entry count stays as it was.
    rig.turn("party hello", 1.0, false);
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_EQ(rig.decisions().size(), entries);
    EXPECT_EQ(rig.voice->get_last_transcription()["text"], "party hello");
}

TEST(VoiceTurn, SilentPressesTwiceWithinTwoMinutesAskAboutTheMic) {
    VoiceRig rig;
    // One second at 16 kHz of a constant, very low level: audio does arrive, but it counts as
    // silence.
    const AudioChunk quiet(16000, 10);
    auto silent_turn = [&] {
        rig.voice->start_recording();
        rig.mic->feed(quiet);
        rig.clock.advance(1.0);
        rig.voice->stop_recording();
    };
    silent_turn();
    // With the one-second press this makes 131 s, past the two minutes, so the first silent press
    // no longer counts and the second raises no toast. The third comes 1 s after the second and
    // does.
    rig.clock.advance(130.0);
    silent_turn();
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_id"], 0);
    silent_turn();
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "No sound picked up");
}

// Makes the microphone fail at three different points. After each one the service must be idle
// again, or the next press would find it still recording.
TEST(VoiceTurn, AFailingMicrophoneLeavesNothingRunningAndTheNextPressWorks) {
    VoiceRig rig;
    rig.voice->arm_test();  // the failed press takes the armed test turn with it
    rig.mic->fail_open = true;
    EXPECT_THROW(rig.voice->start_recording(), std::runtime_error);
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_EQ(rig.voice->record_limit_remaining(), 0.0);
    rig.mic->fail_open = false;
    rig.mic->fail_rate = true;
    EXPECT_THROW(rig.voice->start_recording(), std::runtime_error);
    EXPECT_FALSE(rig.voice->is_recording);
    rig.mic->fail_rate = false;
    // a stream made at the press that will not start is closed, not kept
    rig.mic->fail_start = true;
    EXPECT_THROW(rig.voice->start_recording(), std::runtime_error);
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_EQ(rig.voice->record_limit_remaining(), 0.0);
    // Three presses failed but one stream was opened: the first two failures came before a stream
    // existed. The third had one, and it must be closed.
    EXPECT_EQ(rig.mic->streams_opened(), 1u);
    EXPECT_EQ(rig.mic->streams_closed(), 1u);
    rig.mic->fail_start = false;
    rig.turn("party hello");
    // Three typed entries also prove that the armed test turn is gone, since a test turn types
    // nothing.
    const auto d = rig.voice->delivered();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1].value, "/p Hello");
}

TEST(VoiceTurn, AFailingDecoderReachesTheCallerAndTheServiceGoesOn) {
    VoiceRig rig;
    rig.model->fail = true;
    rig.voice->start_recording();
    rig.mic->feed(rig.speech);
    rig.clock.advance(1.0);
    // The error goes up to the caller, but recording has already ended by then, and no entry is
    // written for the failed turn.
    EXPECT_THROW(rig.voice->stop_recording(), std::runtime_error);
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_TRUE(rig.decisions().empty());
    rig.model->fail = false;
    rig.turn("party hello");
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
}

TEST(VoiceTurn, HostHooksThatThrowBlockOnlyForPrivacy) {
    VoiceRig rig;
    LogCapture log;
    // A privacy check that cannot answer counts as pending: the press is refused with a toast and
    // a log line, and the exception does not reach the caller.
    rig.voice->privacy_pending = []() -> bool { throw std::runtime_error("privacy file locked"); };
    rig.voice->start_recording();
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_TRUE(log.contains("Privacy check failed, push-to-talk blocked: privacy file locked"));
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "Finish setting up Nimbrel");

    rig.voice->privacy_pending = nullptr;
    // These three hooks are only advisory when they fail: a broken version, notice or update check
    // must not stop a line from being sent.
    rig.voice->version_unsupported = []() -> bool { throw std::runtime_error("no version file"); };
    rig.voice->privacy_changed = []() -> bool { throw std::runtime_error("no notice"); };
    rig.voice->update_waiting = []() -> std::optional<std::string> { throw std::runtime_error("offline"); };
    rig.turn("party hello");
    EXPECT_EQ(rig.voice->delivered().size(), 3u);

    // A real "yes" from the version hook does block the press, unlike the exception above.
    rig.voice->version_unsupported = [] { return true; };
    rig.voice->start_recording();
    EXPECT_FALSE(rig.voice->is_recording);
    const Json toasts = rig.voice->voice_toast_status();
    EXPECT_EQ(toasts["voice_toast_title"], "This version is no longer supported");
    EXPECT_EQ(toasts["voice_toast_critical"], true);
}

TEST(VoiceTurn, PrivacyToastAtMostOncePerMinute) {
    VoiceRig rig;
    rig.voice->privacy_pending = [] { return true; };
    // Presses at 0, 20 and 40 s raise a single toast. The clock then stands at 60 s, and one more
    // second makes the next toast due.
    for (int i = 0; i < 3; ++i) {
        rig.voice->start_recording();
        rig.clock.advance(20.0);
    }
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_id"], 1);
    rig.clock.advance(1.0);  // 61 s after the first
    rig.voice->start_recording();
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_id"], 2);
    // The limit applies to the toast alone; every one of these presses is refused.
    EXPECT_FALSE(rig.voice->is_recording);
}

TEST(VoiceTurn, TheToastListKeepsTheNewestEight) {
    VoiceRig rig;
    for (int i = 1; i <= 10; ++i) rig.voice->_show_voice_toast("t" + std::to_string(i), "b");
    const Json s = rig.voice->voice_toast_status();
    ASSERT_EQ(s["voice_toasts"].size(), 8u);
    // Ten toasts take the ids 1 to 10. The list keeps eight, oldest first, so it runs from 3 to
    // 10.
    EXPECT_EQ(s["voice_toasts"][0]["id"], 3);
    EXPECT_EQ(s["voice_toasts"][7]["id"], 10);
}

TEST(VoiceTurn, ASpokenRejectIsNeverSent) {
    VoiceRig rig;
    // The line is a command to the service, so it must not reach chat even when there is no
    // correction to reject.
    rig.turn("reject correction");
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_TRUE(rig.decisions().empty());
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "Nothing to reject");
}

TEST(VoiceTurn, TheUpdateToastComesTenSecondsAfterAReleaseOncePerSession) {
    VoiceRig rig;
    rig.voice->update_waiting = [] { return std::optional<std::string>("1.4.0"); };
    rig.turn("party hi");
    rig.clock.advance(10.5);
    // The toast is raised on another thread, so moving the rig's clock is not enough. This waits
    // in real time, at most 200 times 10 ms, or 2 s, and stops as soon as a toast appears.
    for (int i = 0; i < 200 && rig.voice->voice_toast_status()["voice_toast_id"] == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Json s = rig.voice->voice_toast_status();
    EXPECT_EQ(s["voice_toast_title"], "Nimbrel update");
    EXPECT_EQ(s["voice_toast_body"], "Version 1.4.0 is ready. Update in Settings.");
    EXPECT_FALSE(rig.voice->_update_toast_after_release());  // once per chat-log session
}

}  // namespace
}  // namespace nim

namespace nim {
namespace {

TEST(VoicePrivacy, TheSavedAnswersGatePushToTalk) {
    test::VoiceRig rig;
    const fs::path answers = rig.dir / "privacy.json";
    // Called once, before any answers exist. The answers saved later open the gate without a
    // second call, so they are looked up again at the press.
    rig.voice->use_privacy_rules(answers);
    rig.voice->start_recording();  // no answers yet: the first screen is not done
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "Finish setting up Nimbrel");
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, answers, rig.clock.wall(), true);
    rig.turn("party hello");
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
}

}  // namespace
}  // namespace nim
