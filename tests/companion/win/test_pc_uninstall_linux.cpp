/*
 * Drives the uninstaller's removal of speech model folders on throwaway folders and checks its
 * return value, its log lines, the answer file and what is left on disk. The tests build a tree,
 * then call remove_speech_models either with the root taken from LOCALAPPDATA or with the root and
 * an UninstallFiles passed in. The callbacks in UninstallFiles script refused removals, unlistable
 * folders and holder names, and they have to be set before the call. The remaining tests look at
 * the two helpers alone: the choice of data root and the lookup of processes that hold a file.
 */
#include "pc_uninstall.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace nim {
namespace {

using test::ScopedEnv;
using test::TempDir;

void file(const fs::path& p, std::string_view text = "weights") {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, text);
}

// Looks one level deep. The set sorts the names, since directory_iterator promises no order and
// the comparisons must not depend on one.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// A local data folder with every kind of entry the removal must tell apart.
struct Fixture {
    Fixture() {
        // These four must go: Models, GPU, and gpu followed by a dash or a dot. The file lies two
        // levels down, so removal has to work through subfolders.
        for (const char* name : {"Models", "GPU", "gpu-2", "gpu.old"}) file(root / name / "sub" / "model.bin");
        // Near misses that must stay. gpu2 has no separator after gpu, so it is not taken for a
        // pack folder.
        file(root / "gpu2" / "keep.bin");
        file(root / "logs" / "companion.log");
        // Differs from Models only in case and sits beside it on a case-sensitive file system; as
        // a plain file it has to survive.
        file(root / "models", "a file, not a folder");
        // Links inside a model folder lead to the player's own files: they go, what they
        // name stays.
        file(outside / "photo.jpg");
        fs::create_directory_symlink(outside, root / "Models" / "link-to-outside");
        fs::create_symlink(outside / "photo.jpg", root / "GPU" / "link-to-photo");
        file(moved_home / "models" / "moved.bin");
    }
    // Has to stay the first member: the three paths below are initialised from it in declaration
    // order.
    TempDir dir;
    fs::path root = dir / "local" / "Nimbrel";
    fs::path outside = dir / "player";
    fs::path moved_home = dir / "moved";
};

TEST(Uninstall, RemovesExactlyTheModelAndPackFolders) {
    Fixture f;
    ScopedEnv local("LOCALAPPDATA", (f.dir / "local").string());
    ScopedEnv moved("NIMBREL_MODELS_HOME", f.moved_home.string());
    const auto folders = speech_folders(f.root);
    ASSERT_TRUE(folders);
    // Comparing vectors checks the order too. In byte order capitals come before small letters and
    // '-' before '.', hence GPU, Models, gpu-2, gpu.old.
    EXPECT_EQ(*folders, (std::vector<fs::path>{f.root / "GPU", f.root / "Models", f.root / "gpu-2", f.root / "gpu.old"}));

    const fs::path answer = f.dir / "answer.txt";
    LogCapture log;
    EXPECT_EQ(remove_speech_models(answer), 0);
    EXPECT_EQ(names_in(f.root), (std::set<std::string>{"gpu2", "logs", "models"}));
    EXPECT_TRUE(fs::exists(f.outside / "photo.jpg")) << "a link is removed, never entered";
    EXPECT_TRUE(fs::exists(f.moved_home / "models" / "moved.bin"));
    EXPECT_EQ(read_file(answer), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST(Uninstall, NothingThereIsNothingToDo) {
    TempDir dir;
    file(dir / "a-file");
    struct Case {
        const char* name;
        std::optional<std::string> local;
        fs::path answer;
    };
    const Case cases[] = {
        {"missing folder", (dir / "none").string(), dir / "answer1"},
        {"LOCALAPPDATA names a file", (dir / "a-file").string(), dir / "answer2"},
        {"answer file in a missing folder", (dir / "none").string(), dir / "no" / "such" / "answer"},
    };
    for (const Case& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local ? &*c.local : nullptr);
        EXPECT_EQ(remove_speech_models(c.answer), 0) << c.name;
        // The third case never creates the folder for its answer, so there the return value of 0
        // is what counts: an answer that can't be written is no failure.
        if (fs::exists(c.answer.parent_path())) {
            EXPECT_EQ(read_file(c.answer), "") << c.name;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "a-file"));
}

TEST(Uninstall, DataRootFallsBackToTheHomeFolder) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv local("LOCALAPPDATA", value ? &*value : nullptr);
        EXPECT_EQ(data_root(), dir / "Nimbrel");
    }
    // HOME is still set here, so this also shows that LOCALAPPDATA goes first when it names a
    // folder.
    ScopedEnv local("LOCALAPPDATA", (dir / "AppData" / "Local").string());
    EXPECT_EQ(data_root(), dir / "AppData" / "Local" / "Nimbrel");
}

TEST(Uninstall, AHeldFileIsLeftAndItsHolderNamed) {
    Fixture f;
    const fs::path held = f.root / "Models" / "sub" / "model.bin";
    // A child holds the file open (as a running program would) and the file system
    // refuses to remove it: tests run as root, which the real refusal would not stop.
    ProcessOptions options;
    // The shell opens the path, passed as $0 so that it needs no quoting, on descriptor 3. The
    // second exec then replaces the shell, so the process that keeps the file open is called
    // sleep.
    options.argv = {"/bin/sh", "-c", "exec 3<\"$0\"; exec sleep 60", held.string()};
    ChildProcess holder(options);
    // Going on earlier could find no holder yet, or one still called sh.
    ASSERT_TRUE(test::eventually([&] { return holder_names({held}) == std::vector<std::string>{"sleep"}; }));
    UninstallFiles files;
    files.refuses = [&](const fs::path& p) { return p == held; };
    const fs::path answer = f.dir / "answer.txt";
    LogCapture log;
    // Models and Models/sub can't go either while the file is in them, yet the expected count is
    // 1: folders kept only by a held file are not counted.
    EXPECT_EQ(remove_speech_models(answer, f.root, files), 1);
    EXPECT_TRUE(log.has_line("Uninstall: 1 speech model file(s) still in use by sleep")) << log.lines().size();
    EXPECT_EQ(read_file(answer), "sleep");
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(f.root / "GPU")) << "the other folders still go";
    holder.kill();
}

TEST(Uninstall, LeftEntriesAreCountedAndTheirHoldersListed) {
    struct Case {
        const char* name;
        // The root comes in as an argument because each case gets its own Fixture, whose folder is
        // not known when the table is built.
        std::function<bool(const fs::path&, const fs::path&)> refuses;  // (root, path)
        bool root_unlistable = false;
        std::vector<std::string> holders;
        std::string line;
        std::string answer;
    };
    // In the second case model.bin lies under four folders and the callback spares the one in GPU,
    // so Models, gpu-2 and gpu.old keep one each, which makes 3. The log joins the holders with a
    // comma, the answer file with CR LF and no break at its end.
    const Case cases[] = {
        {"an emptied folder that stays counts as one",
         [](const fs::path& root, const fs::path& p) { return p == root / "gpu-2"; }, false, {},
         "Uninstall: 1 speech model file(s) still in use", ""},
        {"two files, two holders",
         [](const fs::path& root, const fs::path& p) { return p.filename() == "model.bin" && p.parent_path().parent_path() != root / "GPU"; },
         false, {"Wow.exe", "program 4242"}, "Uninstall: 3 speech model file(s) still in use by Wow.exe, program 4242",
         "Wow.exe\r\nprogram 4242"},
        {"a root that can't be listed", [](const fs::path&, const fs::path&) { return false; }, true, {},
         "Uninstall: 1 speech model file(s) still in use", ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        UninstallFiles files;
        files.refuses = [&](const fs::path& p) { return c.refuses(f.root, p); };
        if (c.root_unlistable) files.unlistable = [&](const fs::path& p) { return p == f.root; };
        files.holders = [&](const std::vector<fs::path>&) { return c.holders; };
        const fs::path answer = f.dir / "answer.txt";
        LogCapture log;
        EXPECT_EQ(remove_speech_models(answer, f.root, files), 1) << c.name;
        // The whole list is compared, so a second line for the same run would fail as well.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(read_file(answer), c.answer) << c.name;
    }
}

TEST(Uninstall, HoldersAreNeverThisProcess) {
    TempDir dir;
    file(dir / "open.bin");
    // The test program itself now has the file open, so a lookup that did not skip its own process
    // would report it.
    const auto fd = std::fopen((dir / "open.bin").c_str(), "r");
    ASSERT_TRUE(fd);
    EXPECT_TRUE(holder_names({dir / "open.bin"}).empty());
    EXPECT_TRUE(holder_names({}).empty());
    std::fclose(fd);
}

}  // namespace
}  // namespace nim
