// The pre-roll buffer, and the service keeping the half second before a press.
#include "test_support.hpp"
#include "nim_log.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nim {
namespace {

using test::eventually;

using test::FakeMic;

// The order of members matters: pre is built last because it takes the microphone's factory and a
// pointer to the clock.
struct PreRollRig {
    FakeClock clock;
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    PreRoll pre{mic->factory(), 0.5, &clock};
};

TEST(PreRoll, KeepsExactlyTheLastHalfSecond) {
    struct Case {
        std::size_t chunk, total, kept;
    };
    // Half a second at 48000 a second is 24000 samples. The first case feeds 100 chunks and keeps
    // the last 50; the second feeds only 0.3 s, so all of it stays; the third is a single chunk
    // longer than the buffer and must itself be cut.
    for (const Case c : {Case{480, 48000, 24000}, Case{480, 14400, 14400}, Case{30000, 30000, 24000}}) {
        PreRollRig r;
        r.pre.open(std::nullopt, 48000);
        AudioChunk samples(c.total);
        // Values repeat only after 30000 samples, more than the buffer holds, so a kept sample
        // identifies its own position.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 30000);
        r.mic->feed(samples, c.chunk);
        EXPECT_EQ(r.pre.kept_samples(), c.kept);
        const auto kept = r.pre.take([](const AudioChunk&, std::size_t, const std::string&) {});
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().back(), samples.back());  // the newest sound, oldest first
        // The oldest kept sample sits at total less kept: index 24000 in the first case, 0 in the
        // second and 6000 in the third.
        EXPECT_EQ(kept.front().front(), samples[c.total - c.kept]);
    }
}

TEST(PreRoll, OpenKeepsOrReplacesTheStream) {
    PreRollRig r;
    r.pre.open(1, 48000);
    // The same device and rate leave the running stream alone. A change of either one, as below,
    // opens a new stream and closes the old, so the number of open streams stays at 1.
    r.pre.open(1, 48000);
    EXPECT_EQ(r.mic->streams_opened(), 1u);
    r.pre.open(2, 48000);
    EXPECT_EQ(r.mic->streams_opened(), 2u);
    EXPECT_EQ(r.mic->open_streams(), 1u);
    r.pre.open(2, 44100);
    EXPECT_EQ(r.mic->streams_opened(), 3u);
    EXPECT_EQ(r.pre.rate(), 44100);

    // 3.0 s of silence is not a stall, a little more is, and the next open replaces it
    r.clock.advance(3.0);
    // No chunk is fed in this test, so the silence is counted from the moment the stream was
    // opened.
    EXPECT_FALSE(r.pre.stalled());
    r.clock.advance(0.01);
    EXPECT_TRUE(r.pre.stalled());
    r.pre.open(2, 44100);
    EXPECT_EQ(r.mic->streams_opened(), 4u);
    EXPECT_FALSE(r.pre.stalled());

    // never stalled while a recording runs on it
    r.pre.take([](const AudioChunk&, std::size_t, const std::string&) {});
    r.clock.advance(10.0);
    EXPECT_FALSE(r.pre.stalled());

    r.pre.close();
    EXPECT_FALSE(r.pre.is_open());
    EXPECT_EQ(r.mic->open_streams(), 0u);
}

TEST(PreRoll, TakeRoutesLaterChunksToTheSinkUntilRelease) {
    PreRollRig r;
    r.pre.open(std::nullopt, 16000);
    r.mic->feed(AudioChunk(4000, 1));
    std::size_t sunk = 0;
    const auto kept = r.pre.take([&](const AudioChunk& c, std::size_t, const std::string&) { sunk += c.size(); });
    // The division gives 12.5, so the last of the 13 chunks is half full. At 16000 a second the
    // buffer has room for 8000 samples, so none of the 4000 were dropped.
    EXPECT_EQ(kept.size(), 13u);  // 4000 samples in 320-sample chunks
    // Taking hands over the buffered chunks and empties the buffer, so the same sound cannot be
    // returned twice.
    EXPECT_EQ(r.pre.kept_samples(), 0u);
    r.mic->feed(AudioChunk(3200, 2));
    EXPECT_EQ(sunk, 3200u);
    EXPECT_EQ(r.pre.kept_samples(), 0u);
    // Release starts again from an empty buffer: what went to the sink is not kept for the next
    // press.
    r.pre.release();
    EXPECT_EQ(r.pre.kept_samples(), 0u);
    r.mic->feed(AudioChunk(320, 3));
    EXPECT_EQ(sunk, 3200u);
    EXPECT_EQ(r.pre.kept_samples(), 320u);
}

TEST(PreRoll, AStreamThatWillNotOpenLeavesItClosed) {
    PreRollRig r;
    r.mic->fail_open = true;
    // The error reaches the caller, and the object must look as if it had never been opened, with
    // no rate set.
    EXPECT_THROW(r.pre.open(std::nullopt, 16000), std::runtime_error);
    EXPECT_FALSE(r.pre.is_open());
    EXPECT_FALSE(r.pre.rate());
    // a chunk arriving after close is dropped
    r.mic->fail_open = false;
    r.pre.open(std::nullopt, 16000);
    auto cb = std::function<void()>([] {});
    r.pre.close();
    // The callback is called directly to stand for a chunk that was already on its way when the
    // stream closed.
    r.pre._callback(AudioChunk(100, 1), 100, "");
    EXPECT_EQ(r.pre.kept_samples(), 0u);
}

// ---- the service's watch ----

TEST(PreRollWatch, APressStartsWithTheHalfSecondBeforeIt) {
    test::VoiceRig rig;
    LogCapture log;
    rig.voice->start_preroll_watch();
    // The watch opens the microphone in the background, so the test has to wait for it before
    // feeding sound.
    ASSERT_TRUE(eventually([&] { return rig.voice->preroll()->is_open(); }));
    // a second of sound arrives before the press; only its last half second is kept
    rig.mic->feed(AudioChunk(16000, 100));
    {
        std::lock_guard lock(rig.model->mutex);
        rig.model->script.push_back("party hello");
    }
    rig.voice->start_recording();
    EXPECT_TRUE(log.has_line("Pre-roll: 0.50 s from before the press kept"));
    EXPECT_EQ(rig.mic->streams_opened(), 1u);  // no second stream
    rig.mic->feed(rig.speech);
    rig.clock.advance(1.5);
    rig.voice->stop_recording();
    ASSERT_EQ(rig.model->sample_counts.size(), 1u);
    // The model gets one joined recording: 8000 samples from before the press, which is half a
    // second at 16000 a second, followed by the speech.
    EXPECT_EQ(rig.model->sample_counts[0], 8000u + rig.speech.size());
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
    // back to keeping the last half second
    rig.mic->feed(AudioChunk(16000, 5));
    // Once the turn is over the same stream fills the buffer again, and of these 16000 samples
    // half are kept.
    EXPECT_EQ(rig.voice->preroll()->kept_samples(), 8000u);
}

TEST(PreRollWatch, ClosesWhenNotWantedAndStaysClosedAfterStop) {
    test::VoiceRig rig;
    LogCapture log;
    rig.voice->start_preroll_watch();
    ASSERT_TRUE(eventually([&] { return rig.voice->preroll()->is_open(); }));
    // Each step breaks one condition for keeping the microphone open: the setting, voice being
    // enabled, the privacy check, or the place WoW runs. After the close is seen, all four are put
    // back and the stream must return, so every step starts from an open one.
    for (int step = 0; step < 4; ++step) {
        if (step == 0) rig.voice->preroll_on = false;
        if (step == 1) rig.voice->voice_enabled = [] { return false; };
        if (step == 2) rig.voice->privacy_changed = [] { return true; };
        if (step == 3) rig.voice->where.set("");
        rig.voice->refresh_preroll();
        EXPECT_TRUE(eventually([&] { return !rig.voice->preroll()->is_open(); })) << step;
        rig.voice->preroll_on = true;
        rig.voice->voice_enabled = nullptr;
        rig.voice->privacy_changed = nullptr;
        rig.voice->where.set("pc");
        rig.voice->refresh_preroll();
        EXPECT_TRUE(eventually([&] { return rig.voice->preroll()->is_open(); })) << step;
    }
    // a press on another microphone opens its own stream
    rig.voice->device.set(7);
    rig.turn("party hi");
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
    rig.voice->device.set(std::nullopt);

    // The stream is closed by the time this returns, so the check does not wait. After that
    // neither a refresh nor a direct update may open it again.
    rig.voice->stop_preroll();
    EXPECT_FALSE(rig.voice->preroll()->is_open());
    rig.voice->refresh_preroll();
    rig.voice->_update_preroll();
    EXPECT_FALSE(rig.voice->preroll()->is_open());
}

TEST(PreRollWatch, CloseDuringARecordingDoesNothing) {
    test::VoiceRig rig;
    rig.voice->start_preroll_watch();
    ASSERT_TRUE(eventually([&] { return rig.voice->preroll()->is_open(); }));
    rig.voice->start_recording();
    // The recording is running on this very stream, so closing it here would cut the recording
    // off.
    rig.voice->close_preroll();
    EXPECT_TRUE(rig.voice->preroll()->is_open());
    rig.clock.advance(1.0);
    rig.voice->stop_recording();
}

TEST(PreRollWatch, FailuresAreLoggedOnceAndRetried) {
    test::VoiceRig rig;
    LogCapture log;
    rig.mic->fail_open = true;
    rig.voice->start_preroll_watch();
    ASSERT_TRUE(eventually([&] { return log.contains("Pre-roll: microphone not kept open: "); }));
    // two more failing attempts, driven by the watch itself: the third begins only once the
    // second has ended
    for (int more = 0; more < 2; ++more) {
        // The count is read before the refresh, so the wait ends only when a further attempt has
        // begun.
        const int tried = rig.mic->open_attempts;
        rig.voice->refresh_preroll();
        ASSERT_TRUE(eventually([&] { return rig.mic->open_attempts > tried; }));
    }
    std::size_t said = 0;
    // Each comparison adds 1 for a matching line. The total must stay 1 although at least three
    // attempts were made.
    for (const auto& l : log.lines()) said += l.rfind("Pre-roll: microphone not kept open: ", 0) == 0;
    EXPECT_EQ(said, 1u);
    rig.mic->fail_open = false;
    rig.voice->refresh_preroll();
    EXPECT_TRUE(eventually([&] { return rig.voice->preroll()->is_open(); }));
}

// ---- the cut-off guard ----

TEST(CutOffGuard, AHeldButtonIsStoppedAndTheTurnRunsOnTheTimer) {
    test::VoiceRig rig(nullptr, [](VoiceOptions& o) { o.talk_speed = "normal"; });
    LogCapture log;
    EXPECT_EQ(rig.voice->record_limit_remaining(), 0.0);
    {
        std::lock_guard lock(rig.model->mutex);
        rig.model->script.push_back("party long story");
    }
    rig.voice->start_recording();
    EXPECT_TRUE(log.has_line("Recording limit: 16.2s (cut-off guard normal)"));
    // 250/6 is about 41.67 words, which take 17.241 s at 145 a minute; taking off the second
    // leaves 16.241.
    EXPECT_NEAR(rig.voice->record_limit_remaining(), 16.241, 1e-3);  // 250/6 words at 145 a minute, less 1 s
    rig.mic->feed(rig.speech);
    rig.clock.advance(16.0);
    // The fake clock stands at 16.0 s, just under the limit. The real pause gives the guard time
    // to fire too early if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rig.voice->is_recording);
    rig.clock.advance(1.0);
    // Nobody has released the button: the move to 17.0 s alone must stop the recording and carry
    // the turn through to delivery.
    ASSERT_TRUE(eventually([&] { return rig.voice->delivered().size() == 3u; }));
    EXPECT_TRUE(log.has_line("Recording limit reached: stopping"));
    EXPECT_FALSE(rig.voice->is_recording);
    EXPECT_EQ(rig.voice->record_limit_remaining(), 0.0);
    // the release that follows runs no second turn
    rig.voice->stop_recording();
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
    EXPECT_EQ(rig.model->sample_counts.size(), 1u);
}

TEST(CutOffGuard, AReleaseBeforeTheLimitDisarmsIt) {
    test::VoiceRig rig(nullptr, [](VoiceOptions& o) { o.talk_speed = "fast"; });
    rig.turn("party quick");
    // The clock goes far past the limit, but the release has already ended the recording, so no
    // further turn may run.
    rig.clock.advance(60.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
    EXPECT_EQ(rig.model->sample_counts.size(), 1u);
    // The same 41.67 words take 13.889 s at this speed, less 1 s. The value can still be read
    // after the turn has ended.
    EXPECT_NEAR(rig.voice->record_limit_in_use(), 12.889, 1e-3);  // at 180 words a minute
}

TEST(CutOffGuard, AReportTurnUsesTheReportsTime) {
    test::VoiceRig rig;
    LogCapture log;
    // Arming comes before the press, because the next recording takes its limit from the report
    // instead of the cut-off guard.
    rig.voice->arm_report(false, 30.0);
    rig.voice->start_recording();
    EXPECT_TRUE(log.has_line("Recording limit: 60.0s (bug report)"));
    rig.mic->feed(rig.speech);
    rig.clock.advance(2.0);
    rig.voice->stop_recording();
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_EQ(rig.voice->report_parts().size(), 0u);  // the script was empty: nothing heard
    EXPECT_EQ(rig.voice->report_note(), "Didn't hear anything. Try again.");
}

}  // namespace
}  // namespace nim
