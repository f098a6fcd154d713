/*
 * Keeps a make-believe desktop in memory: the pretend setters store a game record, a front flag
 * and a lookup error, the queries answer from them, and typed text and key presses go into one
 * list instead of to a window. One mutex guards all of that state, so one thread can set it while
 * another queries. The two front-window queries need both the flag and a record, so setting just
 * one of them still answers no.
 */
#include "win_desktop.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <mutex>
#include <stdexcept>

namespace nim {

namespace {

// Expects a trimmed, upper-case name, which press_key provides. CTRL+C passes (six characters, the
// prefix, then a letter); CTRL+1 and CTRL+AB do not.
bool known_key(const std::string& name) {
    if (name == "ENTER" || name == "BACKSPACE") return true;
    return name.size() == 6 && name.rfind("CTRL+", 0) == 0 && name[5] >= 'A' && name[5] <= 'Z';
}

}  // namespace

struct WindowsDesktop::State {
    mutable std::mutex mutex;
    std::optional<pc_wow_record> wow;
    bool in_front = false;
    std::optional<std::string> lookup_failure;
    std::vector<Input> inputs;
};

// The seams are accepted but ignored, since no real processes are looked at here.
WindowsDesktop::WindowsDesktop(std::vector<std::string> extra_exe_names, WinSeams) : state_(std::make_unique<State>()) {
    for (const std::string& name : extra_exe_names) extra_.push_back(ascii_lower(name));
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
WindowsDesktop::~WindowsDesktop() = default;

std::optional<pc_wow_record> WindowsDesktop::find_wow() {
    std::lock_guard lock(state_->mutex);
    // A set failure wins over a set record until it is reset with nullopt.
    if (state_->lookup_failure) throw std::runtime_error(*state_->lookup_failure);
    return state_->wow;
}

bool WindowsDesktop::wow_in_front(long long pid) {
    std::lock_guard lock(state_->mutex);
    return state_->in_front && state_->wow && state_->wow->pid == pid;
}

input_result WindowsDesktop::type_text(const std::string& text) {
    std::string typed = text;
    // Each character is replaced on its own, so a CR LF pair is recorded as two spaces.
    for (char& c : typed)
        if (c == '\r' || c == '\n') c = ' ';
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"type", typed});
    return input_result::success();
}

input_result WindowsDesktop::press_key(const named_key& name) {
    const std::string key = ascii_upper(py_strip(name));
    // A refused key leaves no trace in the recorded inputs.
    if (!known_key(key)) return input_result::refused("unknown key " + py_repr(key));
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"key", key});
    return input_result::success();
}

input_result WindowsDesktop::tap_caps_lock() {
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"key", "CAPSLOCK"});
    return input_result::success();
}

std::optional<long long> WindowsDesktop::foreground_pid() {
    std::lock_guard lock(state_->mutex);
    if (state_->in_front && state_->wow) return state_->wow->pid;
    return std::nullopt;
}

void WindowsDesktop::pretend_wow(std::optional<pc_wow_record> wow) {
    std::lock_guard lock(state_->mutex);
    state_->wow = std::move(wow);
}

void WindowsDesktop::pretend_in_front(bool in_front) {
    std::lock_guard lock(state_->mutex);
    state_->in_front = in_front;
}

void WindowsDesktop::pretend_lookup_failure(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->lookup_failure = std::move(error);
}

std::vector<WindowsDesktop::Input> WindowsDesktop::inputs() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputs;
}

void WindowsDesktop::clear_inputs() {
    std::lock_guard lock(state_->mutex);
    state_->inputs.clear();
}

}  // namespace nim
