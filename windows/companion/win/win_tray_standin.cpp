// This machine has no notification area: the shell runs without a tray unless a test asks
// for one, and then the test reads what would be shown and delivers the clicks.
#include "win_tray.hpp"

#include "nim_thread.hpp"
#include "nim_utf8.hpp"

#include <condition_variable>
#include <mutex>

namespace nim {

// Imitates the tray icon by bookkeeping: showing, refreshing and retitling it only change counts
// and text in a record, and delivered events pass through a queue to a thread that calls on_event.
// The mutex guards the running flag, tip, error and record; running decides whether a call counts
// as sent. The thread shares ownership of the state, so it may outlive the TrayIcon.
struct TrayIcon::State {
    TrayOptions options;
    mutable std::mutex mutex;
    std::u16string tip;
    bool running = false;
    std::optional<std::string> error;
    Record record;
    BlockingQueue<std::optional<std::string>> events;  // none ends the thread
    NamedThread thread;
};

TrayIcon::TrayIcon(TrayOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

TrayIcon::~TrayIcon() { stop(); }

bool TrayIcon::start(double /*timeout_seconds*/) {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return true;
    if (state_->thread.joinable() || !state_->options.starts.value_or(false)) {
        state_->error = "no notification area on this system";
        return false;
    }
    state_->running = true;
    // A tip set before the start goes out with the first add, so it is not counted as a tip
    // update.
    state_->record.tip = from_utf16(state_->tip);
    ++state_->record.adds;
    // The callback runs without the mutex held, so it may call set_tip, refresh or record without
    // a deadlock.
    state_->thread = NamedThread(TRAY_THREAD_NAME, [state = state_](const StopEvent&) {
        while (auto event = state->events.get(3600.0)) {
            if (!*event) break;
            if (state->options.on_event) state->options.on_event(**event);
        }
    });
    return true;
}

void TrayIcon::refresh() {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return;
    ++state_->record.deletes;
    ++state_->record.adds;
    ++state_->record.refreshes;
}

void TrayIcon::set_tip(std::string_view tip) {
    const std::u16string units = tray_tip_units(tip);
    std::lock_guard lock(state_->mutex);
    // Compared after cutting: two tips that differ only beyond unit 127 count as the same and send
    // nothing.
    if (units == state_->tip) return;
    state_->tip = units;
    if (!state_->running) return;
    state_->record.tip = from_utf16(units);
    ++state_->record.tip_updates;
}

void TrayIcon::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Makes a repeated stop harmless, as when the destructor follows an explicit call: the
        // delete is counted once.
        if (!state_->running) return;
        state_->running = false;
        ++state_->record.deletes;
    }
    // Events queued earlier are still ahead of this end mark. The lock is released by now, because
    // a callback waiting for it would hold up the join.
    state_->events.put(std::nullopt);
    if (!state_->thread.join_for(TRAY_STOP_SECONDS)) state_->thread.detach();
}

std::optional<std::string> TrayIcon::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

std::optional<std::uintptr_t> TrayIcon::window() const { return std::nullopt; }

TrayIcon::Record TrayIcon::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

void TrayIcon::deliver(const std::string& event) {
    // Checking running under the lock that stop takes keeps an event from being queued behind the
    // end mark.
    std::lock_guard lock(state_->mutex);
    if (state_->running) state_->events.put(event);
}

}  // namespace nim
