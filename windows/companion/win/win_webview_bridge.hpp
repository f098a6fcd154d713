#pragma once
// What both bodies of the web-view layer share: the page-side script, reading a page's
// call and running it on the page interface.
#include "win_webview.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace nim::webview {

// The script each page gets before its own: the bridge object and, for a frameless window
// moved by its body, the drag start. post_call is the engine's way to send a message and
// get a Promise of the reply; post_drag (may be empty) sends a message without one.
std::string page_script(std::string_view post_call, std::string_view post_drag);

// Turns off text selection outside form fields.
inline constexpr const char* NO_SELECT_CSS =
    "*:not(input):not(textarea):not([contenteditable]) { -webkit-user-select: none; user-select: none; }";

struct PageCall {
    std::string method;
    Json args;  // an array
};
// A call as the page sent it, {"method": text, "args": array}, or the reason it is refused.
std::variant<PageCall, std::string> read_page_call(std::string_view json_text);

struct CallAnswer {
    bool ok = false;
    std::string text;  // the answer's JSON when ok, else the failure's message
};
// Never throws: the interface's exception becomes the failure.
CallAnswer run_page_call(PageApi& api, const PageCall& call);

}  // namespace nim::webview
