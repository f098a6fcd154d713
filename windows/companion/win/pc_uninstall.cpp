/*
 * Deletes the speech model and GPU pack folders and reports what could not be removed.
 * remove_speech_models leads: speech_folders picks the folders, remove_folders deletes them and
 * looks at the disk again for what survived, and the programs holding those files go to the log
 * and the answer file. Single removals that fail are not reported on the way; only that second
 * look counts.
 */
#include "pc_uninstall.hpp"

#include "nim_log.hpp"
#include "win_env.hpp"

#include <algorithm>
#include <fstream>

namespace nim {
namespace {

// ASCII letters only; other bytes stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_speech_name(const fs::path& name) {
    const std::string n = lower(name.string());
    // "gpu.old" and "GPU-1" match, "gpus" and "gpu2" don't.
    return n == "models" || n == "gpu" || n.rfind("gpu.", 0) == 0 || n.rfind("gpu-", 0) == 0;
}

bool refused(const UninstallFiles& files, const fs::path& p) { return files.refuses && files.refuses(p); }

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // A link whose target is gone still counts as there, and so does an entry whose status can't
    // be read.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool real_folder(const fs::path& p) {
    std::error_code ec;
    // The second test is for reparse points that may show up as a plain directory.
    return fs::symlink_status(p, ec).type() == fs::file_type::directory && !is_link_entry(p);
}

// The entries of a folder, read in full before any goes; empty when it can't be listed.
std::optional<std::vector<fs::path>> list(const fs::path& folder, const UninstallFiles& files) {
    if (files.unlistable && files.unlistable(folder)) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> out;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    // An error midway drops the entries read so far, so a partial list isn't taken for a whole
    // one.
    if (ec) return std::nullopt;
    std::sort(out.begin(), out.end());
    return out;
}

// Children go first, because remove_one_entry takes only an empty folder. A folder that can't be
// listed is treated as empty; if it isn't, its own removal fails and it stays.
void remove_tree(const fs::path& p, const UninstallFiles& files) {
    if (real_folder(p))
        for (const fs::path& entry : list(p, files).value_or(std::vector<fs::path>{})) remove_tree(entry, files);
    if (!refused(files, p)) remove_one_entry(p);
}

void collect_left(const fs::path& p, std::vector<fs::path>& left) {
    if (!real_folder(p)) {
        left.push_back(p);
        return;
    }
    // An empty folder adds nothing here; remove_folders then names the top folder instead.
    for (const fs::path& entry : list(p, {}).value_or(std::vector<fs::path>{})) collect_left(entry, left);
}

}  // namespace

fs::path data_root() {
    const auto local = env_text("LOCALAPPDATA");
    // Going through u8string makes the path read the bytes as UTF-8 and not in the Windows code
    // page.
    return (local ? fs::path(std::u8string(local->begin(), local->end())) : uninstall_home_folder()) / "Nimbrel";
}

std::optional<std::vector<fs::path>> speech_folders(const fs::path& root, const UninstallFiles& files) {
    std::error_code ec;
    const auto status = fs::status(root, ec);
    // Missing (or under a file): nothing to do. A file where the folder would be holds
    // nothing of ours either.
    if (status.type() == fs::file_type::not_found) return std::vector<fs::path>{};
    if (ec) return std::nullopt;
    if (status.type() != fs::file_type::directory) return std::vector<fs::path>{};
    const auto entries = list(root, files);
    if (!entries) return std::nullopt;
    std::vector<fs::path> out;
    for (const fs::path& entry : *entries)
        if (is_speech_name(entry.filename()) && real_folder(entry)) out.push_back(entry);
    return out;
}

std::vector<fs::path> remove_folders(const std::vector<fs::path>& folders, const UninstallFiles& files) {
    std::vector<fs::path> left;
    for (const fs::path& folder : folders) {
        remove_tree(folder, files);
        if (!exists_no_follow(folder)) continue;
        std::vector<fs::path> below;
        collect_left(folder, below);
        if (below.empty()) below.push_back(folder);
        left.insert(left.end(), below.begin(), below.end());
    }
    return left;
}

int remove_speech_models(const std::optional<fs::path>& answer_file, const std::optional<fs::path>& root,
                         const UninstallFiles& files) {
    const fs::path base = root ? *root : data_root();
    const auto folders = speech_folders(base, files);
    std::vector<fs::path> left;
    if (folders) {
        left = remove_folders(*folders, files);
    } else {
        left.push_back(base);  // unlisted, so nothing there is known to be gone
    }
    std::vector<std::string> names;
    if (!left.empty()) {
        names = files.holders ? files.holders(left) : holder_names(left);
        std::string line = "Uninstall: " + std::to_string(left.size()) + " speech model file(s) still in use";
        for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? " by " : ", ") + names[i];
        log_line(line);
    }
    if (answer_file) {
        std::string text;
        for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : "\r\n") + names[i];
        // Binary, so Windows doesn't turn the line break into CR CR LF.
        std::ofstream(*answer_file, std::ios::binary | std::ios::trunc) << text;  // a failed write is ignored
    }
    // Decided by what is left, not by the names: files without a known holder give 1 and an empty
    // answer file.
    return left.empty() ? 0 : 1;
}

}  // namespace nim
