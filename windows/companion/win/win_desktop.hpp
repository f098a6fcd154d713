#pragma once
// The Windows layer's Desktop: finding WoW, whether it is in front, and typing into it.
// On this machine it has two bodies, chosen when it is made: a recorder, told whether WoW
// runs and is in front, which keeps what would be typed; and the X11 desktop, which finds
// WoW in /proc and types through XTest into the focused window.
#include "win_seams.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

// What the link server needs of the PC.

// The running WoW client. (pid, started) tells one run from the next.
struct pc_wow_record {
    long long pid = 0;
    std::string started;   // creation time as decimal text, "" when unknown
    std::string exe;       // file name
    std::string folder;    // the exe's folder name, such as "_retail_"
    std::string log_path;  // that folder's Logs\WoWChatLog.txt
    bool link_addon = false;

    bool same_run(const pc_wow_record& other) const { return pid == other.pid && started == other.started; }
    bool operator==(const pc_wow_record&) const = default;
};

// An input's outcome, answered instead of raising for a refusal.
struct [[nodiscard]] input_result {
    bool ok = false;
    std::optional<std::string> error;  // none on success

    static input_result success() { return {true, std::nullopt}; }
    static input_result refused(std::string why) { return {false, std::move(why)}; }
};

// "ENTER", "BACKSPACE" or "CTRL+" and one letter.
using named_key = std::string;

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::optional<pc_wow_record> find_wow() { return std::nullopt; }
    virtual bool wow_in_front(long long /*pid*/) { return false; }
    virtual input_result type_text(const std::string& /*text*/) { return input_result::refused("no desktop"); }
    virtual input_result press_key(const named_key& /*name*/) { return input_result::refused("no desktop"); }
};

// Which body a WindowsDesktop takes on this machine. Windows has the one real body.
enum class DesktopBody {
    recorder,  // records the input; the pretend controls answer everything
    screen,    // the X display of DISPLAY, or the recorder when none opens
};

class WindowsDesktop : public Desktop {
public:
    // Extra WoW executable names (any case; kept case-folded).
    explicit WindowsDesktop(std::vector<std::string> extra_exe_names = {}, WinSeams seams = {},
                            DesktopBody body = DesktopBody::recorder);
    ~WindowsDesktop() override;

    std::optional<pc_wow_record> find_wow() override;
    bool wow_in_front(long long pid) override;
    input_result type_text(const std::string& text) override;
    input_result press_key(const named_key& name) override;
    // One tap of Caps Lock, to undo the toggle of push-to-talk held on that key.
    input_result tap_caps_lock();
    // The process owning the foreground window; none without a window or for pid 0.
    std::optional<long long> foreground_pid();

    const std::vector<std::string>& extra_exe_names() const { return extra_; }
    // Whether the real desktop answers (always on Windows; on this machine, the X11 body).
    bool on_screen() const;

    // This machine's stand-in controls; they also work on the real bodies and win over
    // their answers. Only the recorder keeps inputs.
    struct Input {
        std::string kind;   // "type" or "key"
        std::string value;  // the text as typed, or the key name as pressed
        bool operator==(const Input&) const = default;
    };
    void pretend_wow(std::optional<pc_wow_record> wow);
    void pretend_in_front(bool in_front);
    // Answered by the next find_wow instead of a record (a failing process walk).
    void pretend_lookup_failure(std::optional<std::string> error);
    std::vector<Input> inputs() const;
    void clear_inputs();

private:
    struct State;
    std::vector<std::string> extra_;
    std::unique_ptr<State> state_;
};

}  // namespace nim
