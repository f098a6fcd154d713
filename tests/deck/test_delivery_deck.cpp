// The Deck's delivery paths: the real link client against the PC's real link server over
// 127.0.0.1, the game-stream socket against a Unix listener in a temporary folder, and
// the clipboard reader as small scripts run as "nobody".
#include "companion_core.hpp"
#include "deck_support.hpp"
#include "delivery_support.hpp"
#include "loopback_server.hpp"
#include "nim_delivery_deck.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_process.hpp"
#include "win_desktop.hpp"

#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

namespace deck_delivery_tests {
using namespace nim;
namespace fs = std::filesystem;

using test::eventually;
using test::RecordingLogger;
using test::RecordingSystem;
using test::UnixListener;
using test::write_script;

// The fixture shares its name with the class under test, so inside it the product class is written
// nim::DeckDelivery. Each test gets a temporary folder that stands in for the Deck's X11, proc,
// code and plugin places, plus a recorded keyboard and logger. Tests steer the delivery by putting
// things in that folder: a socket at socket_path(), a script under the reader's name, or nothing.
class DeckDelivery : public ::testing::Test {
protected:
    // The clipboard reader scripts run as "nobody", so that account must be able to pass through
    // the temporary folder, and "out" must be writable to it. make() comes last because the
    // delivery is built against these folders.
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir / "x11");
        fs::create_directories(dir / "code");
        fs::create_directories(dir / "plugin" / "bin");
        fs::create_directories(dir / "out");
        ::chmod((dir / "out").c_str(), 0777);
        make();
    }
    // reader_timeout: the product's 0.3 s is for the Deck's reader; a loaded test machine
    // needs longer to start even a shell.
    void make(std::string account = "nobody", bool with_keyboard = true, double reader_timeout = 10.0) {
        // Tests call this again to swap the account, the keyboard or the time limit. The new
        // delivery is constructed before the old one is destroyed, so both exist for a moment and
        // share the same keyboard and logger.
        DeckDeliveryOptions o;
        o.reader_timeout_seconds = reader_timeout;
        o.places.socket_path = socket_path();
        o.places.account = std::move(account);
        o.places.x11_socket_dir = dir / "x11";
        o.places.proc_dir = dir / "proc";  // no games: other tests' stand-ins stay out of view
        fs::create_directories(dir / "proc");
        o.places.code_dir = dir / "code";
        o.places.plugin_dir = dir / "plugin";
        // A callback that answers null means there is no keyboard here. That is a different case
        // from a keyboard whose device fails to open, and the tests expect different log lines for
        // the two.
        if (with_keyboard)
            o.keyboard = [this] { return &keyboard; };
        else
            o.keyboard = [] { return static_cast<VirtualKeyboard*>(nullptr); };
        // diags() takes the same lock and returns a copy, so a test can compare the list without
        // holding the lock.
        o.report_diagnostic = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            diagnostics.push_back(name);
        };
        o.logger = &log;
        delivery = std::make_unique<nim::DeckDelivery>(std::move(o));
    }
    std::string socket_path() const { return (dir / "stream.sock").string(); }
    std::vector<std::string> diags() {
        std::lock_guard lock(mutex);
        return diagnostics;
    }

    // Members are destroyed in reverse order. The delivery holds pointers to the logger and,
    // through its callbacks, to the keyboard, the mutex and the diagnostics, so it must stay
    // declared last.
    test::TempDir dir;
    // This records device opens and key writes. It is shared so that a test can read them, or
    // plant an open error for a path, while the keyboard goes on using it.
    std::shared_ptr<RecordingSystem> keys = std::make_shared<RecordingSystem>();
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    RecordingLogger log;
    std::mutex mutex;
    std::vector<std::string> diagnostics;
    std::unique_ptr<nim::DeckDelivery> delivery;
};

// ---- the link ----

pc_wow_record retail() {
    return pc_wow_record{4242, "133500000000000000", "Wow.exe", "_retail_", "C:/WoW/_retail_/Logs/WoWChatLog.txt", true};
}

// Adds a paired and active link on top of the base fixture. The delivery gets a plain pointer to
// the client, set only once the link is active and cleared before the client goes away.
class DeckDeliveryLink : public DeckDelivery {
protected:
    void SetUp() override {
        DeckDelivery::SetUp();
        settings = std::make_unique<Settings>(pc_dir.path());
        settings->set("deck_link", true);
        settings->set("pc_name", "Gaming PC");
        // A short poll lets the server notice the pretended WoW window quickly, which the waits
        // further down depend on.
        CompanionServerOptions o = test::loopback_server_options();
        o.wow_poll_seconds = 0.05;
        // The callbacks need no person and no window: the first answers true at once and the other
        // two do nothing.
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [] {}, [] {}, o);
        // The server has to be started before the client options are made, because those need its
        // UDP port.
        server->start();
        desktop.pretend_wow(retail());
        desktop.pretend_in_front(true);
        CompanionClientOptions c = test::loopback_deck(server->udp_port());
        c.update_dir = deck_dir / "exe";
        // The hooks go into the options before these are moved into the client, so no result can
        // be missed.
        heard.hook(c);
        client = std::make_unique<CompanionClient>(deck_dir.path(), std::move(c));
        client->request_pairing();
        // A failed ASSERT here skips the test body, but TearDown still runs. At that point both
        // the client and the server exist, so its calls remain valid.
        ASSERT_TRUE(eventually([&] { return client->connected() && heard.results() == std::vector<bool>{true}; }));
        // Being connected and being active are waited for separately, since a finished pairing
        // alone does not mean that the client is active yet.
        ASSERT_TRUE(eventually([&] { return client->is_active(); }));
        delivery->companion = client.get();
    }
    // The base fixture's delivery outlives this function, so its pointer to the client is cleared
    // first. The client then goes before the server it talks to.
    void TearDown() override {
        delivery->companion = nullptr;
        client.reset();
        server->stop();
        server.reset();
    }

    // The server works on the settings and the desktop, and the client's hooks report to heard.
    // Each is declared before its user so that it is destroyed after it.
    test::TempDir pc_dir, deck_dir;
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    std::unique_ptr<CompanionServer> server;
    test::Heard heard;
    std::unique_ptr<CompanionClient> client;
};

// With the link active the destination depends on the action. Chat text, Enter and voice keys are
// for the game on the PC, while Ctrl+V and Backspace edit something on the Deck and stay on its
// own keyboard.
TEST_F(DeckDeliveryLink, LinesAndEnterGoToThePcWhileTheDecksOwnEditsUseTheKeyboard) {
    EXPECT_TRUE(delivery->_companion_active());
    EXPECT_TRUE(delivery->_streaming_to_pc());
    EXPECT_EQ(delivery->_inject_text("hello there, Zoë", log), "companion");
    // The count is in bytes, not characters: the text has 16 characters, but "ë" takes two bytes
    // in UTF-8, which makes 17.
    EXPECT_TRUE(log.has("info", "Sent 17 UTF-8 bytes to the Windows companion"));
    EXPECT_TRUE(delivery->_press_keys(ENTER, log, "Enter"));
    EXPECT_TRUE(delivery->_send_voice_key("CTRL+Z", log));
    EXPECT_TRUE(log.has("info", "Sent voice key action to the Windows companion: CTRL+Z"));
    // The PC sees the three inputs in the order they were sent, and Enter arrives as a named key
    // although it was passed in as key events.
    EXPECT_EQ(desktop.inputs(), (std::vector<WindowsDesktop::Input>{
                                    {"type", "hello there, Zoë"}, {"key", "ENTER"}, {"key", "CTRL+Z"}}));
    EXPECT_TRUE(keys->key_writes().empty());

    // One press and one release. The recorded writes add up over both calls, so the expected list
    // is Ctrl+V followed by this pair.
    const key_events backspace = {{KEY_BACKSPACE_CODE, 1}, {KEY_BACKSPACE_CODE, 0}};
    EXPECT_TRUE(delivery->_press_keys(CTRL_V, log, "Ctrl+V"));
    EXPECT_TRUE(delivery->_press_keys(backspace, log, "Backspace"));
    key_events both = CTRL_V;
    both.insert(both.end(), backspace.begin(), backspace.end());
    EXPECT_EQ(keys->key_writes(), both);
    // Still the three inputs from before, so neither local edit was also sent to the PC.
    EXPECT_EQ(desktop.inputs().size(), 3u);
    EXPECT_TRUE(diags().empty());
}

// Once the PC has answered no, nothing else may be tried, or the text could end up somewhere the
// PC had just ruled out. Both other paths are set up here, so a fall-through would show as a
// connection or as a log line about them.
TEST_F(DeckDeliveryLink, ARefusalIsFinalEvenWithTheSocketAndThePasteAtHand) {
    UnixListener listener(socket_path());
    write_script(dir / "code" / X11_CLIPBOARD_HELPER, "touch " + (dir / "out" / "pasted").string() + "\n");
    // The link itself stays up. Only the pretended WoW window leaves the front, so this is a
    // refusal by the PC and not a lost connection.
    desktop.pretend_in_front(false);
    EXPECT_EQ(delivery->_inject_text("hi", log), std::nullopt);
    EXPECT_EQ(diags(), std::vector<std::string>{TEXT_INJECTION_FAILED});
    EXPECT_TRUE(log.has("error", "Windows companion did not type the text: 'WoW is not the active window on the PC'"));
    EXPECT_FALSE(log.mentions("Moonlight"));
    EXPECT_FALSE(log.mentions("clipboard"));
    EXPECT_EQ(listener.connections(), 0u);

    // Keys follow the same rule as text: the refusal is logged with the PC's reason, and neither
    // the socket nor the built-in keyboard gets the key.
    EXPECT_FALSE(delivery->_press_keys(ENTER, log, "Enter"));
    EXPECT_TRUE(log.has("error", "Enter not sent: Windows companion: WoW is not the active window on the PC"));
    EXPECT_FALSE(delivery->_send_voice_key("CTRL+C", log));
    EXPECT_TRUE(log.has("error", "Windows companion did not press CTRL+C: WoW is not the active window on the PC"));
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_TRUE(keys->key_writes().empty());
    EXPECT_EQ(diags().size(), 1u);  // only a chat line reports it
}

// ---- the game-stream socket ----

TEST_F(DeckDelivery, MessagesOverTheSocketAreExactlyTheirBytes) {
    // A listener at the expected path is enough for the delivery to count as streaming to the PC,
    // with no link set.
    UnixListener listener(socket_path());
    EXPECT_TRUE(delivery->_streaming_to_pc());
    // Exactly the limit, which must still pass. One byte more is refused in the next test.
    const std::string biggest(MOONLIGHT_TEXT_MAX_BYTES, 'x');
    // The send is kept as a function so that it runs inside the loop, one case at a time, and its
    // message can be matched by index.
    struct Case {
        std::function<bool()> send;
        std::string bytes;
        std::string line;
    };
    // Text travels as its bare bytes. A key action is "VOICE_KEY", a zero byte and the action
    // name: 9 + 1 + 6 = 16 bytes for both CTRL+C and ESCAPE. The length is passed explicitly
    // because a string built from the literal alone would end at the zero byte.
    const std::vector<Case> cases = {
        {[&] { return delivery->_inject_text("/s hello Zoë", log) == std::optional<std::string>("moonlight"); },
         "/s hello Zoë", "Sent 13 UTF-8 bytes through Moonlight IPC"},
        {[&] { return delivery->_send_text_via_moonlight(biggest, log); }, biggest,
         "Sent 65536 UTF-8 bytes through Moonlight IPC"},
        {[&] { return delivery->_send_voice_key("CTRL+C", log); }, std::string("VOICE_KEY\0CTRL+C", 16),
         "Sent voice key action through Moonlight IPC: CTRL+C"},
        {[&] { return delivery->_send_voice_key_via_moonlight("ESCAPE", log); }, std::string("VOICE_KEY\0ESCAPE", 16),
         "Sent voice key action through Moonlight IPC: ESCAPE"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(cases[i].send()) << i;
        // The listener receives on its own time, so each message is awaited before the next send.
        // ASSERT also protects the index below when the message never comes.
        ASSERT_TRUE(eventually([&] { return listener.messages().size() == i + 1; })) << i;
        EXPECT_EQ(listener.messages()[i], cases[i].bytes) << i;
        EXPECT_TRUE(log.has("info", cases[i].line)) << i;
    }
    // Empty text succeeds without a connection; an empty key action is no message.
    EXPECT_TRUE(delivery->_send_text_via_moonlight("", log));
    // No companion is set in this fixture, yet empty text still counts as delivered, because there
    // is nothing to send.
    EXPECT_TRUE(delivery->_send_text_via_companion("", log));
    EXPECT_FALSE(delivery->_send_voice_key_via_moonlight("", log));
    // One connection per message: four cases give four connections, and the three empty calls add
    // none.
    EXPECT_EQ(listener.connections(), cases.size());
    EXPECT_TRUE(keys->key_writes().empty());
}

// With no link, the 65537 bytes are one too many for the socket, so the clipboard paste is tried
// next. It finds no WoW in the empty proc folder, and the whole attempt ends in one diagnostic.
// The size is checked before connecting, hence no connection.
TEST_F(DeckDelivery, TooLargeATextFallsThroughToThePasteAndThenFails) {
    UnixListener listener(socket_path());
    EXPECT_EQ(delivery->_inject_text(std::string(MOONLIGHT_TEXT_MAX_BYTES + 1, 'x'), log), std::nullopt);
    EXPECT_TRUE(log.has("warning", "Moonlight IPC payload is too large (65537 bytes); using local fallback"));
    EXPECT_TRUE(log.has("info", "Local clipboard paste unavailable: active WoW.exe X11 environment not found"));
    EXPECT_TRUE(log.has("error", "Text injection failed: no Moonlight IPC and no local clipboard paste"));
    EXPECT_EQ(diags(), std::vector<std::string>{TEXT_INJECTION_FAILED});
    EXPECT_EQ(listener.connections(), 0u);
}

TEST_F(DeckDelivery, ASocketFileWithNoListenerFailsAtOnce) {
    { UnixListener gone(socket_path()); }  // leaves the socket file behind
    // Without the leftover file the test would exercise a missing socket instead of a refused
    // connection.
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(delivery->_send_text_via_moonlight("hi", log));
    EXPECT_FALSE(delivery->_send_voice_key_via_moonlight("CTRL+C", log));
    // The bound covers both calls together, so neither may wait or keep retrying on a refused
    // connection.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    EXPECT_TRUE(log.has("warning", "Moonlight IPC unavailable; using local fallback: [Errno 111] Connection refused"));
    EXPECT_TRUE(log.has("warning", "Moonlight voice key IPC unavailable: [Errno 111] Connection refused"));
}

// The path is checked before use: it must be a real socket, not a link to one, and belong to root
// or the configured account. Each case puts something else there and expects the streaming check
// and both sends to say no.
TEST_F(DeckDelivery, OnlyASocketOfRootOrTheAccountCounts) {
    test::TempDir elsewhere;
    UnixListener real((elsewhere / "real.sock").string());
    struct Case {
        std::function<void(const std::string&)> make;
        std::string why;
    };
    // The symbolic link points at a live listener that would accept, so only the link check can
    // stop it. The last case makes a genuine socket file and gives it to user id 4242, which
    // requires the tests to run as root.
    const std::vector<Case> cases = {
        {[](const std::string& p) { fs::create_directory(p); }, "it is not a socket"},
        {[](const std::string& p) { append_file(p, ""); }, "it is not a socket"},
        {[&](const std::string& p) { fs::create_symlink(elsewhere / "real.sock", p); }, "it is a symbolic link"},
        {[](const std::string& p) {
             UnixListener l(p);
             ::chown(p.c_str(), 4242, 4242);
         },
         "it belongs to user id 4242, not root or nobody"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears what the previous case left, which may be a folder, a file, a link or a socket.
        // In the first round nothing is there, and the error code keeps that from throwing.
        fs::remove_all(socket_path(), ec);
        c.make(socket_path());
        // A fresh logger for each case keeps the warning count separate. It is declared before the
        // delivery that points to it and so outlives it.
        RecordingLogger l;
        delivery = nullptr;
        DeckDeliveryOptions o;
        o.places.socket_path = socket_path();
        o.places.account = "nobody";
        o.logger = &l;
        nim::DeckDelivery d(o);
        EXPECT_FALSE(d._streaming_to_pc()) << c.why;
        EXPECT_FALSE(d._send_text_via_moonlight("hi", l)) << c.why;
        EXPECT_FALSE(d._send_voice_key_via_moonlight("CTRL+C", l)) << c.why;
        // One warning for each of the three calls, so the path is examined anew every time and no
        // verdict is remembered.
        EXPECT_EQ(l.count("warning"), 3u) << c.why;
        EXPECT_TRUE(l.has("warning", "Moonlight IPC socket ignored: " + socket_path() + ": " + c.why)) << c.why;
        EXPECT_FALSE(l.mentions("Sent")) << c.why;
    }
    EXPECT_EQ(real.connections(), 0u);
}

// A listener whose socket file root made, listening as another user: the file passes, the
// peer does not, and not one byte reaches it.
TEST_F(DeckDelivery, AListenerOfAnotherUserIsRefusedByThePeerCheck) {
    // The socket is bound here, as root, so the file belongs to root. Linux reports as the peer of
    // a connected client whoever called listen(), which is why the child changes its user before
    // listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Two pipes to the child: "ready" tells that it is listening, and "got" brings back how many
    // bytes it received.
    int ready[2], got[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(got), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed before the user, because after giving up root the process could no
        // longer change its group. The child leaves through _exit so that it runs none of the test
        // program's cleanup.
        if (::setgid(4242) != 0 || ::setuid(4242) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        [[maybe_unused]] const ssize_t r = ::write(ready[1], "x", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        std::size_t total = 0;
        char buf[256];
        // Reads until the client closes its end, so the total is complete when it is reported.
        for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
        [[maybe_unused]] const ssize_t w = ::write(got[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(got[1]);
    ::close(fd);
    char byte = 0;
    // Blocks until the child is listening. The parent has closed its own write ends, so a child
    // that fails early gives end of file and a failed ASSERT instead of a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(delivery->_streaming_to_pc());  // the file itself is root's
    EXPECT_FALSE(delivery->_send_text_via_moonlight("secret line", log));
    EXPECT_TRUE(log.has("warning", "Moonlight IPC socket ignored: the listener runs as user id 4242, not root or nobody"));
    // Starts at a value other than the expected 0, so that a zero can come only from the child's
    // report.
    std::size_t received = 99;
    EXPECT_EQ(::read(got[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0u);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(got[0]);
}

// ---- keys without the link ----

TEST_F(DeckDelivery, KeyActionsWithoutLinkOrSocketUseTheKeyboardForCtrlLettersOnly) {
    // Neither link nor socket exists here, so the built-in keyboard is all that is left. It takes
    // CTRL+Z but refuses CTRL+Q and ENTER, so being a Ctrl letter is not enough by itself.
    EXPECT_FALSE(delivery->_streaming_to_pc());
    EXPECT_FALSE(delivery->_send_voice_key("CTRL+Q", log));
    EXPECT_FALSE(delivery->_send_voice_key("ENTER", log));
    EXPECT_TRUE(keys->key_writes().empty());
    EXPECT_TRUE(delivery->_send_voice_key("CTRL+Z", log));
    // The keys nest: 29 goes down first and comes up last, so it is held for the whole press of
    // 44.
    EXPECT_EQ(keys->key_writes(), (key_events{{29, 1}, {44, 1}, {44, 0}, {29, 0}}));
    EXPECT_TRUE(log.has("info", "Pressed voice key action on the built-in keyboard: CTRL+Z"));
}

// The device is opened early, in the constructor, and a failure there must not stop the
// construction. The rows cover a device that can't be opened, a callback that throws and a
// callback that answers null.
TEST_F(DeckDelivery, TheKeyboardIsOpenedAtConstructionAndAFailureThereIsOnlyLogged) {
    EXPECT_EQ(keys->opens, std::vector<std::string>{"/dev/uinput"});  // by SetUp's delivery
    EXPECT_TRUE(keyboard.is_open());

    auto failing = std::make_shared<RecordingSystem>();
    failing->open_errors["/dev/uinput"] = ENOENT;
    VirtualKeyboard absent{{"/dev/uinput"}, failing};
    struct Row {
        const char* name;
        std::function<VirtualKeyboard*()> keyboard;
        // Empty means that the construction is expected to log nothing.
        std::optional<std::string> line;
    };
    const std::vector<Row> rows = {
        {"no uinput device", [&] { return &absent; },
         "Built-in keyboard prewarm warning: /dev/uinput: No such file or directory"},
        {"a keyboard that can't be had", []() -> VirtualKeyboard* { throw std::runtime_error("no uinput module"); },
         "Built-in keyboard prewarm warning: no uinput module"},
        {"no keyboard here", [] { return static_cast<VirtualKeyboard*>(nullptr); }, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture must exist before the delivery, because the warning is written during
        // construction.
        LogCapture capture;
        DeckDeliveryOptions o;
        o.places.socket_path = socket_path();
        o.keyboard = row.keyboard;
        o.logger = &log;
        nim::DeckDelivery built(std::move(o));
        EXPECT_EQ(capture.lines(), row.line ? std::vector<std::string>{*row.line} : std::vector<std::string>{});
    }
    // The first use tries again once the device is there.
    failing->open_errors.clear();
    EXPECT_TRUE(absent.press(ENTER));
    // Failed opens are counted too: one from the construction in the first row and one from this
    // press.
    EXPECT_EQ(failing->opens.size(), 2u);
}

TEST_F(DeckDelivery, AMissingOrBrokenKeyboardIsLoggedAndAnswersFalse) {
    // Without closing it, the device opened at construction would stay in use and the planted open
    // error would never be met.
    keyboard.close();  // opened ahead by SetUp's delivery
    keys->open_errors["/dev/uinput"] = EACCES;
    EXPECT_FALSE(delivery->_keyboard_available(log));
    EXPECT_TRUE(log.has("warning", "Built-in keyboard unavailable: /dev/uinput: Permission denied"));
    EXPECT_FALSE(delivery->_press_keys(ENTER, log, "Enter"));
    EXPECT_TRUE(log.has("error", "Built-in keyboard Enter failed: /dev/uinput: Permission denied"));

    // Now there is no keyboard at all, so the message says unavailable and carries no system
    // error.
    make("nobody", false);
    EXPECT_FALSE(delivery->_keyboard_available(log));
    EXPECT_FALSE(delivery->_press_keys(CTRL_V, log, "Ctrl+V"));
    EXPECT_TRUE(log.has("error", "Ctrl+V not sent: built-in keyboard unavailable"));
}

// ---- the Deck's clipboard ----

TEST_F(DeckDelivery, ClipboardReaderRunsAsTheAccountWithItsOwnEnvironment) {
    // Both variables are set in the test process so that the script can show they are not passed
    // on to the reader.
    test::ScopedEnv xauth("XAUTHORITY", std::string("/root/.Xauthority"));
    test::ScopedEnv preload("LD_PRELOAD", std::string(""));
    // The script reports the identity the kernel gives it. For groups it joins the first entry
    // with the rest of the line, so an extra group would show up in the output. The ${NAME-unset}
    // form prints "unset" only when a variable is absent, not when it is merely empty.
    write_script(dir / "code" / DECK_CLIPBOARD_READER,
                 // built-ins only: the reader has 0.3 s
                 "while read k a b; do case $k in Uid:) u=$a;; Gid:) g=$a;; Groups:) G=\"$a$b\";; esac; done "
                 "< /proc/self/status\n"
                 "echo \"$u $g $G $DISPLAY $HOME $USER $LOGNAME ${XAUTHORITY-unset} ${LD_PRELOAD-unset}\"\n");
    const auto nobody = lookup_account("nobody");
    // user id, group id, the only supplementary group, then the environment
    const std::string want = std::to_string(nobody.uid) + " " + std::to_string(nobody.gid) + " " +
                             std::to_string(nobody.gid) + " :1 /home/nobody nobody nobody unset unset\n";
    // The newline that echo adds is part of the expected text: what the reader prints is not
    // trimmed.
    EXPECT_EQ(delivery->_read_deck_clipboard_text(log), want);
    EXPECT_TRUE(log.has("info", "Read " + std::to_string(want.size()) + " UTF-8 bytes from Deck clipboard on :1"));
}

// The order is :1, then the process's own DISPLAY, then those found in the X11 folder. X1 names :1
// again and is not retried, while X12x and Y3 are not display names. The script notes each display
// and fails, which sends the delivery on to the next one.
TEST_F(DeckDelivery, ClipboardDisplaysAreTriedOnceEachInOrder) {
    test::ScopedEnv display("DISPLAY", std::string(":9"));
    for (const char* name : {"X7", "X1", "X12x", "Y3"}) append_file(dir / "x11" / name, "");
    const auto tried = dir / "out" / "tried";
    write_script(dir / "code" / DECK_CLIPBOARD_READER, "echo \"$DISPLAY\" >> " + tried.string() + "\nexit 1\n");
    EXPECT_FALSE(delivery->_paste_deck_clipboard(log));
    EXPECT_TRUE(log.has("warning", "Deck clipboard read failed on all Gaming Mode X11 displays"));
    EXPECT_TRUE(log.has("warning", "Deck clipboard paste aborted: clipboard could not be read"));
    // Only the displays this test cares about are compared; other lines are left out. ":12" is
    // kept in the filter so that a half-read X12x would show up and fail the test.
    std::vector<std::string> ours;
    std::istringstream lines(read_file(tried).value_or(""));
    for (std::string l; std::getline(lines, l);)
        if (l == ":1" || l == ":9" || l == ":7" || l == ":12") ours.push_back(l);
    EXPECT_EQ(ours, (std::vector<std::string>{":1", ":9", ":7"}));
}

TEST_F(DeckDelivery, ClipboardReaderTimeOutsAndBadBytes) {
    test::ScopedEnv display("DISPLAY", std::string(":9"));
    // in the plugin's bin folder, as the code folder has none
    write_script(dir / "plugin" / "bin" / DECK_CLIPBOARD_READER,
                 "if [ \"$DISPLAY\" = :1 ]; then exec sleep 30; fi\nprintf '\\377ok'\n");
    // Display :1 sleeps far past this limit, so the shorter time keeps the test quick while
    // leaving the script on :9 enough time to start.
    make("nobody", true, 2.0);
    // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which takes three bytes. With "ok" that
    // makes the 5 bytes in the log line.
    EXPECT_EQ(delivery->_read_deck_clipboard_text(log), "\uFFFDok");
    EXPECT_TRUE(log.has("debug", "Deck clipboard reader timed out on :1"));
    EXPECT_TRUE(log.has("info", "Read 5 UTF-8 bytes from Deck clipboard on :9"));
}

// The two failures are told apart by their log lines. The second half adds a reader first, so that
// only the unknown account is left to fail.
TEST_F(DeckDelivery, ClipboardWithoutReaderOrAccount) {
    EXPECT_EQ(delivery->_read_deck_clipboard_text(log), std::nullopt);
    EXPECT_TRUE(log.has("warning", "Deck clipboard read failed: X11 reader helper not found"));
    write_script(dir / "code" / DECK_CLIPBOARD_READER, "echo hi\n");
    make("no-such-account-here");
    EXPECT_EQ(delivery->_read_deck_clipboard_text(log), std::nullopt);
    EXPECT_TRUE(log.has("warning", "Deck clipboard read failed: cannot resolve deck user: getpwnam(): name not "
                                   "found: 'no-such-account-here'"));
}

TEST_F(DeckDelivery, SpokenPasteSendsTheClipboardUnchangedOrNothing) {
    // The reader succeeds but prints nothing. That is reported as an empty clipboard, not as a
    // failed read.
    write_script(dir / "code" / DECK_CLIPBOARD_READER, "printf ''\n");
    EXPECT_FALSE(delivery->_paste_deck_clipboard(log));
    EXPECT_TRUE(log.has("info", "Deck clipboard paste aborted: clipboard is empty"));

    UnixListener listener(socket_path());
    // A line break and 349 bytes in total, to show that a paste is neither split, shortened nor
    // stripped of its newline. It has to arrive as one message.
    const std::string text = "line one\nline two, far longer than any chat line " + std::string(300, 'z');
    write_script(dir / "code" / DECK_CLIPBOARD_READER, "printf '%s' '" + text + "'\n");
    EXPECT_TRUE(delivery->_paste_deck_clipboard(log));
    ASSERT_TRUE(eventually([&] { return listener.messages().size() == 1; }));
    EXPECT_EQ(listener.messages()[0], text);
    EXPECT_TRUE(log.has("info", "Deck clipboard pasted through Moonlight IPC: " + std::to_string(text.size()) +
                                    " UTF-8 bytes"));
    EXPECT_TRUE(keys->key_writes().empty());

    // No socket and no WoW on the Deck: nothing is typed key by key.
    fs::remove(socket_path());
    // The listener object is still alive, but its path is gone, so the send finds no socket.
    EXPECT_FALSE(delivery->_paste_deck_clipboard(log));
    EXPECT_TRUE(log.has("warning", "Deck clipboard paste failed; slow per-character typing fallback was NOT used"));
    EXPECT_TRUE(keys->key_writes().empty());
}

}  // namespace deck_delivery_tests
