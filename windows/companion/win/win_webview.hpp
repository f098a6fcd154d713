#pragma once
// The web-view layer: windows showing the app's own pages, whose scripts call a page
// interface object through a script bridge. One body per platform (WebView2 on Windows,
// WebKitGTK on this machine); no engine header leaks out of this file.
#include "nim_json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

// What a page can call: a method name with its JSON arguments (always an array) to a JSON
// answer. A thrown exception fails the page's call with the exception's text. Calls come
// on the layer's worker threads, several at once.
class PageApi {
public:
    virtual ~PageApi() = default;
    virtual Json call(const std::string& method, const Json& args) = 0;
};

// In a page, every call goes through `nimHost.call(name, ...args)` or `nimHost.api.name(...args)`,
// each a Promise of the answer.
inline constexpr const char* PAGE_BRIDGE_NAME = "nimHost";
// Larger calls are refused unread.
inline constexpr std::size_t MAX_PAGE_CALL_BYTES = 1 << 20;

struct WindowOptions {
    std::string title;
    std::string url;                     // a file address inside the page folder
    std::shared_ptr<PageApi> api;        // null: the page's calls are refused
    int width = 800;                     // pixels
    int height = 600;
    std::optional<int> x, y;             // none: the system places the window
    int min_width = 200;
    int min_height = 100;
    bool resizable = true;
    bool hidden = false;
    bool frameless = false;
    bool easy_drag = true;               // a frameless window moves when dragged by its body
    bool on_top = false;
    bool focus = true;                   // false: never takes the keyboard
    std::string background = "#FFFFFF";  // shown before and behind the page
    bool text_select = false;
};

// One file type of the open-file dialog, read from "Chat log (*.txt)" or "Logs (*.txt;*.log)".
struct FileFilter {
    std::string label;
    std::vector<std::string> patterns;
};
// Throws std::invalid_argument when the text has no "(pattern)" part.
FileFilter parse_file_filter(const std::string& text);

// A happening of a window: handlers run on a worker thread (never the window loop), and
// the event stays set for waiters once it happened.
class WindowEvent {
public:
    void connect(std::function<void()> handler);
    bool is_set() const;
    bool wait(double seconds) const;  // true when it happened within the time

    // The layer's side.
    void set(const std::function<void(std::function<void()>)>& run_elsewhere);
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

class WebWindow {
public:
    virtual ~WebWindow() = default;

    virtual const std::string& title() const = 0;
    // The page's current address ("" before it has one).
    virtual std::string url() const = 0;

    WindowEvent loaded;     // each time a page finished loading
    WindowEvent shown;      // the first time the window appeared on screen
    WindowEvent minimized;  // each time the window was minimized
    // Asked on the window loop's thread when the user closes the window; false keeps it.
    // It must answer quickly.
    virtual void on_closing(std::function<bool()> handler) = 0;

    // From any thread; each does nothing once the window is destroyed.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void restore() = 0;
    virtual void destroy() = 0;
    virtual bool destroyed() const = 0;
    // The top-level window's native handle (the HWND on Windows, the X11 window id here);
    // none until the native window exists or after it is gone.
    virtual std::optional<std::int64_t> native_handle() const = 0;

    // Runs a script in the page and returns at once; nothing comes back.
    virtual void evaluate_js(const std::string& script) = 0;
    // The answer of a script expression (a Promise is waited for) as JSON, or none when it
    // threw or gave nothing within the time. Not on the window loop's thread.
    virtual std::optional<Json> evaluate_js_result(const std::string& expression, double timeout_seconds) = 0;

    // The files the user chose (empty when cancelled). Throws std::runtime_error when the
    // dialog can't be shown. Not on the window loop's thread.
    virtual std::vector<fs::path> open_file_dialog(const std::string& filter) = 0;

    // The page as the web view draws it, written as a PNG file; false when none came.
    virtual bool save_snapshot(const fs::path& png, double timeout_seconds) = 0;
};

// What tests and self-checks put in place of parts of the platform.
struct WebViewSeams {
    // Answers instead of the system's open-file dialog.
    std::function<std::vector<fs::path>(const FileFilter&)> file_dialog;
    // Lets a window show any file address, so the bridge's own check can be tried alone.
    bool any_page = false;
};

// The web-view engine itself is missing or does not start (on Windows: no WebView2 loader or
// runtime), as opposed to a window that fails; the player is told what to install.
struct WebViewMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WebView {
public:
    virtual ~WebView() = default;

    // A window joins the loop at once when it runs, else when it starts. From any thread.
    // Throws std::logic_error once the loop has ended.
    virtual std::shared_ptr<WebWindow> create_window(WindowOptions options) = 0;
    // Every window made and not yet destroyed.
    virtual std::vector<std::shared_ptr<WebWindow>> windows() const = 0;
    // Lets pages load their own files (scripts, styles, fonts) beside them; never files elsewhere.
    virtual void allow_file_urls() = 0;
    // Runs the window loop on the calling thread and start_fn once on a thread of its own;
    // returns when the last window is destroyed. Once per layer. Throws WebViewMissing when the
    // engine is not there.
    virtual void start(std::function<void()> start_fn, bool private_mode, bool debug) = 0;
};

// The layer of this platform. Pages may only come from page_root (the app's `ui` folder).
std::unique_ptr<WebView> make_webview(fs::path page_root, WebViewSeams seams = {});

// Whether url is a file address of a file inside root (after resolving "." and "..").
bool page_inside(const std::string& url, const fs::path& root);

}  // namespace nim
