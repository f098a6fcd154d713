/*
 * Runs the Deck plugin updater from check to folder swap against a local TLS server, a temporary
 * plugin folder and a fake clock. The fixture publishes a signed version file and a plugin zip; an
 * updater finds the version file through the address in the config folder, then downloads, unpacks
 * and swaps. Tests that plant state.json or rolled_back.txt do so before they build the updater,
 * because its constructor already acts on them. Results are read from the status JSON, the log
 * lines, the server's request list and the files under data/updates.
 */
#include "deck_update_support.hpp"
#include "nim_deck_plugin_updates.hpp"
#include "nim_deck_updates.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"
#include "update_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace nim::deck {
namespace {

using test::TempDir;

// Collects the updater's log lines. The mutex is needed because install_async and the check loop
// work on while the test searches the lines.
struct Logged {
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;
    UpdateLogger logger() {
        // The callback keeps a pointer to this object, so the object has to outlive the updaters
        // that got the callback. As a fixture member it does, since they are local to the test
        // bodies.
        return [this](LogLevel level, const std::string& line) {
            std::lock_guard g(mutex);
            lines.emplace_back(level, line);
        };
    }
    bool has(LogLevel level, const std::string& line) {
        std::lock_guard g(mutex);
        for (const auto& l : lines)
            if (l.first == level && l.second == line) return true;
        return false;
    }
    // Matches at any level but only at the start of a line: rfind with position 0 finds the prefix
    // at index 0 or not at all.
    bool has_prefix(const std::string& prefix) {
        std::lock_guard g(mutex);
        for (const auto& l : lines)
            if (l.second.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

struct DeckUpdater : ::testing::Test {
    // Has to stay the first member: the folders and the server below are initialised from it, in
    // the order of declaration.
    TempDir tmp;
    fs::path plugin = tmp / "plugins" / "nimbrel", data = tmp / "data", config = tmp / "config";
    test::TlsServer https{tmp.path()};
    test::TestKey key = test::make_key();
    Logged log;
    FakeClock clock;
    std::string zip;  // the offered archive's bytes
    // Free space reported to the updater, 1 TiB unless a test changes it. The callback reads it at
    // each call, so a change also reaches an updater that already exists.
    std::uint64_t space = 1ULL << 40;
    // Target, new and previous folder of the last swap. It stays empty as long as no install got
    // that far.
    std::vector<std::string> applied;

    void SetUp() override {
        test::make_plugin_folder(plugin, 100);
        fs::create_directories(config);
        // The blanks and the line break around the address are there to be trimmed; tests that
        // keep this file rely on that.
        std::ofstream(config / "update_url.txt") << "  " << https.url("/updates/deck.json") << "\n";
    }

    // Ties an updater to the fixture: log, key, clock and certificate are the test's own. The
    // options hold pointers into the fixture, so advancing the clock later is seen by a running
    // updater.
    UpdaterOptions options() {
        UpdaterOptions o;
        o.logger = log.logger();
        o.public_key_hex = key.public_hex();
        o.clock = &clock;
        o.ca_file = https.ca_file().string();
        o.free_space = [this](const fs::path&) { return space; };
        o.apply = [this](const fs::path& t, const fs::path& n, const fs::path& p) {
            // Recorded before the swap, so the folders are known even if swap_folders throws. The
            // swap itself is real, which lets tests read the installed build afterwards.
            applied = {t.string(), n.string(), p.string()};
            swap_folders(t, n, p);
        };
        return o;
    }

    // Takes size and checksum from body itself, so they match unless a test serves other bytes
    // afterwards. The entries of extra are written last and can replace a default as well as add a
    // key.
    Json manifest(long long build, const std::string& body, Json extra = Json::object()) {
        Json m{{"product", "nimbrel-deck"}, {"build", build}, {"version", "2.0.0"}, {"size", body.size()},
               {"sha256", test::sha256_hex(body)}, {"url", https.url("/nimbrel.zip")}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
    }

    // Offers build with a real plugin zip at /nimbrel.zip.
    void offer(long long build, Json extra = Json::object()) {
        // The order matters: the manifest is computed from zip, so the archive must be written and
        // read back before the version file is made.
        test::write_zip(tmp / "offer.zip", test::plugin_entries(build));
        zip = *read_file(tmp / "offer.zip");
        https.route("/nimbrel.zip", {200, zip});
        https.route("/updates/deck.json", {200, test::version_file_for_bytes(key, dump_json(manifest(build, zip, extra)))});
    }

    // The count runs over the whole test, so a second check of the same address makes it 2.
    std::size_t requests_for(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : https.requests()) n += r.path == path;
        return n;
    }
};

TEST_F(DeckUpdater, CheckOffersANewerBuildOnceAndSavesTheStateWhole) {
    offer(200, Json{{"notes", {"Faster"}}, {"message", "Please update"}});
    Updater u(plugin, data, config, options());
    const Json s = u.check_now();
    // The comparison is exact: the offer in the status has just these four keys, without the
    // checksum and address that the manifest also holds.
    EXPECT_EQ(s["available"], (Json{{"version", "2.0.0"}, {"build", 200}, {"size", zip.size()}, {"notes", {"Faster"}}}));
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["installed_build"], 100);
    EXPECT_EQ(s["installed_version"], "1.0.0");
    EXPECT_EQ(s["message"], "Please update");
    EXPECT_EQ(s["unsupported"], false);
    EXPECT_EQ(s["last_check"], static_cast<long long>(clock.wall()));
    EXPECT_TRUE(s["toast_due"].get<bool>());
    EXPECT_TRUE(s["copyright"].is_string());
    EXPECT_TRUE(log.has(LogLevel::info, "Updates: 2.0.0 (build 200) is available; this is build 100"));
    EXPECT_EQ(https.requests().back().headers["user-agent"], "Nimbrel/1.0.0");
    const std::string saved = *read_file(data / "updates" / "state.json");
    // Pins the layout of the saved file: one blank of indent per level and keys in insertion
    // order. Sorted keys would put build before product.
    EXPECT_EQ(saved.rfind("{\n \"available\": {\n  \"product\"", 0), 0u) << saved;
    EXPECT_FALSE(fs::exists(data / "updates" / "state.json.tmp"));

    // The mark is saved at once, not when the updater ends: the second updater below reads it
    // while this one is still alive.
    u.toast_shown(200);
    EXPECT_FALSE(u.status()["toast_due"].get<bool>());
    Updater again(plugin, data, config, options());  // the state outlives the process
    EXPECT_FALSE(again.status()["toast_due"].get<bool>());
    EXPECT_EQ(again.available().value()["build"], 200);
}

// An offer has to be newer than the installed build. Build 100 offered to build 100 gives neither
// an offer nor a toast, and a manifest without a message gives an empty one.
TEST_F(DeckUpdater, SameBuildIsSavedButNotOffered) {
    offer(100);
    Updater u(plugin, data, config, options());
    const Json s = u.check_now();
    EXPECT_TRUE(s["available"].is_null());
    EXPECT_FALSE(s["toast_due"].get<bool>());
    EXPECT_EQ(s["message"], "");
    EXPECT_FALSE(u.available());
}

TEST_F(DeckUpdater, UnsupportedFollowsTheInstalledBuild) {
    struct Case {
        long long build;
        bool dev;
        bool unsupported;
    };
    // The saved oldest allowed build is 120. Build 100 is below it and unsupported, but not on a
    // development install; build 0 is exempt although it is lower still; 150 is above the limit.
    for (const Case& c : {Case{100, false, true}, Case{100, true, false}, Case{0, false, false}, Case{150, false, false}}) {
        TempDir t;
        test::make_plugin_folder(t / "p", c.build, "1.0.0", c.dev);
        fs::create_directories(t / "d" / "updates");
        std::ofstream(t / "d" / "updates" / "state.json") << R"({"min_build": 120, "available": {"message": "Old"}})";
        Updater u(t / "p", t / "d", t / "c", options());
        EXPECT_EQ(u.unsupported(), c.unsupported) << c.build << " " << c.dev;
        // The saved message shows only while the install is unsupported, and it does so although
        // the saved entry names no build that could be offered.
        EXPECT_EQ(u.status()["message"], c.unsupported ? "Old" : "") << c.build;
    }
    // The same rule with a limit that arrives through a check: installed build 100 is below 150,
    // which is logged as a warning.
    offer(200, Json{{"min_build", 150}});
    Updater u(plugin, data, config, options());
    u.check_now();
    EXPECT_TRUE(log.has(LogLevel::warning, "Updates: build 100 is no longer supported (oldest allowed: 150)"));
}

TEST_F(DeckUpdater, FailedChecksKeepTheSavedManifest) {
    offer(200);
    Updater u(plugin, data, config, options());
    // Saves build 200, which the failing checks below must leave in place.
    u.check_now();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string reason;  // the log line's start after "Updates: check failed: "
    };
    // Where the reason is empty, only the fixed start of the log line is compared and the rest of
    // the wording is left open.
    const std::vector<Case> cases = {
        {"redirect to http", [&] { https.route("/updates/deck.json", test::redirect("http://127.0.0.1:1/x.json")); }, ""},
        {"over-long version file", [&] { https.route("/updates/deck.json", {200, std::string(MANIFEST_MAX_BYTES + 10, ' ')}); }, ""},
        {"wrong key", [&] { https.route("/updates/deck.json", {200, test::version_file_for_bytes(test::make_key(), dump_json(manifest(300, zip)))}); }, ""},
        {"http override", [&] { std::ofstream(config / "update_url.txt") << "http://127.0.0.1/updates/deck.json"; }, "only https addresses are used"},
        {"file override on a release install", [&] { std::ofstream(config / "update_url.txt") << "file://" + (tmp / "v.json").string(); }, "only https addresses are used"},
    };
    for (const auto& c : cases) {
        // Puts the https address back, since an override case may have replaced it. Routes are not
        // reset: the first three cases set their own, and the override cases are refused for their
        // address.
        std::ofstream(config / "update_url.txt") << https.url("/updates/deck.json");
        c.arrange();
        {
            // Without the clearing, a line logged by the previous case could satisfy this one. The
            // lock must be released before check_now, whose logging takes the same mutex.
            std::lock_guard g(log.mutex);
            log.lines.clear();
        }
        const Json s = u.check_now();
        EXPECT_EQ(s["error"], CHECK_FAILED_TEXT) << c.what;
        EXPECT_EQ(s["phase"], "idle") << c.what;
        // The wrong-key case announces build 300, so 200 here shows that a manifest with a bad
        // signature is not taken over.
        EXPECT_EQ(s["available"]["build"], 200) << c.what;
        EXPECT_TRUE(log.has_prefix("Updates: check failed: " + c.reason)) << c.what;
    }
}

TEST_F(DeckUpdater, StalledVersionFileTimesOut) {
    https.route("/updates/deck.json", {200, "{", 100, {}, 0, 5.0});
    auto o = options();
    // With a limit of one second the check gives up on the stalled reply and reports the ordinary
    // failure text.
    o.timeout_seconds = 1;
    Updater u(plugin, data, config, o);
    EXPECT_EQ(u.check_now()["error"], CHECK_FAILED_TEXT);
}

TEST_F(DeckUpdater, FileAddressesOnlyOnADevelopmentInstall) {
    // Makes the plugin folder again with the development flag set. On a release install the same
    // kind of address is refused, as the failed checks above show.
    test::make_plugin_folder(plugin, 100, "1.0.0", true);
    test::write_zip(tmp / "offer.zip", test::plugin_entries(200));
    zip = *read_file(tmp / "offer.zip");
    Json m = manifest(200, zip);
    // Replaced before version_file_for_bytes gets the text, because the signature is made over the
    // finished bytes.
    m["url"] = "file://" + (tmp / "offer.zip").string();
    std::ofstream(tmp / "v.json") << test::version_file_for_bytes(key, dump_json(m));
    std::ofstream(config / "update_url.txt") << "file://" + (tmp / "v.json").string();
    Updater u(plugin, data, config, options());
    EXPECT_EQ(u.check_now()["available"]["build"], 200);
    // The archive comes from a file address too, so the whole way from check to swap runs without
    // the server.
    u.install(*u.available());
    EXPECT_EQ(json_int(read_installed_build(plugin), "build", 0), 200);
}

TEST_F(DeckUpdater, MinGapSkipsARecentCheck) {
    offer(200);
    Updater u(plugin, data, config, options());
    u.check_now(30);
    // Ten seconds after the first check lies inside the gap of 30, so no request goes out. Another
    // 25 make 35, and the third call asks again. The skipped call did not restart the gap, or the
    // third would be only 25 seconds into it.
    clock.advance(10);
    u.check_now(30);
    EXPECT_EQ(requests_for("/updates/deck.json"), 1u);
    clock.advance(25);
    u.check_now(30);
    EXPECT_EQ(requests_for("/updates/deck.json"), 2u);
}

TEST_F(DeckUpdater, StartIsNotedAndARollbackShown) {
    fs::create_directories(data / "updates");
    std::ofstream(data / "updates" / "rolled_back.txt") << "200\n";
    offer(200);
    Updater u(plugin, data, config, options());
    // Building the updater is enough to note the start, use up the rollback note and log it; no
    // check has run yet.
    EXPECT_EQ(*read_file(data / "updates" / "started.txt"), "100\n");
    EXPECT_FALSE(fs::exists(data / "updates" / "rolled_back.txt"));
    EXPECT_TRUE(log.has(LogLevel::error, "Updates: build 200 did not start; the update job put this version back"));
    // The note holds only the build number. The version name comes from the manifest of that same
    // build, which this check fetches.
    EXPECT_EQ(u.check_now()["error"], "Version 2.0.0 didn't start, so the previous version was put back.");
    // An offer other than the build that was rolled back clears the error.
    offer(201);
    EXPECT_EQ(u.check_now()["error"], "");
}

TEST_F(DeckUpdater, OddStateAndNotesGiveDefaults) {
    fs::create_directories(data / "updates");
    // The four texts are an array, no JSON at all, fields of the wrong types, and a manifest whose
    // build is a string. Each must load as an empty state instead of throwing.
    for (const char* text : {"[1, 2]", "not json", R"({"available": 5, "last_check": "x", "toasted_build": [],
        "rolled_back_build": {}, "min_build": "7"})", R"({"available": {"build": "200", "size": 1, "version": "2", "url": "u"}})"}) {
        std::ofstream(data / "updates" / "state.json", std::ios::trunc) << text;
        std::ofstream(data / "updates" / "rolled_back.txt", std::ios::trunc) << "two hundred";
        Updater u(plugin, data, config, options());
        const Json s = u.status();
        EXPECT_TRUE(s["available"].is_null()) << text;
        EXPECT_EQ(s["last_check"], 0) << text;
        EXPECT_FALSE(s["unsupported"].get<bool>()) << text;
        EXPECT_TRUE(fs::exists(data / "updates" / "rolled_back.txt")) << text;  // text is left alone
        // With nothing on offer the install request is answered with the idle phase, and no
        // install starts.
        EXPECT_EQ(u.install_async()["phase"], "idle") << text;
    }
}

TEST_F(DeckUpdater, InstallNeedsFourTimesTheSizeFree) {
    offer(200);
    Updater u(plugin, data, config, options());
    u.check_now();
    // Just under the limit: for an archive of 1000 bytes this gives 3900, where 4000 are needed.
    space = static_cast<std::uint64_t>(zip.size() * 39 / 10);
    // EXPECT_THROW looks only at the type, so the inner catch compares the text and throws again
    // for the outer check.
    EXPECT_THROW(
        {
            try {
                u.install(*u.available());
            } catch (const NimError& e) {
                EXPECT_STREQ(e.what(), "not enough free space");
                throw;
            }
        },
        NimError);
    // The space is checked before the download, so the archive was not even asked for.
    EXPECT_EQ(requests_for("/nimbrel.zip"), 0u);
    // Exactly four times the size is enough.
    space = zip.size() * 4;
    u.install(*u.available());
    EXPECT_EQ(requests_for("/nimbrel.zip"), 1u);
}

TEST_F(DeckUpdater, DamagedDownloadsAreRefusedAndNothingChanges) {
    offer(200);
    Updater u(plugin, data, config, options());
    u.check_now();
    const std::string before = *read_file(plugin / "bin" / "nim_build.json");
    std::string wrong = zip;
    // Flips a single bit in the middle. The size stays right, so only the checksum can give the
    // damage away.
    wrong[wrong.size() / 2] ^= 1;
    struct Case {
        test::Reply reply;
        const char* reason;
    };
    // The replies are the right size with a wrong checksum, one byte too many, and only the first
    // ten bytes. The long one has its own reason; the other two share one.
    for (const Case& c : {Case{{200, wrong}, "download damaged (size or checksum differs)"},
                          Case{{200, zip + "x"}, "download bigger than announced"},
                          Case{{200, zip.substr(0, 10)}, "download damaged (size or checksum differs)"}}) {
        https.route("/nimbrel.zip", c.reply);
        try {
            u.install(*u.available());
            ADD_FAILURE() << c.reason;
        } catch (const NimError& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
        EXPECT_FALSE(fs::exists(data / "updates" / "download.zip"));
        EXPECT_FALSE(fs::exists(data / "updates" / "staging"));
        EXPECT_EQ(*read_file(plugin / "bin" / "nim_build.json"), before);
        // The swap was never asked for, which fits the unchanged build file compared above.
        EXPECT_TRUE(applied.empty());
    }
    // An archive of another build.
    test::write_zip(tmp / "other.zip", test::plugin_entries(300));
    const std::string other = *read_file(tmp / "other.zip");
    https.route("/nimbrel.zip", {200, other});
    // Size and checksum fit this archive, and the manifest says build 200 while the archive holds
    // 300. Only a look at the unpacked build can tell them apart.
    https.route("/updates/deck.json", {200, test::version_file_for_bytes(key, dump_json(manifest(200, other)))});
    // Needed so that the updater holds the new checksum; with the old manifest this archive would
    // be refused as damaged before its build is read.
    u.check_now();

    // Failures of the background install show up in status and log, where install throws.
    u.install_async();
    ASSERT_TRUE(test::eventually([&] { return u.status()["error"] == INSTALL_FAILED_TEXT; }));
    EXPECT_TRUE(log.has(LogLevel::error, "Updates: install failed: the download is not the announced version"));
    EXPECT_EQ(u.status()["phase"], "idle");
    EXPECT_FALSE(fs::exists(data / "updates" / "staging"));
    EXPECT_FALSE(fs::exists(data / "updates" / "download.zip"));
}

TEST_F(DeckUpdater, InstallSwapsTheFolderAndTheNewBuildNotesItsStart) {
    offer(200);
    Updater u(plugin, data, config, options());
    u.check_now();
    EXPECT_EQ(u.install_async()["phase"], "downloading");
    ASSERT_TRUE(test::eventually([&] { return u.status()["phase"] == "restarting"; }));
    EXPECT_EQ(u.status()["progress"], 100);
    // The new folder is the nimbrel folder unpacked under staging, and the old one is kept as
    // previous for a rollback.
    EXPECT_EQ(applied, (std::vector<std::string>{plugin.string(), (data / "updates" / "staging" / "nimbrel").string(),
                                                 (data / "updates" / "previous").string()}));
    EXPECT_TRUE(log.has(LogLevel::info, "Updates: 2.0.0 (build 200) is ready; swapping it in and restarting Decky Loader"));
    EXPECT_EQ(json_int(read_installed_build(plugin), "build", 0), 200);
    EXPECT_EQ(json_int(read_installed_build(data / "updates" / "previous"), "build", 0), 100);
    EXPECT_FALSE(fs::exists(data / "updates" / "download.zip"));
    EXPECT_EQ(u.install_async()["phase"], "restarting");  // one install at a time
    // Plays the restarted plugin: it reads build 200 from the swapped folder, so the saved offer
    // of 200 is no longer newer and disappears.
    Updater next(plugin, data, config, options());
    EXPECT_EQ(*read_file(data / "updates" / "started.txt"), "200\n");
    EXPECT_TRUE(next.status()["available"].is_null());
}

TEST_F(DeckUpdater, LoopChecksAtOnceWhenTheLastCheckLiesInTheFutureAndStops) {
    offer(200);
    fs::create_directories(data / "updates");
    auto o = options();
    o.wait_scale = 0.001;  // 60 s -> 60 ms; a day -> 86 s
    {
        // Checked 100 seconds ago, so the next check is about a day away, some 86 seconds after
        // scaling and far beyond the 400 ms watched here.
        std::ofstream(data / "updates" / "state.json") << R"({"last_check": )" << static_cast<long long>(clock.wall()) - 100 << "}";
        Updater u(plugin, data, config, o);
        u.start();
        u.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(requests_for("/updates/deck.json"), 0u);  // due in a day
        // Has to wake the loop from its wait; otherwise the test would stand still for over a
        // minute.
        u.stop();
    }
    // A last check 5000 seconds ahead, as after a clock was set back, must not put off the next
    // one. The first updater is gone by now and cannot write over this file.
    std::ofstream(data / "updates" / "state.json", std::ios::trunc)
        << R"({"last_check": )" << static_cast<long long>(clock.wall()) + 5000 << "}";
    Updater u(plugin, data, config, o);
    u.start();
    EXPECT_TRUE(test::eventually([&] { return requests_for("/updates/deck.json") == 1; }));
    u.stop();
}

TEST_F(DeckUpdater, PluginHostOffersInstallsAndReportsARollback) {
    offer(200);
    {
        PluginUpdates host(plugin, data, config, options());
        // No check is asked for beforehand: the first page status already carries the offer.
        EXPECT_EQ(host.page_status()["available"]["build"], 200);
        EXPECT_EQ(host.take_toast(), (Json{{"version", "2.0.0"}, {"build", 200}}));
        EXPECT_FALSE(host.take_toast());  // once per build
        EXPECT_EQ(host.install()["phase"], "downloading");
        ASSERT_TRUE(test::eventually([&] { return host.updater().status()["phase"] == "restarting"; }));
        host.stop();
    }
    EXPECT_EQ(json_int(read_installed_build(plugin), "build", 0), 200);
    EXPECT_EQ(json_int(read_installed_build(data / "updates" / "previous"), "build", 0), 100);
    {
        // Building the host is enough to note the start of the new build, as with the bare
        // updater.
        PluginUpdates next(plugin, data, config, options());
        EXPECT_EQ(*read_file(data / "updates" / "started.txt"), "200\n");
    }
    // The swap job found the new build silent and put build 100 back.
    fs::remove_all(plugin);
    // The steps of a rollback done by hand: the new folder is removed, the previous one moved
    // back, and a note left with the number of the failed build.
    fs::rename(data / "updates" / "previous", plugin);
    std::ofstream(data / "updates" / "rolled_back.txt") << "200\n";
    PluginUpdates back(plugin, data, config, options());
    EXPECT_EQ(back.page_status()["error"], "Version 2.0.0 didn't start, so the previous version was put back.");
    // The start note follows the installed build back to 100.
    EXPECT_EQ(*read_file(data / "updates" / "started.txt"), "100\n");
}

}  // namespace
}  // namespace nim::deck
