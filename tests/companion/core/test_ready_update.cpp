// The ready update that both sources hand over: which build wins, and that the stored
// record, the ready update and the update folders agree when two arrive at once.
#include "companion_updates.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nim {
namespace {

struct ReadyFixture : ::testing::Test {
    test::TempDir dir;
    Settings settings{dir / "Nimbrel"};
    CompanionUpdates updates{settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                      .running_exe = dir.path() / "install" / EXE_NAME}};

    fs::path exe(long long build) const { return updates.updates_folder() / std::to_string(build) / EXE_NAME; }
    // A verified executable of this build in its folder, as a finished download leaves it.
    fs::path put(long long build, const std::string& text) {
        fs::create_directories(exe(build).parent_path());
        write_file_atomic(exe(build), text);
        return exe(build);
    }
    void hand_over(long long build, const std::string& text) {
        updates.update_downloaded(build, "1.2." + std::to_string(build), exe(build), std::string(64, text[0]));
    }
};

TEST_F(ReadyFixture, OnlyANewerBuildReplacesTheReadyUpdate) {
    put(300, "a");
    hand_over(300, "a");
    struct Case {
        const char* what;
        long long build;
        long long ready_after;
    } cases[] = {
        {"the same build again", 300, 300},
        {"an older build", 250, 300},
        {"a newer build", 301, 301},
    };
    for (const Case& c : cases) {
        put(c.build, "b");
        hand_over(c.build, "b");
        ASSERT_TRUE(updates.update_ready()) << c.what;
        EXPECT_EQ(updates.update_ready()->build, c.ready_after) << c.what;
        EXPECT_EQ(settings.get("pending_update")["build"], c.ready_after) << c.what;
        EXPECT_EQ(settings.get("pending_update")["sha256"], std::string(64, c.ready_after == 300 ? 'a' : 'b'))
            << c.what;
        EXPECT_TRUE(fs::exists(exe(c.ready_after))) << c.what;
    }
}

// Real file operations; the clean-up of one thread lists the folder slowly, so the other
// thread's hand-over can slip in between a check and its clean-up.
// A barrier of a mutex and a condition: with std::barrier, whose wait has no futex below it
// on MinGW, this test once hung under Wine with every thread waiting.
class Meet {
public:
    explicit Meet(int parties) : parties_(parties) {}
    void arrive_and_wait() {
        std::unique_lock lock(m_);
        const long long round = round_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++round_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const int parties_;
    int arrived_ = 0;
    long long round_ = 0;
};

struct SlowListing : FileOps {
    static thread_local bool slow;
    bool exists(const fs::path& p) override { return real_file_ops().exists(p); }
    void rename(const fs::path& a, const fs::path& b) override { real_file_ops().rename(a, b); }
    void copy(const fs::path& a, const fs::path& b) override { real_file_ops().copy(a, b); }
    void remove(const fs::path& p) override { real_file_ops().remove(p); }
    void remove_all(const fs::path& p) override { real_file_ops().remove_all(p); }
    std::vector<fs::directory_entry> list(const fs::path& folder) override {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return real_file_ops().list(folder);
    }
};
thread_local bool SlowListing::slow = false;

TEST(ReadyUpdate, TwoBuildsHandedOverAtOnceNeverDisagree) {
    test::TempDir dir;
    Settings settings(dir / "Nimbrel");
    SlowListing ops;
    CompanionUpdates updates(settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                     .running_exe = dir.path() / "install" / EXE_NAME,
                                                     .file_ops = &ops});
    const auto exe = [&](long long b) { return updates.updates_folder() / std::to_string(b) / EXE_NAME; };
    constexpr int ROUNDS = 60;
    Meet go(2), done(3), looked(3);
    // As a download does: claim the build's folder, fill it, hand it over, let go.
    auto deliver = [&](bool newer) {
        SlowListing::slow = !newer;
        for (int r = 0; r < ROUNDS; ++r) {
            const long long b = 1000 + 2 * r + (newer ? 1 : 0);
            {
                BuildClaim claim = claim_build(updates.claims(), b);
                fs::create_directories(exe(b).parent_path());
                write_file_atomic(exe(b), newer ? "n" : "o");
                go.arrive_and_wait();
                updates.update_downloaded(b, "1.2." + std::to_string(b), exe(b), std::string(64, 'a'));
            }
            done.arrive_and_wait();
            looked.arrive_and_wait();  // the folder stays still while the test looks
        }
    };
    // After each round: the newer build is ready, stored and on disk; earlier builds'
    // folders are gone (the older one's may stay when it came second).
    auto check_round = [&](int r) {
        if (::testing::Test::HasFailure()) return;  // one round's report is enough
        const long long newer = 1000 + 2 * r + 1;
        const auto ready = updates.update_ready();
        EXPECT_TRUE(ready && ready->build == newer) << r;
        const Json stored = settings.get("pending_update");
        EXPECT_EQ(stored["build"], newer) << r;
        EXPECT_EQ(stored["path"], exe(newer).string()) << r;
        EXPECT_EQ(read_file(exe(newer)), "n") << r;
        for (const auto& e : fs::directory_iterator(updates.updates_folder())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == std::to_string(newer) || name == std::to_string(newer - 1)) << r << ": " << name;
        }
    };
    std::thread deck(deliver, false), web(deliver, true);
    for (int r = 0; r < ROUNDS; ++r) {
        done.arrive_and_wait();
        check_round(r);
        looked.arrive_and_wait();
    }
    deck.join();
    web.join();
}

}  // namespace
}  // namespace nim
