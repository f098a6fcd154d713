#pragma once
// The Windows layer's Desktop: finding WoW, whether it is in front, and typing into it.
// On this machine the stand-in records what would be typed and is told whether WoW
// runs and is in front.
#include "companion_core.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim {

class WindowsDesktop : public Desktop {
public:
    // Extra WoW executable names (any case; kept case-folded).
    explicit WindowsDesktop(std::vector<std::string> extra_exe_names = {});
    ~WindowsDesktop() override;

    std::optional<pc_wow_record> find_wow() override;
    bool wow_in_front(long long pid) override;
    input_result type_text(const std::string& text) override;
    input_result press_key(const named_key& name) override;

    const std::vector<std::string>& extra_exe_names() const { return extra_; }

    // This machine's stand-in controls (the Windows body has no use for them).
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
