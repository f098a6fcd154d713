#include "win_input_platform.hpp"

#include "nim_log.hpp"
#include "win_steam_pads.hpp"
#include "win_wide.hpp"

#include <windows.h>

namespace nim {

namespace {

struct PadState {  // XINPUT_STATE
    DWORD packet;
    WORD buttons;
    BYTE left_trigger;
    BYTE right_trigger;
    SHORT thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};
using GetStateFn = DWORD(WINAPI*)(DWORD, PadState*);

// Loaded once, from the system folder only: a bare name would search the app's own folder,
// which the user can write, first.
GetStateFn load_xinput() {
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll"}) {
        HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!library) continue;
        auto fn = reinterpret_cast<GetStateFn>(reinterpret_cast<void*>(GetProcAddress(library, "XInputGetState")));
        if (!fn) {
            FreeLibrary(library);
            continue;
        }
        log_line("Controllers: XInput from " + narrow(name));
        return fn;
    }
    log_line("Controllers: no XInput library");
    return nullptr;
}

GetStateFn xinput() {
    static const GetStateFn fn = load_xinput();
    return fn;
}

}  // namespace

bool key_down(KeyCode vk) {
    if (vk < 1 || vk > 254) return false;
    return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0;
}

std::vector<PadReading> xinput_pads() {
    std::vector<PadReading> pads;
    const GetStateFn get_state = xinput();
    if (!get_state) return pads;
    for (DWORD index = 0; index < 4; ++index) {
        PadState state{};
        if (get_state(index, &state) != 0) continue;
        pads.push_back({state.buttons, state.left_trigger, state.right_trigger, state.thumb_lx, state.thumb_ly});
    }
    return pads;
}

// hidapi's Windows backend over hid.dll, the same reader as on this machine's hidraw.
PadBits platform_valve_bits() { return steam_pads_held(); }

// GetAsyncKeyState and XInput are read by polling only: nothing tells of a change.
bool input_changes_reported() { return false; }

std::string key_name(KeyCode vk) {
    return key_name_from(
        vk, [](KeyCode code) { return code < 0 || code > 0xFFFF ? 0u : MapVirtualKeyW(static_cast<UINT>(code), 0); },
        [](long argument) {
            wchar_t buffer[64];
            const int n = GetKeyNameTextW(argument, buffer, 64);
            if (n <= 0) return std::string();
            std::wstring name(buffer, static_cast<std::size_t>(n));
            if (name.size() == 1) CharUpperBuffW(name.data(), 1);
            return narrow(name);
        });
}

}  // namespace nim
