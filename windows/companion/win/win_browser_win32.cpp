#include "win_browser.hpp"

#include "win_wide.hpp"

#include <windows.h>
#include <shellapi.h>

namespace nim {

bool open_in_browser_body(const std::string& url) {
    // ShellExecuteW answers a value above 32 when the browser took the address.
    const auto answer = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return answer > 32;
}

std::vector<std::string> browser_opened() { return {}; }

void show_message_box(const std::string& title, const std::string& text) {
    // The box has no owner window, so MB_SETFOREGROUND asks for it to come to the front.
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

std::vector<std::pair<std::string, std::string>> message_boxes_shown() { return {}; }

}  // namespace nim
