/*
 * Builds a fake /proc tree and fake client folders on disk, then checks how the running game
 * client is found, how its chat log is derived from the process and how the newest log is found
 * without one. A process is scored from its command line and environment, its working folder or
 * executable path leads to the client folder, and Windows drive letters are translated through the
 * Wine prefix. Each test owns its own temporary tree, and the lookups take the proc and root
 * folders as arguments, so the real system stays out of it except in the last test.
 */
#include "nim_files.hpp"
#include "social_wow_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace nim;
namespace fs = std::filesystem;

namespace {

// The process id written here is 1 for every process, so an expected token such as "12:700" shows
// that the id comes from the folder's name and not from this line.
std::string stat_line(const std::string& comm, const std::string& ticks) {
    // pid (comm) state, then fields 4..21, then the start time as field 22.
    std::string s = "1 (" + comm + ") S";
    // Each filler field holds its own number, so reading the wrong column gives a wrong start time
    // instead of passing by chance.
    for (int f = 4; f <= 21; ++f) s += " " + std::to_string(f);
    return s + " " + ticks + " 23 24\n";
}

struct FakeProc {
    // Must stay the first member: proc and root are built from it, and members are initialised in
    // the order they are declared.
    test::TempDir dir;
    fs::path proc = dir / "proc";
    fs::path root = dir / "root";

    FakeProc() {
        fs::create_directories(proc);
        fs::create_directories(root);
    }

    // A process; env of nullptr leaves its environment unreadable.
    void add(int pid, const std::string& cmdline, const std::vector<std::string>* env, const std::string& stat,
             const std::optional<fs::path>& cwd = std::nullopt) {
        const fs::path p = proc / std::to_string(pid);
        fs::create_directories(p);
        write_file_atomic(p / "cmdline", cmdline);
        if (env) {
            std::string raw;
            // Every entry ends in a zero byte, as in the real environ file. It is added as a
            // one-character string because a "\0" literal would append nothing.
            for (const auto& e : *env) raw += e + std::string(1, '\0');
            write_file_atomic(p / "environ", raw);
        } else {
            // A folder in the file's place makes reading fail even for root, whom file permissions
            // would not stop.
            fs::create_directories(p / "environ");  // reading it fails
        }
        write_file_atomic(p / "stat", stat);
        if (cwd) fs::create_directory_symlink(*cwd, p / "cwd");
    }

    // Why symbolic links cannot be made here, or nothing when they can: Wine makes none, and
    // Windows only with developer mode or an administrator's rights.
    std::optional<std::string> no_links() const {
        std::error_code ec;
        // The overload with an error code reports a refusal instead of throwing, so the caller can
        // skip its test.
        fs::create_directory_symlink(root, dir / "probe-link", ec);
        if (ec) return "this test's fake process folders need symbolic links, which cannot be made here: " + ec.message();
        fs::remove(dir / "probe-link", ec);
        return std::nullopt;
    }

    fs::path client(const fs::path& folder) {
        // The Logs folder is what makes an otherwise empty folder pass as a game client.
        fs::create_directories(folder / "Logs");
        return folder;
    }
};

std::string nul(std::initializer_list<const char*> parts) {
    std::string s;
    for (const char* p : parts) s += std::string(p) + std::string(1, '\0');
    return s;
}

}  // namespace

TEST(WowProcess, ScanScoresAndSkipsBrokenProcesses) {
    FakeProc f;
    const std::vector<std::string> proton = {"STEAM_COMPAT_DATA_PATH=/x", "DISPLAY=:0"};
    const std::vector<std::string> wine = {"WINEPREFIX=/p"};
    const std::vector<std::string> bare = {"HOME=/home/deck", "novalue"};
    // The entry "novalue" has no equals sign and must not upset the reading of the environment.
    f.add(10, nul({"C:\\Games\\WowClassic.exe"}), &bare, stat_line("WowClassic.exe", "500"));  // score 0
    f.add(11, nul({"Z:\\w\\WowClassic.exe"}), &wine, stat_line("WowClassic.exe", "600"));     // 100
    // The name itself holds brackets and blanks, giving "1 (a) b (c) S 4 5 ...". The fields can
    // only be counted from the last closing bracket; counting from the first would shift the start
    // time.
    f.add(12, nul({"wine", "C:\\w\\Wow.exe", "-launch"}), &proton, stat_line("a) b (c", "700"));  // 350
    f.add(13, nul({"C:\\w\\Wow.exe"}), nullptr, stat_line("Wow.exe", "800"));          // environment unreadable
    // This and the next process have the same environment as the winner and higher ids, so they
    // would show up in the result if their broken stat lines were accepted.
    f.add(14, nul({"/bin/Wow.exe"}), &proton, stat_line("Wow.exe", "x"));              // ticks not a number
    f.add(15, nul({"/bin/Wow.exe"}), &proton, "15 (Wow.exe) S 1 2\n");                 // too few fields
    f.add(16, nul({"/bin/notwow.exe"}), &proton, stat_line("n", "900"));              // "wow" not at a word start
    f.add(17, nul({"/usr/bin/bash"}), &proton, stat_line("bash", "1000"));
    // Entries whose names are not numbers, folder or file, are not processes and have to be passed
    // over.
    fs::create_directories(f.proc / "self");
    write_file_atomic(f.proc / "uptime", "1 2");

    const auto rec = find_local_wow_process(f.proc, f.root);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, 12);
    EXPECT_EQ(rec->start_ticks, 700);
    EXPECT_EQ(rec->token, "12:700");
    // The zero bytes between the arguments become blanks, and so does the last one, hence the
    // blank at the end.
    EXPECT_EQ(rec->cmdline, "wine C:\\w\\Wow.exe -launch ");
    EXPECT_FALSE(rec->log_path);  // no client folder anywhere
    EXPECT_FALSE(rec->remote);

    // Ties go to the higher process id.
    f.add(20, nul({"C:\\w\\Wow.exe"}), &proton, stat_line("Wow.exe", "5"));
    EXPECT_EQ(find_local_wow_process(f.proc, f.root)->pid, 20);
    EXPECT_FALSE(find_local_wow_process(f.dir / "no-proc", f.root));
}

TEST(WowProcess, ClientLogFromWorkingFolderOrExecutablePath) {
    FakeProc f;
    if (const auto why = f.no_links()) GTEST_SKIP() << *why;
    const fs::path prefix = f.dir / "prefix";
    const fs::path drive_c = prefix / "drive_c";
    const fs::path client = f.client(drive_c / "Program Files (x86)" / "World of Warcraft" / "_retail_");
    fs::create_directories(prefix / "dosdevices");
    const std::vector<std::string> env = {"WINEPREFIX=" + prefix.string(), "DISPLAY=:0"};
    // The path contains blanks and brackets, so the executable cannot be found by simply cutting
    // the command line at the first blank.
    const std::string cmd = nul({"C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe", "-launch"});

    // Working folder "/" (here the fake root): the log comes from the executable's path, C: through drive_c.
    f.add(30, cmd, &env, stat_line("Wow.exe", "1"), f.root);
    const auto rec = find_local_wow_process(f.proc, f.root);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->log_path, (client / "Logs" / "WoWChatLog.txt").string());

    // A client-like working folder wins; the dosdevices link is followed for C: when it exists.
    const fs::path other = f.client(f.dir / "elsewhere" / "_classic_");
    // The working folder of process 30 is no client and "x" names no executable, so neither way
    // leads to a log.
    EXPECT_EQ(client_log_for_process(30, "x", ProcessEnv{}, f.proc, f.root), std::nullopt);
    f.add(31, cmd, &env, stat_line("Wow.exe", "2"), other);
    // The working folder is reached through a link and comes back resolved, so the expected path
    // has to be made canonical too.
    EXPECT_EQ(client_log_for_process(31, cmd, std::nullopt, f.proc, f.root), (fs::canonical(other) / "Logs" / "WoWChatLog.txt").string());
    // The link may be made before its target exists; the next line creates the folder. From here
    // on C: leads to linked_c and no longer to drive_c.
    fs::create_directory_symlink(f.dir / "linked_c", prefix / "dosdevices" / "c:");
    const fs::path via_link = f.client(f.dir / "linked_c" / "WoW");
    EXPECT_EQ(client_log_for_process(30, "\"C:\\WoW\\WowB.exe\"", ProcessEnv{{"WINEPREFIX", prefix.string()}}, f.proc,
                                     f.root),
              (fs::canonical(via_link) / "Logs" / "WoWChatLog.txt").string());
}

TEST(WowProcess, WindowsPathsOnTheDeck) {
    FakeProc f;
    if (const auto why = f.no_links()) GTEST_SKIP() << *why;
    const fs::path prefix = f.dir / "compat" / "pfx";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(f.dir / "card");
    fs::create_directory_symlink(f.dir / "card", prefix / "dosdevices" / "e:");
    // A link that loops counts as missing.
    fs::create_symlink(prefix / "dosdevices" / "c:", prefix / "dosdevices" / "c:");
    const ProcessEnv env = {{"STEAM_COMPAT_DATA_PATH", (f.dir / "compat").string()}};
    // The Steam variable names the folder above the prefix, so "pfx" is appended, while WINEPREFIX
    // is used as it stands and wins when both are set. An empty value counts as unset.
    EXPECT_EQ(_wine_prefix(env), prefix);
    EXPECT_EQ(_wine_prefix({{"WINEPREFIX", "/w"}, {"STEAM_COMPAT_DATA_PATH", "/s"}}), fs::path("/w"));
    EXPECT_EQ(_wine_prefix({{"WINEPREFIX", ""}}), std::nullopt);
    EXPECT_EQ(_windows_path_on_deck("C", "Games\\Wow.exe", env, f.root), prefix / "drive_c" / "Games/Wow.exe");
    EXPECT_EQ(_windows_path_on_deck("Z", "home\\deck\\Wow.exe", env, f.root), f.root / "home/deck/Wow.exe");
    // The drive letter may be in either case. The link is resolved, but the file behind it need
    // not exist.
    EXPECT_EQ(_windows_path_on_deck("e", "wow\\Wow.exe", env, f.root), fs::canonical(f.dir / "card") / "wow/Wow.exe");
    EXPECT_EQ(_windows_path_on_deck("D", "Wow.exe", env, f.root), std::nullopt);
    // Z: stands for the root folder and needs no prefix. C: cannot be placed without one, as the
    // next check shows.
    EXPECT_EQ(_windows_path_on_deck("Z", "x\\Wow.exe", ProcessEnv{}, f.root), f.root / "x/Wow.exe");
    EXPECT_EQ(_windows_path_on_deck("C", "x\\Wow.exe", ProcessEnv{}, f.root), std::nullopt);

    // Client folders.
    EXPECT_FALSE(_looks_like_wow_client(f.dir / "missing"));
    fs::create_directories(f.dir / "a" / "WTF");
    EXPECT_TRUE(_looks_like_wow_client(f.dir / "a"));
    fs::create_directories(f.dir / "b");
    // The program's name is recognised whatever its case, and an empty file is enough, since only
    // the name counts.
    write_file_atomic(f.dir / "b" / "WOWCLASSIC.EXE", "");
    EXPECT_TRUE(_looks_like_wow_client(f.dir / "b"));
    write_file_atomic(f.dir / "c", "");
    EXPECT_FALSE(_looks_like_wow_client(f.dir / "c"));
}

TEST(WowProcess, AutodetectFindsTheNewestLog) {
    FakeProc f;
    const fs::path home = f.dir / "home";
    // Starting a year back keeps all the stamps in the past: the largest offset, 4000000 seconds,
    // is about 46 days.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const auto stamp = [&](long long seconds) { return base + std::chrono::seconds(seconds); };
    const auto log_at = [&](const fs::path& folder, long long seconds) {
        fs::create_directories(folder / "Logs");
        const fs::path p = folder / "Logs" / "WoWChatLog.txt";
        write_file_atomic(p, "x");
        // The times are set explicitly because files written moments apart could otherwise carry
        // the same or nearly the same time.
        fs::last_write_time(p, stamp(seconds));
        return p.string();
    };
    EXPECT_EQ(autodetect_log(home, f.root), std::nullopt);
    const fs::path glob = DEFAULT_LOG_GLOB(home);
    const std::string retail = log_at(glob / "_retail_", 2000000);
    // This log lies two folders deeper than the first, so it is only found if the search goes down
    // the tree.
    const std::string deep = log_at(glob / "old" / "copies" / "_classic_", 1000000);
    EXPECT_EQ(autodetect_log(home, f.root), retail);
    const fs::path compat = f.root / "run" / "media" / "card" / "steamapps" / "compatdata" / "123";
    const std::string steam = log_at(compat / "pfx" / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_classic_era_", 3000000);
    EXPECT_EQ(autodetect_log(home, f.root), steam);
    // Changing a time alone is enough to change the answer, so each call has to look at the files
    // afresh.
    fs::last_write_time(deep, stamp(4000000));
    EXPECT_EQ(autodetect_log(home, f.root), deep);
    // Equal times: the one found first.
    fs::last_write_time(retail, stamp(4000000));
    EXPECT_EQ(autodetect_log(home, f.root), retail);
    const fs::path roots_lib = f.root / "run" / "media" / "card";
    // A library folder that does not exist adds nothing to the list and raises no error.
    EXPECT_EQ(_steam_wow_roots({roots_lib, f.dir / "nothing"}),
              (std::vector<fs::path>{compat / "pfx" / "drive_c" / "Program Files (x86)" / "World of Warcraft"}));
}

TEST(WowProcess, TheRealProcAnswersWithoutFailing) {
    // the machine may run a client of its own (a player's, or another test's under Wine)
    if (const auto rec = find_local_wow_process()) {
        EXPECT_GT(rec->pid, 0);
        EXPECT_FALSE(rec->cmdline.empty());
    }
    EXPECT_FALSE(DECK_HOME().empty());
}
