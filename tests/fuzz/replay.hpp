#pragma once
// Replays a fuzz target's seeds and saved crash inputs (tests/fuzz/corpus/<name>/ and
// tests/fuzz/regressions/<name>/, where the fuzz stage keeps what it finds) in the
// ordinary test run.
#include "test_support.hpp"
#include "nim_files.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace nim::fuzz {

using Target = std::function<void(const std::uint8_t*, std::size_t)>;

// Seeds run here; each crash input runs in a child process of its own, so one that still
// crashes fails the test, naming its file, instead of ending the whole run. The number
// of inputs run.
inline std::size_t replay_inputs(const std::string& name, const Target& run) {
    namespace fs = std::filesystem;
    const fs::path root = nim::test::test_data() / "fuzz";
    std::size_t ran = 0;
    const auto each = [&](const fs::path& folder, const std::function<void(const std::string&, const fs::path&)>& f) {
        if (!fs::is_directory(folder)) return;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            f(read_file(entry.path()).value_or(""), entry.path());
            ++ran;
        }
    };
    each(root / "corpus" / name, [&](const std::string& data, const fs::path&) {
        run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    });
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    each(root / "regressions" / name, [&](const std::string& data, const fs::path& path) {
        EXPECT_EXIT(
            {
                run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "crash input " << path;
    });
    return ran;
}

}  // namespace nim::fuzz
