/*
 * Holds the file handling common to the systems: the test hooks, the names of temporary files, and
 * the cleanup of those a dead process left. The whole-file reads go through read_file_tail, which
 * asks the read hook before the system's body opens anything. temp_beside builds the names that
 * remove_leftover_temps parses, so the two must change together. Hooks are copied under one mutex
 * and called after its release, so a hook may itself set a hook without deadlock.
 */
#include "nim_files.hpp"

#include "nim_files_body.hpp"

#include <atomic>
#include <mutex>

namespace nim {
namespace {

std::mutex g_hook_mutex;
WriteFaultHook g_hook;
ReadFaultHook g_read_hook;  // under g_hook_mutex

// Digits only, few enough for a long long; -1 otherwise. On the system's own characters,
// so a name that is not text on this system is simply not one of ours.
template <typename Char>
long long digits_value(std::basic_string_view<Char> s) {
    // 18 digits stay below 10^18, which a long long holds, so the loop can't overflow.
    if (s.empty() || s.size() > 18) return -1;
    long long value = 0;
    for (const Char c : s) {
        if (c < Char('0') || c > Char('9')) return -1;
        value = value * 10 + (c - Char('0'));
    }
    return value;
}

}  // namespace

namespace files_body {

void fault_point(std::string_view step, const fs::path& path) {
    WriteFaultHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(step, path);
}

fs::path temp_beside(const fs::path& target, std::string_view tmp_name) {
    static std::atomic<unsigned> counter{0};
    fs::path name = target.filename();
    if (tmp_name.empty()) {
        name += ".tmp";
    } else {
        name = fs::path(tmp_name);
    }
    // For target state.json, no tmp_name, process 42 and a first call, the name is
    // state.json.tmp.42.0.
    name += "." + std::to_string(current_process_id()) + "." + std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

}  // namespace files_body

void set_write_fault_hook(WriteFaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void set_read_fault_hook(ReadFaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_read_hook = std::move(hook);
}

ReadResult read_file_tail(const fs::path& path, std::size_t max_bytes, bool* cut) {
    // Set first, so an early return through the hook leaves cut defined.
    if (cut) *cut = false;
    ReadFaultHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_read_hook;
    }
    if (hook) {
        if (const std::error_code ec = hook(path)) {
            ReadResult r;
            r.error = ec;
            r.status = ReadStatus::unreadable;
            return r;
        }
    }
    return files_body::read_tail(path, max_bytes, cut);
}

ReadResult read_file_status(const fs::path& path) { return read_file_tail(path, 0); }

std::optional<std::string> read_file(const fs::path& path) {
    ReadResult r = read_file_status(path);
    if (r.status != ReadStatus::ok) return std::nullopt;
    return std::move(r.data);
}

std::size_t remove_leftover_temps(const fs::path& folder, std::string_view tmp_name) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    using Native = fs::path::string_type;
    // The dot belongs to the prefix, so tmp_name "state" doesn't take in "state2.42.0".
    const Native prefix = fs::path(tmp_name).native() + Native(1, '.');
    // A folder that can't be opened or read on sets ec, which ends the loop with the count so far.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path().filename();
        const Native& name = file.native();
        // tmp_name "." pid "." counter, as write_file_atomic names them
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::basic_string_view<fs::path::value_type> rest(name.data() + prefix.size(), name.size() - prefix.size());
        const auto dot = rest.find('.');
        if (dot == rest.npos) continue;
        const long long pid = digits_value(rest.substr(0, dot));
        // A further dot in the last part fails the digit test, so "state.42.0.bak" is left alone.
        if (pid < 0 || digits_value(rest.substr(dot + 1)) < 0) continue;
        // If the dead writer's id now belongs to another running process, the file stays until a
        // later call.
        if (pid == files_body::current_process_id() || files_body::process_runs(pid)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) ++removed;
    }
    return removed;
}

}  // namespace nim
