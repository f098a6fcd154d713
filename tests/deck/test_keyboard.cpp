// The virtual keyboard against a recording stand-in for its system calls, and once against
// the real calls on paths that are no uinput device.
#include "delivery_support.hpp"
#include "nim_keyboard.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <linux/input.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace nim {
namespace {

using test::RecordingSystem;

// Members are built in declaration order, so sys has to stand above kb, which takes it in its
// initialiser. Both hold the same recorder, which is how a test reads back what the keyboard did
// and plants errors for later calls.
struct Fixture {
    std::shared_ptr<RecordingSystem> sys = std::make_shared<RecordingSystem>();
    VirtualKeyboard kb{{"/dev/uinput", "/dev/input/uinput"}, sys};
};

// Builds the expected bytes by hand instead of through the kernel's struct, so a wrong offset in
// the keyboard's code can't hide in both sides. Bytes not written below stay zero, including the
// rest of the name field behind the text.
std::string expected_setup_record() {
    std::string rec(UINPUT_SETUP_BYTES, '\0');
    const std::string name = "Nimbrel virtual keyboard";
    rec.replace(0, name.size(), name);
    // Low byte first, as a little-endian machine lays out a 16-bit field: 0x0566 at 82 becomes
    // 0x66 at 82 and 0x05 at 83.
    auto put16 = [&](std::size_t at, unsigned v) {
        rec[at] = static_cast<char>(v & 0xFF);
        rec[at + 1] = static_cast<char>(v >> 8);
    };
    put16(80, 6);
    put16(82, 0x0566);
    put16(84, 1);
    put16(86, 1);
    return rec;
}

TEST(VirtualKeyboard, CreatesTheDeviceWithKeysOneTo255AndTheLegacySetupRecord) {
    Fixture f;
    EXPECT_FALSE(f.kb.is_open());
    ASSERT_TRUE(f.kb.open());
    EXPECT_TRUE(f.kb.is_open());
    EXPECT_EQ(f.kb.last_error(), std::nullopt);
    EXPECT_EQ(f.sys->opens, std::vector<std::string>{"/dev/uinput"});
    // The access mode is a field of its own and not a set of flags (O_RDONLY is 0), so it is
    // masked out and compared, while O_NONBLOCK below can be tested as a bit.
    EXPECT_EQ(f.sys->open_flags & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(f.sys->open_flags & O_NONBLOCK);

    // Compared as a whole list, so order and count both matter: two requests first, then one per
    // key from 1 to 255, then the closing one, 258 in all.
    std::vector<RecordingSystem::Ioctl> want = {{0x40045564, 1}, {0x40045564, 0}};
    for (long key = 1; key <= 255; ++key) want.push_back({0x40045565, key});
    want.push_back({0x5501, 0});
    EXPECT_EQ(f.sys->ioctls, want);
    ASSERT_EQ(f.sys->writes.size(), 1u);
    EXPECT_EQ(f.sys->writes[0], expected_setup_record());
    EXPECT_TRUE(f.sys->sleeps.empty());  // opening does not wait; the first press does
    EXPECT_TRUE(f.kb.open());            // kept open
    EXPECT_EQ(f.sys->opens.size(), 1u);
}

TEST(VirtualKeyboard, FirstPressWaitsOutTheSettleAndEachEventGoesWithItsSyncInOneWrite) {
    Fixture f;
    ASSERT_TRUE(f.kb.open());
    // The settle time counts from opening, not from the press: 0.5 s less the 0.2 s gone by leaves
    // the 0.3 s expected as the first sleep.
    f.sys->now += 0.2;  // part of the settle time already passed
    ASSERT_TRUE(f.kb.press(CTRL_V));
    // One settle wait plus the three gaps between the four events of CTRL_V; no gap follows the
    // last event.
    ASSERT_EQ(f.sys->sleeps.size(), 4u);
    EXPECT_NEAR(f.sys->sleeps[0], 0.3, 1e-9);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_DOUBLE_EQ(f.sys->sleeps[i], 0.012);
    // The setup record is write 0, so event i of the sequence is found in write i + 1. That is why
    // the loop runs from 1 and looks up CTRL_V[i - 1].
    ASSERT_EQ(f.sys->writes.size(), 5u);
    for (std::size_t i = 1; i < 5; ++i) {
        // Two input_event records of 24 bytes on 64-bit Linux: the key and its sync. The size is
        // asserted first because the memcpy below reads that many bytes from the string.
        ASSERT_EQ(f.sys->writes[i].size(), 48u);
        input_event ev[2];
        std::memcpy(ev, f.sys->writes[i].data(), sizeof ev);
        EXPECT_EQ(ev[0].time.tv_sec, 0);
        EXPECT_EQ(ev[0].time.tv_usec, 0);
        EXPECT_EQ(ev[0].type, EV_KEY);
        EXPECT_EQ(ev[0].code, CTRL_V[i - 1].first);
        EXPECT_EQ(ev[0].value, CTRL_V[i - 1].second);
        EXPECT_EQ(ev[1].type, EV_SYN);
        EXPECT_EQ(ev[1].code, SYN_REPORT);
        EXPECT_EQ(ev[1].value, 0);
    }
    // Settled now: Enter waits only for its one gap; an empty sequence writes nothing.
    f.sys->sleeps.clear();
    // Enter is a press and a release, so it adds two writes to the five above and sleeps once
    // between them. The empty sequence then leaves the count at 7.
    ASSERT_TRUE(f.kb.press(ENTER));
    EXPECT_EQ(f.sys->sleeps, std::vector<double>{0.012});
    ASSERT_TRUE(f.kb.press({}));
    EXPECT_EQ(f.sys->writes.size(), 7u);
}

TEST(VirtualKeyboard, OpenTriesThePathsInOrderAndReportsEveryFailure) {
    struct Case {
        std::vector<std::string> paths;
        std::map<std::string, int> errors;
        bool opens;
        std::optional<std::string> error;
    };
    // In the first case the first path fails and the second opens: the earlier failure must leave
    // no error behind. In the second both fail, and the messages are joined in path order. With no
    // paths there is no errno to report, so a fixed text is expected.
    const std::vector<Case> cases = {
        {{"/dev/uinput", "/dev/input/uinput"}, {{"/dev/uinput", ENOENT}}, true, std::nullopt},
        {{"/dev/uinput", "/dev/input/uinput"},
         {{"/dev/uinput", ENOENT}, {"/dev/input/uinput", EACCES}},
         false,
         "/dev/uinput: No such file or directory; /dev/input/uinput: Permission denied"},
        {{}, {}, false, "no uinput path"},
    };
    for (const auto& c : cases) {
        auto sys = std::make_shared<RecordingSystem>();
        sys->open_errors = c.errors;
        VirtualKeyboard kb(c.paths, sys);
        // No open() beforehand: press opens the device itself, so its result here shows whether
        // one of the paths could be opened.
        EXPECT_EQ(kb.press(ENTER), c.opens);
        EXPECT_EQ(kb.last_error(), c.error);
        EXPECT_EQ(kb.is_open(), c.opens);
        if (c.opens) {
            EXPECT_EQ(sys->opens.back(), "/dev/input/uinput");
        } else {
            // A press that got no device has to fail at once, without sitting out the settle time.
            EXPECT_TRUE(sys->sleeps.empty());
        }
    }
}

TEST(VirtualKeyboard, FailedSetupClosesTheHandle) {
    Fixture f;
    f.sys->fail_ioctl_at = 100;  // a key declaration
    EXPECT_FALSE(f.kb.open());
    EXPECT_EQ(f.kb.last_error(), "uinput setup failed: Operation not permitted");
    // The handle was already open when the setup failed, so it must be given back exactly once; 7
    // is the number the recorder's open is expected to hand out.
    EXPECT_EQ(f.sys->closed, std::vector<int>{7});
    EXPECT_FALSE(f.kb.is_open());
}

TEST(VirtualKeyboard, FailedWriteRemovesTheDeviceAndTheNextPressMakesANewOne) {
    Fixture f;
    ASSERT_TRUE(f.kb.press(ENTER));
    // The index counts from zero. The first Enter left three writes (setup, down, up), so 3 would
    // be the next key-down and 3 + 1 = 4 is its key-up.
    f.sys->fail_write_at = f.sys->writes.size() + 1;  // the second event of the next Enter
    EXPECT_FALSE(f.kb.press(ENTER));
    EXPECT_EQ(f.kb.last_error(), "uinput write failed: No such device");
    EXPECT_FALSE(f.kb.is_open());
    // The removal request must be the last ioctl before the handle goes, since it needs the open
    // handle. A device kept after a failed write could be left with a key held down.
    EXPECT_EQ(f.sys->ioctls.back(), (RecordingSystem::Ioctl{0x5502, 0}));
    EXPECT_EQ(f.sys->closed, std::vector<int>{7});

    f.sys->sleeps.clear();
    ASSERT_TRUE(f.kb.press(ENTER));
    EXPECT_EQ(f.sys->opens.size(), 2u);
    EXPECT_EQ(f.kb.last_error(), std::nullopt);
    // The new device is owed the full settle time of 0.5 s, then Enter's single gap. A settled
    // state carried over from the removed device would leave one sleep here.
    ASSERT_EQ(f.sys->sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(f.sys->sleeps[0], 0.5);
}

// Each sequence holds 20 events, and either thread may go first. Whatever key is written first
// must fill places 0 to 19 and the other key places 20 to 39, which holds only if press keeps its
// lock for the whole sequence. Neither thread opens the device beforehand, so the opening is
// contested too, and the single 0.5 s sleep shows that one device was made and settled once.
TEST(VirtualKeyboard, TwoThreadsPressingNeverInterleave) {
    Fixture f;
    key_events a, b;
    for (int i = 0; i < 10; ++i) {
        a.push_back({30, 1});
        a.push_back({30, 0});
        b.push_back({46, 1});
        b.push_back({46, 0});
    }
    std::thread t1([&] { EXPECT_TRUE(f.kb.press(a)); });
    std::thread t2([&] { EXPECT_TRUE(f.kb.press(b)); });
    t1.join();
    t2.join();
    const auto written = f.sys->key_writes();
    ASSERT_EQ(written.size(), 40u);
    const int first = written.front().first;
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(written[i].first, i < 20 ? first : (first == 30 ? 46 : 30)) << i;
    EXPECT_EQ(std::count(f.sys->sleeps.begin(), f.sys->sleeps.end(), 0.5), 1);
}

// The real calls with a recorded sleep.
class RealCallsRecordedSleep : public KeyboardSystem {
public:
    // Keeps the result of the latest open, including -1 for a failure, so the test can compare it
    // with the handle that was closed.
    int open(const std::string& path, int flags) override { return opened = real->open(path, flags); }
    long write(int fd, const void* data, std::size_t size) override { return real->write(fd, data, size); }
    int close(int fd) override {
        closed = fd;
        return real->close(fd);
    }
    int ioctl(int fd, unsigned long request, long arg) override { return real->ioctl(fd, request, arg); }
    // Adds the time up instead of waiting, which keeps the test fast and lets it prove that a
    // failed open asked for no wait.
    void sleep(double seconds) override { slept += seconds; }
    double monotonic() override { return real->monotonic(); }

    std::shared_ptr<KeyboardSystem> real = linux_keyboard_system();
    int opened = -1, closed = -1;
    double slept = 0;
};

TEST(VirtualKeyboard, RealCallsOnPathsThatAreNoDevice) {
    test::TempDir dir;
    const std::string a = (dir / "uinput").string(), b = (dir / "input-uinput").string();
    auto sys = std::make_shared<RealCallsRecordedSleep>();
    VirtualKeyboard missing({a, b}, sys);
    EXPECT_FALSE(missing.press(ENTER));
    EXPECT_EQ(missing.last_error(), a + ": No such file or directory; " + b + ": No such file or directory");
    EXPECT_EQ(sys->slept, 0.0);

    // An ordinary file opens for writing without trouble but refuses the device requests with
    // ENOTTY. The failure therefore moves from the open step to the setup step, and the handle has
    // to be closed again.
    append_file(dir / "uinput", "");
    auto sys2 = std::make_shared<RealCallsRecordedSleep>();
    VirtualKeyboard regular({a}, sys2);
    EXPECT_FALSE(regular.open());
    EXPECT_EQ(regular.last_error(), "uinput setup failed: Inappropriate ioctl for device");
    EXPECT_GE(sys2->opened, 0);
    EXPECT_EQ(sys2->closed, sys2->opened);
    EXPECT_EQ(::fcntl(sys2->opened, F_GETFD), -1);  // the handle is closed
}

TEST(VirtualKeyboard, SharedInstanceIsOne) { EXPECT_EQ(&get_keyboard(), &get_keyboard()); }

}  // namespace
}  // namespace nim
