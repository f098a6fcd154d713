// The web-view layer on Windows: WebView2 controllers in windows of our own class. The
// loader is bound when the loop starts; every window and WebView2 call runs on the loop's
// thread, which other threads reach through a message-only window.
#include "win_webview.hpp"

#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_thread.hpp"
#include "win_webview2_api.hpp"
#include "win_webview_bridge.hpp"
#include "win_wide.hpp"
#include "win_windows.hpp"

#include <commdlg.h>
#include <shlwapi.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace nim {
namespace {

// Number of workers start() makes to take page calls and event handlers from Core::work. A worker
// runs one item to its end, so with 16 slow handlers under way a seventeenth waits in the queue.
constexpr int PAGE_CALL_THREADS = 16;
// Longest that a thread other than the loop's waits for show, hide, restore or destroy. When it
// passes only the wait ends: the task stays queued and may still run.
constexpr double STEP_WAIT_SECONDS = 5;
// Applied to each thread in turn when the loop ends, so 16 busy workers and a busy start step can
// hold start() for up to 34 seconds before the last is detached.
constexpr double JOIN_SECONDS = 2;
// Its lParam carries a heap-allocated std::function that belongs to whoever takes the message off
// the queue: post_proc, or the draining loop at the end of start().
constexpr UINT WM_RUN_TASK = WM_APP + 1;
constexpr const wchar_t* WINDOW_CLASS = L"NimbrelWebWindow";
constexpr const wchar_t* POST_CLASS = L"NimbrelWebPost";
constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";
constexpr const char* NO_LOADER = "no WebView2 runtime (WebView2Loader.dll not found)";

// Messages of the page: the page script answers each call by its id.
constexpr const char* CALL_SCRIPT =
    "(() => {\n"
    "  const pending = new Map(); let next = 0;\n"
    "  window.chrome.webview.addEventListener('message', (e) => {\n"
    "    const m = e.data; const p = m && pending.get(m.id); if (!p) return;\n"
    "    pending.delete(m.id); m.ok ? p.resolve(m.value) : p.reject(new Error(m.error));\n"
    "  });\n"
    "  return (m) => new Promise((resolve, reject) => {\n"
    "    const id = ++next; pending.set(id, {resolve, reject});\n"
    "    window.chrome.webview.postMessage({id, method: m.method, args: m.args});\n"
    "  });\n"
    "})()";
// The message has no id because nothing answers it; on_message handles it before it looks for a
// call id.
constexpr const char* DRAG_SCRIPT = "(p) => window.chrome.webview.postMessage({drag: true})";

// Takes over a string that WebView2 allocated: copies it to UTF-8, then frees it with the COM
// allocator. A null pointer gives an empty string, so callers can pass on what a getter left
// unset.
std::string take(LPWSTR text) {
    if (!text) return {};
    std::string s = narrow(text);
    CoTaskMemFree(text);
    return s;
}

// Eight hex digits, the usual way to write these codes: E_FAIL reads 0x80004005.
std::string hr_text(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// A COM handler over a function; it deletes itself (as its own type) on its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Iface, class... Args>
class Callback final : public Iface {
public:
    // The count starts at one, and that reference belongs to the code that made the handler. This
    // is why each use calls Release() after handing it to WebView2, which keeps its own reference
    // for as long as it needs the handler.
    explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        // Only IUnknown is answered. A failed query must leave a null pointer in out, and a
        // successful one hands over a reference, hence the AddRef().
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count goes into a local because refs_ can't be read once the object has deleted
        // itself.
        const ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

// Lets a lambda become a two-argument handler without spelling out the std::function type. The
// caller owns the returned reference and must Release() it.
template <class Iface, class A, class B, class F>
Iface* handler(F fn) {
    return new Callback<Iface, A, B>(std::function<HRESULT(A, B)>(std::move(fn)));
}

// A one-time answer passed between threads. Both sides hold it through a shared_ptr, so an answer
// that comes after the waiter gave up still writes to live memory.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value{};
    void finish(T v) {
        {
            std::lock_guard lock(mutex);
            // The first answer wins; a later one must not change a value the waiter may already be
            // reading.
            if (done) return;
            done = true;
            value = std::move(v);
        }
        cv.notify_all();
    }
    // Returns false when the time runs out. The predicate covers both an answer that came before
    // the wait began and a spurious wake-up.
    bool wait(double seconds) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
    }
};

class PageWindow;
// Moves forward only. Before the loop, windows are just stored in Core::open; while it runs, other
// threads can post to it; once it has ended, create_window() throws.
enum class Phase { before, running, ended };

// State shared by the layer, its windows, the workers and the WebView2 callbacks. Detached workers
// hold it by shared_ptr, so the queue outlives the layer if they do. Windows point to Core and
// Core::open points back to them; forget() or the layer's destructor breaks that cycle.
struct Core : std::enable_shared_from_this<Core> {
    fs::path root;
    WebViewSeams seams;
    // Taken when Core is constructed, so the thread that makes the layer is the one that must call
    // start().
    DWORD main_thread = GetCurrentThreadId();
    std::atomic<Phase> phase{Phase::before};
    std::atomic<bool> file_urls{false};
    bool debug = false;
    HWND post_window = nullptr;
    // Null until the runtime has reported success. Used on the loop's thread, and released there
    // after the loop ends.
    wv2::ICoreWebView2Environment* environment = nullptr;
    // Guards open. It isn't recursive, so code that may reach forget() must not hold it.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<PageWindow>> open;
    // An empty function in this queue is the signal for one worker to end.
    BlockingQueue<std::function<void()>> work;

    bool on_main() const { return GetCurrentThreadId() == main_thread; }
    void run_elsewhere(std::function<void()> fn) { work.put(std::move(fn)); }
    // On the loop's thread the function runs at once, inside this call, and not after the messages
    // already queued. From other threads it is dropped without notice unless the loop is running,
    // so whoever waits for its effect needs a time limit.
    void post(std::function<void()> fn) {
        if (on_main()) return fn();
        if (phase.load() != Phase::running || !post_window) return;
        auto* task = new std::function<void()>(std::move(fn));
        // A successful post passes ownership of the task to the message; a failed one leaves it
        // here to be freed.
        if (!PostMessageW(post_window, WM_RUN_TASK, 0, reinterpret_cast<LPARAM>(task))) delete task;
    }
    // Returns whether fn finished in time. After a false result fn may still run, so it must own
    // or keep alive whatever it uses and must not refer to the caller's locals.
    bool run_on_main(std::function<void()> fn, double seconds) {
        if (on_main()) {
            fn();
            return true;
        }
        auto done = std::make_shared<Pending<bool>>();
        post([fn = std::move(fn), done] {
            fn();
            done->finish(true);
        });
        return done->wait(seconds);
    }
    // Takes a closed window off the list; closing the last one ends the loop. PostQuitMessage()
    // acts on the calling thread's queue, so this has to run on the loop's thread.
    void forget(const PageWindow* w) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            std::erase_if(open, [&](const auto& o) { return o.get() == w; });
            last = open.empty();
        }
        if (last && phase.load() == Phase::running) PostQuitMessage(0);
    }
};

// Sixteen hex digits, which need no escaping inside the quotes of the script that
// evaluate_js_result() builds. The generator is shared by all calling threads, hence the lock.
std::string random_token() {
    static std::mutex m;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(m);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

class PageWindow final : public WebWindow, public std::enable_shared_from_this<PageWindow> {
public:
    PageWindow(std::shared_ptr<Core> core, WindowOptions o) : core_(std::move(core)), options_(std::move(o)) {}

    const std::string& title() const override { return options_.title; }
    const std::string& background() const { return options_.background; }
    std::string url() const override {
        std::lock_guard lock(mutex_);
        return url_;
    }
    // Replaces any earlier handler. It is called on the loop's thread when the window gets
    // WM_CLOSE, and returning false keeps the window open.
    void on_closing(std::function<bool()> handler) override {
        std::lock_guard lock(mutex_);
        closing_ = std::move(handler);
    }
    void show() override { step([this] { ShowWindow(hwnd_, options_.focus ? SW_SHOW : SW_SHOWNOACTIVATE); }); }
    void hide() override { step([this] { ShowWindow(hwnd_, SW_HIDE); }); }
    void restore() override { step([this] { ShowWindow(hwnd_, SW_RESTORE); }); }
    // Closes without asking the closing handler, since DestroyWindow() sends WM_DESTROY and not
    // WM_CLOSE. A window that was never built gets no such message, so gone() is called directly.
    void destroy() override {
        if (destroyed_) return;
        auto self = shared_from_this();
        core_->run_on_main([self] {
            if (self->hwnd_) {
                DestroyWindow(self->hwnd_);
            } else {
                self->gone();
            }
        }, STEP_WAIT_SECONDS);
    }
    bool destroyed() const override { return destroyed_; }
    // Reads the atomic copy of the handle, because hwnd_ belongs to the loop's thread. Zero stands
    // for a window not yet made or already gone.
    std::optional<std::int64_t> native_handle() const override {
        const auto h = handle_.load();
        if (!h) return std::nullopt;
        return h;
    }
    // Returns without waiting for the script and reports no failure. A script that arrives before
    // attach() has set view_ is dropped.
    void evaluate_js(const std::string& script) override {
        if (destroyed_) return;
        core_->post([self = shared_from_this(), script] {
            if (self->view_) self->view_->ExecuteScript(wide(script).c_str(), nullptr);
        });
    }
    // Sends a script that posts its result back under a random token, then blocks until
    // on_message() finds that token in answers_. The loop's thread is refused because the message
    // it would wait for is delivered by that same thread. A script error, a closed window and a
    // timeout all give nullopt.
    std::optional<Json> evaluate_js_result(const std::string& expression, double timeout_seconds) override {
        if (core_->on_main()) throw std::logic_error("a script answer can't be awaited on the window loop");
        if (destroyed_) return std::nullopt;
        auto answer = std::make_shared<Pending<std::optional<Json>>>();
        const std::string token = random_token();
        {
            // The entry must exist before the script is sent, or a quick answer would find no one
            // waiting.
            std::lock_guard lock(mutex_);
            answers_[token] = answer;
        }
        // The await lets the expression be a promise, and the line breaks around it keep a
        // trailing // comment from swallowing the closing bracket. The expression 1+1 posts
        // {answer: token, ok: true, value: 2}; undefined is sent as null because JSON has no
        // undefined.
        const std::string script = "(async () => { let v = null, ok = true; try { v = await (\n" + expression +
                                   "\n); } catch (e) { ok = false; v = String(e); }\n"
                                   "window.chrome.webview.postMessage({answer: '" + token +
                                   "', ok, value: v === undefined ? null : v}); })();";
        evaluate_js(script);
        // The result needs no check: after a timeout the value is still nullopt. Erasing the token
        // next makes a late answer find no entry.
        answer->wait(timeout_seconds);
        std::lock_guard lock(mutex_);
        answers_.erase(token);
        std::lock_guard lock2(answer->mutex);
        return answer->value;
    }
    // The dialog is modal and runs on the loop's thread while the caller blocks on another. There
    // is no overall time limit, as the user may take as long as they like. Cancelling gives an
    // empty list; a dialog error is carried back and thrown on the caller's thread.
    std::vector<fs::path> open_file_dialog(const std::string& filter_text) override {
        const FileFilter filter = parse_file_filter(filter_text);
        if (core_->seams.file_dialog) return core_->seams.file_dialog(filter);
        if (core_->on_main()) throw std::logic_error("the file dialog can't be awaited on the window loop");
        struct Choice {
            std::vector<fs::path> files;
            std::optional<std::string> error;
        };
        auto choice = std::make_shared<Pending<Choice>>();
        core_->post([self = shared_from_this(), filter, choice] {
            // The dialog wants label and patterns each ended by a NUL, with one more NUL after the
            // last pair. The label Images with *.png and *.jpg becomes Images\0*.png;*.jpg\0, and
            // the string's own terminator supplies the final NUL.
            std::wstring types = wide(filter.label);
            types.push_back(L'\0');
            for (std::size_t i = 0; i < filter.patterns.size(); ++i) {
                if (i) types.push_back(L';');
                types += wide(filter.patterns[i]);
            }
            types.push_back(L'\0');
            // All NULs, so the dialog starts with no file name filled in, and there is ample room
            // for long paths.
            std::wstring file(32768, L'\0');
            OPENFILENAMEW ofn{};
            ofn.lStructSize = sizeof ofn;
            ofn.hwndOwner = self->hwnd_;
            ofn.lpstrFilter = types.c_str();
            ofn.lpstrFile = file.data();
            ofn.nMaxFile = static_cast<DWORD>(file.size());
            // Without OFN_NOCHANGEDIR the dialog could change the working directory of the whole
            // process.
            ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
            Choice c;
            // A false return means either cancel or failure; only a nonzero CommDlgExtendedError()
            // is a failure.
            if (GetOpenFileNameW(&ofn)) {
                c.files.emplace_back(file.c_str());
            } else if (const DWORD code = CommDlgExtendedError()) {
                c.error = "file dialog error " + std::to_string(code);
            }
            choice->finish(std::move(c));
        });
        // Waits in half-second slices, because a task dropped or left unrun when the loop ends
        // would never finish the answer.
        while (!choice->wait(0.5)) {
            if (destroyed_ || core_->phase.load() != Phase::running) throw std::runtime_error("the window is closed");
        }
        std::lock_guard lock(choice->mutex);
        if (choice->value.error) throw std::runtime_error(*choice->value.error);
        return choice->value.files;
    }
    // Returns true only if the capture was reported complete within the time limit. After a
    // timeout the capture may still go on and write the file.
    bool save_snapshot(const fs::path& png, double timeout_seconds) override {
        if (core_->on_main() || destroyed_) return false;
        auto done = std::make_shared<Pending<bool>>();
        core_->post([self = shared_from_this(), png, done] {
            IStream* stream = nullptr;
            if (!self->view_ || FAILED(SHCreateStreamOnFileEx(png.wstring().c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL,
                                                              TRUE, nullptr, &stream)))
                return done->finish(false);
            // The stream has to outlive this task, since the capture completes later; the handler
            // releases it. It does so before finish(), so this reference to the file is gone when
            // the waiting thread goes on.
            auto* h = new Callback<wv2::PreviewHandler, HRESULT>([stream, done](HRESULT hr) {
                stream->Release();
                done->finish(SUCCEEDED(hr));
                return S_OK;
            });
            if (FAILED(self->view_->CapturePreview(wv2::CAPTURE_PNG, stream, h))) {
                stream->Release();
                done->finish(false);
            }
            h->Release();
        });
        if (!done->wait(timeout_seconds)) return false;
        std::lock_guard lock(done->mutex);
        return done->value;
    }

    void build();
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

private:
    // Runs fn on the loop's thread if the window exists by then; before build() the call has no
    // effect. The functions passed in capture a bare this, and self is what keeps the object alive
    // while they are queued.
    void step(std::function<void()> fn) {
        if (destroyed_) return;
        auto self = shared_from_this();
        core_->run_on_main([self, fn = std::move(fn)] {
            if (self->hwnd_) fn();
        }, STEP_WAIT_SECONDS);
    }
    void attach(wv2::ICoreWebView2Controller* controller);
    void on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    void reply(long long id, const webview::CallAnswer& answer);
    // In private mode the profile's data goes when a window closes; a window whose WebView2
    // core never finished starting has none, and a failure here must not stop the close.
    void safe_close();
    void gone();

    std::shared_ptr<Core> core_;
    // Never changed after construction, so any thread may read it without the lock.
    const WindowOptions options_;
    mutable std::mutex mutex_;
    std::string url_;
    std::function<bool()> closing_;
    // Scripts still awaited, by token; guarded by mutex_, as are url_ and closing_.
    std::map<std::string, std::shared_ptr<Pending<std::optional<Json>>>> answers_;
    std::atomic<bool> destroyed_{false};
    std::atomic<std::int64_t> handle_{0};
    // Loop thread only.
    bool built_ = false;
    bool shown_once_ = false;
    HWND hwnd_ = nullptr;
    HBRUSH ground_ = nullptr;  // the background, painted before the page draws
    wv2::ICoreWebView2Controller* controller_ = nullptr;
    wv2::ICoreWebView2* view_ = nullptr;
};

// Makes the native window, then asks for a web view, which arrives later through the message loop.
// Must run on the loop's thread with the environment ready. Both the environment callback and a
// task from create_window() can reach the same window, and built_ makes the second call do
// nothing.
void PageWindow::build() {
    if (built_ || destroyed_) return;
    built_ = true;
    DWORD style = options_.frameless ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    if (!options_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    DWORD ex = 0;
    if (options_.on_top) ex |= WS_EX_TOPMOST;
    if (!options_.focus) ex |= WS_EX_NOACTIVATE;
    // Made before the window, because messages such as WM_ERASEBKGND can reach window_proc while
    // CreateWindowExW() is still running.
    ground_ = CreateSolidBrush(colorref(options_.background, RGB(255, 255, 255)));
    const int x = options_.x ? *options_.x : CW_USEDEFAULT;
    const int y = options_.y ? *options_.y : CW_USEDEFAULT;
    // The last argument, this, comes back in WM_NCCREATE, where window_proc stores it with the
    // window.
    hwnd_ = CreateWindowExW(ex, WINDOW_CLASS, wide(options_.title).c_str(), style, x, y, options_.width, options_.height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) {
        log_line("Window " + options_.title + " not made: " + hr_text(HRESULT_FROM_WIN32(GetLastError())));
        return gone();
    }
    handle_ = reinterpret_cast<std::intptr_t>(hwnd_);
    if (!options_.hidden) ShowWindow(hwnd_, options_.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    // Weak, because the window may be closed before the controller is ready; the callback must
    // neither keep it alive nor touch it afterwards.
    std::weak_ptr<PageWindow> weak = shared_from_this();
    auto* done = handler<wv2::ControllerCompleted, HRESULT, wv2::ICoreWebView2Controller*>(
        [weak](HRESULT hr, wv2::ICoreWebView2Controller* controller) {
            auto self = weak.lock();
            if (!self || self->destroyed_) return S_OK;
            if (FAILED(hr) || !controller) {
                log_line("Web view not started for " + self->options_.title + ": " + hr_text(hr));
                return S_OK;
            }
            self->attach(controller);
            return S_OK;
        });
    const HRESULT hr = core_->environment->CreateCoreWebView2Controller(hwnd_, done);
    done->Release();
    if (FAILED(hr)) log_line("Web view not started for " + options_.title + ": " + hr_text(hr));
}

// Sets up the view for its window. Settings, start script and event handlers all come before
// Navigate(), or the first page could load without them.
void PageWindow::attach(wv2::ICoreWebView2Controller* controller) {
    controller_ = controller;
    // The callback only lends the controller, so keeping it takes a reference. get_CoreWebView2()
    // already returns view_ with one. gone() releases both.
    controller_->AddRef();
    if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) return;
    // the window's own colour under the page until it draws (the process-wide setting covers
    // only the first window's colour, and a runtime too old for this keeps that)
    wv2::ICoreWebView2Controller2* second = nullptr;
    if (SUCCEEDED(controller_->QueryInterface(wv2::IID_Controller2, reinterpret_cast<void**>(&second))) && second) {
        const COLORREF c = colorref(options_.background, RGB(255, 255, 255));
        // The fields run alpha, red, green, blue, while a COLORREF keeps red in its lowest byte,
        // hence the macros. Alpha 255 is opaque.
        second->put_DefaultBackgroundColor({255, GetRValue(c), GetGValue(c), GetBValue(c)});
        second->Release();
    }
    // The view doesn't follow its parent's size by itself; WM_SIZE repeats this on each change.
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
    wv2::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
        settings->put_AreDevToolsEnabled(core_->debug);
        settings->put_AreDefaultContextMenusEnabled(core_->debug);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->Release();
    }
    std::string script = webview::page_script(CALL_SCRIPT, options_.frameless && options_.easy_drag ? DRAG_SCRIPT : "");
    // dump_json() turns the CSS into a quoted, escaped string literal for the script. The script
    // runs before the document is parsed, when there may be no head yet, so it waits for
    // DOMContentLoaded.
    if (!options_.text_select)
        script += std::string("document.addEventListener('DOMContentLoaded', () => { const s = document.createElement('style');"
                              " s.textContent = ") +
                  dump_json(Json(webview::NO_SELECT_CSS)) + "; document.head.appendChild(s); });";
    view_->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), nullptr);

    // The view holds the handlers and the window holds the view, so a strong pointer in a handler
    // would make a cycle that keeps the window alive.
    std::weak_ptr<PageWindow> weak = shared_from_this();
    // Each registration overwrites this token, as no handler is removed singly; they stay until
    // the view goes.
    wv2::EventToken token{};
    auto* starting = handler<wv2::NavigationStarting, wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs*>(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
            auto self = weak.lock();
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string address = take(uri);
            // With the any_page seam every file: address passes; otherwise page_inside() checks
            // the address against the root. A navigation for a window that no longer exists is
            // refused too.
            const bool ok = self && (self->core_->seams.any_page ? address.rfind("file:", 0) == 0
                                                                 : page_inside(address, self->core_->root));
            if (!ok) {
                log_line("Navigation refused: " + dump_json(Json(address)));
                args->put_Cancel(TRUE);
            } else if (self) {
                self->loaded.clear();
            }
            return S_OK;
        });
    view_->add_NavigationStarting(starting, &token);
    view_->add_FrameNavigationStarting(starting, &token);
    starting->Release();
    auto* completed = handler<wv2::NavigationCompleted, wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*>(
        [weak](wv2::ICoreWebView2* view, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
            auto self = weak.lock();
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            if (!self || !success) return S_OK;
            LPWSTR source = nullptr;
            view->get_Source(&source);
            {
                std::lock_guard lock(self->mutex_);
                self->url_ = take(source);
            }
            // The handlers of loaded are passed to the workers and don't run on the loop, so they
            // can call evaluate_js_result(), which throws there. The lambda holds Core and not the
            // window.
            auto core = self->core_;
            self->loaded.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
            return S_OK;
        });
    view_->add_NavigationCompleted(completed, &token);
    completed->Release();
    auto* new_window = handler<wv2::NewWindowRequested, wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
        [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            log_line("New window refused: " + dump_json(Json(take(uri))));
            args->put_Handled(TRUE);  // handled with no window: nothing opens
            return S_OK;
        });
    view_->add_NewWindowRequested(new_window, &token);
    new_window->Release();
    auto* message = handler<wv2::WebMessageReceived, wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (auto self = weak.lock()) self->on_message(args);
            return S_OK;
        });
    view_->add_WebMessageReceived(message, &token);
    message->Release();
    view_->Navigate(wide(options_.url).c_str());
}

// Sorts a page's message into one of three kinds: the answer to an awaited script, the start of a
// window drag, or a call to the interface. The size is checked before parsing, so an oversized
// message costs no parse.
void PageWindow::on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, json = nullptr;
    args->get_Source(&source);
    const std::string address = take(source);
    args->get_WebMessageAsJson(&json);
    const std::string text = take(json);
    if (text.size() > MAX_PAGE_CALL_BYTES) return log_line("Page call refused: too large");
    const auto doc = parse_json_bounded(text);
    if (!doc || !doc->is_object()) return log_line("Page call refused: not an object");
    if (const auto token = doc->find("answer"); token != doc->end() && token->is_string()) {
        std::shared_ptr<Pending<std::optional<Json>>> answer;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = answers_.find(token->get<std::string>()); it != answers_.end()) answer = it->second;
        }
        // A script that failed finishes with nullopt, which wakes the waiter at once and spares it
        // the full timeout.
        if (answer) answer->finish(json_bool(*doc, "ok", false) ? std::optional<Json>(doc->value("value", Json())) : std::nullopt);
        return;
    }
    if (doc->contains("drag")) {
        if (options_.frameless && options_.easy_drag) {
            // The page has captured the mouse by now. Releasing it and reporting a press on the
            // caption makes Windows run its own move loop, as if a title bar had been grabbed;
            // SendMessageW() returns when the drag is over.
            ReleaseCapture();
            SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        }
        return;
    }
    // From here on the message is a call. Without an integer id there is nothing to address an
    // answer to, so it is only logged; later refusals go back to the page and reject its promise.
    const auto id_it = doc->find("id");
    if (id_it == doc->end() || !id_it->is_number_integer()) return log_line("Page call refused: no call id");
    const long long id = id_it->get<long long>();
    if (!page_inside(address, core_->root)) {
        log_line("Page call refused from " + dump_json(Json(address)));
        return reply(id, {false, "refused"});
    }
    auto call = webview::read_page_call(text);
    if (auto* reason = std::get_if<std::string>(&call)) return reply(id, {false, *reason});
    if (!options_.api) return reply(id, {false, "this page has no interface"});
    std::weak_ptr<PageWindow> weak = shared_from_this();
    auto core = core_;
    // The call runs on a worker so that a slow one doesn't freeze the windows, and its result is
    // posted back because the view may be used only on the loop's thread. If the window closes
    // meanwhile, the result is dropped.
    core->run_elsewhere([weak, core, id, api = options_.api, page_call = std::get<webview::PageCall>(std::move(call))] {
        auto result = webview::run_page_call(*api, page_call);
        core->post([weak, id, result = std::move(result)] {
            if (auto self = weak.lock()) self->reply(id, result);
        });
    });
}

// Answers in the form CALL_SCRIPT expects. For id 7 and the result text [1] it sends
// {"id":7,"ok":true,"value":[1]}; result text that doesn't parse is sent as null. Does nothing
// once the view is gone.
void PageWindow::reply(long long id, const webview::CallAnswer& answer) {
    if (!view_) return;
    Json message = {{"id", id}, {"ok", answer.ok}};
    if (answer.ok) {
        message["value"] = parse_json(answer.text).value_or(nullptr);
    } else {
        message["error"] = answer.text;
    }
    view_->PostWebMessageAsJson(wide(dump_json(message)).c_str());
}

void PageWindow::safe_close() {
    if (!controller_) return;  // no core: nothing to clear
    const HRESULT hr = controller_->Close();
    if (FAILED(hr)) log_line("Closing a window: " + hr_text(hr));
}

// The one place where a window ends: after WM_DESTROY, after a failed creation, or from destroy()
// when there was no native window. The exchange lets the body run once. The keep pointer is needed
// because forget() may drop the last other reference while this method is still running.
void PageWindow::gone() {
    auto keep = shared_from_this();
    if (destroyed_.exchange(true)) return;
    handle_ = 0;
    safe_close();
    if (view_) view_->Release();
    if (controller_) controller_->Release();
    if (ground_) DeleteObject(ground_);
    view_ = nullptr;
    controller_ = nullptr;
    ground_ = nullptr;
    hwnd_ = nullptr;
    core_->forget(this);
}

// Windows calls this as a plain function, so the object is found through the window's user data.
// WM_GETMINMAXINFO can come even before WM_NCCREATE, when no pointer is stored yet, and such
// messages get the default handling.
LRESULT CALLBACK PageWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<PageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE:
        // Null until attach() has run, which is some time after the window first appears.
        if (self->controller_) {
            RECT r;
            GetClientRect(hwnd, &r);
            self->controller_->put_Bounds(r);
        }
        if (wp == SIZE_MINIMIZED) {
            auto core = self->core_;
            self->minimized.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
        } else {
            self->minimized.clear();
        }
        break;
    case WM_SHOWWINDOW:
        // Only the first showing counts; hiding and showing again doesn't set the event a second
        // time.
        if (wp && !self->shown_once_) {
            self->shown_once_ = true;
            auto core = self->core_;
            self->shown.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
        }
        break;
    case WM_ERASEBKGND:
        // the ground colour from the first frame, so no black or white shows before the page
        if (self->ground_) {
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wp), &r, self->ground_);
            // A nonzero result tells Windows the background is done, so the class brush isn't
            // painted over it.
            return 1;
        }
        break;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {self->options_.min_width, self->options_.min_height};
        return 0;
    }
    case WM_CLOSE: {
        // Copied under the lock but called without it, so the handler may itself call url() or
        // on_closing(), which take the same mutex.
        std::function<bool()> closing;
        {
            std::lock_guard lock(self->mutex_);
            closing = self->closing_;
        }
        // Stays true when the handler throws, so a broken handler can't make the window impossible
        // to close.
        bool allow = true;
        try {
            if (closing) allow = closing();
        } catch (const std::exception& e) {
            log_line(std::string("Window closing handler failed: ") + e.what());
        }
        // Returns without DefWindowProcW(), whose default for WM_CLOSE would destroy the window
        // even when the handler refused.
        if (allow) DestroyWindow(hwnd);
        return 0;
    }
    case WM_DESTROY:
        // More messages, such as WM_NCDESTROY, follow this one. The stored pointer is cleared
        // first because gone() may release the last reference to the object.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->gone();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK post_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_RUN_TASK) return DefWindowProcW(hwnd, msg, wp, lp);
    // Takes the task over from post(), so it is freed however the call ends.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
}

class Win32WebView final : public WebView {
public:
    Win32WebView(fs::path root, WebViewSeams seams) : core_(std::make_shared<Core>()) {
        core_->root = std::move(root);
        core_->seams = std::move(seams);
    }
    // Empties the list to break the cycle between Core and its windows; without this, windows
    // never closed would keep both alive.
    ~Win32WebView() override {
        std::lock_guard lock(core_->mutex);
        core_->open.clear();
    }
    // Callable from any thread. A window made before start() waits in open until the environment
    // callback builds it.
    std::shared_ptr<WebWindow> create_window(WindowOptions options) override {
        if (core_->phase.load() == Phase::ended) throw std::logic_error("the window loop has ended");
        auto window = std::make_shared<PageWindow>(core_, std::move(options));
        Phase phase;
        {
            // The phase is read under the same lock as the insertion.
            std::lock_guard lock(core_->mutex);
            core_->open.push_back(window);
            phase = core_->phase.load();
        }
        // With no environment yet the task does nothing, because the environment callback builds
        // every window in open once it is ready.
        if (phase == Phase::running) core_->post([window, core = core_] {
            if (core->environment) window->build();
        });
        return window;
    }
    std::vector<std::shared_ptr<WebWindow>> windows() const override {
        std::lock_guard lock(core_->mutex);
        return {core_->open.begin(), core_->open.end()};
    }
    // Read only once, in start(), so it has to be called before that.
    void allow_file_urls() override { core_->file_urls = true; }
    void start(std::function<void()> start_fn, bool private_mode, bool debug) override;

private:
    std::shared_ptr<Core> core_;
};

// Runs the whole life of the layer and returns when the loop has ended. The order is: loader,
// window classes, workers, environment, message loop, then the teardown. Throws WebViewMissing if
// the loader or the runtime isn't available.
void Win32WebView::start(std::function<void()> start_fn, bool private_mode, bool debug) {
    if (!core_->on_main()) throw std::logic_error("the window loop runs on the thread that made the layer");
    if (core_->phase.load() != Phase::before) throw std::logic_error("the window loop runs once");
    // Beside the executable, in the system folder or a folder the app added; never the
    // working folder or PATH, where any program could have put one.
    HMODULE loader = LoadLibraryExW(LOADER_DLL, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    auto create = loader ? reinterpret_cast<wv2::CreateEnvironmentFn>(
                               reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
    // The caller says it (once) and goes on without windows.
    if (!create) throw WebViewMissing(NO_LOADER);
    // WebView2 needs a single-threaded apartment whose thread pumps messages.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    core_->debug = debug;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PageWindow::window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // the first window's ground (every window paints its own on erase as well)
    std::string ground;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->open.empty()) ground = core_->open.front()->background();
    }
    wc.hbrBackground = CreateSolidBrush(colorref(ground, RGB(255, 255, 255)));
    wc.lpszClassName = WINDOW_CLASS;
    // registered once a process: a later layer's brush is not needed
    if (!RegisterClassExW(&wc) && wc.hbrBackground) DeleteObject(wc.hbrBackground);
    WNDCLASSEXW pc{};
    pc.cbSize = sizeof pc;
    pc.lpfnWndProc = post_proc;
    pc.hInstance = instance;
    pc.lpszClassName = POST_CLASS;
    RegisterClassExW(&pc);
    // A message-only window is never shown and gets no broadcasts; it exists so that post() has a
    // target on this thread.
    core_->post_window = CreateWindowExW(0, POST_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);

    std::vector<std::shared_ptr<PageWindow>> windows;
    {
        std::lock_guard lock(core_->mutex);
        windows = core_->open;
    }
    if (windows.empty()) throw std::logic_error("no window to show");
    // Process-wide settings of the browser: one colour under every page, file pages reading
    // the files beside them.
    if (const std::string& bg = windows.front()->background(); bg.size() == 7 && bg[0] == '#')
        SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", wide("FF" + bg.substr(1)).c_str());
    // These variables are read when the browser environment is created, so they must be set before
    // create() below. The colour is written alpha first: #202830 becomes FF202830.
    if (core_->file_urls) SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--allow-file-access-from-files");
    // Private mode: a profile of this run only, removed when the loop ends.
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps the profiles of programs running side by side apart: process 4120 uses
    // nimbrel-webview-4120. Outside private mode the path stays empty and create() gets null,
    // which selects WebView2's default folder.
    const fs::path profile = private_mode ? fs::path(temp) / ("nimbrel-webview-" + std::to_string(GetCurrentProcessId()))
                                          : fs::path();
    std::vector<NamedThread> workers;
    for (int i = 0; i < PAGE_CALL_THREADS; ++i) {
        workers.emplace_back("webview-call-" + std::to_string(i + 1), [core = core_](const StopEvent&) {
            for (;;) {
                // Getting nothing within the hour just means waiting again; only an empty function
                // ends the worker.
                auto fn = core->work.get(3600.0);
                if (!fn) continue;
                if (!*fn) return;
                try {
                    (*fn)();
                } catch (const std::exception& e) {
                    log_line(std::string("Window handler failed: ") + e.what());
                }
            }
        });
    }
    // Set before create(), since post() drops tasks and forget() doesn't end the loop in any other
    // phase.
    core_->phase = Phase::running;
    // The start step runs once the runtime is up: when it does not come up, start throws
    // with nothing of the app started, and the caller runs without windows.
    struct Launch {
        std::function<void()> start_fn;
        NamedThread starter;
        std::string failure;
    };
    // Shared between this function and the environment callback, which fills in failure or starts
    // the thread; both are read again after the loop.
    auto launch = std::make_shared<Launch>();
    launch->start_fn = std::move(start_fn);
    auto* env_done = handler<wv2::EnvironmentCompleted, HRESULT, wv2::ICoreWebView2Environment*>(
        [core = core_, launch](HRESULT hr, wv2::ICoreWebView2Environment* env) {
            if (FAILED(hr) || !env) {
                launch->failure = "the WebView2 runtime did not start: " + hr_text(hr);
                // Ends the message loop, so start() goes through its normal teardown and throws
                // the failure at the end.
                PostQuitMessage(1);
                return S_OK;
            }
            core->environment = env;
            env->AddRef();
            // Builds from a copy: a window that can't be made calls gone() and forget(), which
            // lock the mutex and erase from the list.
            std::vector<std::shared_ptr<PageWindow>> open;
            {
                std::lock_guard lock(core->mutex);
                open = core->open;
            }
            for (auto& w : open) w->build();
            // The start step gets a thread of its own, so it may block on window calls and awaited
            // scripts that need the loop to be running.
            launch->starter = NamedThread("webview-start", [start_fn = std::move(launch->start_fn)](const StopEvent&) {
                try {
                    if (start_fn) start_fn();
                } catch (const std::exception& e) {
                    log_line(std::string("Window start step failed: ") + e.what());
                }
            });
            return S_OK;
        });
    // Success here only means the request was accepted; env_done is called later, from the message
    // loop. The first null selects the installed runtime.
    const HRESULT hr = create(nullptr, profile.empty() ? nullptr : profile.wstring().c_str(), nullptr, env_done);
    env_done->Release();
    if (SUCCEEDED(hr)) {
        MSG msg;
        // GetMessageW() returns 0 for WM_QUIT and -1 on an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } else {
        launch->failure = "the WebView2 runtime did not start: " + hr_text(hr);
    }
    // The phase changes before the queue is drained, so that post() turns away new tasks from here
    // on.
    core_->phase = Phase::ended;
    // Tasks posted meanwhile are freed without running.
    MSG msg;
    while (PeekMessageW(&msg, core_->post_window, WM_RUN_TASK, WM_RUN_TASK, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    DestroyWindow(core_->post_window);
    core_->post_window = nullptr;
    if (core_->environment) core_->environment->Release();
    core_->environment = nullptr;
    // One empty function for each worker, because a worker ends after taking one.
    for (std::size_t i = 0; i < workers.size(); ++i) core_->work.put(nullptr);
    // A worker still busy in a handler is let go; it holds Core itself, so the queue stays valid
    // for it.
    for (auto& w : workers)
        if (!w.join_for(JOIN_SECONDS)) w.detach();
    if (launch->starter.joinable() && !launch->starter.join_for(JOIN_SECONDS)) launch->starter.detach();
    // Uses the form of remove_all() that reports through ec, so a file still in use doesn't turn a
    // normal end into an exception.
    if (!profile.empty()) {
        std::error_code ec;
        fs::remove_all(profile, ec);
    }
    CoUninitialize();
    // Thrown last, once the threads, the environment and COM have been dealt with.
    if (!launch->failure.empty()) throw WebViewMissing(launch->failure);
}

}  // namespace

// The calling thread becomes the loop's thread, so start() must be called from it as well.
std::unique_ptr<WebView> make_webview(fs::path page_root, WebViewSeams seams) {
    return std::make_unique<Win32WebView>(std::move(page_root), std::move(seams));
}

}  // namespace nim
