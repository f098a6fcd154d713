// The cut-off guard against the release: whichever runs the recording, a test turn or a
// report turn is never typed, and a host's release without sending is never sent.
#include "nim_log.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nim {
namespace {

using test::eventually;
using test::VoiceRig;

// Holds one thread at the seam until the test lets it go.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool arrived_ = false, open_ = false;
};

enum class Kind { test, report, unsent };
enum class Order { host_held, guard_held, guard_alone };

bool message_logged(const Json& entries) {
    for (const auto& e : entries)
        if (e["kind"] == "message") return true;
    return false;
}

TEST(CutOffRace, TheTurnKindHoldsWhicheverThreadRunsTheRecording) {
    struct Case {
        Kind kind;
        Order order;
    };
    const Case cases[] = {
        {Kind::test, Order::host_held},   {Kind::test, Order::guard_held},   {Kind::test, Order::guard_alone},
        {Kind::report, Order::host_held}, {Kind::report, Order::guard_held}, {Kind::report, Order::guard_alone},
        {Kind::unsent, Order::host_held}, {Kind::unsent, Order::guard_held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", order "
                                        << static_cast<int>(c.order));
        VoiceRig rig(nullptr, [](VoiceOptions& o) { o.talk_speed = "normal"; });
        LogCapture log;
        Gate gate;
        std::atomic<int> guard_at_seam{0};
        rig.voice->hold_before_turn_lock([&](bool from_guard) {
            if (from_guard) ++guard_at_seam;
            if ((c.order == Order::host_held && !from_guard) || (c.order == Order::guard_held && from_guard))
                gate.hold();
        });
        if (c.kind == Kind::test) rig.voice->arm_test();
        if (c.kind == Kind::report) rig.voice->arm_report(false, 30.0);
        const bool send = c.kind != Kind::unsent;
        rig.model->script.push_back("party hello there");
        rig.voice->start_recording();
        rig.mic->feed(rig.speech);

        if (c.order == Order::host_held) {
            std::thread host([&] { rig.voice->stop_recording(send); });
            ASSERT_TRUE(eventually([&] { return gate.arrived(); }));
            rig.clock.advance(70.0);  // past both the guard's 16.2 s and a report's 60 s
            ASSERT_TRUE(eventually([&] { return guard_at_seam == 1; }));
            gate.open();
            host.join();
        } else if (c.order == Order::guard_held) {
            rig.clock.advance(70.0);
            ASSERT_TRUE(eventually([&] { return gate.arrived(); }));
            rig.voice->stop_recording(send);
            gate.open();
        } else {
            rig.clock.advance(70.0);
            ASSERT_TRUE(eventually([&] { return !rig.voice->is_recording && !rig.voice->_test_busy &&
                                                !rig.voice->_report_busy; }));
            rig.voice->stop_recording(send);  // the button comes up later
        }
        rig.voice->shutdown();  // joins the guard's timer

        EXPECT_TRUE(rig.voice->delivered().empty());
        EXPECT_FALSE(message_logged(rig.decisions()));
        EXPECT_TRUE(rig.voice->talk_speed_learner.samples().empty());
        EXPECT_EQ(rig.model->sample_counts.size(), 1u);
        EXPECT_FALSE(rig.voice->is_recording);
        EXPECT_EQ(log.contains("Recording limit reached: stopping"), c.order == Order::guard_alone);
        if (c.kind == Kind::test) {
            const Json s = rig.voice->test_status();
            EXPECT_EQ(s["test_phase"], "done");
            EXPECT_EQ(s["test_result"]["heard"], "party hello there");
            EXPECT_EQ(s["test_result"]["text"], "/p Hello there");
        }
        if (c.kind == Kind::report) {
            const Json parts = rig.voice->report_parts();
            ASSERT_EQ(parts.size(), 1u);
            EXPECT_EQ(parts[0]["text"], "party hello there");
            EXPECT_FALSE(rig.voice->_report_busy);
        }
        if (c.kind == Kind::unsent) {
            EXPECT_EQ(rig.voice->get_last_transcription()["text"], "party hello there");
        }
    }
}

TEST(CutOffRace, AGuardLeftFromAnEarlierTurnNeverStopsTheNextOne) {
    VoiceRig rig(nullptr, [](VoiceOptions& o) { o.talk_speed = "normal"; });
    Gate gate;
    std::atomic<bool> first{true};
    rig.voice->hold_before_turn_lock([&](bool from_guard) {
        if (from_guard && first.exchange(false)) gate.hold();
    });
    rig.model->script.push_back("party first");
    rig.voice->start_recording();
    rig.mic->feed(rig.speech);
    rig.clock.advance(17.0);
    ASSERT_TRUE(eventually([&] { return gate.arrived(); }));  // the guard of turn one waits
    rig.voice->stop_recording();                               // turn one is released
    rig.model->script.push_back("party second");
    rig.voice->start_recording();                              // turn two begins
    rig.mic->feed(rig.speech);
    gate.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rig.voice->is_recording);
    rig.clock.advance(1.0);
    rig.voice->stop_recording();
    const auto d = rig.voice->delivered();
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[1].value, "/p First");
    EXPECT_EQ(d[4].value, "/p Second");
}

TEST(CutOffRace, TheGuardStillStopsATurnThatFollowsAHostRelease) {
    VoiceRig rig(nullptr, [](VoiceOptions& o) { o.talk_speed = "normal"; });
    rig.turn("party first");  // the host's release marks turn one
    rig.model->script.push_back("party second");
    rig.voice->start_recording();
    rig.mic->feed(rig.speech);
    rig.clock.advance(17.0);
    ASSERT_TRUE(eventually([&] { return !rig.voice->is_recording; }));
    rig.voice->stop_recording();  // the button comes up later
    const auto d = rig.voice->delivered();
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[4].value, "/p Second");
}

}  // namespace
}  // namespace nim
