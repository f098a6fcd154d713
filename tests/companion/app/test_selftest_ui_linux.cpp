// The built executable's window self-test on a private Xvfb display, in real WebKitGTK
// windows.
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_socket.hpp"
#include "selftest_rig.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using nim::Json;
using nim::test::keys;
using nim::test::Outcome;
using nim::test::run_companion;
using nim::test::TempDir;
namespace fs = std::filesystem;

// A copy of the executable with its resource folders beside it, as the packaged app has them.
fs::path copy_app(const fs::path& to) {
    // The target folder must not hold an earlier copy: copy_file without options throws when the
    // file already exists. The returned path is the executable's, so callers reach its folders
    // through parent_path().
    const fs::path build = nim::test::build_dir();
    fs::create_directories(to);
    fs::copy_file(build / "NimbrelCompanion", to / "NimbrelCompanion");
    for (const char* folder : {"ui", "icons"}) fs::copy(build / folder, to / folder, fs::copy_options::recursive);
    for (const char* file : {"LICENSE.txt", "THIRD_PARTY_NOTICES.txt"}) fs::copy_file(build / file, to / file);
    return to / "NimbrelCompanion";
}

// A listener that takes connections and never answers them.
class SilentServer {
public:
    // Port 0 lets the system pick a free port, which port() reads back. Nothing here calls accept:
    // the kernel completes connections from the listen queue, so a client gets connected and then
    // waits for a reply.
    SilentServer() : socket_(nim::tcp_listen(nim::loopback_endpoint(0))) {}
    int port() const { return nim::local_port(socket_.get()); }

private:
    nim::SocketHandle socket_;
};

class SelfTestUi : public ::testing::Test {
protected:
    Outcome ui(const fs::path& exe = nim::test::build_dir() / "NimbrelCompanion",
               std::map<std::string, std::string> env = {}) {
        // Set after the caller's entries, so a run cannot be pointed at another display.
        env["DISPLAY"] = xvfb_.name();
        env["NO_AT_BRIDGE"] = "1";
        // The counter gives each run in a test its own result file, ui-0.json and then ui-1.json,
        // so a later run that writes nothing can't be judged by an earlier one's result.
        const fs::path result = tmp_ / ("ui-" + std::to_string(runs_++) + ".json");
        return run_companion(tmp_ / "home", {"--ui-test", result.string()}, env, result, exe);
    }

    TempDir tmp_;
    nim::test::XvfbDisplay xvfb_;
    int runs_ = 0;
};

TEST_F(SelfTestUi, ThreeWindowsLoadDrawAndAnswer) {
    if (xvfb_.name().empty()) GTEST_SKIP() << "no Xvfb";
    const Outcome o = ui();
    ASSERT_EQ(o.code, 0) << o.log << o.doc.dump(2);
    // The whole list is compared, so an extra key fails the test just as a missing one does.
    EXPECT_EQ(keys(o.doc), (std::vector<std::string>{"missing", "url", "page", "font", "bridges", "bridge", "visible",
                                                     "forms_visible"}));
    EXPECT_EQ(o.doc["missing"], Json::array());
    EXPECT_EQ(o.doc["page"], "object,string,object");
    EXPECT_EQ(o.doc["font"], "Inter");
    EXPECT_EQ(o.doc["bridge"], "pong");
    EXPECT_NE(o.doc["url"].get<std::string>().find("/ui/toast.html"), std::string::npos);
    for (const char* key : {"main", "panel", "toast"}) {
        EXPECT_EQ(o.doc["bridges"][key], "pong") << key;
        EXPECT_EQ(o.doc["forms_visible"][key], true) << key;
        // The value itself is left open; the panel and toast pages only have to report the same as
        // the main page.
        EXPECT_EQ(o.doc["visible"][key], o.doc["visible"]["main"]) << key;
    }
    EXPECT_NE(o.log.find("Window self-test passed"), std::string::npos);
}

TEST_F(SelfTestUi, MissingIconAndAPageThatNeverLoadsFail) {
    if (xvfb_.name().empty()) GTEST_SKIP() << "no Xvfb";
    const fs::path no_icon = copy_app(tmp_ / "no icon");
    fs::remove(no_icon.parent_path() / "icons" / "tray.ico");
    fs::remove(no_icon.parent_path() / "LICENSE.txt");
    const Outcome icon = ui(no_icon);
    EXPECT_EQ(icon.code, 1) << icon.log;
    // Array equality includes order: the icon has to be listed before the licence.
    EXPECT_EQ(icon.doc["missing"], Json::array({"tray.ico", "LICENSE.txt"}));
    EXPECT_EQ(icon.doc["page"], "object,string,object") << "the pages themselves pass";
    EXPECT_EQ(icon.doc["bridge"], "pong");

    // The panel page waits for a picture from a server that never answers.
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    const fs::path stuck = copy_app(tmp_ / "stuck");
    // A page's load event waits for its images, and this request neither fails nor finishes, so
    // the event stays pending. The server must stay in scope until the run below returns.
    nim::write_file_atomic(stuck.parent_path() / "ui" / "panel.html",
                           "<!doctype html><img src=\"http://127.0.0.1:" + std::to_string(silent.port()) + "/a.png\">");
    const Outcome page = ui(stuck, {{"NIMBREL_TEST_PAGE_WAIT_SECONDS", "30"}});
    EXPECT_EQ(page.code, 1) << page.log;
    // A failed page load leaves just these two keys, with none of the page or bridge results of a
    // full run.
    EXPECT_EQ(keys(page.doc), (std::vector<std::string>{"missing", "error"})) << page.doc.dump(2);
    EXPECT_EQ(page.doc["error"], "the panel page didn't load");
    EXPECT_NE(page.log.find("Window self-test failed: the panel page didn't load"), std::string::npos) << page.log;
}

}  // namespace
