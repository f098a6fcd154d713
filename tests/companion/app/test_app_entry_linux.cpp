// The entry as this machine starts it: copies of the executable forked off, signalled and
// reaped, some without their standard streams, and the autostart entry. On Windows the
// executable's own road under Wine covers taking over and quitting.
#include "forked_companion_linux.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

using nim::Json;
using nim::test::ProcessRun;

namespace {

using nim::test::GivenStreams;

// Runs the companion executable with its own settings folder and control port.
class Companion : public nim::test::ForkedCompanion {
public:
    using ForkedCompanion::ForkedCompanion;

    using ForkedCompanion::run;
    ProcessRun run(const std::vector<std::string>& args, GivenStreams given) const {
        const nim::fs::path out = appdata() / ("out-" + std::to_string(counter_++));
        const pid_t pid = spawn(args, out, given);
        ProcessRun r;
        r.status = wait_exit(pid, 60.0);
        r.output = nim::read_file(out).value_or("");
        return r;
    }

    bool port_held() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Past connections leave TIME_WAIT entries; only a listener should count as held.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
        ::close(fd);
        return bound;
    }

    bool wait_port_held(double seconds) const {
        for (int i = 0; i < seconds * 100; ++i) {
            if (port_held()) return true;
            ::usleep(10000);
        }
        return false;
    }

private:
    mutable int counter_ = 0;
};

}  // namespace

TEST(Entry, MissingStreamsGoToTheLog) {
    struct Case {
        GivenStreams given;
        bool usage_in_log;  // the line goes to standard output
    };
    const std::string usage = "Usage: --self-test WAV RESULT [MODEL]\n";
    for (const Case& c : {Case{{false, false}, true}, Case{{true, false}, false}, Case{{false, true}, true}}) {
        SCOPED_TRACE(testing::Message() << "out " << c.given.out << ", err " << c.given.err);
        nim::test::TempDir dir;
        Companion app(dir.path(), nim::test::free_tcp_port());
        const ProcessRun run = app.run({"--self-test", "only-one"}, c.given);
        EXPECT_EQ(run.status, 2);
        const std::string log = nim::read_file(dir / "Nimbrel/companion.log").value_or("");
        EXPECT_EQ(log.rfind("\n--- started ", 0), 0u) << log;
        EXPECT_EQ(log.ends_with(" ---\n" + usage), c.usage_in_log) << log;
        EXPECT_EQ(run.output, c.usage_in_log ? "" : usage);
    }
    nim::test::TempDir dir;
    Companion app(dir.path(), nim::test::free_tcp_port());
    EXPECT_EQ(app.run({"--self-test", "only-one"}).status, 2);
    EXPECT_FALSE(nim::fs::exists(dir / "Nimbrel/companion.log")) << "both streams there: no log";
}


TEST(Entry, StartupOptionsWriteAndRemoveTheAutostartEntry) {
    nim::test::TempDir dir;
    Companion app(dir.path(), nim::test::free_tcp_port());
    const nim::fs::path copy = dir / "my games 100%" / "Nimbrel Companion";
    nim::fs::create_directories(copy.parent_path());
    nim::fs::copy_file(Companion::exe(), copy);
    app.use_exe(copy);
    const nim::fs::path entry = dir / "config/autostart/nimbrel.desktop";
    const nim::fs::path old = dir / "config/autostart/nimbrel-companion.desktop";
    const auto exec_line = [&] {
        const std::string text = nim::read_file(entry).value_or("");
        const auto at = text.find("\nExec=");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    ASSERT_EQ(app.run({"--startup=tray"}).status, 0);
    EXPECT_EQ(exec_line(), "Exec=\"" + (dir / "my games 100%%" / "Nimbrel Companion").string() + "\" --minimized");
    nim::write_file_atomic(old, "[Desktop Entry]\n");
    ASSERT_EQ(app.run({"--startup=window"}).status, 0);
    EXPECT_EQ(exec_line(), "Exec=\"" + (dir / "my games 100%%" / "Nimbrel Companion").string() + "\"");
    EXPECT_FALSE(nim::fs::exists(old)) << "the older entry goes at every change";
    EXPECT_EQ(app.run({"--startup=bogus"}).status, 2);
    EXPECT_TRUE(nim::fs::exists(entry));
    ASSERT_EQ(app.run({"--startup=off"}).status, 0);
    EXPECT_FALSE(nim::fs::exists(entry));
}


TEST(Entry, NewestCopyWinsAndQuitRunningEndsIt) {
    nim::test::TempDir dir;
    Companion app(dir.path(), nim::test::free_tcp_port());
    const pid_t first = app.spawn({}, dir / "first.out");
    ASSERT_TRUE(app.wait_port_held(30.0));
    const pid_t second = app.spawn({"--minimized"}, dir / "second.out");
    EXPECT_EQ(Companion::wait_exit(first, 30.0), 0) << "the first copy should quit when the second starts";
    ASSERT_TRUE(app.wait_port_held(30.0));
    EXPECT_EQ(Companion::wait_exit(second, 0.3), -1) << "the second copy should run on";

    const ProcessRun quit = app.run({"--quit-running"});
    EXPECT_EQ(quit.status, 0);
    EXPECT_NE(quit.output.find("Installer: closed the running copy"), std::string::npos) << quit.output;
    EXPECT_EQ(Companion::wait_exit(second, 30.0), 0);
    EXPECT_FALSE(app.port_held());
}


TEST(Entry, DeckLinkDefaultIsDecidedOnceAtStart) {
    struct Case {
        Json stored;  // deck_link as stored; null for absent
        bool paired;
        bool expected;
    };
    for (const Case& c : {Case{nullptr, true, true}, Case{nullptr, false, false}, Case{false, true, false}}) {
        nim::test::TempDir dir;
        nim::fs::create_directories(dir / "Nimbrel");
        Json doc = {{"pc_id", "0123456789abcdef"}, {"pc_name", "Rig"}, {"decks", Json::object()}};
        if (c.paired) doc["decks"]["d"] = {{"name", "Deck"}, {"key", "00"}, {"paired_at", "2026-11-01 12:34"}};
        if (!c.stored.is_null()) doc["deck_link"] = c.stored;
        nim::write_file_atomic(dir / "Nimbrel/companion.json", nim::dump_json(doc));
        Companion app(dir.path(), nim::test::free_tcp_port());
        const pid_t pid = app.spawn({}, dir / "run.out");
        ASSERT_TRUE(app.wait_port_held(30.0));
        ::kill(pid, SIGTERM);  // quits like the tray's Quit
        EXPECT_EQ(Companion::wait_exit(pid, 30.0), 0);
        EXPECT_EQ(app.settings()["deck_link"], c.expected) << doc.dump();
        EXPECT_EQ(app.settings()["decks"], doc["decks"]) << "pairings must survive a start";
    }
}

#include "companion_app.hpp"

namespace {

// A stop step that hangs does not keep the process past the deadline armed at quit.
TEST(QuitDeadline, EndsAProcessThatDoesNotEndOfItself) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        nim::arm_quit_deadline(0.2);
        ::pause();  // the hung stop step
        ::_exit(3);
    }
    int status = 0;
    ASSERT_TRUE(nim::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30.0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
