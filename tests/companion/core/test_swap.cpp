/*
 * Follows an update from a finished download to the running program. The Swap tests call
 * install_update and the clean-up functions on real files, with file operations that can mark a
 * file as in use or refuse a step. The PendingSwap tests store a record in the settings and let
 * apply_pending_update check it, swap the file and start it through a recording TestSystem. The
 * last group opens CompanionUpdates on the same folders to see which record stays ready, which
 * folders go and when a requested update is started.
 */
#include "companion_app.hpp"
#include "companion_swap.hpp"
#include "companion_updates.hpp"
#include "nim_files.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"
#include "update_keys.hpp"
#include "windows_like_ops.hpp"

#include <gtest/gtest.h>


namespace {

using namespace nim;
using nim::test::names_in;

// A missing file reads as a text of its own, so one comparison covers both a wrong content and no
// file at all.
std::string contents(const fs::path& p) { return read_file(p).value_or("(missing)"); }


// The starting position of a swap: an installed "old build" and a "new build" waiting in the
// folder of update 7. Both files bear the same name, so the tests tell them apart by content.
struct SwapFolder {
    test::TempDir dir;
    fs::path install, current, fresh;
    SwapFolder() {
        install = dir / "install";
        fs::create_directories(install);
        current = install / EXE_NAME;
        write_file_atomic(current, "old build");
        fs::create_directories(dir / "updates" / "7");
        fresh = dir.path() / "updates" / "7" / EXE_NAME;
        write_file_atomic(fresh, "new build");
        // Dated two days back, so an equal time on the installed file can come just from keeping
        // the stamp, not from both having been written a moment ago.
        fs::last_write_time(fresh, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    fs::path old_copy() const { return install / "NimbrelCompanion.old.exe"; }
};

TEST(Swap, MovesTheRunningFileAsideAndKeepsTheTimeStamps) {
    SwapFolder f;
    test::WindowsLikeOps ops;
    // Windows lets a running executable be renamed but not overwritten or deleted, which is why
    // the swap moves it aside first.
    ops.in_use.insert(f.current);
    EXPECT_EQ(install_update(f.current, f.fresh, ops), f.current);
    EXPECT_EQ(contents(f.current), "new build");
    EXPECT_EQ(fs::last_write_time(f.current), fs::last_write_time(f.fresh));
    EXPECT_EQ(contents(f.old_copy()), "old build");
    EXPECT_TRUE(ops.in_use.count(f.old_copy()));  // the running process now runs from there
    // The exact listing also shows that the working copy made during the swap is gone.
    EXPECT_EQ(names_in(f.install), (std::vector<std::string>{EXE_NAME, "NimbrelCompanion.old.exe"}));
}

TEST(Swap, AnOldCopyStillRunningGetsAProcessName) {
    SwapFolder f;
    write_file_atomic(f.old_copy(), "older build, still running");
    test::WindowsLikeOps ops;
    // With both files in use the usual aside name cannot be freed, so the running build must move
    // to a name with this process's id.
    ops.in_use = {f.current, f.old_copy()};
    EXPECT_EQ(install_update(f.current, f.fresh, ops), f.current);
    const fs::path pid_copy = f.install / ("NimbrelCompanion.old-" + std::to_string(this_process_id()) + ".exe");
    EXPECT_EQ(contents(pid_copy), "old build");
    EXPECT_EQ(contents(f.old_copy()), "older build, still running");
    EXPECT_EQ(contents(f.current), "new build");
}

TEST(Swap, EachRefusedStepLeavesAWholeExecutableInPlace) {
    const std::string pid = std::to_string(this_process_id());
    // A case refuses chosen operations by name and target path, then states what the install
    // folder must hold afterwards.
    struct Case {
        const char* what;
        std::function<bool(const std::string&, const fs::path&)> refuse;
        const char* installed;  // what the installed path holds afterwards
        bool aside_left;        // the old build still lies under its moved-aside name
    } cases[] = {
        {"no write rights in the folder", [](const std::string& op, const fs::path&) { return op == "copy" || op == "rename"; },
         "old build", false},
        {"copy refused", [](const std::string& op, const fs::path&) { return op == "copy"; }, "old build", false},
        {"copy cut short",
         [](const std::string& op, const fs::path& to) {
             // Part of the data is written before the refusal, so the swap has to discard a copy
             // that exists but is not whole.
             if (op != "copy") return false;
             write_file_atomic(to, "new");  // half of it arrived
             return true;
         },
         "old build", false},
        {"rename aside refused",
         [](const std::string& op, const fs::path& to) { return op == "rename" && to.filename() == "NimbrelCompanion.old.exe"; },
         "old build", false},
        {"rename into place refused",
         // the back-rename is also a rename to EXE_NAME: only the first one is refused
         [seen = std::make_shared<int>(0)](const std::string& op, const fs::path& to) {
             // The counter goes up just when the operation and the name match, so the first rename
             // onto EXE_NAME fails and the second, which brings the old build back, passes. It is
             // shared because std::function copies its callable.
             return op == "rename" && to.filename() == EXE_NAME && ++*seen == 1;
         },
         "old build", false},
        {"rename into place and back refused", [](const std::string& op, const fs::path& to) {
             // With the way back blocked too, the installed path stays empty and the old build
             // keeps its aside name.
             return op == "rename" && to.filename() == EXE_NAME; },
         "(missing)", true},
    };
    for (const Case& c : cases) {
        SwapFolder f;
        test::WindowsLikeOps ops;
        ops.refuse = c.refuse;
        // The result is the path to run from: the installed one after a swap, otherwise the
        // downloaded file, which must therefore stay whole.
        EXPECT_EQ(install_update(f.current, f.fresh, ops), f.fresh) << c.what;
        EXPECT_EQ(contents(f.current), c.installed) << c.what;
        EXPECT_EQ(fs::exists(f.old_copy()), c.aside_left) << c.what;
        if (c.aside_left) {
            EXPECT_EQ(contents(f.old_copy()), "old build") << c.what;
        }
        // The new build is first copied under this name in the install folder, and no failure may
        // leave it there.
        EXPECT_FALSE(fs::exists(f.install / ("NimbrelCompanion.old-new-" + pid + ".exe"))) << c.what;
        EXPECT_EQ(contents(f.fresh), "new build") << c.what;
    }
}

TEST(Swap, ReadOnlyFolder) {
    SwapFolder f;
    test::WindowsLikeOps ops;
    // Folder rights do not bind root, and a folder's POSIX mode binds nobody on Windows: the
    // file operations refuse every change in it then.
#ifdef _WIN32
    const bool modes_bind = false;
#else
    const bool modes_bind = !test::runs_as_root();
#endif
    if (!modes_bind) {
        // Looking is still allowed; refused is whatever would change an entry directly in the
        // install folder, as missing write rights would.
        ops.refuse = [&](const std::string& op, const fs::path& target) {
            return op != "exists" && op != "list" && target.parent_path() == f.install;
        };
    } else {
        // Read and execute without write: the folder can be listed and entered, but no entry can
        // be added, renamed or removed.
        fs::permissions(f.install, fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_EQ(install_update(f.current, f.fresh, ops), f.fresh);
    // The rights come back so that the temporary folder can be removed afterwards.
    fs::permissions(f.install, fs::perms::owner_all);
    EXPECT_EQ(contents(f.current), "old build");
    EXPECT_EQ(names_in(f.install), std::vector<std::string>{EXE_NAME});
    EXPECT_EQ(contents(f.fresh), "new build");
}

TEST(Swap, RemoveOldCopiesTakesOnlyMovedAsideFilesNotInUse) {
    test::TempDir dir;
    // The pattern ignores case, so OLD-9.EXE goes as well. A name without .exe at the end or with
    // another program's name in front does not match and stays.
    for (const char* n : {EXE_NAME, "NimbrelCompanion.old.exe", "NimbrelCompanion.old-812.exe",
                          "NimbrelCompanion.OLD-9.EXE", "NimbrelCompanion.old-77.exe", "NimbrelCompanion.old",
                          "Other.old.exe", "notes.txt"})
        write_file_atomic(dir / n, "x");
    test::WindowsLikeOps ops;
    // A copy that still runs cannot be deleted; it is passed over and the others are removed all
    // the same.
    ops.in_use.insert(dir / "NimbrelCompanion.old-77.exe");
    remove_old_copies(dir / EXE_NAME, ops);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{EXE_NAME, "NimbrelCompanion.old",
                                                              "NimbrelCompanion.old-77.exe", "Other.old.exe",
                                                              "notes.txt"}));
}

TEST(Swap, RemoveOldUpdatesKeepsTheKeptTheRunningAndTheClaimedBuilds) {
    test::TempDir dir;
    const fs::path updates = dir / "updates";
    // Build 5 will count as running, 7 as kept and 8 as claimed, which leaves 6 and junk to be
    // removed.
    for (const char* b : {"5", "6", "7", "8", "junk"}) {
        fs::create_directories(updates / b);
        write_file_atomic(updates / b / EXE_NAME, b);
    }
    write_file_atomic(updates / "notes.txt", "plain file");
    BuildClaims claims;
    // While this claim is held, a second one for the same build comes back empty, and the clean-up
    // must spare the folder.
    BuildClaim held = claim_build(claims, 8);
    ASSERT_TRUE(held);
    EXPECT_FALSE(claim_build(claims, 8));
    remove_old_updates(updates, 7, updates / "5" / EXE_NAME, &claims);
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{"5", "7", "8", "notes.txt"}));
    held.reset();
    // With the claim released and no build to keep, 7 and 8 go too. Folder 5 stays because the
    // running executable lies in it, and notes.txt because it is no folder.
    remove_old_updates(updates, std::nullopt, updates / "5" / EXE_NAME, &claims);
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{"5", "notes.txt"}));
    remove_old_updates(dir / "missing", std::nullopt, {}, nullptr);  // nothing to list: nothing happens
}

// The platform as the start-up sees it: packaged, running from a folder of the test's.
class TestSystem : public WinSystem {
public:
    fs::path exe;
    std::vector<std::pair<fs::path, std::vector<std::string>>> started;
    bool start_ok = true;

    bool supported() const override { return true; }
    bool packaged() const override { return true; }
    fs::path executable_path() const override { return exe; }
    void follow_each_screens_scaling() override {}
    bool start_copy(const fs::path& e, const std::vector<std::string>& args) override {
        // The attempt is recorded even if start_ok makes it fail, and no process is started.
        started.emplace_back(e, args);
        return start_ok;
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
};

// A start with an update waiting: build 200 runs from the install folder, which still holds an old
// copy, and build 300 lies in the updates folder with its real hash. Tests store a record and call
// apply(), which acts as build 200, version 1.2.5.
struct PendingStart {
    test::TempDir dir;
    // apply_pending_update is given no settings folder, so APPDATA leads it to the one in this
    // temporary folder instead of the user's own.
    test::ScopedEnv appdata{"APPDATA", dir.path().string()};
    fs::path settings_dir = dir / "Nimbrel";
    TestSystem sys;
    fs::path update_exe;
    std::string update_sha;

    PendingStart() {
        fs::create_directories(dir / "install");
        sys.exe = dir.path() / "install" / EXE_NAME;
        write_file_atomic(sys.exe, "running build");
        write_file_atomic(dir.path() / "install" / "NimbrelCompanion.old.exe", "left from the last swap");
        update_exe = settings_dir / "updates" / "300" / EXE_NAME;
        fs::create_directories(update_exe.parent_path());
        write_file_atomic(update_exe, "build 300");
        update_sha = test::sha256_hex("build 300");
    }
    // The Settings object lasts for this one statement, so the record is on disk before apply()
    // reads it.
    void store(Json record) { Settings(settings_dir).set("pending_update", std::move(record)); }
    Json record(long long build = 300, std::string version = "1.2.9") {
        return Json{{"build", build}, {"version", version}, {"path", update_exe.string()}, {"sha256", update_sha}};
    }
    bool apply(std::vector<std::string> args = {"--minimized"}) {
        Start start{std::move(args), sys};
        return apply_pending_update(start, 200, "1.2.5");
    }
};

TEST(PendingSwap, ANewerReadyUpdateIsSwappedInAndStartedWithThisStartsOptions) {
    PendingStart p;
    p.store(p.record());
    EXPECT_TRUE(p.apply());
    ASSERT_EQ(p.sys.started.size(), 1u);
    EXPECT_EQ(p.sys.started[0].first, p.sys.exe);
    // The options of this start are passed on, and --after-update is added; a start that carries
    // it does not swap again, as the next test shows.
    EXPECT_EQ(p.sys.started[0].second, (std::vector<std::string>{"--minimized", "--after-update"}));
    EXPECT_EQ(contents(p.sys.exe), "build 300");
    // The copy left from the last swap had to go first, so that the running build could take its
    // name.
    EXPECT_EQ(contents(p.dir.path() / "install" / "NimbrelCompanion.old.exe"), "running build");
}

TEST(PendingSwap, RecordsThatDoNotCountAreNotSwapped) {
    // The default record would be swapped, so a changed one shows a single condition at work.
    // Build 300 with version 1.1.9, for example, beats build 200 by number but lies behind 1.2.5.
    struct Case {
        const char* what;
        std::function<void(PendingStart&)> arrange;
        std::vector<std::string> args = {};
    } cases[] = {
        {"same build as running", [](PendingStart& p) { p.store(p.record(200)); }},
        {"older line", [](PendingStart& p) { p.store(p.record(300, "1.1.9")); }},
        {"after an update", [](PendingStart& p) { p.store(p.record()); }, {"--after-update"}},
        {"file gone", [](PendingStart& p) { p.store(p.record()); fs::remove(p.update_exe); }},
        {"file changed since", [](PendingStart& p) { p.store(p.record()); write_file_atomic(p.update_exe, "evil"); }},
        {"file outside the updates folder",
         [](PendingStart& p) {
             // Content and hash are right here; just the place differs.
             Json r = p.record();
             const fs::path elsewhere = p.dir / "elsewhere.exe";
             write_file_atomic(elsewhere, "build 300");
             r["path"] = elsewhere.string();
             p.store(r);
         }},
        {"file in another build's folder",
         [](PendingStart& p) {
             Json r = p.record();
             // The path still points into folder 300 while the record now says 301, so the two
             // disagree.
             r["build"] = 301;
             p.store(r);
         }},
        {"is the running executable",
         [](PendingStart& p) {
             p.store(p.record());
             p.sys.exe = p.update_exe;
         }},
        {"no record", [](PendingStart&) {}},
        {"not a record", [](PendingStart& p) { p.store("300"); }},
    };
    for (const Case& c : cases) {
        PendingStart p;
        c.arrange(p);
        // Taken after arrange, since a case may point sys.exe at another file.
        const std::string before = contents(p.sys.exe);
        EXPECT_FALSE(p.apply(c.args)) << c.what;
        EXPECT_TRUE(p.sys.started.empty()) << c.what;
        EXPECT_EQ(contents(p.sys.exe), before) << c.what;
    }
}

TEST(PendingSwap, OldCopiesGoEvenWithoutAnUpdate) {
    PendingStart p;
    // No record is stored here, so nothing is swapped, yet the clean-up of old copies runs before
    // the function returns.
    EXPECT_FALSE(p.apply());
    EXPECT_FALSE(fs::exists(p.dir.path() / "install" / "NimbrelCompanion.old.exe"));
}

TEST(PendingSwap, AFailedStartLeavesTheSwappedFileForTheNextStart) {
    PendingStart p;
    p.store(p.record());
    p.sys.start_ok = false;
    // The result tells whether a new copy was started, not whether the file was swapped: false
    // lets this start carry on although build 300 is now installed.
    EXPECT_FALSE(p.apply());
    EXPECT_EQ(contents(p.sys.exe), "build 300");
}

TEST(ReadyUpdateAtStart, ARecordThatNoLongerCountsIsClearedAndTheFolderCleaned) {
    PendingStart p;
    fs::create_directories(p.settings_dir / "updates" / "299");
    p.store(p.record());
    {
        Settings s(p.settings_dir);
        CompanionUpdates u(s, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = p.sys.exe});
        ASSERT_TRUE(u.update_ready());
        EXPECT_EQ(u.update_ready()->build, 300);
        // While the record counts, opening CompanionUpdates leaves the other folders alone; the
        // clean-up below comes with a record being dropped.
        EXPECT_TRUE(fs::exists(p.settings_dir / "updates" / "299"));
    }
    {
        // The swapped build itself: the record is no newer than it.
        Settings s(p.settings_dir);
        // Now build 300 itself runs, straight from the updates folder, and 300 is not newer than
        // 300.
        CompanionUpdates u(s, UpdateOptions{.build = 300, .version = "1.2.9", .running_exe = p.update_exe});
        EXPECT_FALSE(u.update_ready());
        EXPECT_TRUE(s.get("pending_update").is_null());
        EXPECT_TRUE(fs::exists(p.update_exe));  // it runs from there
        EXPECT_FALSE(fs::exists(p.settings_dir / "updates" / "299"));
    }
    // Stored anew, because the object before cleared it. The changed content then no longer
    // matches the recorded hash.
    p.store(p.record());
    write_file_atomic(p.update_exe, "tampered");
    Settings s(p.settings_dir);
    CompanionUpdates u(s, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = p.sys.exe});
    EXPECT_FALSE(u.update_ready());
    EXPECT_FALSE(s.contains("pending_update") && !s.get("pending_update").is_null());
    // This time the program runs from the install folder, so nothing protects folder 300 and it
    // goes along with its record.
    EXPECT_FALSE(fs::exists(p.settings_dir / "updates" / "300"));
}

TEST(ReadyUpdateAtStart, NewestDeliveredBuildWinsAndARequestStartsIt) {
    PendingStart p;
    Settings s(p.settings_dir);
    int requested = 0, changes = 0;
    CompanionUpdates u(s, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = p.sys.exe,
                                        .on_change = [&] { ++changes; },
                                        .on_update_requested = [&] { ++requested; }});
    fs::create_directories(p.settings_dir / "updates" / "250");
    u.update_downloaded(300, "1.2.9", p.update_exe, p.update_sha);
    EXPECT_EQ(u.update_ready()->build, 300);
    EXPECT_EQ(s.get("pending_update"), p.record());
    // Accepting 300 also removes the folders of other builds, and on_change is called once for it.
    EXPECT_FALSE(fs::exists(p.settings_dir / "updates" / "250"));
    EXPECT_EQ(changes, 1);
    // Build 280 is older than the ready 300, so neither the ready update nor the count of changes
    // moves.
    u.update_downloaded(280, "1.2.8", p.settings_dir / "updates" / "280" / EXE_NAME, std::string(64, 'a'));
    EXPECT_EQ(u.update_ready()->build, 300);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(requested, 0);
    // Without a request a new build just becomes ready. With one standing, handing over 301 calls
    // on_update_requested once and clears the request, so a later build would not start by itself.
    u.set_update_requested();
    u.update_downloaded(301, "1.2.9", p.settings_dir / "updates" / "301" / EXE_NAME, std::string(64, 'b'));
    EXPECT_EQ(requested, 1);
    EXPECT_FALSE(u.update_requested());
}

}  // namespace
