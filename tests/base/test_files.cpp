/*
 * Runs the file helpers on real files in a temporary folder per test, covering atomic writes,
 * reads with a status, streamed output, reads at offsets and memory maps. Failures come from a
 * hook that throws at a named write step, or from the layout on disk, such as a folder where a
 * file should be. After a failed write the tests check that the old contents are intact and, where
 * a temporary is involved, that it is gone. The hook stays set until it is cleared, so the object
 * that installs it also removes it.
 */
#include "nim_files.hpp"
#include "nim_write_via.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

// A type of its own, so EXPECT_THROW can tell the injected fault from a real file error, which
// arrives as std::system_error.
struct Fault : std::runtime_error {
    Fault() : std::runtime_error("injected") {}
};

// Makes one write step fail for as long as the object lives. The destructor sets an empty hook
// rather than the one before, so two of these must not overlap.
class FaultAt {
public:
    explicit FaultAt(std::string step) {
        // The step name is moved into the lambda, so the hook does not depend on the constructor's
        // argument after it returns.
        nim::set_write_fault_hook([step = std::move(step)](std::string_view s, const nim::fs::path&) {
            if (s == step) throw Fault();
        });
    }
    ~FaultAt() { nim::set_write_fault_hook({}); }
};

}  // namespace

TEST(AtomicWrite, EveryFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    nim::test::TempDir dir;
    const auto target = dir / "state.json";
    nim::write_file_atomic(target, "old");
    for (const char* step : {"open", "write", "sync", "rename"}) {
        {
            // The inner scope ends the fault before the checks below, so they and the next round
            // start without a hook.
            FaultAt fault(step);
            EXPECT_THROW(nim::write_file_atomic(target, "new contents", "state.tmp"), Fault) << step;
        }
        EXPECT_EQ(nim::read_file(target), "old") << step;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : nim::fs::directory_iterator(dir.path())) ++entries;
        // One entry means that only the target is there; a leftover temporary would make it two.
        EXPECT_EQ(entries, 1u) << "a temporary file was left after a failed " << step;
    }
    // A write without a fault still works after four failed ones, so the failures left nothing
    // behind that blocks it.
    nim::write_file_atomic(target, "new");
    EXPECT_EQ(nim::read_file(target), "new");
}

TEST(AtomicWrite, NewFilesArePrivateAndExistingModesKept) {
    NIM_SKIP_ON_WINDOWS("a file's POSIX mode bits: a new Windows file takes its folder's rights");
    nim::test::TempDir dir;
    const auto target = dir / "a.json";
    // Masks the mode to the permission bits, so the comparisons see nothing else.
    const auto mode = [&] { return nim::fs::status(target).permissions() & nim::fs::perms::all; };
    nim::write_file_atomic(target, "1");
    EXPECT_EQ(mode(), nim::fs::perms(0600));
    // A mode different from the 0600 of a new file, so the last check fails if a rewrite falls
    // back to the default.
    nim::fs::permissions(target, nim::fs::perms(0640));
    nim::write_file_atomic(target, "2");
    EXPECT_EQ(mode(), nim::fs::perms(0640));
}

// The missing parent is not created for the caller; the write throws instead.
TEST(AtomicWrite, MissingFolderIsAnError) {
    nim::test::TempDir dir;
    EXPECT_THROW(nim::write_file_atomic(dir / "no" / "x.json", "1"), std::system_error);
}

TEST(ReadFile, TellsMissingFromUnreadable) {
    nim::test::TempDir dir;
    EXPECT_EQ(nim::read_file_status(dir / "none").status, nim::ReadStatus::missing);
    // A folder where a file is expected cannot be read.
    nim::fs::create_directory(dir / "folder");
    EXPECT_EQ(nim::read_file_status(dir / "folder").status, nim::ReadStatus::unreadable);
    // The first append creates the file, the second adds to its end.
    nim::append_file(dir / "log", "a\n");
    nim::append_file(dir / "log", "b\n");
    EXPECT_EQ(nim::read_file(dir / "log"), "a\nb\n");
}

TEST(WriteViaTemp, ReplacesAndAFailedReplaceKeepsTheOldFile) {
    nim::test::TempDir dir;
    const auto target = dir / "store.json", temp = dir / "store.json.new";
    nim::write_via_temp(target, temp, "old");
    EXPECT_EQ(nim::read_file(target), "old");
    EXPECT_FALSE(nim::fs::exists(temp));
    // a folder in the temporary's place: nothing can be written, the old file stays
    nim::fs::create_directory(temp);
    // With a file inside, the folder cannot be cleared away by a plain remove of the temporary's
    // path.
    nim::write_file_atomic(temp / "inside", "x");
    EXPECT_THROW(nim::write_via_temp(target, temp, "new"), std::system_error);
    EXPECT_EQ(nim::read_file(target), "old");
    // Frees the path, because the next case needs a temporary that can be written and fails only
    // at the rename.
    nim::fs::remove_all(temp);
    // a full folder in the target's place: the rename fails, the temporary goes
    const auto folder_target = dir / "taken";
    nim::fs::create_directory(folder_target);
    nim::write_file_atomic(folder_target / "inside", "x");
    try {
        nim::write_via_temp(folder_target, temp, "new");
        ADD_FAILURE() << "replaced a folder";
    } catch (const std::system_error& e) {
        // rfind with position 0 checks that the message starts with this text. What follows is the
        // system's own wording, which differs between platforms.
        EXPECT_EQ(std::string(e.what()).rfind("could not replace " + folder_target.string(), 0), 0u) << e.what();
    }
    EXPECT_FALSE(nim::fs::exists(temp));
    EXPECT_EQ(nim::read_file(folder_target / "inside"), "x");
}

TEST(OutFile, ReplacesOrAppendsAndNamesTheFileInItsErrors) {
    nim::test::TempDir dir;
    const auto path = dir / "part";
    {
        nim::OutFile f(path);
        f.write("one ");
        f.write("two");
        f.sync();
        f.close();
        EXPECT_FALSE(f.is_open());
    }
    { nim::OutFile(path, nim::OutFile::Mode::append).write(" three"); }
    // The appending object was never closed by hand, so this also checks that its data is in the
    // file once the object is destroyed.
    EXPECT_EQ(nim::read_file(path), "one two three");
    { nim::OutFile(path).write("new"); }
    // Without a mode the earlier text is replaced: nothing of "one two three" remains.
    EXPECT_EQ(nim::read_file(path), "new");
    try {
        nim::OutFile f(dir / "no such folder" / "part");
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()).rfind("could not open " + (dir / "no such folder" / "part").string(), 0), 0u);
    }
}

TEST(InFile, ReadsAtOffsetsShortAtTheEndAndNothingPastIt) {
    nim::test::TempDir dir;
    const auto path = dir / "log.txt";
    nim::write_file_atomic(path, "0123456789");
    std::error_code ec;
    // Declared outside the inner scope so that it outlives the open file and can be compared after
    // the replace.
    std::optional<nim::FileInfo> info;
    {
        const nim::InFile f(path, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(f.is_open());
        struct Case {
            std::uint64_t offset;
            std::size_t size;
            std::string expected;
        };
        // A read across the end is short: 10 bytes from offset 8 give "89". At or past the end it
        // gives nothing and no error. The largest offset is 2^64-3; adding its size of 5 would
        // wrap round to 2, so a bounds check done by plain addition would wrongly find data.
        for (const Case& c : {Case{0, 4, "0123"}, Case{6, 4, "6789"}, Case{8, 10, "89"}, Case{10, 5, ""},
                              Case{1000, 5, ""}, Case{~std::uint64_t{0} - 2, 5, ""}, Case{3, 0, ""}}) {
            std::string buf(c.size, '\0');
            const std::size_t got = f.read_at(c.offset, buf.data(), buf.size(), ec);
            EXPECT_FALSE(ec) << c.offset;
            EXPECT_EQ(buf.substr(0, got), c.expected) << c.offset;
        }
        info = f.info(ec);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->regular);
        EXPECT_EQ(info->size, 10u);
        const auto by_path = nim::file_info(path);
        ASSERT_TRUE(by_path);
        // Open handle and path have to agree on the identity, or a caller could not tell whether
        // the path still names the file it holds open.
        EXPECT_EQ(by_path->id, info->id);
        EXPECT_EQ(by_path->mtime_ns, info->mtime_ns);
    }
    // a replace is another file (once closed: Windows replaces no file held open)
    nim::write_file_atomic(path, "0123456789");
    EXPECT_NE(nim::file_info(path)->id, info->id);
    EXPECT_FALSE(nim::file_info(dir.path())->regular);
    EXPECT_FALSE(nim::file_info(dir / "missing"));

    const nim::InFile missing(dir / "missing", ec);
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(MappedFile, MapsBytesAnEmptyFileAndTellsWhatFailed) {
    nim::test::TempDir dir;
    // The length is given because the bytes contain a zero, where a plain C string would end after
    // "ab".
    nim::write_file_atomic(dir / "model.bin", std::string("ab\0c", 4));
    const nim::MappedFile mapped(dir / "model.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size()),
              std::string("ab\0c", 4));
    nim::release_mapped(mapped.bytes());
    EXPECT_EQ(mapped.bytes()[3], 'c');  // released pages read back from the file

    nim::write_file_atomic(dir / "empty.bin", "");
    // The system refuses to map zero bytes, so an empty file needs its own path and yields an
    // empty range, not an error.
    EXPECT_TRUE(nim::MappedFile(dir / "empty.bin").bytes().empty());

    try {
        nim::MappedFile m(dir / "missing.bin");
        ADD_FAILURE() << "mapped a missing file";
    } catch (const nim::MappedFile::Error& e) {
        // The error carries the step next to the code, so a failed open can be told from a failure
        // later on.
        EXPECT_EQ(e.step(), nim::MappedFile::Step::open);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()).rfind("cannot open " + (dir / "missing.bin").string(), 0), 0u) << e.what();
    }
}
