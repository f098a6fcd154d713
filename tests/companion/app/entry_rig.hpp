#pragma once
// The companion executable run as a program of its own, with its own settings folder and
// control port, and an update address where nothing listens (refused at once, off the
// network).
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_paths.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nim::test {

struct ProcessRun {
    int status = -1;  // exit code, or -1 while running / when killed
    std::string output;
};

class CompanionRun {
public:
    CompanionRun(const fs::path& appdata, int port) : appdata_(appdata), port_(port) {}

    // What a run finds in its environment, over this process's own.
    std::vector<std::pair<std::string, std::string>> variables() const {
        return {{"APPDATA", path_utf8(appdata_)},
                {"HOME", path_utf8(appdata_)},
                {"USERPROFILE", path_utf8(appdata_)},
                {"XDG_CONFIG_HOME", path_utf8(appdata_ / "config")},
                {"LOCALAPPDATA", path_utf8(appdata_ / "local")},
                {"NIMBREL_CONTROL_PORT", std::to_string(port_)},
                {"NIMBREL_LINK_LOOPBACK", "1"},
                {"NIMBREL_TEST_UPDATE_URL", update_url_}};
    }

    // Runs to its end (a minute at most); standard output and error together.
    ProcessRun run(const std::vector<std::string>& args) const {
        ProcessOptions options;
        options.argv = {path_utf8(program())};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        Environment env = current_environment();
        for (const auto& [name, value] : variables()) env_set(env, name, value);
        options.env = std::move(env);
        const ProcessResult r = run_process(options, "", 60.0);
        return {r.timed_out ? -1 : r.exit_code, r.out + r.err};
    }

    Json settings() const {
        return parse_json(read_file(appdata_ / "Nimbrel" / "companion.json").value_or("")).value_or(Json());
    }

    static fs::path exe() { return program_path("NimbrelCompanion"); }
    // Runs a copy elsewhere instead.
    void use_exe(const fs::path& copy) { exe_ = copy; }
    fs::path program() const { return exe_.empty() ? exe() : exe_; }
    const fs::path& appdata() const { return appdata_; }
    int port() const { return port_; }

private:
    fs::path exe_;
    fs::path appdata_;
    int port_;
    std::string update_url_ = "https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/updates/pc.json";
};

}  // namespace nim::test
