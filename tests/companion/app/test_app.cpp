#include "companion_app.hpp"
#include "companion_core.hpp"

#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using nim::Json;

TEST(VersionLine, Rules) {
    using Line = std::optional<std::pair<long long, long long>>;
    const std::pair<const char*, Line> lines[] = {
        {"1.2.30", std::pair{1LL, 2LL}}, {"2.0", std::pair{2LL, 0LL}}, {"1", std::nullopt},
        {"development copy", std::nullopt}, {"1.x.3", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, line] : lines) EXPECT_EQ(nim::version_line(text), line) << text;
    EXPECT_TRUE(nim::older_line("1.1.40", "1.2.30"));
    EXPECT_FALSE(nim::older_line("1.2.7", "1.2.30"));
    EXPECT_FALSE(nim::older_line("2.0.0", "1.2.30"));
    EXPECT_FALSE(nim::older_line("garbage", "1.2.30"));
    EXPECT_FALSE(nim::older_line("0.1.0", "development copy"));
}

TEST(OpenLog, StartLineAndSizeLimit) {
    nim::test::TempDir dir;
    nim::FakeClock clock(1793536496.0);  // 2026-11-01 12:34:56 UTC
    const auto log = dir / "companion.log";
    for (const std::uintmax_t size : {nim::LOG_LIMIT, nim::LOG_LIMIT + 1}) {
        nim::write_file_atomic(log, std::string(size, 'x'));
        const int fd = nim::prepare_log_file(dir.path(), clock);
        ASSERT_GE(fd, 0);
        ::close(fd);
        const std::string text = *nim::read_file(log);
        const std::string line = "\n--- started 2026-11-01 12:34:56 ---\n";
        if (size == nim::LOG_LIMIT) EXPECT_EQ(text, std::string(size, 'x') + line);
        else EXPECT_EQ(text, line);
    }
}

namespace {

struct ProcessRun {
    int status = -1;  // exit code, or -1 while running / when killed
    std::string output;
};

// Standard output and error go to the run's output file, unless a run starts without them.
struct GivenStreams {
    bool out = true;
    bool err = true;
};

// Runs the companion executable with its own settings folder and control port.
class Companion {
public:
    Companion(const nim::fs::path& appdata, int port) : appdata_(appdata), port_(port) {}

    pid_t spawn(const std::vector<std::string>& args, const nim::fs::path& out, GivenStreams given = {}) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (!given.out) ::close(1);
            if (!given.err) ::close(2);
            ::setenv("APPDATA", appdata_.c_str(), 1);
            ::setenv("HOME", appdata_.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (appdata_ / "config").c_str(), 1);
            ::setenv("LOCALAPPDATA", (appdata_ / "local").c_str(), 1);
            ::setenv("NIMBREL_CONTROL_PORT", std::to_string(port_).c_str(), 1);
            ::setenv("NIMBREL_LINK_LOOPBACK", "1", 1);
            // nothing listens there: the update check is refused at once, off the network
            ::setenv("NIMBREL_TEST_UPDATE_URL", update_url_.c_str(), 1);
            std::vector<std::string> all{exe_.empty() ? exe() : exe_.string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    ProcessRun run(const std::vector<std::string>& args, GivenStreams given = {}) const {
        const nim::fs::path out = appdata_ / ("out-" + std::to_string(counter_++));
        const pid_t pid = spawn(args, out, given);
        ProcessRun r;
        r.status = wait_exit(pid, 60.0);
        r.output = nim::read_file(out).value_or("");
        return r;
    }

    // The exit code, or -1 when the process is still running after seconds.
    static int wait_exit(pid_t pid, double seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            ::usleep(10000);
        }
        return -1;
    }

    bool port_held() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Past connections leave TIME_WAIT entries; only a listener should count as held.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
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

    Json settings() const { return nim::parse_json(nim::read_file(appdata_ / "Nimbrel/companion.json").value_or("")).value_or(Json()); }

    static std::string exe() { return (nim::test::build_dir() / "NimbrelCompanion").string(); }
    // Runs a copy elsewhere instead.
    void use_exe(const nim::fs::path& copy) { exe_ = copy; }

private:
    nim::fs::path exe_;
    nim::fs::path appdata_;
    int port_;
    std::string update_url_ = "https://127.0.0.1:" + std::to_string(nim::test::free_tcp_port()) + "/updates/pc.json";
    mutable int counter_ = 0;
};

}  // namespace

TEST(Entry, InstallerOptionsAnswerWithTheirExitCodes) {
    nim::test::TempDir dir;
    Companion app(dir.path(), nim::test::free_tcp_port());
    EXPECT_EQ(app.run({"--startup=bogus"}).status, 2);
    EXPECT_EQ(app.run({"--startup="}).status, 2);
    EXPECT_EQ(app.run({"--startup=tray"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], true);
    EXPECT_EQ(app.run({"--startup=off"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], true) << "off leaves start_hidden as it was";
    EXPECT_EQ(app.run({"--startup=window"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], false);
    EXPECT_EQ(app.run({"--setup-admin"}).status, 2) << "a development run is not the packaged executable";
    EXPECT_EQ(app.run({"--remove-admin"}).status, 0);
    EXPECT_EQ(app.run({"--self-test", "only-one"}).status, 2);
    const ProcessRun quit = app.run({"--quit-running", "--setup-admin"});
    EXPECT_EQ(quit.status, 0) << "only quits";
    EXPECT_EQ(quit.output, "") << "nothing runs, so nothing is printed";
}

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

TEST(Entry, RemoveModelsTakesOnlyTheModelFolders) {
    nim::test::TempDir dir;
    Companion app(dir.path(), nim::test::free_tcp_port());
    const nim::fs::path root = dir / "local/Nimbrel";
    for (const char* name : {"models/small/model.bin", "gpu-2/cuda.dll", "gpu2/keep.dll", "companion.log"}) {
        nim::fs::create_directories((root / name).parent_path());
        nim::write_file_atomic(root / name, "x");
    }
    const ProcessRun run = app.run({"--remove-models", (dir / "answer.txt").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(nim::fs::exists(root / "models"));
    EXPECT_FALSE(nim::fs::exists(root / "gpu-2"));
    EXPECT_TRUE(nim::fs::exists(root / "gpu2/keep.dll"));
    EXPECT_TRUE(nim::fs::exists(root / "companion.log"));
    EXPECT_EQ(nim::read_file(dir / "answer.txt"), "");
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
