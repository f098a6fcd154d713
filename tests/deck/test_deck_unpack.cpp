/*
 * Checks that update archives are unpacked into a new staging folder or refused with an exact
 * reason: zips for the plugin, xz-compressed tarballs for the package that runs without Decky.
 * Most tests start from a valid entry list, add or spoil one thing, write the archive and pass the
 * unpack call through refusal(), which turns the error into text to compare. Further checks look
 * at the disk, since a refused archive must leave nothing outside its folder. The last tests cover
 * what follows unpacking: file modes, the build number and the owners copied from the installed
 * folder.
 */
#include "deck_update_support.hpp"
#include "nim_deck_updates.hpp"
#include "nim_errors.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nim::deck {
namespace {

using test::ArchiveEntry;
using test::TempDir;

// An empty result means that the call was accepted. Just NimError is caught, so another kind of
// exception escapes and fails the test instead of passing as a refusal.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const NimError& e) {
        return e.what();
    }
    return "";
}

// Uses lstat, so a link reports itself and not its target. The mask keeps the set-id and sticky
// bits, which lets a comparison with 0755 show that they were dropped.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The extra entries are added to a valid plugin zip. The label is also a switch: "no plugin.json"
// makes the test remove an entry instead.
struct ZipCase {
    const char* what;
    std::vector<ArchiveEntry> extra;
    std::string reason;
};

TEST(DeckUnpack, ZipEntriesAreCheckedOnTheirRawNames) {
    // 103 characters, above the 80 that the message quotes, so this case also fixes where the name
    // is cut.
    const std::string long_name = "../" + std::string(100, 'a');
    // Modes are written with their file type, 0120777 being a symbolic link. Bytes that are not
    // UTF-8 are expected as \xff escapes, which keeps the message printable.
    const std::vector<ZipCase> cases = {
        {"dot-dot", {{"nimbrel/../evil", "x"}}, "unexpected path in zip: nimbrel/../evil"},
        {"long dot-dot", {{long_name, "x"}}, "unexpected path in zip: " + long_name.substr(0, 80)},
        {"absolute", {{"/nimbrel/x", "x"}}, "unexpected path in zip: /nimbrel/x"},
        {"backslash", {{"nimbrel\\..\\x", "x"}}, "unexpected path in zip: nimbrel\\..\\x"},
        {"other top folder", {{"other/x", "x"}}, "unexpected path in zip: other/x"},
        {"link", {{"nimbrel/l", "", 0120777, "/etc/passwd"}}, "links are not allowed in the zip"},
        {"no plugin.json", {}, "zip has no plugin.json"},
        {"name not UTF-8", {{"other/\xff\xfe", "x"}}, "unexpected path in zip: other/\\xff\\xfe"},
        {"file as folder", {{"nimbrel/main.py/x", "x"}}, "a file stands where a folder should be: nimbrel/main.py/x"},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto entries = test::plugin_entries(200);
        // The second entry is plugin.json; the check after the loop replaces its body by the same
        // position.
        if (std::string(c.what) == "no plugin.json") entries.erase(entries.begin() + 1);
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        test::write_zip(t / "a.zip", entries);
        EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "staging"); }), c.reason) << c.what;
        // Bad names and links are found by looking through the entries first. The remaining
        // reasons may come up later, so the staging folder is not checked for them.
        if (c.reason.rfind("unexpected", 0) == 0 || c.reason.rfind("links", 0) == 0) {
            EXPECT_FALSE(fs::exists(t / "staging")) << c.what;  // refused before anything is written
        }
        EXPECT_FALSE(fs::exists(t / "evil")) << c.what;
    }
    TempDir t;
    auto entries = test::plugin_entries(200);
    // The structure is right and plugin.json is there, but it names another plugin, so the content
    // must be checked too.
    entries[1].body = R"({"name": "Other"})";
    test::write_zip(t / "a.zip", entries);
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "staging"); }), "zip is not a Nimbrel plugin");
}

TEST(DeckUnpack, ZipModesAreNormalised) {
    TempDir t;
    auto entries = test::plugin_entries(200);
    // Set-user-id with 0710. The two entries after it carry an execute bit for the group alone
    // (0650) and for others alone (0641). With an execute bit a file becomes 0755, without one
    // 0644, whatever the archive says.
    entries.push_back({"nimbrel/bin/tool", "#!/bin/sh\n", 0104710});
    entries.push_back({"nimbrel/bin/group_exec", "x", 0100650});
    entries.push_back({"nimbrel/bin/other_exec", "x", 0100641});
    test::write_zip(t / "a.zip", entries);
    const fs::path root = unpack_plugin_zip(t / "a.zip", t / "staging");
    EXPECT_EQ(root, t / "staging" / "nimbrel");
    EXPECT_EQ(mode_of(root / "main.py"), 0755u);           // archived 0700
    EXPECT_EQ(mode_of(root / "dist" / "index.js"), 0644u);  // archived 0600
    EXPECT_EQ(mode_of(root / "bin" / "tool"), 0755u);       // set-id dropped
    EXPECT_EQ(mode_of(root / "bin" / "group_exec"), 0755u); // any execute bit counts
    EXPECT_EQ(mode_of(root / "bin" / "other_exec"), 0755u);
    EXPECT_EQ(mode_of(root / "dist"), 0755u);
    EXPECT_EQ(*read_file(root / "main.py"), "print('hi')\n");
    // The same archive again: unpacking does not merge into an existing folder, so a caller has to
    // pick a new or removed one.
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "staging"); }), "staging folder already exists");
}

TEST(DeckUnpack, ZipSizeLimitCountsDeclaredAndWrittenBytes) {
    TempDir t;
    auto entries = test::plugin_entries(200);
    // This entry alone, at 5000 bytes, is above the limit of 4000 and is declared truthfully, so
    // it must be refused without being written.
    entries.push_back({"nimbrel/big", std::string(5000, 'x')});
    test::write_zip(t / "a.zip", entries);
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "s1", 4000); }), "zip unpacks too big");
    EXPECT_FALSE(fs::exists(t / "s1" / "nimbrel" / "big"));
    // The directory understates the size: the written bytes cross the limit.
    entries.back().declared = 10;
    test::write_zip(t / "b.zip", entries);
    // The declared 10 bytes keep the sum under 4000, so the first check lets the archive through
    // and the count kept while writing has to stop it.
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "b.zip", t / "s2", 4000); }), "zip unpacks too big");
    // Under the default limit the same archive is not too big, whatever else may be said about it.
    EXPECT_NE(refusal([&] { unpack_plugin_zip(t / "b.zip", t / "s3"); }), "zip unpacks too big");
    // Exactly at the limit is still allowed.
    entries.back().declared = -1;
    // The sum of the real body sizes, which a.zip declares truthfully. A limit of total passes and
    // total - 1 is refused, which pins the comparison to "more than".
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.body.size();
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "s4", total); }), "");
    EXPECT_EQ(refusal([&] { unpack_plugin_zip(t / "a.zip", t / "s5", total - 1); }), "zip unpacks too big");
}

TEST(DeckUnpack, BrokenZipsAreRefused) {
    TempDir t;
    test::write_zip(t / "a.zip", test::plugin_entries(200));
    const std::string good = *read_file(t / "a.zip");
    std::string renamed = good;
    // The local name of the first file differs from its central name.
    const auto at = renamed.find("nimbrel/main.py");
    // In a zip the local headers stand before the central directory, so the first match is the
    // local name and the central one stays as it was.
    ASSERT_NE(at, std::string::npos);
    // Both names are 15 characters long, so offsets and lengths in the rest of the file still hold
    // and the differing name is the sole defect.
    renamed.replace(at, 15, "nimbrel/../x.py");
    // The cuts remove the end of the file, where a zip keeps the record that leads to its
    // directory.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""}, {"garbage", std::string(4000, 'z')}, {"truncated", good.substr(0, good.size() / 2)},
        {"cut end", good.substr(0, good.size() - 3)}, {"local name differs", renamed}};
    for (const auto& [what, bytes] : cases) {
        TempDir u;
        std::ofstream(u / "z.zip", std::ios::binary) << bytes;
        // The wording is left open, as it depends on where reading breaks off; what counts is that
        // a NimError comes out.
        EXPECT_NE(refusal([&] { unpack_plugin_zip(u / "z.zip", u / "staging"); }), "") << what;
        EXPECT_FALSE(fs::exists(u / "x.py")) << what;
        // Where nimbrel/../x.py would land if the local name were used below the staging folder.
        EXPECT_FALSE(fs::exists(u / "staging" / "x.py")) << what;
    }
}

// Same shape as ZipCase, with the label again choosing a removal. Packages may hold symbolic
// links, unlike plugin zips, so most of these cases are about where a link leads.
struct TarCase {
    const char* what;
    std::vector<ArchiveEntry> extra;
    std::string reason;
};

TEST(DeckUnpack, PackageMembersAreChecked) {
    // By its text, nimbrel/b -> a/.. is nimbrel itself. With nimbrel/a -> .. it ends above the
    // staging folder. The reversed case has b come first, so adding a link must also be checked
    // against targets already accepted; the later member is then the one named.
    const std::vector<TarCase> cases = {
        {"dot-dot", {{"nimbrel/../x", "x"}}, "unexpected path in package: nimbrel/../x"},
        {"other top", {{"else/x", "x"}}, "unexpected path in package: else/x"},
        {"hard link", {{"nimbrel/h", "", 0100644, "nimbrel/version.json", true}}, "unexpected entry in package: nimbrel/h"},
        {"device", {{"nimbrel/dev", "", 020644}}, "unexpected entry in package: nimbrel/dev"},
        {"fifo", {{"nimbrel/fifo", "", 010644}}, "unexpected entry in package: nimbrel/fifo"},
        {"absolute link", {{"nimbrel/l", "", 0120777, "/etc/passwd"}}, "unsafe entry in package: absolute link target in nimbrel/l"},
        {"link outside", {{"nimbrel/plugin/l", "", 0120777, "../../../etc"}}, "unsafe entry in package: link leads outside the folder in nimbrel/plugin/l"},
        {"no version.json", {}, "package has no plugin.json or version.json"},
        // A link judged by its text alone may lead out through another link.
        {"link through a link", {{"nimbrel/a", "", 0120777, ".."}, {"nimbrel/b", "", 0120777, "a/.."}},
         "unsafe entry in package: link leads through another link in nimbrel/b"},
        {"link made a link later", {{"nimbrel/b", "", 0120777, "a/.."}, {"nimbrel/a", "", 0120777, ".."}},
         "unsafe entry in package: link leads through another link in nimbrel/a"},
        {"link through a link deeper", {{"nimbrel/a", "", 0120777, "plugin"}, {"nimbrel/b", "", 0120777, "a/../../.."}},
         "unsafe entry in package: link leads outside the folder in nimbrel/b"},
        {"link through a link inside", {{"nimbrel/a", "", 0120777, "plugin"}, {"nimbrel/b", "", 0120777, "a/x"}},
         "unsafe entry in package: link leads through another link in nimbrel/b"},
        {"written through a link", {{"nimbrel/l", "", 0120777, "plugin"}, {"nimbrel/l/x", "x"}},
         "unsafe entry in package: written through a link: nimbrel/l/x"},
        {"file as folder", {{"nimbrel/version.json/x", "x"}},
         "unsafe entry in package: a file stands where a folder should be: nimbrel/version.json/x"},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto entries = test::package_entries(200, 200);
        if (std::string(c.what) == "no version.json")
            std::erase_if(entries, [](const ArchiveEntry& e) { return e.name == "nimbrel/version.json"; });
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        test::write_tar_xz(t / "p.tar.xz", entries);
        EXPECT_EQ(refusal([&] { unpack_standalone_tarball(t / "p.tar.xz", t / "staging"); }), c.reason) << c.what;
        // Refused before anything is made, but for what only writing finds.
        if (std::string(c.what) != "no version.json" && std::string(c.what) != "written through a link") {
            EXPECT_FALSE(fs::exists(t / "staging")) << c.what;
        }
        // With nimbrel/l -> plugin, writing nimbrel/l/x would create this file, so its absence
        // shows that the link was not followed.
        EXPECT_FALSE(fs::exists(t / "staging" / "nimbrel" / "plugin" / "x")) << c.what;
    }
    TempDir t;
    auto entries = test::package_entries(200, 200);
    // plugin.json and version.json are both present, so the archive passes that check and fails
    // for want of the bundled interpreter.
    std::erase_if(entries, [](const ArchiveEntry& e) { return e.name == "nimbrel/runtime/bin/python3"; });
    test::write_tar_xz(t / "p.tar.xz", entries);
    EXPECT_EQ(refusal([&] { unpack_standalone_tarball(t / "p.tar.xz", t / "staging"); }),
              "package is not the Decky-free Nimbrel");
    // The same archive under a limit of 50 bytes: the size is now the reason given, ahead of the
    // missing interpreter.
    EXPECT_EQ(refusal([&] { unpack_standalone_tarball(t / "p.tar.xz", t / "s2", 50); }), "package unpacks too big");
    std::ofstream(t / "junk.tar.xz") << "not an archive";
    EXPECT_NE(refusal([&] { unpack_standalone_tarball(t / "junk.tar.xz", t / "s3"); }), "");
}

TEST(DeckUnpack, PackagePermissionsAndInsideLinks) {
    TempDir t;
    auto entries = test::package_entries(200, 200);
    // Set-user-id and set-group-id with 0777: both special bits go, and so does write access for
    // group and others.
    entries.push_back({"nimbrel/setuid", "x", 0106777});
    // 0474 gives execute to the group but not to the owner, and the result is 0644. Here the
    // owner's bit decides, while in a plugin zip the group's would have been enough.
    entries.push_back({"nimbrel/group_exec", "x", 0100474});
    entries.push_back({"nimbrel/plugin/same", "", 0120777, "plugin.json"});
    test::write_tar_xz(t / "p.tar.xz", entries);
    const fs::path root = unpack_standalone_tarball(t / "p.tar.xz", t / "staging");
    EXPECT_EQ(mode_of(root / "setuid"), 0755u);
    EXPECT_EQ(mode_of(root / "group_exec"), 0644u);
    // A link that stays inside is kept with its relative target unchanged, so it still holds after
    // the staging folder is moved into place.
    EXPECT_EQ(fs::read_symlink(root / "plugin" / "same"), "plugin.json");
    EXPECT_EQ(mode_of(root / "standalone" / "host.py"), 0755u);
}

TEST(DeckUnpack, StandaloneBuildMustMatchItsVersionFile) {
    // The plugin inside is build 200 in both rounds. A version file stating 300 gives -1, meaning
    // no usable build; one stating 200 gives 200.
    for (const long long stated : {300LL, 200LL}) {
        TempDir t;
        test::make_plugin_folder(t / "app" / "plugin", 100);
        test::write_tar_xz(t / "p.tar.xz", test::package_entries(200, stated));
        // Makes the updater's own unpack and build steps callable from the test, in the order in
        // which one feeds the other.
        struct Probe : StandaloneUpdater {
            using StandaloneUpdater::StandaloneUpdater;
            long long build(const fs::path& archive, const fs::path& staging) {
                return build_of_(unpack_(archive, staging));
            }
        };
        UpdaterOptions o;
        // Does nothing, so no swap can be launched from this test.
        o.apply = [](const fs::path&, const fs::path&, const fs::path&) {};
        Probe p(t / "app", t / "data", t / "config", o);
        EXPECT_EQ(p.build(t / "p.tar.xz", t / "staging"), stated == 200 ? 200 : -1);
        EXPECT_EQ(p.update_url(), STANDALONE_URL);
    }
}

TEST(DeckUnpack, CopyOwnersFollowsTheInstalledEntriesAndNoLinks) {
    // Giving a file to another user is reserved to root, so without it the test is skipped, not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir t;
    fs::create_directories(t / "old" / "bin");
    fs::create_directories(t / "new" / "bin" / "deep");
    fs::create_directories(t / "new" / "dist");
    std::ofstream(t / "new" / "bin" / "deep" / "f") << "x";
    std::ofstream(t / "target") << "x";
    // Points outside the new folder to a file owned by root. Following the link while changing
    // owners would hand that file to another user.
    fs::create_symlink(t / "target", t / "new" / "bin" / "link");
    ASSERT_EQ(::chown((t / "old").c_str(), 0, 0), 0);
    // The old folder belongs to root and its bin to nobody, so the two sources of ownership can be
    // told apart below.
    ASSERT_EQ(::chown((t / "old" / "bin").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    copy_owners(t / "old", t / "new");
    auto owner = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    EXPECT_EQ(owner(t / "new"), 0u);
    EXPECT_EQ(owner(t / "new" / "bin"), nobody->pw_uid);
    // The old folder has no bin/deep, so entries below it take the owner of the nearest installed
    // folder, bin.
    EXPECT_EQ(owner(t / "new" / "bin" / "deep" / "f"), nobody->pw_uid);
    EXPECT_EQ(owner(t / "new" / "bin" / "link"), nobody->pw_uid);
    EXPECT_EQ(owner(t / "target"), 0u);  // the link was not followed
    EXPECT_EQ(owner(t / "new" / "dist"), 0u);  // no installed entry: the folder's owner
    copy_owners(t / "missing", t / "new");  // nothing to follow: nothing done
}

}  // namespace
}  // namespace nim::deck
