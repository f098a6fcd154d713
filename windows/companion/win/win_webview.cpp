// The parts of the web-view layer that do not depend on the engine.
#include "win_webview.hpp"

#include "nim_json_bounded.hpp"
#include "win_webview_bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace nim {

// Held through a shared pointer, so copies of a WindowEvent share one flag and one list of
// handlers.
struct WindowEvent::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool set = false;
    std::vector<std::function<void()>> handlers;
};

// Defined here because the header only declares State, and make_shared needs the whole type.
std::shared_ptr<WindowEvent::State> WindowEvent::make_state() { return std::make_shared<State>(); }

// Only later calls of set reach the handler; connecting to an event that is already set does not
// run it.
void WindowEvent::connect(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers.push_back(std::move(handler));
}

bool WindowEvent::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

// Returns at once when the event is already set; otherwise the condition is checked again after
// each wake-up, so a spurious one does not end the wait.
bool WindowEvent::wait(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->set; });
}

// Copies the handlers under the lock and hands them out after releasing it, so a handler may use
// the same event. Each call passes on all handlers, even if the flag was already set.
void WindowEvent::set(const std::function<void(std::function<void()>)>& run_elsewhere) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
        handlers = state_->handlers;
    }
    state_->cv.notify_all();
    for (auto& h : handlers) run_elsewhere(std::move(h));
}

// Lets wait block again until the next set; the handlers stay connected.
void WindowEvent::clear() {
    std::lock_guard lock(state_->mutex);
    state_->set = false;
}

// Splits at the last pair of brackets, so a label may hold brackets itself: "Logs (old) (*.log)"
// gives the label "Logs (old)" and the pattern "*.log".
FileFilter parse_file_filter(const std::string& text) {
    const auto open = text.rfind('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw std::invalid_argument("file type without patterns: " + text);
    FileFilter f;
    f.label = text.substr(0, open);
    while (!f.label.empty() && f.label.back() == ' ') f.label.pop_back();
    const std::string inner = text.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= inner.size()) {
        // Semicolons and spaces both separate, and empty pieces are dropped: "*.txt; *.log" gives
        // two patterns, not three.
        auto end = inner.find_first_of("; ", start);
        if (end == std::string::npos) end = inner.size();
        if (end > start) f.patterns.push_back(inner.substr(start, end - start));
        start = end + 1;
    }
    if (f.patterns.empty()) throw std::invalid_argument("file type without patterns: " + text);
    // "(*.txt)" has no label, so its patterns "*.txt" become the label.
    if (f.label.empty()) f.label = inner;
    return f;
}

namespace {

// Gives -1 for anything but a hex digit, which makes file_url_path refuse the address.
int url_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The local path of a file address, or none for any other address.
std::optional<fs::path> file_url_path(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    std::string lower = url.substr(0, scheme.size());
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != scheme) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    // Cut before decoding, so an encoded "%23" or "%3F" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    // Only this machine's files: no host, or "localhost".
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // Both digits must be there: an address ending in "%4" is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = url_hex_digit(rest[i + 1]), lo = url_hex_digit(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space.
        const char c = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the path early wherever it is read as a C string.
        if (c == '\0') return std::nullopt;
        path.push_back(c);
        i += 2;
    }
#ifdef _WIN32
    // file:///C:/... names the drive after the slash
    if (path.size() >= 3 && path[2] == ':') path.erase(0, 1);
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return fs::path(path);
}

// Brings a path into a form that can be compared as text: links and ".." resolved as far as the
// path exists, forward slashes, and lower case on Windows. If resolving fails, "." and ".." are
// removed by text alone.
std::string comparable(const fs::path& p) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(p, ec);
    if (ec) full = p.lexically_normal();
    std::string s = full.generic_string();
#ifdef _WIN32
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
    return s;
}

}  // namespace

// Both sides go through comparable, so they differ only where the places differ. An empty root
// holds nothing, and the file need not exist.
bool page_inside(const std::string& url, const fs::path& root) {
    if (root.empty()) return false;
    const auto path = file_url_path(url);
    if (!path || !path->is_absolute()) return false;
    std::string dir = comparable(root);
    // Without the closing slash "/app/ui" would also match "/app/ui2/a.html".
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    const std::string file = comparable(*path);
    // The file must be longer than the folder, so the folder's own address does not count as
    // inside.
    return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0;
}

namespace webview {

// Builds the script that gives a page its nimHost object; run a second time in the same page, it
// returns at once. Both arguments are pasted in as JavaScript source, unquoted, so each must be an
// expression that yields a function.
std::string page_script(std::string_view post_call, std::string_view post_drag) {
    std::string s =
        "(() => {\n"
        "  if (window.nimHost) return;\n"
        "  const send = ";
    s += post_call;
    s +=
        ";\n"
        "  const call = (method, ...args) => {\n"
        "    try { return Promise.resolve(send({method: String(method), args: args})); }\n"
        "    catch (e) { return Promise.reject(e); }\n"
        "  };\n"
        // "then" stays undefined so that awaiting the object itself does not call the app
        "  const api = new Proxy({}, {get: (_, name) =>\n"
        "    typeof name === 'string' && name !== 'then' ? (...args) => call(name, ...args) : undefined});\n"
        "  Object.defineProperty(window, 'nimHost', {value: Object.freeze({call, api}), writable: false, configurable: false});\n";
    // With an empty post_drag the page gets no drag listener. Otherwise a left press is sent on
    // with its screen position, except on controls, links, editable text and elements marked
    // data-no-drag.
    if (!post_drag.empty()) {
        s +=
            "  document.addEventListener('mousedown', (e) => {\n"
            "    if (e.button !== 0 || !(e.target instanceof Element)) return;\n"
            "    if (e.target.closest('button,input,select,textarea,a,label,[contenteditable],[data-no-drag]')) return;\n"
            "    const drag = ";
        s += post_drag;
        s +=
            ";\n"
            "    drag({x: e.screenX, y: e.screenY});\n"
            "  }, true);\n";
    }
    s += "})();\n";
    return s;
}

// Gives either the call or the text of its refusal. The size is checked before parsing, so an
// oversized message costs no parse.
std::variant<PageCall, std::string> read_page_call(std::string_view json_text) {
    if (json_text.size() > MAX_PAGE_CALL_BYTES) return std::string("call too large");
    const auto doc = parse_json_bounded(json_text);
    if (!doc) return std::string("bad call: unreadable");
    if (!doc->is_object()) return std::string("bad call: not an object");
    const auto method = doc->find("method");
    if (method == doc->end() || !method->is_string() || method->get<std::string>().empty())
        return std::string("bad call: no method name");
    const auto args = doc->find("args");
    if (args == doc->end() || !args->is_array()) return std::string("bad call: arguments are not a list");
    return PageCall{method->get<std::string>(), *args};
}

// Turns every outcome into an answer, so no exception reaches the caller. Writing the JSON happens
// inside the try, so a result that can't be written fails the call in the same way.
CallAnswer run_page_call(PageApi& api, const PageCall& call) {
    try {
        const Json answer = api.call(call.method, call.args);
        return {true, dump_json(answer, JsonStyle{.ensure_ascii = false, .item_sep = ",", .key_sep = ":"})};
    } catch (const std::exception& e) {
        return {false, e.what()};
    } catch (...) {
        return {false, "call failed"};
    }
}

}  // namespace webview
}  // namespace nim
