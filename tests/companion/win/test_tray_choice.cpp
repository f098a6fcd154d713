// Which tray entries to mark shown, and the keeping thread on a test clock with scripted
// registry reads.
#include "tray_choice.hpp"

#include "nim_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nim {
namespace {

// The running copy in these tests. OLD and OLDER are copies in other folders, recognised by file
// name alone; OLDER is spelled in small letters, so its uses also check that case is ignored.
const std::string EXE = "C:\\Program Files\\Nimbrel\\NimbrelCompanion.exe";
const std::string OLD = "C:\\Users\\p\\Downloads\\NimbrelCompanion.exe";
const std::string OLDER = "D:\\Games\\Nimbrel\\nimbrelcompanion.exe";

// promoted has three states the tests tell apart: missing, 0 and 1. Entries made without a time
// all get 0, so they tie.
TrayEntry entry(std::string key, std::string path, std::optional<long long> promoted, std::optional<std::uint64_t> written = 0) {
    return {std::move(key), std::move(path), promoted, written};
}

TEST(TrayChoice, PathsNameTheSameProgramWhateverTheirSpelling) {
    for (const std::string& same : {std::string("c:/program files/nimbrel/nimbrelcompanion.exe"),
                                    EXE + "\\", EXE + "\\\\", std::string("C:\\PROGRAM FILES\\NIMBREL\\NIMBRELCOMPANION.EXE")})
        EXPECT_EQ(mine({entry("a", same, 0)}, EXE).size(), 1u) << same;
    // The same file name in another folder: is_nimbrel accepts it, mine does not. The cases for
    // older copies below depend on this difference.
    EXPECT_TRUE(mine({entry("a", OLD, 0)}, EXE).empty());
    EXPECT_TRUE(is_nimbrel(entry("a", OLD, 0)));
    EXPECT_TRUE(is_nimbrel(entry("a", "NimbrelCompanion.exe", 0)));
    // The whole file name has to match; a name that merely ends in it belongs to another program.
    EXPECT_FALSE(is_nimbrel(entry("a", "C:\\x\\NotNimbrelCompanion.exe", 0)));
    EXPECT_FALSE(is_nimbrel(entry("a", "", 0)));
}

TEST(TrayChoice, CurrentChoiceAndWhatToShow) {
    const struct Case {
        const char* name;
        std::vector<TrayEntry> entries;
        std::optional<bool> saved;
        std::optional<bool> current;
        std::vector<std::string> show;
    } cases[] = {
        {"no entry of the running copy", {entry("o", OLD, 1)}, true, std::nullopt, {}},
        {"first run, nothing saved, no other copy", {entry("m", EXE, std::nullopt)}, std::nullopt, false, {}},
        {"saved true, not promoted", {entry("m", EXE, 0)}, true, false, {"m"}},
        {"saved true, promoted missing", {entry("m", EXE, std::nullopt)}, true, false, {"m"}},
        {"saved true, already shown", {entry("m", EXE, 1)}, true, true, {}},
        {"saved false, an older copy shown", {entry("o", OLD, 1, 9), entry("m", EXE, 0)}, false, false, {}},
        {"nothing saved, latest other copy shown",
         {entry("o1", OLDER, 0, 100), entry("o2", OLD, 1, 200), entry("m", EXE, 0)}, std::nullopt, false, {"m"}},
        {"nothing saved, latest other copy hidden",
         {entry("o1", OLDER, 1, 100), entry("o2", OLD, 0, 200), entry("m", EXE, 0)}, std::nullopt, false, {}},
        {"a tie goes to the first read",
         {entry("o1", OLDER, 1, 100), entry("o2", OLD, 0, 100), entry("m", EXE, 0)}, std::nullopt, false, {"m"}},
        {"a missing time reads as 0",
         {entry("o1", OLDER, 1, std::nullopt), entry("o2", OLD, 0, 0), entry("m", EXE, 0)}, std::nullopt, false, {"m"}},
        {"other programs do not count",
         {entry("x", "C:\\x\\game.exe", 1, 500), entry("m", EXE, 0)}, std::nullopt, false, {}},
        {"two own entries, one shown", {entry("m1", EXE, 1), entry("m2", EXE, 0)}, true, false, {"m2"}},
        {"promoted 2 is not shown", {entry("m", EXE, 2)}, true, false, {"m"}},
    };
    for (const Case& c : cases) {
        // No entry of the running copy gives nullopt, otherwise the result is true only if each
        // own entry is shown: promoted values 1 and 0 on m1 and m2 give false. Only 1 counts as
        // shown; a missing value, 0 and 2 do not.
        EXPECT_EQ(current_choice(c.entries, EXE), c.current) << c.name;
        // A saved value decides by itself. With nothing saved, the other copy with the latest time
        // decides: at times 100 and 200 the entry o2 wins, and since its promoted is 1, m is to be
        // shown. With both at 100 the first one read, o1, wins.
        EXPECT_EQ(to_show(c.entries, EXE, c.saved), c.show) << c.name;
    }
}

TEST(TrayChoice, KnownFolderIdsAreExpanded) {
    const KnownFolder known = [](const std::string& id) -> std::optional<std::string> {
        // Ends in a backslash while the path goes on with one of its own, and the expected result
        // has a single one, so expand has to merge the two.
        if (id == "{6D809377-6AF0-444B-8957-A3773F02200E}") return "C:\\Program Files\\";
        // A lookup that throws must leave the path as it was, without the exception reaching the
        // caller.
        if (id == "{BAD}") throw std::runtime_error("lookup failed");
        return std::nullopt;
    };
    const struct {
        const char* path;
        std::string expanded;
    } cases[] = {
        {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Nimbrel\\NimbrelCompanion.exe", EXE},
        {"{00000000-0000-0000-0000-000000000000}\\Nimbrel\\NimbrelCompanion.exe",
         "{00000000-0000-0000-0000-000000000000}\\Nimbrel\\NimbrelCompanion.exe"},
        {"{BAD}\\x.exe", "{BAD}\\x.exe"},
        {"{no closing brace\\x.exe", "{no closing brace\\x.exe"},
        {"C:\\plain\\x.exe", "C:\\plain\\x.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.path, known), c.expanded) << c.path;
    // With no lookup function at all the path comes back unchanged.
    EXPECT_EQ(expand("{6D809377-6AF0-444B-8957-A3773F02200E}\\a", nullptr), "{6D809377-6AF0-444B-8957-A3773F02200E}\\a");
}

// The keeping thread's world: a clock moved only by its sleeps, a registry of entries that
// scripted events change at given times, and the settings value.
struct World {
    double t = 0;
    double end = 400;  // the app quits here
    // Each pair is a time and the change due then. Changes are applied when the registry is read,
    // so one due at 70 shows at the first read from 70 on.
    std::vector<std::pair<double, std::function<void(std::vector<TrayEntry>&)>>> script;
    std::vector<TrayEntry> registry;
    Json stored = nullptr;
    std::vector<std::pair<double, bool>> saves;
    std::vector<std::vector<std::string>> writes;
    int refreshes = 0;
    bool write_fails = false;
    int reads = 0;

    // The callbacks capture this and use the fields without a lock. The World must therefore
    // outlive the parts, and keep is called directly on the test's own thread.
    TrayChoiceParts parts() {
        TrayChoiceParts p;
        p.exe = EXE;
        p.saved = [this] { return stored; };
        p.save = [this](bool v) {
            // Stored as well as recorded, so that later calls of saved see the new value.
            stored = v;
            saves.emplace_back(t, v);
        };
        p.refresh = [this] { ++refreshes; };
        // The clock moves only in sleep, so keep has to sleep between its reads for this to turn
        // true.
        p.stopped = [this] { return t >= end; };
        p.now = [this] { return t; };
        p.sleep = [this](double s) { t += s; };
        p.read = [this] {
            ++reads;
            for (auto& [at, change] : script) {
                if (at <= t && change) {
                    // Cleared once run, so that an event happens a single time; otherwise each
                    // read would push the same entry again.
                    change(registry);
                    change = nullptr;
                }
            }
            return registry;
        };
        p.write = [this](const std::vector<std::string>& keys) {
            // Throws before anything is recorded, which leaves both writes and the registry
            // untouched.
            if (write_fails) throw std::runtime_error("access denied");
            writes.push_back(keys);
            // Later reads then find the entry shown, as they would after a write that worked.
            for (auto& e : registry)
                if (std::find(keys.begin(), keys.end(), e.key) != keys.end()) e.promoted = 1;
        };
        return p;
    }
};

TEST(TrayChoice, AnEntryThatAppearsLateIsSavedWithinAMinute) {
    World w;
    w.script.push_back({70, [](auto& r) { r.push_back(entry("m", EXE, std::nullopt)); }});
    LogCapture log;
    keep(w.parts());
    EXPECT_TRUE(w.writes.empty());
    EXPECT_EQ(w.refreshes, 0);
    ASSERT_EQ(w.saves.size(), 1u);
    EXPECT_FALSE(w.saves[0].second);
    EXPECT_GE(w.saves[0].first, 70);
    // 70 plus one minute: the next read has to find the entry.
    EXPECT_LE(w.saves[0].first, 130);
    EXPECT_FALSE(log.contains("Tray icon"));
}

TEST(TrayChoice, SavedTrueMarksTheNewEntryShownOnce) {
    World w;
    w.stored = true;
    w.script.push_back({4, [](auto& r) { r.push_back(entry("m", EXE, 0)); }});
    LogCapture log;
    keep(w.parts());
    EXPECT_EQ(w.writes, (std::vector<std::vector<std::string>>{{"m"}}));
    EXPECT_EQ(w.refreshes, 1);
    EXPECT_TRUE(log.has_line("Tray icon shown, as for the previous version"));
    EXPECT_TRUE(w.saves.empty());  // already stored as true
    // The division is on integers, so the limit is 4 + 6 + 2 = 12 reads in 400 seconds. That rules
    // out reading every second for the whole run.
    EXPECT_LE(w.reads, 4 + 400 / 60 + 2);
}

TEST(TrayChoice, SavedFalseMarksNothing) {
    World w;
    w.stored = false;
    // The older copy is shown and has the later time, 50 against 10, yet the stored false must
    // outweigh it.
    w.registry = {entry("o", OLD, 1, 50), entry("m", EXE, 0, 10)};
    keep(w.parts());
    EXPECT_TRUE(w.writes.empty());
    EXPECT_TRUE(w.saves.empty());
}

TEST(TrayChoice, ThePlayerHidingTheIconLaterIsSaved) {
    World w;
    w.stored = true;
    w.registry = {entry("m", EXE, 1)};
    w.script.push_back({200, [](auto& r) { r[0].promoted = 0; }});
    keep(w.parts());
    // The stored value was still true when the icon was hidden at 200, but marking it shown again
    // would undo the player's choice.
    EXPECT_TRUE(w.writes.empty());
    ASSERT_EQ(w.saves.size(), 1u);
    EXPECT_FALSE(w.saves[0].second);
    EXPECT_LE(w.saves[0].first, 260);
    EXPECT_EQ(w.stored, false);
}

TEST(TrayChoice, FailuresAreLoggedOrIgnoredAndTheLoopGoesOn) {
    World w;
    w.stored = true;
    w.write_fails = true;
    w.registry = {entry("m", EXE, 0)};
    w.script.push_back({100, [](auto& r) { r[0].promoted = 1; }});
    LogCapture log;
    keep(w.parts());
    EXPECT_TRUE(log.has_line("Tray icon choice not kept: access denied"));
    // A write that failed must not be followed by a refresh.
    EXPECT_EQ(w.refreshes, 0);
    // the saving loop goes on: hidden for now, then shown by the player
    ASSERT_EQ(w.saves.size(), 2u);
    // The stored true first gives way to false, as the icon stayed hidden after the failed write,
    // and returns to true after the change at 100.
    EXPECT_FALSE(w.saves[0].second);
    EXPECT_TRUE(w.saves[1].second);
    EXPECT_GE(w.saves[1].first, 100);

    World broken;
    TrayChoiceParts p = broken.parts();
    // Each read fails here, so keep has to get through to the end at 400 on errors alone and must
    // not save a guess.
    p.read = []() -> std::vector<TrayEntry> { throw std::runtime_error("registry gone"); };
    EXPECT_NO_THROW(keep(p));
    EXPECT_TRUE(broken.saves.empty());
}

TEST(TrayChoice, QuittingEndsTheWaitAtOnce) {
    World w;
    w.end = 0;
    keep(w.parts());
    EXPECT_EQ(w.t, 0);
    // stopped is true from the start, yet one read is expected: keep looks once before it waits,
    // and the wait must not move the clock.
    EXPECT_EQ(w.reads, 1);
}

TEST(TrayChoice, ADevelopmentRunStartsNoThread) {
    World w;
    NamedThread thread = start_tray_choice(w.parts(), false);
    // With no thread running, reads can be looked at without a lock.
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(w.reads, 0);
}

}  // namespace
}  // namespace nim
