#pragma once
// The built executable run as a user runs its self-tests: its own home, the result document
// it writes, and what it printed.
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_paths.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"

#include <map>
#include <string>
#include <vector>

namespace nim::test {

struct Outcome {
    int code = -1;
    Json doc;         // the result document, null when none was written
    std::string log;  // what the executable printed
};

inline Outcome run_companion(const fs::path& home, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const fs::path& result,
                             const fs::path& exe = program_path("NimbrelCompanion")) {
    ProcessOptions o;
    o.argv = {path_utf8(exe)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = current_environment();
    for (const char* name : {"APPDATA", "HOME", "USERPROFILE", "LOCALAPPDATA"}) env_set(*o.env, name, path_utf8(home));
    env_set(*o.env, "XDG_CONFIG_HOME", path_utf8(home / "config"));
    env_set(*o.env, "NIMBREL_MODELS_HOME", path_utf8(home / "models-home"));
    for (const auto& [name, value] : env) env_set(*o.env, name, value);
    o.own_group = true;
    const ProcessResult r = run_process(o, "", 180.0);
    Outcome out;
    out.code = r.timed_out ? -1 : r.exit_code;
    out.log = r.out + r.err;
    out.doc = parse_json(read_file(result).value_or("")).value_or(Json());
    return out;
}

inline std::vector<std::string> keys(const Json& doc) {
    std::vector<std::string> out;
    if (doc.is_object())
        for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace nim::test
