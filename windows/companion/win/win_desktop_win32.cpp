/*
 * Finds the running game in the process list, tells which process owns the foreground window, and
 * types text or presses keys through SendInput. The input methods pass send_input as the sender to
 * shared helpers, while a recorder body stores the input in a list. Lookups check the pretend
 * state under the mutex first and let go of it before asking Windows. The seams and the recorder
 * flag are set in the constructor and not changed later, so they are read without the lock.
 */
#include "win_desktop.hpp"

#include "win_keys.hpp"
#include "win_processes.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace nim {

#ifdef _WIN64
static_assert(sizeof(INPUT) == 40, "SendInput takes the whole INPUT record, its union as large as MOUSEINPUT");
#endif

namespace {

// Sends the whole batch in one call, so that other keyboard or mouse input can't land between its
// events. The count returned can be lower than the number of records.
SendOutcome send_input(const std::vector<KeyRecord>& records) {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = records[i].vk;
        inputs[i].ki.wScan = records[i].scan;
        inputs[i].ki.dwFlags = records[i].flags;
        inputs[i].ki.time = 0;
        inputs[i].ki.dwExtraInfo = 0;
    }
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    // The error code has a meaning only when fewer events were sent than asked for.
    const DWORD error = GetLastError();  // this thread's, right after the call
    return {sent, error};
}

// Gives 0 when the key has no scan code.
std::uint16_t scan_code(std::uint16_t vk) { return static_cast<std::uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); }

input_result result_of(const std::optional<std::string>& error) {
    return error ? input_result::refused(*error) : input_result::success();
}

}  // namespace

// The pretend controls of this machine's stand-in also work here and win over the real answers.
// The recorder (what the shared suites take) keeps the input instead of sending it, as on
// this machine: tests running side by side must not type into each other's windows.
struct WindowsDesktop::State {
    // Either hook may be empty: without wow_candidate every process is considered, and without
    // link_addon_installed the record's link_addon is false.
    WinSeams seams;
    bool records = false;
    mutable std::mutex mutex;
    // Tells a pretended "no game running" (true with an empty record) from "nothing pretended, ask
    // Windows". Once set it stays set.
    bool pretend_wow = false;
    std::optional<pc_wow_record> wow;
    // Three states: nullopt asks Windows (or answers none in a recorder), true and false override
    // it. pretend_in_front can't bring nullopt back.
    std::optional<bool> in_front;
    std::optional<std::string> lookup_failure;
    std::vector<Input> inputs;
};

WindowsDesktop::WindowsDesktop(std::vector<std::string> extra_exe_names, WinSeams seams, DesktopBody body)
    : state_(std::make_unique<State>()) {
    state_->seams = std::move(seams);
    state_->records = body == DesktopBody::recorder;
    for (const std::string& name : extra_exe_names) extra_.push_back(ascii_lower(name));
}

WindowsDesktop::~WindowsDesktop() = default;

bool WindowsDesktop::on_screen() const { return !state_->records; }

std::optional<pc_wow_record> WindowsDesktop::find_wow() {
    {
        // The lock ends with this block, so the process walk and the hooks run without holding it.
        std::lock_guard lock(state_->mutex);
        if (state_->lookup_failure) throw std::runtime_error(*state_->lookup_failure);
        if (state_->pretend_wow || state_->records) return state_->wow;
    }
    for (const ProcessEntry& entry : list_processes()) {
        // Asked before the name test, so a process the hook turns down is skipped even when its
        // name matches.
        if (state_->seams.wow_candidate && !state_->seams.wow_candidate(entry.pid)) continue;
        bool match = wow_exe_name(entry.exe);
        // The extra names are tried only when the built-in ones fail, and the loop ends at the
        // first match.
        for (std::size_t i = 0; !match && i < extra_.size(); ++i) match = same_file_name(entry.exe, extra_[i]);
        if (!match) continue;
        const auto [path, created] = process_details(entry.pid);
        if (!path) continue;  // gone, not ours to open, or a path past the buffer
        const std::filesystem::path folder = path->parent_path();
        pc_wow_record record;
        record.pid = entry.pid;
        // An empty text means the start time is unknown; a time of 0 counts as unknown too.
        record.started = created && *created != 0 ? std::to_string(*created) : "";
        record.exe = entry.exe;
        // For C:\Games\_retail_\Wow.exe the folder is just _retail_, while log_path is the full
        // C:\Games\_retail_\Logs\WoWChatLog.txt.
        record.folder = narrow(folder.filename().wstring());
        record.log_path = narrow((folder / L"Logs" / L"WoWChatLog.txt").wstring());
        record.link_addon = state_->seams.link_addon_installed && state_->seams.link_addon_installed(folder);
        return record;
    }
    return std::nullopt;
}

std::optional<long long> WindowsDesktop::foreground_pid() {
    {
        std::lock_guard lock(state_->mutex);
        // A recorder stops here even with nothing pretended, so the windows really open on the PC
        // don't affect its answer.
        if (state_->in_front || state_->records) {
            if (state_->in_front.value_or(false) && state_->wow) return state_->wow->pid;
            return std::nullopt;
        }
    }
    HWND window = GetForegroundWindow();
    // Windows can have no foreground window for a moment, for example while activation moves
    // between windows.
    if (!window) return std::nullopt;
    // Stays 0 if the window is gone by the time of the next call, which the check after it relies
    // on.
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return std::nullopt;
    return static_cast<long long>(pid);
}

// Goes through foreground_pid, so the pretend state counts here too. The answer holds only for the
// moment of the call.
bool WindowsDesktop::wow_in_front(long long pid) {
    const auto front = foreground_pid();
    return front && *front == pid;
}

input_result WindowsDesktop::type_text(const std::string& text) {
    if (state_->records) {
        std::string typed = text;
        for (char& c : typed)
            if (c == '\r' || c == '\n') c = ' ';
        std::lock_guard lock(state_->mutex);
        state_->inputs.push_back({"type", typed});
        return input_result::success();
    }
    return result_of(send_text(text, send_input, [] { Sleep(2); }));
}

input_result WindowsDesktop::press_key(const named_key& name) {
    const std::string key = normal_key_name(name);
    // Looked up before the recorder branch, so a recorder refuses the same unknown names as a body
    // that really sends.
    const auto records = named_key_records(key, scan_code);
    if (!records) return input_result::refused(unknown_key_error(key));
    if (state_->records) {
        std::lock_guard lock(state_->mutex);
        state_->inputs.push_back({"key", key});
        return input_result::success();
    }
    return result_of(send_records(*records, send_input));
}

// Builds the tap straight from the virtual key, without the name lookup press_key does.
input_result WindowsDesktop::tap_caps_lock() {
    if (state_->records) {
        std::lock_guard lock(state_->mutex);
        state_->inputs.push_back({"key", "CAPSLOCK"});
        return input_result::success();
    }
    return result_of(send_records(vk_tap(VK_CAPITAL_KEY, {}, scan_code), send_input));
}

void WindowsDesktop::pretend_wow(std::optional<pc_wow_record> wow) {
    std::lock_guard lock(state_->mutex);
    state_->pretend_wow = true;
    state_->wow = std::move(wow);
}

void WindowsDesktop::pretend_in_front(bool in_front) {
    std::lock_guard lock(state_->mutex);
    state_->in_front = in_front;
}

// Passing nullopt ends the failure and lets find_wow answer again.
void WindowsDesktop::pretend_lookup_failure(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->lookup_failure = std::move(error);
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<WindowsDesktop::Input> WindowsDesktop::inputs() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputs;
}

void WindowsDesktop::clear_inputs() {
    std::lock_guard lock(state_->mutex);
    state_->inputs.clear();
}

}  // namespace nim
