// The ask pop-up: one question at a time over the game, answered by holding a key or a
// controller button for a second, or by a click; the pairing question of the link server;
// and matching WoW's administrator rights.
#include "pc_ui.hpp"

#include "nim_log.hpp"
#include "win_admin.hpp"
#include "win_input.hpp"
#include "win_system.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nim {
namespace {

// Python's // for the place: the free space may be negative on a small screen.
int floor_div(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

// Added to the Allowed and Declined messages, because _pair_loop keeps the pop-up up until the
// answering button is released. "No answer" goes without it.
const char* const LET_GO = ". Let go of the button to finish.";

}  // namespace

// x and y are in unscaled units, as width and height are. The window is frameless, so easy_drag is
// what lets the user move it.
WindowOptions UiApp::ask_window_options(PixelSize size, int x, int y, bool hidden) const {
    return {.title = PAIR_TITLE,
            .url = _page("pair"),
            .api = api,
            .width = size.width,
            .height = size.height,
            .x = x,
            .y = y,
            .resizable = false,
            .hidden = hidden,
            .frameless = true,
            .easy_drag = true,
            .on_top = true,
            .background = WINDOW_BACKGROUND,
            .text_select = false};
}

// Blocks the calling thread until the question is over. An empty result is not a refusal: it
// covers no answer in time, another question already open, and a pop-up that could not be made.
std::optional<bool> UiApp::ask_allow(const std::string& deck_label, const std::string& code) {
    return _ask("pair", deck_label, code, PAIRING_TIMEOUT_SECONDS, PAIR_ASK_SIZE);
}

// Claims the single question slot, puts the window up, then hands the record to _pair_loop on its
// own thread and waits for its event. Until that thread starts, each failure path here must undo
// the window, pair_window and the slot itself; afterwards _pair_loop does.
std::optional<bool> UiApp::_ask(const std::string& kind, const std::string& deck, const std::string& code,
                                std::optional<double> timeout, PixelSize size) {
    // filled before it is claimed: the page's reads of these fields come from other threads
    auto record = std::make_shared<AskRecord>();
    // pair_drawn compares this id, so a late report about an earlier question can't mark this one
    // as drawn.
    record->id = ++_ask_count;
    record->kind = kind;
    record->deck = deck;
    record->code = code;
    // The question ends a margin before the wait below does, which leaves _pair_loop time to close
    // the window and set the event. Without a timeout the deadline is infinite and never passes.
    record->deadline = timeout ? monotonic() + *timeout - ASK_DEADLINE_MARGIN_SECONDS
                               : std::numeric_limits<double>::infinity();
    // The test and the store share one call, so two callers can't both find the slot empty.
    const bool claimed = _pair.with([&](std::shared_ptr<AskRecord>& slot) {
        if (slot) return false;
        slot = record;
        return true;
    });
    if (!claimed) return std::nullopt;
    // Clears the slot only while it still holds this record, so a newer question is never dropped
    // by mistake.
    const auto free_slot = [&] {
        _pair.with([&](std::shared_ptr<AskRecord>& slot) {
            if (slot == record) slot.reset();
        });
    };

    std::shared_ptr<WebWindow> window;
    try {
        if (!webview_ || !windows_) throw std::runtime_error("no windows on this display");
        // Read before the pop-up appears: it picks the screen to use and is the window _pair_loop
        // gives the focus back to.
        record->previous = windows_->foreground_window();
        const screen_info screen = windows_->screen_of(record->previous);
        const Rect& m = screen.screen;
        const double scale = screen.scale;
        // the window prepared at the start has its page loaded and waiting; a new one (the
        // prepared one is not ready yet or could not be made) loads its page now
        if (_ask_parked.is_set() && ask_window && !ask_window->destroyed() && _hwnd(ask_window)) {
            window = ask_window;
        } else {
            // Centred across and a third of the free space down, then divided by the scale because
            // create_window takes unscaled units. On a 1920 by 1080 screen at the origin with
            // scale 1.5, a 400 by 300 pop-up covers 600 by 450 pixels, so x is 660 / 1.5 = 440 and
            // y is 210 / 1.5 = 140.
            const int x = static_cast<int>((m.left + (m.width() - size.width * scale) / 2) / scale);
            const int y = static_cast<int>((m.top + (m.height() - size.height * scale) / 3) / scale);
            window = webview_->create_window(ask_window_options(size, x, y, false));
        }
        record->window = window;
        pair_window.set(window);
        // Only a new window needs this wait. Its result is ignored, since the handle check that
        // follows decides whether the window can be used.
        if (window != ask_window) (void)window->shown.wait(ASK_SHOWN_SECONDS);
        const auto handle = _hwnd(window);
        if (!handle) throw std::runtime_error("the pop-up has no window");
        // From here on sizes are real pixels, unlike the unscaled ones given to create_window.
        const int width = static_cast<int>(size.width * scale);
        const int height = static_cast<int>(size.height * scale);
        // floor_div rounds down even below zero: a 1201 pixel pop-up on a 1000 pixel screen gives
        // -201 / 2 = -101, where plain int division would give -100.
        windows_->place_window(*handle, m.left + floor_div(m.width() - width, 2),
                               m.top + floor_div(m.height() - height, 3), width, height,
                               {.topmost = true, .activate = false, .show = true});
        windows_->round_corners(*handle);
        windows_->bring_to_front(*handle);
    } catch (const std::exception& e) {
        // The throws above land here too. window is still null if the failure came before one was
        // chosen, hence the test.
        log_line(std::string("Pop-up failed: ") + e.what());
        if (window) _put_away_ask(window);
        pair_window.set(nullptr);
        free_slot();
        return std::nullopt;
    }
    {
        // pair_drawn refuses until this is set. The prepared page can see the question as soon as
        // the slot is claimed, so without the flag it could report it drawn before the window is
        // in place.
        std::lock_guard lock(record->mutex);
        record->shown = true;
    }
    // the page hears of the question at once rather than at its next look
    try {
        window->evaluate_js(ASK_NUDGE_SCRIPT);
    } catch (...) {
    }

    // The lambda holds its own reference to the record, which therefore outlives this call if the
    // wait ends first.
    if (!add_thread("ui-pair", [this, record] { _pair_loop(record); })) {
        _put_away_ask(window);
        pair_window.set(nullptr);
        free_slot();
        return std::nullopt;
    }
    if (timeout) {
        (void)record->event.wait(*timeout);
    } else {
        // Waits in slices so that quitting is noticed even though the question has no end of its
        // own.
        while (!record->event.wait(EVENT_WAIT_SECONDS) && !quitting) {
        }
    }
    // Read whether or not the event came: an answer given just before the deadline is already in
    // the record while _pair_loop still waits for the button to be released.
    std::lock_guard lock(record->mutex);
    return record->answer;
}

// Hides the prepared window for the next question and destroys any other. Standard exceptions are
// logged rather than passed on, so the callers' remaining clean-up still runs.
void UiApp::_put_away_ask(const std::shared_ptr<WebWindow>& window) {
    try {
        if (window != ask_window) {
            window->destroy();
            return;
        }
        if (const auto handle = _hwnd(window); handle && windows_) {
            const auto rect = windows_->window_rect(*handle);
            // The window keeps its size while parked; 1 by 1 stands in when the size can't be
            // read.
            const auto [w, h] = rect ? std::pair{rect->width(), rect->height()} : std::pair{1, 1};
            windows_->place_window(*handle, OFF_SCREEN, OFF_SCREEN, w, h,
                                   {.topmost = false, .activate = false, .show = false});
        }
        window->evaluate_js(ASK_NUDGE_SCRIPT);  // the page clears the question
    } catch (const std::exception& e) {
        log_line(std::string("Pop-up not put away: ") + e.what());
    }
}

// Runs in two stages: first it polls for an answer until the deadline, then it waits for the
// buttons to be let go. Only after that does it close the pop-up and wake _ask.
void UiApp::_pair_loop(const std::shared_ptr<AskRecord>& record) {
    AskRecord& r = *record;
    while (true) {
        std::pair<bool, bool> held{false, false};
        try {
            held = options_.answer_keys ? options_.answer_keys() : answer_keys();
        } catch (...) {
            held = {false, false};  // a failed read holds nothing
        }
        const auto [accept, decline] = held;
        const double now = monotonic();
        bool answered = false;
        bool drawn = false;
        double release_deadline = 0.0;
        {
            // Clicks and page reports change these fields from other threads, so they are copied
            // under the lock. The lock is let go before _finish_pair, which takes the same mutex.
            std::lock_guard lock(r.mutex);
            answered = r.answered;
            drawn = r.drawn;
            release_deadline = r.release_deadline;
        }
        if (!answered) {
            // the hold detector starts with the drawn question: a key held before counts
            // only after it was let go
            const auto answer = drawn ? r.hold.update(now, accept, decline) : std::nullopt;
            if (answer) {
                _finish_pair(r, answer);
            } else if (now >= r.deadline || quitting) {
                // Separates a page that never showed the question from a user who simply did not
                // answer.
                if (!drawn && !quitting) log_line("Pop-up failed: the question was not drawn in time");
                _finish_pair(r, std::nullopt);
            }
        } else if ((!accept && !decline) || now >= release_deadline || quitting) {
            // Reached one pass or more after the answer. A click with nothing held leaves on the
            // next pass, while a button kept down holds the pop-up open until release_deadline at
            // the latest.
            break;
        }
        stop_.wait(PAIR_POLL_SECONDS);
    }
    // The window goes first, then the focus returns, then the slot is freed.
    if (r.window) _put_away_ask(r.window);
    pair_window.set(nullptr);
    try {
        if (windows_ && r.previous) windows_->set_foreground_window(r.previous);
    } catch (...) {
    }
    _pair.with([&](std::shared_ptr<AskRecord>& slot) {
        if (slot == record) slot.reset();
    });
    // Must stay last: when _ask wakes, the pop-up is gone and the slot is free for another
    // question.
    r.event.set();
}

// Called from _pair_loop and from page clicks, which can race; the answered flag, tested under the
// lock, settles which one wins.
void UiApp::_finish_pair(AskRecord& r, std::optional<bool> answer) {
    std::lock_guard lock(r.mutex);
    if (r.answered) return;  // only the first answer counts
    r.answer = answer;
    r.answered = true;
    r.release_deadline = monotonic() + ASK_RELEASE_SECONDS;
    const bool pairing = r.kind != "rights";
    if (!answer) {
        r.message = "No answer";
    } else if (*answer) {
        r.message = std::string(pairing ? "Allowed" : "Next, click Yes on the Windows prompt") + LET_GO;
    } else {
        r.message = std::string(pairing ? "Declined" : "Not now") + LET_GO;
    }
}

// Only records the click. _pair_loop sees the answer on its next pass and closes the pop-up.
void UiApp::pair_answer(bool allow) {
    const auto record = _pair.get();
    if (!record) return;
    {
        std::lock_guard lock(record->mutex);
        if (!record->drawn) return;  // a click on a page that has not drawn the code yet
    }
    _finish_pair(*record, allow);
}

// True means the question now takes answers: it starts the hold detector in _pair_loop and lets
// pair_answer through. A wrong id, a window not yet shown or a finished question gives false.
bool UiApp::pair_drawn(long long id) {
    const auto record = _pair.get();
    if (!record || record->id != id) return false;
    std::lock_guard lock(record->mutex);
    if (!record->shown || record->answered) return false;
    record->drawn = true;
    return true;
}

// A snapshot for the page, null when no question is open.
Json UiApp::pair_state() {
    const auto record = _pair.get();
    if (!record) return nullptr;
    const AskRecord& r = *record;
    const double now = monotonic();
    const double rest = r.deadline - now;
    // Whole seconds, cut rather than rounded: 12.9 gives 12 and a passed deadline gives 0. An
    // infinite deadline is tested first, as it can't be converted to an integer, and reads as
    // 9999.
    const long long left = std::isfinite(rest) ? std::clamp(static_cast<long long>(std::max(rest, 0.0)), 0LL, 9999LL)
                                               : 9999LL;
    std::lock_guard lock(r.mutex);
    return Json{{"id", r.id},
                {"kind", r.kind.empty() ? std::string("pair") : r.kind},
                {"deck", r.deck},
                {"code", r.code},
                {"accept", r.hold.progress(now, "accept")},
                {"decline", r.hold.progress(now, "decline")},
                {"left", left},
                {"answered", r.answered},
                {"answer", r.answer ? Json(*r.answer) : Json()},
                {"message", r.message},
                {"shown", r.shown},
                {"drawn", r.drawn}};
}

// ---- administrator rights ---------------------------------------------------------------

void UiApp::_check_wow_rights() {
    // With WoW gone, the remembered run is cleared so that the next start is examined afresh.
    const auto wow = server.wow();
    if (!wow) {
        voice.wow_needs_rights = false;
        rights_off = false;
        _rights_checked.set(std::nullopt);
        return;
    }
    // The start time is part of the key because Windows reuses process ids.
    const std::pair<long long, std::string> run{wow->pid, wow->started};
    if (_rights_checked.get() == run) return;
    {
        std::lock_guard lock(_lock);
        if (_asking_rights) return;
    }
    // Leaves before the run is marked as checked; marking it first would mean this run of WoW is
    // never asked about.
    if (_pair.get()) return;  // asked again next second
    _rights_checked.set(run);
    // only a clear "elevated" counts: a WoW that can't be opened is not known to need it
    if (this_process_elevated() || process_elevated(wow->pid) != std::optional<bool>(true)) {
        voice.wow_needs_rights = false;
        return;
    }
    voice.wow_needs_rights = true;
    log_line("WoW runs as administrator: push-to-talk and typing can't reach it without the same rights");
    (void)_start_rights_question();
}

// Uses its own thread because _ask blocks. _asking_rights, guarded by _lock, keeps it to one
// question at a time.
bool UiApp::_start_rights_question() {
    std::lock_guard lock(_lock);
    if (_asking_rights) return false;
    _asking_rights = true;
    const bool asking = add_thread("wow-rights", [this] {
        try {
            const auto answer = _ask("rights", "", "", RIGHTS_ASK_SECONDS, RIGHTS_ASK_SIZE);
            if (answer == std::optional<bool>(true)) {
                (void)give_rights();
            } else {
                // Anything but a clear yes ends here, including a timeout or a pop-up that could
                // not be shown.
                log_line("Not given administrator rights (Not now)");
                _rights_voice_off();
            }
        } catch (const std::exception& e) {
            log_line(std::string("Rights question failed: ") + e.what());
        }
        // Placed after the catch so that a failed question also clears the flag; left set, it
        // would block all later ones.
        std::lock_guard done(_lock);
        _asking_rights = false;
    });
    if (!asking) _asking_rights = false;
    return asking;
}

// Forgets the earlier refusal first, then asks only if the last check found that WoW needs the
// rights.
bool UiApp::ask_rights_again() {
    rights_off = false;
    if (!voice.wow_needs_rights) return false;
    return _start_rights_question();
}

void UiApp::_rights_voice_off() {
    voice.set_enabled(false);
    rights_off = true;
}

// True means that an elevated copy was started. A declined prompt and a failed start both turn
// push-to-talk off; running from source leaves it as it was.
bool UiApp::give_rights() {
    if (!options_.packaged) {
        log_line("Running from source: start it as administrator yourself.");
        return false;
    }
    std::vector<std::string> args;
    // These three arguments are not handed to the new copy; the others keep their order.
    for (const std::string& a : options_.args)
        if (a != AFTER_UPDATE_ARG && a != ELEVATE_ARG && a != FROM_TASK_ARG) args.push_back(a);
    bool started_copy = false;
    try {
        started_copy = restart_elevated(executable(), args);
    } catch (const std::exception& e) {
        log_line(std::string("Elevated restart failed: ") + e.what());
    }
    if (started_copy) {
        log_line("Restarting with administrator rights");
        return true;
    }
    log_line("Not given administrator rights (Windows prompt declined)");
    _rights_voice_off();
    return false;
}

}  // namespace nim
