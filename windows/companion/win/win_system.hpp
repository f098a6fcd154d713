#pragma once
// The Windows calls of start-up: processes, Start with Windows, the installer's entry,
// the administrator task, the firewall rule, the uninstaller's model removal, DPI.
#include "win_seams.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* ELEVATE_ARG = "--elevate";
inline constexpr const char* FROM_TASK_ARG = "--from-task";
inline constexpr const char* REMOVE_MODELS = "--remove-models";
inline constexpr const char* ADMIN_TASK_NAME = "Nimbrel (administrator)";
inline constexpr const char* FIREWALL_RULE_NAME = "Nimbrel (Steam Deck link)";
inline constexpr const char* RUN_VALUE_NAME = "Nimbrel";
inline constexpr const char* OLD_RUN_VALUE_NAME = "Nimbrel Companion";

struct ToolResult {
    bool ok = false;
    std::string detail;
};

class WinSystem {
public:
    virtual ~WinSystem() = default;

    // Whether this system can run the PC app at all.
    virtual bool supported() const = 0;
    // The packaged executable, as opposed to a development run from the source folders.
    virtual bool packaged() const = 0;
    virtual fs::path executable_path() const = 0;

    virtual void follow_each_screens_scaling() = 0;
    // Detached, new process group, no inherited handles, the executable's folder as
    // working folder, the environment plus the fresh-start mark. False when it did not start.
    virtual bool start_copy(const fs::path& exe, const std::vector<std::string>& args) = 0;

    virtual std::vector<int> other_copies_of_this_exe() = 0;
    virtual bool end_process(int pid) = 0;
    virtual void keep_installed_version(const fs::path& exe, const std::string& version) = 0;

    virtual bool start_with_windows_enabled() = 0;
    // Throws std::system_error when the Run key cannot be written.
    virtual void set_start_with_windows(bool enabled, bool hidden = true) = 0;

    virtual bool this_process_elevated() = 0;
    virtual ToolResult create_task(const fs::path& exe) = 0;
    virtual bool delete_task() = 0;
    virtual std::optional<fs::path> task_command() = 0;
    virtual bool run_task() = 0;
    virtual ToolResult allow_deck_link(const fs::path& exe) = 0;
    // The firewall rule of allow_deck_link deleted (elevated only).
    virtual ToolResult remove_deck_link_rule() = 0;
    // True only when the system says the rule is there.
    virtual bool deck_link_rule_present() = 0;

    // 0 when every speech-model folder is gone, 1 when files are left.
    virtual int remove_speech_models(const std::optional<fs::path>& result_file) = 0;
};

// What every system's body answers alike: the build's packaging, and the calls that go
// straight to the processes, start-up and uninstaller modules.
class CommonWinSystem : public WinSystem {
public:
    bool supported() const override { return true; }
    bool packaged() const override;
    std::vector<int> other_copies_of_this_exe() override;
    bool end_process(int pid) override;
    void keep_installed_version(const fs::path& exe, const std::string& version) override;
    bool start_with_windows_enabled() override;
    void set_start_with_windows(bool enabled, bool hidden = true) override;
    int remove_speech_models(const std::optional<fs::path>& result_file) override;
};

// False when either is empty; else whether both name one file once made absolute and
// normal ("." and ".." undone, one kind of separator, no trailing one), compared as the
// file system compares names (on Windows ignoring case).
bool same_path(const fs::path& a, const fs::path& b);

// "1" makes a development build's packaged() answer true, for the tests that run an installed
// copy; the packaged build never reads it.
inline constexpr const char* TEST_PACKAGED_VAR = "NIMBREL_TEST_PACKAGED";

// The environment variable that marks a copy started by start_copy.
inline constexpr const char* FRESH_START_MARK = "NIMBREL_FRESH_START";

// This platform's implementation (the stand-in on this machine). The seams reach the
// tools and elevation calls; the app gives none.
std::unique_ptr<WinSystem> make_win_system(WinSeams seams = {});

}  // namespace nim
