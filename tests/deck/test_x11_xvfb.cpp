// The whole paste on a real X server: Xvfb with an authority file of the test account, the
// clipboard program built on the service's own CLIPBOARD owner running as that account,
// and a keyboard double that answers Ctrl+V the way the game does, by asking for
// CLIPBOARD as UTF8_STRING.
#include "delivery_support.hpp"
#include "nim_delivery_deck.hpp"
#include "nim_process.hpp"
#include "nim_random.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

namespace x11_xvfb_tests {
using namespace nim;
namespace fs = std::filesystem;
using test::eventually;
using test::RecordingLogger;
using test::RecordingSystem;

constexpr unsigned NOBODY = 65534;

// One MIT-MAGIC-COOKIE-1 entry for any display of this host.
std::string authority_record(const std::string& cookie) {
    // The file format is a two-byte family followed by four fields (address, display number,
    // scheme name, data), each behind its length in two bytes, high byte first. The 18 letters of
    // the scheme name are preceded by 00 12 and a 16-byte cookie by 00 10, so the record is 44
    // bytes long.
    std::string rec;
    auto put = [&](const std::string& field) {
        rec.push_back(static_cast<char>(field.size() >> 8));
        rec.push_back(static_cast<char>(field.size() & 0xFF));
        rec += field;
    };
    rec += std::string("\xff\xff", 2);  // FamilyWild
    // Address and display number are left empty, which matches whatever number the server picks.
    // That matters because the record is written before the server has started.
    put("");
    put("");
    put("MIT-MAGIC-COOKIE-1");
    put(cookie);
    return rec;
}

// A client that asks the CLIPBOARD owner for one target and answers (type name, format, bytes).
struct Reply {
    // Type, format and bytes keep these empty values when the owner refuses the target, which is
    // how the image/png case is recognised.
    std::string type;
    // Bits per item as X counts them: 8 for text, 32 for a list of atoms.
    int format = 0;
    std::string bytes;
};
// Uses a connection of its own, as a separate program would. There are three outcomes: nullopt if
// the display can't be opened or no answer comes within two seconds, an empty Reply if the request
// is refused, and a filled one otherwise.
std::optional<Reply> request_clipboard(const std::string& display, const char* target) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    // Not shown on screen; it exists because the answer to a selection request is delivered as a
    // property on a window of the asker.
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom wanted = XInternAtom(dpy, target, False);
    const Atom prop = XInternAtom(dpy, "NIM_PASTE", False);
    XConvertSelection(dpy, clipboard, wanted, prop, win, CurrentTime);
    XFlush(dpy);
    std::optional<Reply> reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        // XNextEvent blocks while the queue is empty, so it is called only when something is
        // pending. Otherwise an owner that doesn't answer would hold the test past the deadline.
        if (!XPending(dpy)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != SelectionNotify) continue;
        // Set before the refusal check, so that a refusal still counts as an answer and differs
        // from the nullopt of a timeout.
        reply = Reply{};
        if (ev.xselection.property == 0) break;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in units of four bytes, so 1 << 20 allows up to 4 MiB in one read.
        // True removes the property once it has been read to the end.
        XGetWindowProperty(dpy, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        char* name = type ? XGetAtomName(dpy, type) : nullptr;
        reply->type = name ? name : "";
        reply->format = format;
        if (data) {
            // Xlib hands out 32-bit items as an array of long, which is eight bytes each on 64-bit
            // Linux. Six atoms therefore give 48 bytes here; for text the unit is one byte.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            reply->bytes.assign(reinterpret_cast<char*>(data), count * unit);
        }
        if (name) XFree(name);
        if (data) XFree(data);
        break;
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return reply;
}

class X11PasteXvfb : public ::testing::Test {
protected:
    // Starts one server for the whole suite. If the program is missing or doesn't report a
    // display, the display pointer stays null and SetUp skips the tests.
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/bin/Xvfb")) return;
        server_dir = new test::TempDir;
        ::chmod(server_dir->path().c_str(), 0755);
        authority = new std::string((*server_dir / "Xauthority").string());
        write_file_atomic(*authority, authority_record(random_bytes(16)));
        ::chown(authority->c_str(), NOBODY, NOBODY);
        ::chmod(authority->c_str(), 0600);
        ProcessOptions o;
        // With -displayfd 1 the server picks a free number itself and prints it once it accepts
        // clients, so suites running side by side don't collide. -noreset keeps it from starting
        // afresh when the last client leaves.
        o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-auth", *authority, "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"};
        server = new ChildProcess(o);
        // Serves as the wait for readiness as well: the line holds only the number, so "99"
        // becomes ":99".
        if (const auto line = server->read_line(20.0); line && !line->empty()) display = new std::string(":" + *line);
    }
    static void TearDownTestSuite() {
        // Null when Xvfb wasn't found; the deletes below accept null pointers too.
        if (server) {
            // asked, not killed, so it removes its socket and lock file
            server->terminate();
            if (!server->wait(5.0)) server->kill();
        }
        delete server;
        delete display;
        delete authority;
        delete server_dir;
        // Cleared so that a repeated run in the same process starts as the first one did and can't
        // use a freed server or display name.
        server = nullptr;
        display = authority = nullptr;
        server_dir = nullptr;
    }
    void SetUp() override {
        // The skip leaves SetUp at this point, so delivery stays null; gtest then doesn't run the
        // test body.
        if (!display) GTEST_SKIP() << "no Xvfb";
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir / "code");
        const auto program = dir / "code" / X11_CLIPBOARD_HELPER;
        // Copied under the name the delivery looks for, into a folder the account can enter,
        // because the program is run as that account and not as the user running the test.
        fs::copy_file(test::build_dir() / "test_x11_clipboard", program);
        ::chmod(program.c_str(), 0755);
        DeckDeliveryOptions o;
        o.places.socket_path = (dir / "no.sock").string();
        o.places.proc_dir = dir / "proc";  // only this test's game, linked in by start_game
        fs::create_directories(dir / "proc");
        o.places.account = "nobody";
        o.places.x11_socket_dir = dir / "x11";
        o.places.code_dir = dir / "code";
        o.places.plugin_dir = dir / "plugin";
        o.keyboard = [this] { return &keyboard; };
        o.logger = &log;
        delivery = std::make_unique<DeckDelivery>(std::move(o));
        // The real clipboard program connects to a real server: slow under the sanitizers.
        delivery->clipboard_waits = {20.0, 20.0};
    }
    // WoW's stand-in: a process of the account with the game's display in its environment.
    std::unique_ptr<ChildProcess> start_game(const std::string& xauthority) {
        ProcessOptions o;
        o.argv = {"/bin/bash", "-c", "exec -a 'C:\\WoW\\WoW.exe' sleep 60"};
        o.env = Environment{{"DISPLAY", *display}, {"XAUTHORITY", xauthority}, {"STEAM_COMPAT_DATA_PATH", "/c"}};
        o.account = lookup_account("nobody");
        auto game = std::make_unique<ChildProcess>(o);
        const fs::path cmdline = "/proc/" + std::to_string(game->pid()) + "/cmdline";
        // The command line starts with /bin/bash until the exec; linking the process earlier would
        // let a scan miss the game.
        EXPECT_TRUE(eventually([&] { return read_file(cmdline).value_or("").rfind("C:\\WoW", 0) == 0; }));
        fs::create_directory_symlink("/proc/" + std::to_string(game->pid()), dir / "proc" / std::to_string(game->pid()));
        return game;
    }

    static inline test::TempDir* server_dir = nullptr;
    static inline std::string* authority = nullptr;
    static inline ChildProcess* server = nullptr;
    // Null means there is no server to test against.
    static inline std::string* display = nullptr;

    test::TempDir dir;
    std::shared_ptr<RecordingSystem> keys = std::make_shared<RecordingSystem>();
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    RecordingLogger log;
    std::unique_ptr<DeckDelivery> delivery;
};

TEST_F(X11PasteXvfb, TheLineArrivesThroughCtrlVAndTheProgramConfirms) {
    // For the request made from this test process, whose XOpenDisplay takes the cookie from this
    // variable. The clipboard program gets its path from the game's environment instead.
    test::ScopedEnv xauth("XAUTHORITY", *authority);
    const auto game = start_game(*authority);
    std::optional<Reply> pasted;
    // Key 47 with value 1 is V going down. The request is made at that moment, while the program
    // still holds CLIPBOARD; once the paste has returned, the program has ended and its selection
    // is gone with it.
    keys->on_key = [&](int code, int value) {
        if (code == 47 && value == 1) pasted = request_clipboard(*display, "UTF8_STRING");
    };
    const std::string line = "/w Zoë-Silvermoon hello there, meet at the bank \xe2\x9c\x93";
    // The answer names the way the text went, so it also shows that no other route was taken.
    EXPECT_EQ(delivery->_inject_text(line, log), "local_clipboard");
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->type, "UTF8_STRING");
    EXPECT_EQ(pasted->format, 8);
    EXPECT_EQ(pasted->bytes, line);
    EXPECT_EQ(keys->key_writes(), CTRL_V);
    EXPECT_TRUE(log.has("info", "X11 clipboard helper: owned CLIPBOARD on " + *display));
    EXPECT_TRUE(log.has("info", "Pasted " + std::to_string(line.size()) +
                                    " UTF-8 bytes through WoW Proton/XWayland clipboard"));
}

TEST_F(X11PasteXvfb, AProgramThatCannotOwnTheClipboardGetsNoCtrlV) {
    const auto game = start_game(*authority);
    // the game's authority file, emptied: the server turns the program away
    const std::string empty = (dir / "empty-auth").string();
    // An empty file is readable but holds no cookie, so the program finds its authority file and
    // is still refused by the server.
    append_file(empty, "");
    ::chown(empty.c_str(), NOBODY, NOBODY);
    // Both games score the same, so the higher pid is picked, and with it the empty file. The
    // first game, whose file would work, shows that the delivery doesn't fall back to it.
    const auto other = start_game(empty);  // the later process wins the tie
    EXPECT_FALSE(delivery->_send_text_via_local_clipboard("hello", log, 0.005));
    EXPECT_TRUE(log.has("info", "X11 clipboard helper stderr: XOpenDisplay failed for " + *display));
    EXPECT_TRUE(log.has("info", "Local clipboard helper never became ready; Ctrl+V suppressed"));
    EXPECT_TRUE(keys->key_writes().empty());
}

TEST_F(X11PasteXvfb, TheOwnerServesEachTargetInItsForm) {
    test::ScopedEnv xauth("XAUTHORITY", *authority);
    const std::string text = "Zoë \xe2\x9c\x93";
    struct Case {
        const char* target;
        std::string type;
        int format;
        std::string bytes;
    };
    // TEXT leaves the choice of encoding to the owner, which answers with UTF8_STRING as the type.
    // STRING is Latin-1: ë fits as the single byte eb, the check mark doesn't and becomes a
    // question mark. A target the owner doesn't know is refused, which gives format 0 and no
    // bytes.
    const std::vector<Case> cases = {
        {"UTF8_STRING", "UTF8_STRING", 8, text},
        {"TEXT", "UTF8_STRING", 8, text},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
        {"text/plain", "text/plain", 8, text},
        {"STRING", "STRING", 8, "Zo\xeb ?"},
        {"image/png", "", 0, ""},
    };
    for (const auto& c : cases) {
        X11OwnerReady ready;
        // New for each target, since a served or stop flag left set by the previous round would
        // decide the next one.
        StopEvent served, stop;
        RecordingLogger owner_log;
        std::thread owner([&] {
            deck::LocalPasteMixin::_x11_clipboard_owner(*display, std::nullopt, text, ready, served, stop, owner_log);
        });
        // Asking before the owner has taken the selection would be answered with a refusal, which
        // looks the same as an unknown target.
        ASSERT_TRUE(ready.event.wait(5.0));
        {
            // The owner thread fills in these fields and is still running, so they are read under
            // the lock.
            std::lock_guard lock(ready.mutex);
            EXPECT_EQ(ready.display, *display);
            EXPECT_EQ(ready.error, std::nullopt);
        }
        const auto reply = request_clipboard(*display, c.target);
        // Stopped and joined before the reply is checked, because a failing ASSERT leaves the
        // function and a thread not yet joined would then end the whole program.
        stop.set();
        owner.join();
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->type, c.type) << c.target;
        EXPECT_EQ(reply->format, c.format) << c.target;
        EXPECT_EQ(reply->bytes, c.bytes) << c.target;
        // Set once a text has been handed over; the refused image request must leave it unset.
        EXPECT_EQ(served.is_set(), c.format != 0) << c.target;
    }

    // TARGETS lists the six text forms (this connection keeps the server, and its atoms,
    // from resetting when the others close).
    Display* dpy = XOpenDisplay(display->c_str());
    ASSERT_TRUE(dpy);
    X11OwnerReady ready;
    StopEvent served, stop;
    RecordingLogger owner_log;
    std::thread owner([&] {
        deck::LocalPasteMixin::_x11_clipboard_owner(*display, std::nullopt, text, ready, served, stop, owner_log);
    });
    ASSERT_TRUE(ready.event.wait(5.0));
    const auto targets = request_clipboard(*display, "TARGETS");
    stop.set();
    owner.join();
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->type, "ATOM");
    EXPECT_EQ(targets->format, 32);
    // Checked before the loop, which copies six items of this size out of the string without
    // looking at its length again.
    ASSERT_EQ(targets->bytes.size(), 6 * sizeof(long));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 6; ++i) {
        long atom = 0;
        // Copied out rather than read through a cast pointer, since the bytes of a string needn't
        // be aligned for a long.
        std::memcpy(&atom, targets->bytes.data() + i * sizeof(long), sizeof atom);
        char* name = XGetAtomName(dpy, static_cast<Atom>(atom));
        names.emplace_back(name ? name : "?");
        if (name) XFree(name);
    }
    XCloseDisplay(dpy);
    // The order counts as well as the names: TARGETS lists itself first, then the five forms the
    // text can be asked for in.
    EXPECT_EQ(names, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
                                               "text/plain"}));
    // Asking what is on offer isn't taking the text. If it counted, a program that merely looks at
    // the clipboard would make the paste seem confirmed.
    EXPECT_FALSE(served.is_set());
}

TEST_F(X11PasteXvfb, OwnerOnADisplayItCannotOpenSaysSo) {
    X11OwnerReady ready;
    StopEvent served, stop;
    RecordingLogger owner_log;
    // Called directly, without a thread: with no display to open it returns at once, so the state
    // can be read straight after the call.
    deck::LocalPasteMixin::_x11_clipboard_owner(":987", std::string((dir / "none").string()), "x", ready, served, stop,
                                                owner_log);
    // The event is set on failure too, with the reason in error. Otherwise whoever waits for the
    // owner would sit out the full timeout and learn nothing.
    ASSERT_TRUE(ready.event.is_set());
    EXPECT_EQ(ready.error, "XOpenDisplay failed for :987");
    EXPECT_TRUE(owner_log.has("debug", "Local X11 clipboard owner failed: XOpenDisplay failed for :987"));
}

}  // namespace x11_xvfb_tests
