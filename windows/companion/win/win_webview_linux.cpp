// The web-view layer on this machine: WebKitGTK 4.1 windows on GTK 3's X11 backend. Every
// GTK and WebKit call runs on the thread that runs the loop (the main thread); other
// threads hand their work to it through idle sources.
#include "win_webview.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_thread.hpp"
#include "win_webview_bridge.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace nim {
namespace {

// All of these workers take from one queue, so a seventeenth blocking call waits until one of the
// sixteen returns. Load, show and minimise handlers use the same workers and would wait behind it
// too.
constexpr int PAGE_CALL_THREADS = 16;        // calls that block (a pairing question) hold one each
// Running out of this time only ends the wait. The step stays queued and may still run afterwards.
constexpr double GTK_STEP_WAIT_SECONDS = 5;  // how long another thread waits for a window step
constexpr double START_JOIN_SECONDS = 5;
constexpr double CALL_JOIN_SECONDS = 2;
// The page script, the signal detail and the handler registration in build() must all use this
// same name, or a drag message reaches nobody.
constexpr const char* DRAG_HANDLER = "nimDrag";
constexpr unsigned HIDDEN_BUILD_SECONDS = 10;  // at the latest, when the shown page never loads
constexpr std::size_t RESTARTS_PER_WINDOW = 3;  // page starts after a stopped process, within
constexpr gint64 RESTART_WINDOW_US = 60'000'000;  // this time

class PageWindow;

// Moves forward only, and only start() changes it. Work posted in the first phase is kept for the
// loop, and work posted after the last one is dropped.
enum class Phase { before, running, ended };

// State shared by the layer, its windows and queued jobs, each holding it by shared_ptr. The open
// list holds the windows and each window holds this in turn, so the circle ends only when forget()
// or the layer's destructor takes the window off the list.
struct Core : std::enable_shared_from_this<Core> {
    fs::path root;
    WebViewSeams seams;
    // Fixed by whichever thread makes the layer. start() refuses to run the loop on another one,
    // so on_main() means the same before, during and after the loop.
    std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<Phase> phase{Phase::before};
    // Read when a window is built, so a change reaches only windows built after it.
    std::atomic<bool> file_urls{false};
    bool private_mode = true;  // main thread only, from here on
    bool debug = false;
    // Owned from start() until the loop has ended. Only a window built while no other live view
    // exists takes it directly; the others get it through the view they are related to.
    WebKitWebContext* context = nullptr;

    // Guards the open list. start() also switches to running under it, which create_window()
    // relies on to know who builds a new window.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<PageWindow>> open;
    // Jobs for the worker threads. An empty function is the stop mark: the worker that takes it
    // ends.
    BlockingQueue<std::function<void()>> work;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // With the any_page seam every address that begins with "file:" may be shown; otherwise only
    // pages under the root. This decides what is displayed, while on_message() makes its own
    // stricter check for calls.
    bool may_show(const std::string& url) const {
        if (seams.any_page) return url.rfind("file:", 0) == 0;
        return page_inside(url, root);
    }

    // Several workers take jobs at once, so two jobs put here one after the other may overlap or
    // finish in the other order.
    void run_elsewhere(std::function<void()> fn) { work.put(std::move(fn)); }

    // Hidden windows made before the start, built once the first shown page has loaded
    // (loading every page at once delays the one the player waits for). Main thread only.
    std::vector<std::weak_ptr<PageWindow>> later;
    // Zero means there is no timer. The callback zeroes it when it fires, because GLib then
    // removes the source itself and start() must not remove it a second time.
    guint later_timer = 0;
    // Builds them from the loop, never inside the signal that asked for it.
    void build_later();

    // Runs fn on the main thread: at once when called there, else from the loop (dropped
    // when the loop has ended by then).
    void post(std::function<void()> fn);
    // The same, waiting up to seconds off the main thread; false when it did not run.
    bool run_on_main(std::function<void()> fn, double seconds);
    // The pointer is only compared with those in the list, never followed.
    void forget(const PageWindow* window);
};

// Belongs to its idle source from the moment it is queued, and keeps the core alive until
// drop_posted() deletes it.
struct Posted {
    std::shared_ptr<Core> core;
    std::function<void()> fn;
};

// The phase is looked at when the job comes up, not when it was queued: a job posted while running
// but reached after the end is skipped. Each job runs at most once, since the source is removed on
// return.
gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    if (p->core->phase.load() == Phase::running) p->fn();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether or not the job ran, so what the job captured is
// released in both cases.
void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

// One finished step another thread waits for, with an optional value.
template <class T>
struct Pending {
    // Always held through a shared_ptr by both sides: a waiter that runs out of time may leave
    // first, and the late finish() still needs somewhere to write.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value{};
    // The first value stays; later ones are ignored. The flag and the value change together under
    // the lock, so a waiter that sees done also sees the whole value.
    void finish(T v) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            value = std::move(v);
        }
        cv.notify_all();
    }
    // Testing the flag covers both a finish() that came before the wait and a wake-up without
    // cause. False means the time ran out, and the value is then still its default unless finish()
    // comes in just after.
    bool wait(double seconds) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
    }
};

// The path has to be filled in before the shot is posted, because from then on the main thread
// reads it without a lock.
struct Shot {
    std::shared_ptr<Pending<bool>> done = std::make_shared<Pending<bool>>();
    fs::path path;
};

struct DialogChoice {
    std::vector<fs::path> files;
    std::optional<std::string> error;
};

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error is
// allowed and gives the fallback text.
std::string gerror_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The X server fills the window with its ground colour itself, from the first frame and in
// any area a resize uncovers, before the toolkit or the page has drawn anything (else that
// shows as black, or white).
void set_native_ground(GtkWidget* window, const GdkRGBA& colour) {
    // Needs a realized window, since there is no X11 window to colour before that. Without one it
    // quietly does nothing.
    GdkWindow* native = gtk_widget_get_window(window);
    if (!native || !GDK_IS_X11_WINDOW(native)) return;
    GdkVisual* visual = gdk_window_get_visual(native);
    // Scales a channel from 0..1 to the visual's number of bits and moves it into place. With 8
    // bits and shift 16, a red of 0.5 gives 0.5 * 255 + 0.5 = 128, which becomes 0x800000 under
    // the mask 0xff0000.
    const auto part = [](double value, guint32 mask, gint shift, gint precision) {
        const double top = static_cast<double>((1UL << precision) - 1);
        return (static_cast<unsigned long>(value * top + 0.5) << shift) & mask;
    };
    // The layout is asked of the visual and not assumed, as channels differ in order and width: a
    // 5-bit channel has 31 as its top value, an 8-bit one 255.
    guint32 masks[3];
    gint shifts[3], precisions[3];
    gdk_visual_get_red_pixel_details(visual, &masks[0], &shifts[0], &precisions[0]);
    gdk_visual_get_green_pixel_details(visual, &masks[1], &shifts[1], &precisions[1]);
    gdk_visual_get_blue_pixel_details(visual, &masks[2], &shifts[2], &precisions[2]);
    unsigned long pixel = part(colour.red, masks[0], shifts[0], precisions[0]) |
                          part(colour.green, masks[1], shifts[1], precisions[1]) |
                          part(colour.blue, masks[2], shifts[2], precisions[2]);
    // a visual with alpha takes the ground as opaque
    if (gdk_visual_get_depth(visual) == 32) pixel |= 0xffffffffUL & ~static_cast<unsigned long>(masks[0] | masks[1] | masks[2]);
    // This sets only what the server paints from now on and repaints nothing already on screen, so
    // it belongs before the window is first mapped, where build() calls it.
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), pixel);
}

// One window, from a plain record of options to a native window and back. build() makes the GTK
// side once, gone() ends it once, and both run on the main thread. The public methods may be
// called elsewhere and pass their GTK work through the core. Signal handlers get a raw pointer to
// this object, so gone() must disconnect them before the object can be freed.
class PageWindow final : public WebWindow, public std::enable_shared_from_this<PageWindow> {
public:
    // Nothing of GTK is touched here, so a window may be made before the loop starts and on any
    // thread.
    PageWindow(std::shared_ptr<Core> core, WindowOptions options)
        : core_(std::move(core)), options_(std::move(options)), hidden_(options_.hidden) {}

    const std::string& title() const override { return options_.title; }
    // Returned as a copy under the lock, since on_uri() changes it on the main thread. It is empty
    // until the view reports an address.
    std::string url() const override {
        std::lock_guard lock(mutex_);
        return url_;
    }
    // Replaces any earlier handler. It is called on the main thread by on_delete(), where true
    // lets the window close and false keeps it open.
    void on_closing(std::function<bool()> handler) override {
        std::lock_guard lock(mutex_);
        closing_ = std::move(handler);
    }

    // For a window not built yet only the flag changes; build() reads it as its last step and
    // shows the window then. A later hide() can still undo it before that.
    void show() override {
        step("show", [this] {
            hidden_ = false;
            if (window_) gtk_widget_show_all(window_);
        });
    }
    void hide() override {
        step("hide", [this] {
            hidden_ = true;
            if (window_) gtk_widget_hide(window_);
        });
    }
    // Nothing is remembered for a window that is not built yet: the call then has no effect.
    void restore() override {
        step("restore", [this] {
            if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
        });
    }
    // The closing handler is not asked here, because GTK sends "delete-event" for a user's close
    // and not for a destroyed widget.
    void destroy() override {
        step("destroy", [this] {
            if (window_) {
                gtk_widget_destroy(window_);  // "destroy" does the rest
            } else {
                // There is no widget yet to send "destroy", so the clean-up is called directly and
                // the window also leaves the open list.
                gone();
            }
        });
    }
    bool destroyed() const override { return destroyed_.load(); }
    // Zero stands for no handle: before the window is realized and again once gone() has run.
    std::optional<std::int64_t> native_handle() const override {
        const auto xid = xid_.load();
        if (!xid) return std::nullopt;
        return xid;
    }

    // Does not wait and gives no result; a failing script is only logged. The script is copied
    // because the caller's string may be gone when the loop gets to it, and a window without a
    // view drops it silently.
    void evaluate_js(const std::string& script) override {
        if (refused_after_destroy("evaluate_js")) return;
        core_->post([self = shared_from_this(), script] {
            if (!self->view_) return;
            webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                &PageWindow::script_done, nullptr);
        });
    }

    // The answer is delivered by the window loop, so waiting for it on that thread would block the
    // very thing awaited. An empty optional covers a timeout, a failed script and a missing window
    // alike; a script that ran and gave undefined returns JSON null instead.
    std::optional<Json> evaluate_js_result(const std::string& expression, double timeout_seconds) override {
        if (core_->on_main()) throw std::logic_error("a script answer can't be awaited on the window loop");
        if (refused_after_destroy("evaluate_js_result")) return std::nullopt;
        auto answer = std::make_shared<Pending<std::optional<Json>>>();
        // The expression becomes a function body: "1 + 1" is sent as "return (", "1 + 1" and ");"
        // on three lines. The line breaks keep a trailing // comment in the expression from
        // swallowing the closing bracket.
        const std::string body = "return (\n" + expression + "\n);";
        core_->post([self = shared_from_this(), body, answer] {
            if (!self->view_) return answer->finish(std::nullopt);
            // A C callback can carry only a plain pointer, so a heap copy of the shared_ptr
            // travels with the call and answer_done() deletes it.
            webkit_web_view_call_async_javascript_function(self->view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                           nullptr, &PageWindow::answer_done,
                                                           new std::shared_ptr(answer));
        });
        // The result of the wait can be ignored, because the value is an empty optional until
        // somebody finishes it.
        answer->wait(timeout_seconds);
        std::lock_guard lock(answer->mutex);
        return answer->value;
    }

    // The seam is asked first, so with it the call works on the main thread too. An empty list
    // means the player cancelled; a closed window or a dialog that could not be made is thrown as
    // an error.
    std::vector<fs::path> open_file_dialog(const std::string& filter_text) override {
        const FileFilter filter = parse_file_filter(filter_text);
        if (core_->seams.file_dialog) return core_->seams.file_dialog(filter);
        if (core_->on_main()) throw std::logic_error("the file dialog can't be awaited on the window loop");
        if (destroyed_) throw std::runtime_error("the window is closed");
        auto choice = std::make_shared<Pending<DialogChoice>>();
        core_->post([self = shared_from_this(), filter, choice] { choice->finish(self->run_file_dialog(filter)); });
        // The player may take long; give up only when the window or the loop goes.
        while (!choice->wait(0.5)) {
            // Checked every half second. It also ends a call made before the loop has started, as
            // the phase is not running then either.
            if (destroyed_ || core_->phase.load() != Phase::running) throw std::runtime_error("the window is closed");
        }
        std::lock_guard lock(choice->mutex);
        if (choice->value.error) throw std::runtime_error(*choice->value.error);
        return choice->value.files;
    }

    // False covers a timeout, a missing view and a failed write. After a timeout the snapshot may
    // still finish and write the file, so false does not promise that no file appears.
    bool save_snapshot(const fs::path& png, double timeout_seconds) override {
        if (core_->on_main()) throw std::logic_error("a snapshot can't be awaited on the window loop");
        if (destroyed_) return false;
        auto shot = std::make_shared<Shot>();
        shot->path = png;
        core_->post([self = shared_from_this(), shot] {
            if (!self->view_) return shot->done->finish(false);
            webkit_web_view_get_snapshot(self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                         nullptr, &PageWindow::snapshot_done, new std::shared_ptr(shot));
        });
        if (!shot->done->wait(timeout_seconds)) return false;
        std::lock_guard lock(shot->done->mutex);
        return shot->done->value;
    }

    // Main thread: makes the native window and starts loading its page.
    void build();
    // Answers from the options and not from hidden_, which show() and hide() change. start() uses
    // it to sort the windows into those built at once and those built later.
    bool starts_hidden() const { return options_.hidden; }

private:
    // Holds one reference to each of the two objects. Whoever takes the entry out of replies_,
    // either answer() or gone(), must send a reply and then release both.
    struct Reply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    // Runs a window step on the main thread, waiting for it from elsewhere.
    void step(const char* what, std::function<void()> fn) {
        // The window is checked twice: here, to refuse early with a log line, and again on the
        // main thread, as it may be destroyed while the step is queued. Capturing self matters
        // because the steps themselves capture only a raw this, which must outlive a caller that
        // stopped waiting.
        if (refused_after_destroy(what)) return;
        auto self = shared_from_this();
        core_->run_on_main([self, fn = std::move(fn)] {
            if (!self->destroyed_) fn();
        }, GTK_STEP_WAIT_SECONDS);
    }

    // Only the first refused call of a window is logged, whatever its kind, so code that keeps
    // calling a closed window does not flood the log.
    bool refused_after_destroy(const char* what) {
        if (!destroyed_) return false;
        if (!told_gone_.exchange(true))
            log_line(std::string("Window ") + py_repr(options_.title) + " is closed: " + what + " ignored");
        return true;
    }

    static void script_done(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            // a result that can't be carried back (a Promise, a function) is no failure here
            if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED))
                log_line("Page script failed: " + py_repr(error->message));
            // Freed only after the message was logged, and also for the errors that are passed
            // over in silence.
            if (error) g_error_free(error);
            return;
        }
        g_object_unref(value);
    }

    static void answer_done(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made when the call was sent, so it is deleted on every way out
        // of this function.
        std::unique_ptr<std::shared_ptr<Pending<std::optional<Json>>>> answer(
            static_cast<std::shared_ptr<Pending<std::optional<Json>>>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            log_line("Page script failed: " + py_repr(gerror_text(error)));
            return (*answer)->finish(std::nullopt);
        }
        // Undefined, and text that can't be parsed, both stay JSON null, so the waiting side can
        // tell a script without a value from one that failed.
        Json json = nullptr;
        if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
                json = parse_json(text).value_or(nullptr);
                g_free(text);
            }
        }
        g_object_unref(value);
        (*answer)->finish(std::move(json));
    }

    static void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> shot(static_cast<std::shared_ptr<Shot>*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
            log_line("Page snapshot failed: " + py_repr(gerror_text(error)));
            return (*shot)->done->finish(false);
        }
        // Written before the waiter is told, so the file is complete when save_snapshot() returns
        // true. The writing happens on the main thread and holds up the loop meanwhile.
        const bool ok = cairo_surface_write_to_png(surface, (*shot)->path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        (*shot)->done->finish(ok);
    }

    DialogChoice run_file_dialog(const FileFilter& filter);

    // Signals (main thread).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static void on_uri(GObject*, GParamSpec*, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_drag(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_realize(GtkWidget* widget, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

    void answer(std::uint64_t id, const webview::CallAnswer& result);
    void gone();

    std::shared_ptr<Core> core_;
    const WindowOptions options_;
    // Guards only the address and the closing handler, the two plain fields that other threads
    // reach.
    mutable std::mutex mutex_;
    std::string url_;
    std::function<bool()> closing_;
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> told_gone_{false};
    std::atomic<std::int64_t> xid_{0};
    // Main thread only.
    bool built_ = false;
    // The state asked for last, kept even without a native window so that build() can follow it.
    bool hidden_;
    // WebKit reports a load as finished even after it failed, so the failure has to be remembered
    // in between.
    bool load_failed_ = false;
    std::vector<gint64> restarts_;  // when its page was last started again after its process stopped
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Counted up before use, so ids start at 1 and no late answer can be matched to a newer call.
    std::uint64_t next_call_ = 0;
    // An entry means the page is still owed an answer. It is taken out when the answer is sent, so
    // no reply is answered twice.
    std::map<std::uint64_t, Reply> replies_;
};

// Problems are returned as text, not thrown: this runs inside a GLib callback, and an exception
// there would not reach the thread that waits for the choice.
DialogChoice PageWindow::run_file_dialog(const FileFilter& filter) {
    DialogChoice choice;
    if (!window_) {
        choice.error = "the window is not shown";
        return choice;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Open", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                               "_Open", "_Cancel");
    if (!dialog) {
        choice.error = "no file dialog";
        return choice;
    }
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.label.c_str());
    for (const auto& p : filter.patterns) gtk_file_filter_add_pattern(f, p.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);  // takes the filter
    // Runs a loop of its own until the player decides, so other window work goes on and the window
    // may even be destroyed meanwhile. The dialog is therefore released through its own pointer
    // below, not through the window.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        // Each name is a separate allocation and is freed once copied; the list's cells are freed
        // after the loop. An empty list is null and skips the loop.
        for (GSList* n = names; n; n = n->next) {
            choice.files.emplace_back(static_cast<const char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(names);
    }
    g_object_unref(dialog);
    return choice;
}

// On the main thread the work runs before this returns, whatever the phase, so it must cope with a
// window that has no widget yet. The check for the end only saves queueing; run_posted() decides
// again when the job comes up.
void Core::post(std::function<void()> fn) {
    if (on_main()) return fn();
    if (phase.load() == Phase::ended) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{shared_from_this(), std::move(fn)}, drop_posted);
}

// True only if the work has finished by the return. False can mean dropped, still waiting for the
// start, or just late, so a caller must not take it as cancelled.
bool Core::run_on_main(std::function<void()> fn, double seconds) {
    if (on_main()) {
        fn();
        return true;
    }
    if (phase.load() != Phase::running) {
        post(std::move(fn));  // runs when the loop starts, or never once it ended
        return false;
    }
    // Shared with the queued job, which may finish after this function has given up and returned.
    auto done = std::make_shared<Pending<bool>>();
    post([fn = std::move(fn), done] {
        fn();
        done->finish(true);
    });
    return done->wait(seconds);
}

// Closing the last window is what ends the loop. Hidden windows count as open too, so the loop
// goes on while one is left. The quit comes after the lock is released, and before the start there
// is no loop to quit.
void Core::forget(const PageWindow* window) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        std::erase_if(open, [&](const auto& w) { return w.get() == window; });
        last = open.empty();
    }
    if (last && phase.load() == Phase::running) gtk_main_quit();
}

void PageWindow::build() {
    // At most once per window, and not at all for one destroyed while it waited for its turn.
    if (built_ || destroyed_) return;
    built_ = true;
    const bool drag = options_.frameless && options_.easy_drag;

    // Each window has its own manager, so a message arrives with the right window as its data even
    // though the views share one page process.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = webview::page_script(
        // the answer comes as JSON text: a value handed across by WebKit loses its keys' order
        std::string("(m) => window.webkit.messageHandlers.") + PAGE_BRIDGE_NAME + ".postMessage(m).then(JSON.parse)",
        drag ? std::string("(p) => window.webkit.messageHandlers.") + DRAG_HANDLER + ".postMessage(p)" : "");
    // Added at document start, so the bridge exists before the page's own scripts run. Only the
    // top frame gets it; the style sheet below goes to all frames.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    if (!options_.text_select) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(webview::NO_SELECT_CSS, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    // The part after "::" limits the signal to this handler's name. It is connected before the
    // name is registered, so no message can arrive without a receiver.
    const std::string signal = std::string("script-message-with-reply-received::") + PAGE_BRIDGE_NAME;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, PAGE_BRIDGE_NAME, nullptr);
    if (drag) {
        const std::string drag_signal = std::string("script-message-received::") + DRAG_HANDLER;
        g_signal_connect(content, drag_signal.c_str(), G_CALLBACK(on_drag), this);
        webkit_user_content_manager_register_script_message_handler(content, DRAG_HANDLER);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core_->debug);
    webkit_settings_set_allow_file_access_from_file_urls(settings, core_->file_urls.load());
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages are plain documents: drawn on the processor they show sooner and cost less at
    // rest than through a GL compositor, which without a graphics card is itself emulated.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // One page process serves every window: each more process costs memory and wakes on its
    // own timers while the app sits idle. The bridge stays per window (its own content manager).
    WebKitWebView* related = nullptr;
    {
        std::lock_guard lock(core_->mutex);
        // Any other live view will do, so the first one is taken. Its pointer stays good after the
        // lock is released, because views are dropped only on this thread.
        for (const auto& w : core_->open)
            if (w.get() != this && w->view_ && !w->destroyed_.load()) {
                related = w->view_;
                break;
            }
    }
    // The related view and the context can be given only while the object is made, hence
    // g_object_new with properties. A related view shares the context of the other one, so none is
    // named in that case.
    view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   content, "settings", settings, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context,
                                                   "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own references to both by now, so these are given up.
    g_object_unref(content);
    g_object_unref(settings);
    GdkRGBA colour;
    // A colour that can't be read is logged here only. The same test further down then skips the
    // colouring, and the window comes up with the toolkit's own ground.
    if (gdk_rgba_parse(&colour, options_.background.c_str())) {
        webkit_web_view_set_background_color(view_, &colour);
    } else {
        log_line("Window background not understood: " + py_repr(options_.background));
    }
    // All view signals are connected before the first load, so the opening address passes through
    // on_decide_policy() like any later one.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
    // With debug on the menu is left alone, as it is the way to the inspector.
    if (!core_->debug) g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    // the page process starts on this, so it loads while the window is made
    webkit_web_view_load_uri(view_, options_.url.c_str());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, options_.title.c_str());
    if (options_.resizable) {
        GdkGeometry hints{};
        hints.min_width = options_.min_width;
        hints.min_height = options_.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_default_size(w, options_.width, options_.height);
    } else {
        // GTK sizes a window that can't be resized by what its content asks for and passes over
        // the default size, so the size is set as a request.
        gtk_widget_set_size_request(window_, options_.width, options_.height);
        gtk_window_set_resizable(w, FALSE);
    }
    // Both coordinates are needed; with only one given the window manager places the window.
    if (options_.x && options_.y) {
        // the place is the window's own, as the window layer reads and sets it, not its frame's
        gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
        gtk_window_move(w, *options_.x, *options_.y);
    }
    gtk_window_set_decorated(w, !options_.frameless);
    gtk_window_set_keep_above(w, options_.on_top);
    if (!options_.focus) {
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
    }
    if (gdk_rgba_parse(&colour, options_.background.c_str())) {
        // the window's own ground is the page's colour too, so nothing white shows before the page
        GtkCssProvider* css = gtk_css_provider_new();
        gchar* colour_text = gdk_rgba_to_string(&colour);
        const std::string rule = std::string("window { background-color: ") + colour_text + "; }";
        g_free(colour_text);
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    // The container takes over the view's floating reference, so destroying the window also lets
    // the view go.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Connected before the realize below, because on_realize() is what records the X11 id.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // realized even while hidden, so the native handle exists from the start
    gtk_widget_realize(window_);
    // Has to stand between realizing and showing: earlier there is no X11 window, later the first
    // frame would already show without the colour.
    if (gdk_rgba_parse(&colour, options_.background.c_str())) set_native_ground(window_, colour);
    // Uses the current wish and not the option, so a show() or hide() made before the build is
    // respected.
    if (!hidden_) gtk_widget_show_all(window_);
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    // FALSE leaves the decision to WebKit. Responses carry no navigation action, so the cast below
    // would not fit them.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    // A page asking for a new window is refused even when the address itself could be shown here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log_line("New window refused: " + py_repr(address));
    } else if (self->core_->may_show(address)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    } else {
        log_line("Navigation refused: " + py_repr(address));
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A reload clears the loaded event first, so it can be waited for again. Handlers are passed to
// the workers, as one that blocks would otherwise stop the window loop.
void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->load_failed_ = false;
        self->loaded.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        auto core = self->core_;
        if (!self->load_failed_) self->loaded.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
        // Called after a failed load as well, so one broken page does not hold back the hidden
        // windows.
        core->build_later();
    }
}

gboolean PageWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    self->load_failed_ = true;
    // a refused navigation was logged already
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        log_line("Page did not load: " + py_repr(uri ? uri : "") + ": " + (error ? error->message : ""));
    // FALSE lets WebKit go on with its own handling of the failed load.
    return FALSE;
}

void PageWindow::on_uri(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    const char* uri = webkit_web_view_get_uri(self->view_);
    std::lock_guard lock(self->mutex_);
    self->url_ = uri ? uri : "";
}

GtkWidget* PageWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    // Returning no view below is what refuses the window; the address is read only for the log.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log_line("New window refused: " + py_repr(uri ? uri : ""));
    return nullptr;
}

gboolean PageWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the pages are an app, not documents
}

void PageWindow::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    log_line("Page of window " + py_repr(self->options_.title) + " stopped (" + std::to_string(static_cast<int>(reason)) +
             ")");
    // The application ended the process itself, so the page is not brought back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Every window shares one page process, so one crash would leave them all blank: the page
    // starts again, unless it keeps stopping (then the window stays as it is, with the log line).
    const gint64 now = g_get_monotonic_time();
    // Only starts within the last minute count. Stops at 0, 10 and 20 seconds each start the page
    // again; a fourth at 30 finds three entries and is left alone, while a fourth at 61 has lost
    // the first entry and is started again.
    std::erase_if(self->restarts_, [&](gint64 at) { return now - at > RESTART_WINDOW_US; });
    if (self->restarts_.size() >= RESTARTS_PER_WINDOW) {
        log_line("Page of window " + py_repr(self->options_.title) + " keeps stopping; it is not started again");
        return;
    }
    self->restarts_.push_back(now);
    // Held weakly, so a waiting reload does not keep a closed window alive.
    std::weak_ptr<PageWindow> weak = self->shared_from_this();
    // from the loop, not inside the signal that tells of the stop
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{self->core_, [weak] {
        if (auto w = weak.lock(); w && w->view_ && !w->destroyed_.load()) webkit_web_view_reload(w->view_);
    }}, drop_posted);
}

// Handles one call from the page. Bad calls are answered here at once; a good one is parked in
// replies_, run on a worker and answered later by answer(). Every path returns TRUE, which tells
// WebKit that the reply is taken care of.
gboolean PageWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    const std::string address = uri ? uri : "";
    // Asks for a page under the root even when the any_page seam lets other file pages be shown:
    // such a page is displayed but can't call the interface.
    if (!page_inside(address, self->core_->root)) {
        log_line("Page call refused from " + py_repr(address));
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    if (!jsc_value_is_object(value)) {
        webkit_script_message_reply_return_error_message(reply, "bad call: not an object");
        return TRUE;
    }
    std::string text;
    {
        // If the value has no JSON form the text stays empty, and read_page_call() is left to
        // judge it.
        if (char* json = jsc_value_to_json(value, 0)) {
            text = json;
            g_free(json);
        }
    }
    auto call = webview::read_page_call(text);
    if (auto* reason = std::get_if<std::string>(&call)) {
        webkit_script_message_reply_return_error_message(reply, reason->c_str());
        return TRUE;
    }
    if (!self->options_.api) {
        webkit_script_message_reply_return_error_message(reply, "this page has no interface");
        return TRUE;
    }
    const std::uint64_t id = ++self->next_call_;
    // WebKit's reply object and script context would otherwise end with this signal; the
    // references keep them until the answer is sent.
    self->replies_[id] = Reply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::weak_ptr<PageWindow> weak = self->shared_from_this();
    auto core = self->core_;
    // The worker holds the window weakly, so a call that blocks for long does not keep a closed
    // window alive. The result returns through post(), since replies may be touched only on the
    // main thread.
    core->run_elsewhere([weak, core, id, api = self->options_.api, page_call = std::get<webview::PageCall>(std::move(call))] {
        auto result = webview::run_page_call(*api, page_call);
        core->post([weak, id, result = std::move(result)] {
            if (auto window = weak.lock()) window->answer(id, result);
        });
    });
    return TRUE;
}

void PageWindow::answer(std::uint64_t id, const webview::CallAnswer& result) {
    const auto it = replies_.find(id);
    if (it == replies_.end()) return;  // the window went meanwhile
    // Copied out and erased before anything is sent, so the entry can't be answered a second time.
    const Reply r = it->second;
    replies_.erase(it);
    if (result.ok) {
        // Sent as a string holding JSON, which the page's side of the bridge parses. A failure
        // goes back as an error message instead and rejects the page's Promise.
        JSCValue* value = jsc_value_new_string(r.context, result.text.c_str());
        webkit_script_message_reply_return_value(r.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(r.reply, result.text.c_str());
    }
    webkit_script_message_reply_unref(r.reply);
    g_object_unref(r.context);
}

void PageWindow::on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    JSCValue* p = webkit_javascript_result_get_js_value(result);
    if (!self->window_ || !jsc_value_is_object(p)) return;
    JSCValue* x = jsc_value_object_get_property(p, "x");
    JSCValue* y = jsc_value_object_get_property(p, "y");
    // GTK expects the pointer's place on the screen, not in the page, and 1 is the left mouse
    // button. A message without two numbers is ignored, but both values are released either way.
    if (jsc_value_is_number(x) && jsc_value_is_number(y))
        gtk_window_begin_move_drag(GTK_WINDOW(self->window_), 1, jsc_value_to_int32(x), jsc_value_to_int32(y),
                                   GDK_CURRENT_TIME);
    g_object_unref(x);
    g_object_unref(y);
}

// GTK closes the window on FALSE and keeps it on TRUE, the opposite of what the handler returns.
gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    std::function<bool()> handler;
    {
        std::lock_guard lock(self->mutex_);
        // Copied so that it runs without the lock: a handler that calls url() or on_closing()
        // would otherwise block on itself.
        handler = self->closing_;
    }
    if (!handler) return FALSE;
    try {
        return handler() ? FALSE : TRUE;
    } catch (const std::exception& e) {
        // The exception must not pass through GTK's C code. A failing handler does not keep the
        // window open.
        log_line(std::string("Window closing handler failed: ") + e.what());
        return FALSE;
    }
}

void PageWindow::on_destroy(GtkWidget*, gpointer data) {
    static_cast<PageWindow*>(data)->gone();
}

// The one end of every window, built or not. The order counts: the replies are settled while the
// page side is still there, the signals are cut before the pointers are cleared, and leaving the
// open list comes last because it may end the loop.
void PageWindow::gone() {
    auto keep = shared_from_this();  // the open list may hold the last reference
    if (destroyed_.exchange(true)) return;
    xid_ = 0;
    // Calls still running on a worker are answered now, so the page's Promises do not hang. When
    // their results arrive, answer() finds no entry and drops them.
    for (auto& [id, r] : replies_) {
        webkit_script_message_reply_return_error_message(r.reply, "the window is closed");
        webkit_script_message_reply_unref(r.reply);
        g_object_unref(r.context);
    }
    replies_.clear();
    if (view_) {
        // The manager and the widgets may live a little longer than this object, and their
        // handlers carry a raw pointer to it.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
        g_signal_handlers_disconnect_by_data(view_, this);
    }
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    view_ = nullptr;
    window_ = nullptr;
    // If the shown window closes before its page has loaded, no load signal will come for the
    // hidden ones, so they are built from here.
    if (core_->phase.load() == Phase::running) core_->build_later();
    core_->forget(this);
}

void Core::build_later() {
    if (later.empty()) return;
    // The list is taken whole, so a second call finds nothing to do and each window is queued
    // once. Windows that are gone by then fail the lock and are skipped.
    auto waiting = std::move(later);
    later.clear();
    // Queued directly and not through post(), which would run the work at once on this thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{shared_from_this(), [waiting] {
        for (auto& weak : waiting)
            if (auto w = weak.lock()) w->build();
    }}, drop_posted);
}

// The timer holds the core weakly, so it does not prolong the core's life. If the load signal came
// first, the list is already empty and nothing happens.
gboolean build_later_anyway(gpointer data) {
    if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) {
        core->later_timer = 0;
        if (core->phase.load() == Phase::running) core->build_later();
    }
    return G_SOURCE_REMOVE;
}

void drop_weak_core(gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); }

void PageWindow::on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native && GDK_IS_X11_WINDOW(native)) self->xid_ = static_cast<std::int64_t>(gdk_x11_window_get_xid(native));
}

// Only the first time on screen sets the event; hiding and showing the window again does not
// repeat it.
gboolean PageWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    if (!self->shown.is_set()) {
        auto core = self->core_;
        self->shown.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
    }
    return FALSE;
}

gboolean PageWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    // This signal also reports focus, maximising and other changes, which must not touch the
    // minimized event.
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
        auto core = self->core_;
        self->minimized.set([core](std::function<void()> fn) { core->run_elsewhere(std::move(fn)); });
    } else {
        self->minimized.clear();
    }
    return FALSE;
}

class GtkWebViewLayer final : public WebView {
public:
    GtkWebViewLayer(fs::path root, WebViewSeams seams) : core_(std::make_shared<Core>()) {
        core_->root = std::move(root);
        core_->seams = std::move(seams);
    }
    ~GtkWebViewLayer() override {
        // windows never started hold the core; nothing of GTK was made for them
        std::lock_guard lock(core_->mutex);
        // Breaks the circle between the core and its windows, which would otherwise keep each
        // other alive for good.
        core_->open.clear();
    }

    // May be called from any thread until the loop has ended. While the loop runs, a caller on
    // another thread can get the window back before it is built.
    std::shared_ptr<WebWindow> create_window(WindowOptions options) override {
        if (core_->phase.load() == Phase::ended) throw std::logic_error("the window loop has ended");
        auto window = std::make_shared<PageWindow>(core_, std::move(options));
        Phase phase;
        {
            // Adding the window and reading the phase under one lock settles who builds it: either
            // start() finds it in its copy of the list, or the phase is already running and the
            // build is posted here.
            std::lock_guard lock(core_->mutex);
            core_->open.push_back(window);
            phase = core_->phase.load();
        }
        if (phase == Phase::running) core_->post([window] { window->build(); });
        return window;
    }

    std::vector<std::shared_ptr<WebWindow>> windows() const override {
        std::lock_guard lock(core_->mutex);
        return {core_->open.begin(), core_->open.end()};
    }

    void allow_file_urls() override { core_->file_urls = true; }

    void start(std::function<void()> start_fn, bool private_mode, bool debug) override;

private:
    std::shared_ptr<Core> core_;
};

// Blocks until the last window is gone, then winds down the workers. It can run once per layer,
// and errors in the preconditions are thrown before anything is made.
void GtkWebViewLayer::start(std::function<void()> start_fn, bool private_mode, bool debug) {
    if (!core_->on_main()) throw std::logic_error("the window loop runs on the thread that made the layer");
    if (core_->phase.load() != Phase::before) throw std::logic_error("the window loop runs once");
    // Tried once per process and the answer kept. The backend must be chosen before GTK starts,
    // and X11 is required because the handles and ground colours are X11 ones. The checked form of
    // init reports a missing display instead of ending the process.
    static const bool display = [] {
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    if (!display) throw std::runtime_error("no display for the windows");
    std::vector<std::shared_ptr<PageWindow>> windows;
    {
        std::lock_guard lock(core_->mutex);
        windows = core_->open;
    }
    if (windows.empty()) throw std::logic_error("no window to show");

    core_->private_mode = private_mode;
    core_->debug = debug;
    // The ephemeral context keeps cookies and other site data in memory only.
    core_->context = private_mode ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    std::vector<NamedThread> workers;
    for (int i = 0; i < PAGE_CALL_THREADS; ++i) {
        workers.emplace_back("webview-call-" + std::to_string(i + 1), [core = core_](const StopEvent&) {
            for (;;) {
                // The long timeout merely goes round again; only the empty function ends the
                // worker. A handler that throws is logged and the worker carries on with the next
                // job.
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
    {
        std::lock_guard lock(core_->mutex);
        core_->phase = Phase::running;
        windows = core_->open;  // a window destroyed before the start is gone from here
    }
    // With one shown and two hidden windows, the shown one is built now and the other two wait for
    // its page. If all are hidden there is no such page to wait for, so all are built at once.
    const bool any_shown = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w->starts_hidden(); });
    for (auto& w : windows) {
        if (any_shown && w->starts_hidden()) core_->later.push_back(w);
        else w->build();
    }
    if (!core_->later.empty())
        core_->later_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, HIDDEN_BUILD_SECONDS, build_later_anyway,
                                                        new std::weak_ptr<Core>(core_), drop_weak_core);
    // Runs on its own thread, so the step can wait for window work and script answers, which need
    // the loop below to be running.
    NamedThread starter("webview-start", [start_fn = std::move(start_fn)](const StopEvent&) {
        try {
            if (start_fn) start_fn();
        } catch (const std::exception& e) {
            log_line(std::string("Window start step failed: ") + e.what());
        }
    });
    bool any;
    {
        std::lock_guard lock(core_->mutex);
        any = !core_->open.empty();
    }
    // Without an open window nothing would ever quit the loop, so it is not entered.
    if (any) gtk_main();
    // Set before the leftover sources are drained, so run_posted() skips their work and only their
    // memory is released.
    core_->phase = Phase::ended;
    if (core_->later_timer) g_source_remove(core_->later_timer);
    core_->later_timer = 0;
    // What other threads posted meanwhile is dropped now, not in a later loop.
    for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_object_unref(core_->context);
    core_->context = nullptr;

    // One stop mark for each worker, since a worker ends after taking one.
    for (std::size_t i = 0; i < workers.size(); ++i) core_->work.put(nullptr);
    bool left = false;
    for (auto& w : workers) {
        // The waits come one after another, so sixteen stuck calls take up to 32 seconds in all. A
        // worker left behind has its own hold on the core, so the queue it uses stays valid.
        if (!w.join_for(CALL_JOIN_SECONDS)) {
            w.detach();
            left = true;
        }
    }
    if (left) log_line("A page call still runs after the windows closed; it ends with the process");
    if (!starter.join_for(START_JOIN_SECONDS)) {
        starter.detach();
        log_line("The window start step still runs after the windows closed; it ends with the process");
    }
}

}  // namespace

// The thread that calls this becomes the main thread of the layer, and start() must later be
// called on it.
std::unique_ptr<WebView> make_webview(fs::path page_root, WebViewSeams seams) {
    return std::make_unique<GtkWebViewLayer>(std::move(page_root), std::move(seams));
}

}  // namespace nim
