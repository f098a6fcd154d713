#pragma once
// A system-wide keyboard listener for the command line's push-to-talk: each press and
// release with the key's character on a US layout, when it has one. On the Deck it reads
// the input-event records of the keyboards under /dev/input (which needs root).
#include "nim_thread.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim {

struct KeyEvent {
    bool pressed = false;                 // false: released
    std::optional<std::string> character;  // none: a key without one (Shift, F1, ...)
};

class KeyListener {
public:
    virtual ~KeyListener() = default;
    // Reports every key event until stop is set or every source ended.
    virtual void run(const std::function<void(const KeyEvent&)>& on_key, const StopEvent& stop) = 0;
};

// The character of a Linux key code on a US layout (the backquote is key 41).
std::optional<std::string> us_key_character(int code, bool shift);

// Reads input_event records from open descriptors (it owns and closes them); a repeat
// counts as another press.
class InputEventListener : public KeyListener {
public:
    explicit InputEventListener(std::vector<int> fds);
    ~InputEventListener() override;
    InputEventListener(const InputEventListener&) = delete;
    InputEventListener& operator=(const InputEventListener&) = delete;
    void run(const std::function<void(const KeyEvent&)>& on_key, const StopEvent& stop) override;

    // Every event device in the folder that has letter keys. Throws std::runtime_error when
    // none can be opened.
    static std::unique_ptr<InputEventListener> open_keyboards(const std::filesystem::path& folder = "/dev/input");

private:
    std::vector<int> fds_;
    bool shift_ = false;
    int shifts_held_ = 0;
};

}  // namespace nim
