#include "nim_files.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct Fault : std::runtime_error {
    Fault() : std::runtime_error("injected") {}
};

class FaultAt {
public:
    explicit FaultAt(std::string step) {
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
            FaultAt fault(step);
            EXPECT_THROW(nim::write_file_atomic(target, "new contents", "state.tmp"), Fault) << step;
        }
        EXPECT_EQ(nim::read_file(target), "old") << step;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : nim::fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary file was left after a failed " << step;
    }
    nim::write_file_atomic(target, "new");
    EXPECT_EQ(nim::read_file(target), "new");
}

TEST(AtomicWrite, NewFilesArePrivateAndExistingModesKept) {
    nim::test::TempDir dir;
    const auto target = dir / "a.json";
    nim::write_file_atomic(target, "1");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(target.c_str(), 0640);
    nim::write_file_atomic(target, "2");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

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
    nim::append_file(dir / "log", "a\n");
    nim::append_file(dir / "log", "b\n");
    EXPECT_EQ(nim::read_file(dir / "log"), "a\nb\n");
}
