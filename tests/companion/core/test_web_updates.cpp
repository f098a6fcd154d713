/*
 * Runs the website update check against a local HTTPS server and looks at what it leaves on disk,
 * in the settings and in the log. In the fixture, offer() publishes a signed version file and a
 * program file; a test then builds a WebUpdates over the shared Settings and CompanionUpdates and
 * calls check(). Where the network would hide the detail, a test puts in its own fetch or opener,
 * and the loop test runs start() on a fake clock. The order inside a test matters: routes and
 * settings must be in place before check(), and the functions without arguments, such as
 * waiting_version(), are asked while the WebUpdates is alive.
 */
#include "companion_app.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_random.hpp"
#include "pc_updates.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace {

using namespace nim;

// One key for the whole run, made on first use. signed_file() signs with its seed and options()
// hands out its public half, so both must come from the same key or no version file would pass.
const test::TestKey& key() {
    static const test::TestKey k = test::make_key();
    return k;
}

std::string signed_file(const Json& manifest) { return sign_manifest(manifest, key().seed_hex()); }

// Members are built in the order they stand here and destroyed in reverse. The order is needed:
// the paths and the TLS server use dir, and server is given settings, so dir has to come first and
// go last.
struct WebFixture : ::testing::Test {
    test::TempDir dir;
    fs::path settings_dir = dir / "Nimbrel";
    Settings settings{settings_dir};
    fs::path running_exe = dir.path() / "install" / EXE_NAME;
    // The running copy is build 200 of 1.2.5, the mark that offers are measured against: 300 with
    // 1.2.9 is newer, 150 is older.
    CompanionUpdates server{settings, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = running_exe}};
    test::TlsServer https{dir.path()};
    // 600000 is 262144 + 262144 + 75712, so the last block is a partial one.
    std::string payload = random_bytes(600000);  // three blocks of 256 KiB
    LogCapture log;

    // Runs after the members are built, so https can already give its address. A set update_url
    // also allows file: addresses, which is why tests of the default case clear it or use a
    // Settings of their own.
    WebFixture() { settings.set("update_url", https.url("/updates/pc.json")); }

    // Trusts the test's signing key and the TLS server's own certificate. Tests change the
    // returned copy to take one of these away or to replace a step.
    WebUpdatesOptions options() {
        WebUpdatesOptions o;
        o.public_key_hex = key().public_hex();
        o.ca_file = https.ca_file().string();
        return o;
    }
    // The version file describes payload whatever body is, so passing another body gives a
    // download that doesn't match its signed description. A later route() for the same path
    // replaces what was set here.
    void offer(long long build, const std::string& version, const std::string& body, Json extra = Json::object()) {
        Json m = test::pc_manifest(build, payload, https.url("/NimbrelCompanion.exe"), version);
        // Merged before signing, so extra fields such as min_build are covered by the signature
        // and can also replace the standard ones.
        m.update(extra);
        https.route("/updates/pc.json", {200, signed_file(m)});
        https.route("/NimbrelCompanion.exe", {200, body});
    }
    // For build 300 this is updates/300/ under the settings folder, followed by EXE_NAME.
    fs::path target(long long build) const { return settings_dir / "updates" / std::to_string(build) / EXE_NAME; }
    // A missing folder counts as empty and is asked about first. If the folder can't be read,
    // is_empty() gives false through ec, so the answer is "not empty" and a test fails instead of
    // passing by accident.
    bool updates_empty() const {
        std::error_code ec;
        return !fs::exists(settings_dir / "updates") || fs::is_empty(settings_dir / "updates", ec);
    }
    std::size_t exe_requests() const {
        std::size_t n = 0;
        for (const auto& r : https.requests()) n += r.path == "/NimbrelCompanion.exe";
        return n;
    }
};

TEST_F(WebFixture, NewerBuildFromTheWebsiteBecomesReadyAndIsSwappedInAtTheNextStart) {
    // The line break and the space after it come out of message() as a single space, so the text
    // fits on one line.
    offer(300, "1.2.9", payload, Json{{"min_build", 100}, {"message", "Faster\n pairing"}});
    WebUpdates web(settings, server, options());
    EXPECT_TRUE(web.check());
    EXPECT_EQ(web.last_error(), "");
    EXPECT_EQ(web.check_state(), "newer");
    ASSERT_TRUE(server.update_ready());
    EXPECT_EQ(server.update_ready()->build, 300);
    EXPECT_EQ(read_file(target(300)), payload);
    // Only the finished file may remain, with no partial one beside it.
    EXPECT_FALSE(fs::exists(target(300).string() + ".part"));
    EXPECT_EQ(settings.get("pending_update")["path"], target(300).string());
    EXPECT_EQ(settings.get("min_build"), 100);
    EXPECT_EQ(web.message(), "Faster pairing");
    EXPECT_TRUE(log.has_line("Update 1.2.9 found on the website, downloading"));
    EXPECT_TRUE(log.has_line("Update 1.2.9 downloaded and checked"));
    EXPECT_EQ(waiting_version(), "1.2.9");

    // Requests are kept in order: the version file first, then the program.
    const auto reqs = https.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "Nimbrel-PC/" + VERSION);
    EXPECT_EQ(reqs[1].headers.count("user-agent"), 0u);  // the download carries no header of its own

    // The next start swaps it in.
    struct Sys : WinSystem {
        // Stands in for Windows during the swap. It reports a packaged program on a supported
        // system with no other copies running, and it notes what would be started instead of
        // starting it.
        fs::path exe;
        std::vector<fs::path> started;
        bool supported() const override { return true; }
        bool packaged() const override { return true; }
        fs::path executable_path() const override { return exe; }
        void follow_each_screens_scaling() override {}
        bool start_copy(const fs::path& e, const std::vector<std::string>&) override {
            started.push_back(e);
            return true;
        }
        std::vector<int> other_copies_of_this_exe() override { return {}; }
        bool end_process(int) override { return false; }
        void keep_installed_version(const fs::path&, const std::string&) override {}
        bool start_with_windows_enabled() override { return false; }
        void set_start_with_windows(bool, bool) override {}
        bool this_process_elevated() override { return false; }
        ToolResult create_task(const fs::path&) override { return {}; }
        bool delete_task() override { return false; }
        std::optional<fs::path> task_command() override { return std::nullopt; }
        bool run_task() override { return false; }
        ToolResult allow_deck_link(const fs::path&) override { return {}; }
        ToolResult remove_deck_link_rule() override { return {}; }
        bool deck_link_rule_present() override { return false; }
        int remove_speech_models(const std::optional<fs::path>&) override { return 0; }
    } sys;
    fs::create_directories(running_exe.parent_path());
    // The old program needs contents unlike payload, or the comparison after the swap would prove
    // nothing.
    write_file_atomic(running_exe, "build 200");
    sys.exe = running_exe;
    // apply_pending_update() is given no Settings, so it has to find the stored pending_update by
    // itself. With APPDATA set to dir, the fixture's settings folder is APPDATA/Nimbrel.
    test::ScopedEnv appdata("APPDATA", dir.path().string());
    Start start{{}, sys};
    EXPECT_TRUE(apply_pending_update(start, 200, "1.2.5"));
    EXPECT_EQ(read_file(running_exe), payload);
    // Started once, from the installed path and not from the copy under updates.
    EXPECT_EQ(sys.started, std::vector<fs::path>{running_exe});
}

// Each case spoils one thing, and the error text shows which step refused it. Settings and server
// are shared by all cases, so anything a refused update left behind would also show up in the
// cases after it.
TEST_F(WebFixture, BadDownloadsAndVersionFilesAreRefusedAndLeaveNothing) {
    const std::string good_manifest_url = https.url("/NimbrelCompanion.exe");
    struct Case {
        const char* what;
        std::function<void(WebFixture&)> arrange;
        const char* error;  // last_error, or its beginning when it ends in "*"
    } cases[] = {
        {"one byte longer", [](WebFixture& f) { f.offer(300, "1.2.9", f.payload + "x"); },
         "Update download failed: bigger than the version file says"},
        {"one byte shorter", [](WebFixture& f) { f.offer(300, "1.2.9", f.payload.substr(1)); },
         "Update download failed: didn't check out"},
        {"other bytes", [](WebFixture& f) { std::string b = f.payload; b[1000] ^= 1; f.offer(300, "1.2.9", b); },
         "Update download failed: didn't check out"},
        {"cut by the server",
         [](WebFixture& f) {
             // The empty body set by offer() is replaced at once: 300000 of the 600000 bytes are
             // served under the full size, so the transfer breaks off halfway.
             f.offer(300, "1.2.9", "");
             f.https.route("/NimbrelCompanion.exe", {200, f.payload.substr(0, 300000), f.payload.size()});
         },
         "Update download failed: *"},
        {"download missing", [](WebFixture& f) { f.offer(300, "1.2.9", ""); f.https.route("/NimbrelCompanion.exe", {404, "gone"}); },
         "Update download failed: *"},
        {"version file missing", [](WebFixture& f) { f.https.route("/updates/pc.json", {404, "gone"}); }, "Update check failed: *"},
        {"version file too big",
         [](WebFixture& f) { f.https.route("/updates/pc.json", {200, std::string(MANIFEST_MAX_BYTES + 1, ' ')}); },
         "Update check failed: too big"},
        {"version file tampered",
         [](WebFixture& f) {
             f.offer(300, "1.2.9", f.payload);
             const Json doc = Json::parse(signed_file(test::pc_manifest(300, f.payload, "https://x/y", "1.2.9")));
             Json evil = doc;
             evil["manifest"] = encode_base64(dump_json(test::pc_manifest(300, "evil", "https://x/y", "1.2.9")));
             f.https.route("/updates/pc.json", {200, dump_json(evil)});
         },
         "Update check failed: version file signature does not match"},
        {"version file for the Deck",
         [](WebFixture& f) {
             // The product is changed before signing, so the signature is good and the product
             // name alone is the reason to refuse.
             Json m = test::pc_manifest(300, f.payload, "https://x/y");
             m["product"] = "nimbrel-deck";
             f.https.route("/updates/pc.json", {200, signed_file(m)});
         },
         "Update check failed: version file is for another product"},
    };
    for (const Case& c : cases) {
        WebFixture& f = *this;
        c.arrange(f);
        WebUpdates web(settings, server, options());
        // Cleared for each case, so the line looked for below can't be one logged by an earlier
        // case.
        log.clear();
        EXPECT_FALSE(web.check()) << c.what;
        EXPECT_NE(web.check_state(), "up_to_date") << c.what;  // never "up to date" from a check that failed
        const std::string err = web.last_error();
        const std::string want = c.error;
        // For an open ending, the text before the star must start the error. want still counts the
        // star, so the size test asks for at least two more characters: "Update check failed: *"
        // has 22, and the error needs 23 or more.
        if (want.back() == '*') {
            EXPECT_EQ(err.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.what << ": " << err;
            EXPECT_GT(err.size(), want.size()) << c.what;
        } else {
            EXPECT_EQ(err, want) << c.what;
        }
        EXPECT_TRUE(log.has_line(err)) << c.what;
        EXPECT_FALSE(server.update_ready()) << c.what;
        EXPECT_TRUE(updates_empty()) << c.what;
        // A key that is absent and one that holds null both mean that no update is waiting.
        EXPECT_FALSE(settings.contains("pending_update") && !settings.get("pending_update").is_null()) << c.what;
        EXPECT_FALSE(web.progress()) << c.what;
    }
}

// The "older line" case has the higher build, 300 against 200, but 1.1.9 is below 1.2.5, so a
// higher build number alone doesn't make an update. The check still succeeds in all three cases.
TEST_F(WebFixture, NothingNewerMeansNoDownloadButTheMakersWordsAreKept) {
    struct Case {
        const char* what;
        long long build;
        const char* version;
    } cases[] = {{"same build", 200, "1.2.9"}, {"older build", 150, "1.2.9"}, {"older line", 300, "1.1.9"}};
    for (const Case& c : cases) {
        // The oldest allowed build, 250, is above the running 200, so this copy becomes
        // unsupported although there is nothing to download.
        offer(c.build, c.version, payload, Json{{"min_build", 250}, {"message", c.what}});
        WebUpdates web(settings, server, options());
        EXPECT_EQ(web.check_state(), "") << "no check yet";
        EXPECT_TRUE(web.check()) << c.what;
        EXPECT_EQ(web.check_state(), "up_to_date") << c.what;
        EXPECT_EQ(web.message(), c.what);
        EXPECT_TRUE(web.unsupported());
        EXPECT_TRUE(unsupported_now());
        EXPECT_TRUE(log.has_line("This build (200) is no longer supported; oldest allowed: 250"));
    }
    EXPECT_EQ(exe_requests(), 0u);
    EXPECT_FALSE(server.update_ready());
}

// The waiting file has the same build as the offer but its own contents and hash. The "-deck"
// ending in the version shows at the end which of the two is still waiting.
TEST_F(WebFixture, AReadyUpdateAsNewFromTheDeckMeansNoDownload) {
    offer(300, "1.2.9", payload);
    fs::create_directories(target(300).parent_path());
    write_file_atomic(target(300), "from the deck");
    server.update_downloaded(300, "1.2.9-deck", target(300), test::sha256_hex("from the deck"));
    WebUpdates web(settings, server, options());
    EXPECT_TRUE(web.check());
    EXPECT_EQ(exe_requests(), 0u);
    EXPECT_EQ(waiting_version(), "1.2.9-deck");
}

TEST_F(WebFixture, ABuildTheDeckIsBringingIsLeftToTheDeck) {
    offer(300, "1.2.9", payload);
    // While this claim on build 300 is held, check() returns false without asking for the program.
    // Once it is given back, the same WebUpdates can download.
    BuildClaim deck = claim_build(server.claims(), 300);
    WebUpdates web(settings, server, options());
    EXPECT_FALSE(web.check());
    EXPECT_EQ(exe_requests(), 0u);
    deck.reset();
    EXPECT_TRUE(web.check());
    EXPECT_EQ(exe_requests(), 1u);
}

TEST_F(WebFixture, UntrustedCertificatesAreRefused) {
    offer(300, "1.2.9", payload);
    WebUpdatesOptions untrusting = options();
    untrusting.ca_file.clear();  // the system's list, which does not hold the test's certificate
    {
        WebUpdates web(settings, server, untrusting);
        EXPECT_FALSE(web.check());
        EXPECT_EQ(web.last_error().rfind("Update check failed: ", 0), 0u);
        EXPECT_NE(web.last_error().find("certificate"), std::string::npos) << web.last_error();
        // The connection fails while the certificate is being checked, before any HTTP request is
        // sent.
        EXPECT_EQ(https.requests().size(), 0u);
    }
}

// A plain http address makes check() return false without an error text or a log line, unlike a
// check that was tried and failed. For file: addresses it only counts that update_url is set, even
// to an http address, and the setting is read again at each call.
TEST_F(WebFixture, OnlyHttpsIsSpokenAndFilesOnlyWhileUpdateUrlIsSet) {
    settings.set("update_url", "http://127.0.0.1:1/updates/pc.json");
    WebUpdates web(settings, server, options());
    log.clear();
    EXPECT_FALSE(web.check());
    EXPECT_EQ(web.last_error(), "");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(web.allowed("http://example.invalid/x"));
    EXPECT_FALSE(web.allowed("ftp://example.invalid/x"));
    EXPECT_TRUE(web.allowed("https://example.invalid/x"));
    EXPECT_TRUE(web.allowed("file:///tmp/x"));
    settings.set("update_url", "");
    EXPECT_FALSE(web.allowed("file:///tmp/x"));
    EXPECT_EQ(web.url(), UPDATE_URL);
}

// The order is the update_url setting, then the address in the options, then UPDATE_URL. An empty
// setting counts as unset, and a change takes effect on a WebUpdates that already exists.
TEST_F(WebFixture, AnAddressFromTheStartServesWhileUpdateUrlIsUnset) {
    offer(300, "1.2.9", payload);
    settings.set("update_url", "");
    WebUpdatesOptions o = options();
    o.url = https.url("/updates/pc.json");
    WebUpdates web(settings, server, o);
    EXPECT_EQ(web.url(), o.url);
    EXPECT_TRUE(web.check()) << web.last_error();
    ASSERT_FALSE(https.requests().empty());
    EXPECT_EQ(https.requests()[0].path, "/updates/pc.json");
    settings.set("update_url", https.url("/elsewhere.json"));
    EXPECT_EQ(web.url(), https.url("/elsewhere.json")) << "the setting comes first";
}

TEST_F(WebFixture, RedirectsGoToHttpsOnly) {
    const fs::path local = dir / "local.json";
    write_file_atomic(local, "a file of this machine");
    https.route("/real.json", {200, "from the website"});
    // A plain listener where the http redirect points: a refused redirect never reaches it.
    const SocketHandle plain = tcp_listen(loopback_endpoint(0), ListenOptions{});
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(local_port(plain.get())) + "/real.json";
    // file:///C:/... on Windows, file:///tmp/... here
    const std::string generic = local.generic_string();
    const std::string file_url = "file://" + std::string(generic.starts_with("/") ? "" : "/") + generic;
    struct Case {
        const char* what;
        std::string to;
        bool followed;
    } cases[] = {
        {"https", https.url("/real.json"), true},
        {"file, even while file addresses are allowed", file_url, false},
        {"http", plain_url, false},
    };
    // As the update check's own fetch does while update_url is set.
    const HttpOptions o{.allow_file = true, .ca_file = https.ca_file().string()};
    for (const Case& c : cases) {
        // The same path is pointed at a new target in each round, so only the target's scheme
        // differs between the cases.
        https.route("/moved.json", test::redirect(c.to));
        if (c.followed) {
            EXPECT_EQ(http_fetch(https.url("/moved.json"), MANIFEST_MAX_BYTES, o), "from the website") << c.what;
            continue;
        }
        // Refused, however this system's curl words it (the Windows one has no file: at all).
        EXPECT_THROW(http_fetch(https.url("/moved.json"), MANIFEST_MAX_BYTES, o), std::exception) << c.what;
        // http_fetch() has returned by now, so a followed redirect would already have left a
        // connection waiting. A wait of 0 seconds is therefore enough to see that there is none.
        EXPECT_EQ(accept_connection(plain.get(), 0.0).status, AcceptStatus::timed_out) << c.what << ": followed";
    }
}

TEST_F(WebFixture, FileAddressesWorkWhileUpdateUrlIsSet) {
    NIM_SKIP_ON_WINDOWS("the Windows curl is built for HTTP and HTTPS alone, without file:");
    const fs::path exe_file = dir / "build.exe";
    write_file_atomic(exe_file, payload);
    const fs::path version_file = dir / "pc.json";
    write_file_atomic(version_file, signed_file(test::pc_manifest(300, payload, "file://" + exe_file.string())));
    settings.set("update_url", "file://" + version_file.string());
    WebUpdates web(settings, server, options());
    EXPECT_TRUE(web.check()) << web.last_error();
    EXPECT_EQ(read_file(target(300)), payload);
}

TEST_F(WebFixture, WithoutUpdateUrlAFileDownloadAddressIsRefused) {
    // The version file read from the website names a file on this machine for the download.
    const fs::path version_file = dir / "pc.json";
    write_file_atomic(version_file, signed_file(test::pc_manifest(300, payload, "file://" + (dir / "build.exe").string())));
    test::TempDir other;
    // A second Settings without update_url, because the fixture's constructor sets it and would
    // thereby allow the file: address.
    Settings s2(other / "Nimbrel");
    CompanionUpdates server2(s2, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = running_exe});
    WebUpdatesOptions o = options();
    std::vector<std::string> fetched;
    // Plays the website. The version file it returns is properly signed, so the refusal comes from
    // the download address alone.
    o.fetch = [&](const std::string& address, std::size_t limit) {
        fetched.push_back(address);
        EXPECT_EQ(limit, MANIFEST_MAX_BYTES);
        return *read_file(version_file);
    };
    WebUpdates web(s2, server2, o);
    log.clear();
    EXPECT_FALSE(web.check());
    EXPECT_EQ(fetched, std::vector<std::string>{UPDATE_URL});
    EXPECT_EQ(web.last_error(), "Update check failed: the download address isn't https");
    EXPECT_FALSE(log.contains("isn't https"));
}

// A download the test feeds by hand, to see the block size and the progress on the way.
struct FedStream : DownloadStream {
    // read() hands out the front of data, at most max bytes, and then an empty string once nothing
    // is left, which is the end of the download.
    std::string data;
    std::vector<std::size_t> asked;
    std::function<void()> on_read;
    std::string read(std::size_t max) override {
        asked.push_back(max);
        // Called before the bytes are handed out, so the progress seen here covers the earlier
        // blocks only.
        if (on_read) on_read();
        const std::string out = data.substr(0, std::min(max, data.size()));
        data.erase(0, out.size());
        return out;
    }
};

TEST_F(WebFixture, DownloadReadsInBlocksAndShowsProgress) {
    offer(300, "1.2.9", payload);
    WebUpdatesOptions o = options();
    FedStream* stream = nullptr;
    // on_read goes through this pointer, so it must be set after web is built and before check()
    // starts reading.
    WebUpdates* self = nullptr;
    std::vector<double> shares;
    o.opener = [&](const std::string&, double timeout) {
        EXPECT_EQ(timeout, TIMEOUT_SECONDS);
        auto s = std::make_unique<FedStream>();
        s->data = payload;
        s->on_read = [&] {
            const auto p = self->progress();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->first, "1.2.9");
            shares.push_back(p->second);
        };
        // The caller of the opener owns the stream and may have destroyed it by the end, so this
        // pointer is only compared with null afterwards.
        stream = s.get();
        return s;
    };
    WebUpdates web(settings, server, o);
    self = &web;
    EXPECT_TRUE(web.check());
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(web.progress());
    // Three reads bring 262144, 262144 and 75712 bytes, and a fourth, empty one ends the download.
    // The shares seen before them start at 0, then about 0.44, and reach 1 at the fourth.
    ASSERT_EQ(shares.size(), 4u);
    EXPECT_DOUBLE_EQ(shares[0], 0.0);
    EXPECT_DOUBLE_EQ(shares[1], 262144.0 / 600000.0);
    EXPECT_DOUBLE_EQ(shares[3], 1.0);
}

TEST(WebUpdatesLoop, FirstCheckAfterAMinuteThenDailyOrTenMinutesAfterAFailure) {
    test::TempDir dir;
    Settings settings(dir / "Nimbrel");
    CompanionUpdates server(settings, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = dir / "x.exe"});
    FakeClock clock;
    const double t0 = clock.monotonic();
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> at;
    // Build 100 is below the running 200, so this is a successful check without a download.
    const std::string nothing_new = signed_file(test::pc_manifest(100, "x", "https://x/y"));
    WebUpdatesOptions o;
    o.public_key_hex = key().public_hex();
    o.clock = &clock;
    o.fetch = [&](const std::string&, std::size_t) -> std::string {
        std::size_t n;
        {
            // fetch runs while the test's own thread waits on the same list, so the time is added
            // and the count taken under the lock.
            std::lock_guard lock(m);
            at.push_back(clock.monotonic() - t0);
            n = at.size();
        }
        cv.notify_all();
        // The first and fourth checks fail, which puts the short wait after a failure both at the
        // start and after a run of successes.
        if (n == 1 || n == 4) throw NimError("offline");
        return nothing_new;
    };
    LogCapture log;
    WebUpdates web(settings, server, o);
    web.start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return at.size() >= 5; }));
        web.stop();
    }
    std::lock_guard lock(m);
    // Seconds since the start: 60, then 600 more after the failure, 86400 after each of the two
    // successes, and 600 after the second failure, which gives 174060. Only these five are
    // compared, as the loop may have fetched again before it stopped.
    const std::vector<double> want = {60, 660, 87060, 173460, 174060};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(at[i], want[i]) << i;
    EXPECT_TRUE(log.has_line("Update check failed: offline"));
}

// The inner block ends the life of web, so the two questions after it are asked when no update
// check exists. They must then answer false and no version.
TEST(WebUpdatesHooks, AnswerNothingWithoutAnUpdateCheck) {
    {
        test::TempDir dir;
        Settings settings(dir / "Nimbrel");
        // Far above build 0, so a plain comparison of numbers would call the development copy
        // unsupported.
        settings.set("min_build", 300);
        CompanionUpdates dev(settings, UpdateOptions{.build = 0, .version = "development copy", .running_exe = dir / "x"});
        WebUpdates web(settings, dev);
        EXPECT_FALSE(web.unsupported());  // a development copy never is
        // The oldest build stored as text instead of a number must not throw or make the copy
        // unsupported.
        settings.set("min_build", "300");
        EXPECT_FALSE(web.unsupported());
    }
    EXPECT_FALSE(unsupported_now());
    EXPECT_EQ(waiting_version(), std::nullopt);
}

}  // namespace
