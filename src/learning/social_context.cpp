// The learning service's manager: construction, the worker's start-up and tick, the work
// queue, the chat-log permission and choice, the chat-log command's state and closing.
#include "social_context.hpp"

#include "nim_decisions.hpp"
#include "nim_errors.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_text.hpp"
#include "social_adaptive_updates.hpp"
#include "social_context_fields.hpp"
#include "social_review.hpp"
#include "social_wow_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace nim {

namespace {

fs::path expand_user(const fs::path& p) {
    const std::string s = p.string();
    // Only "~" and "~/..." are expanded; "~bob/x" stays as it is, and so does any path when HOME
    // is unset or empty. The slash is dropped with the "~" because joining an absolute path would
    // discard the home directory.
    if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
        if (const char* home = std::getenv("HOME"); home && *home)
            return fs::path(home) / (s.size() > 2 ? s.substr(2) : std::string());
    }
    return p;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

fs::path DEFAULT_CONFIG_DIR() { return config_dir(); }
fs::path DEFAULT_DB() { return DEFAULT_CONFIG_DIR() / "social_context.sqlite3"; }

// ---- waiters ----

bool WorkWaiter::begin() {
    // Called by the worker before it acts. begin() and wait() decide under the same mutex, so the
    // worker cannot start on an item whose caller has already been recorded as gone.
    std::lock_guard lock(mutex_);
    if (late_) return false;
    begun_ = true;
    return true;
}

// The first answer stands and later ones are ignored. _drain_events relies on this when it offers
// the time-out answer after each handler.
void WorkWaiter::finish(Json result) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        result_ = std::move(result);
        done_ = true;
    }
    // Notified after the lock is released, so the woken caller does not have to wait for it.
    cv_.notify_all();
}

Json WorkWaiter::wait(double seconds, Json timeout_answer, WhenLate late) {
    std::unique_lock lock(mutex_);
    // Negative times count as zero. The predicate covers both an early wake-up and an answer that
    // came before the wait began.
    if (!cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return done_; })) {
        // late_ stays unset, so begin() still succeeds and the change is made after the caller has
        // left.
        if (late == WhenLate::carry_out) return timeout_answer;
        // Setting late_ makes a later begin() fail, so the item is skipped. With skip_no_await the
        // caller leaves even when the work has begun.
        if (!begun_ || late == WhenLate::skip_no_await) {
            late_ = true;
            return timeout_answer;
        }
        // Begun: its change is under way, so its own answer is the true one.
        cv_.wait(lock, [&] { return done_; });
    }
    return result_;
}

bool WorkWaiter::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// Each kind keeps the type of its normal answer, so a caller can use it as it is: a name check
// that ran out of time gets its own text back unchanged.
Json work_timeout_answer(std::string_view event, const Json& data) {
    if (event == "set_mapping_flag") return false;
    if (event == "pre_send_repeat") return Json::array();
    if (event == "name_one_shot") return data.contains("text") ? data["text"] : Json();
    return Json();  // "delete_data" and any other: none
}

// Work that alters stored data, and so must not be dropped just because its caller stopped
// waiting.
bool is_changing_work(std::string_view event) { return event == "set_mapping_flag" || event == "delete_data"; }

// ---- construction and closing ----

SocialContextManager::SocialContextManager(SocialContextOptions o)
    : db_path(expand_user(o.db_path.value_or(DEFAULT_DB()))),
      poll_interval(std::max(o.poll_interval, MIN_POLL_INTERVAL_SECONDS)),
      reassert_seconds(std::max(o.reassert_seconds, MIN_REASSERT_SECONDS)),
      keyword_limit(std::max<long long>(o.keyword_limit, 1)),
      starters(o.starters),
      config_dir(db_path.has_parent_path() ? db_path.parent_path() : fs::path(".")),
      runtime_state_path(config_dir / RUNTIME_STATE_NAME),
      message_names(config_dir / MESSAGE_NAMES_FILE),
      clock_(o.clock ? o.clock : &system_clock()),
      proc_root_(o.proc_root),
      root_(o.root),
      home_(o.home),
      f_(std::make_unique<Fields>()),
      repeats_([this] { return retry_timer_s_.load(); }),
      name_attempts_([this] { return retry_timer_s_.load(); }) {
    // The directory must exist before the worker opens the database in it. This form throws on
    // failure, so construction fails with it.
    fs::create_directories(config_dir);
    // An explicitly given path wins over the search. No lock is needed here, as the worker does
    // not run yet.
    if (o.log_path) f_->log_path = expand_user(*o.log_path);
    else f_->log_path = _fallback_log(false);
    f_->chat_log_allowed_provider = std::move(o.chat_log_allowed_provider);
}

// The thread is started only after the constructor has finished, so the worker cannot see a
// half-built object.
std::unique_ptr<SocialContextManager> SocialContextManager::create(SocialContextOptions options) {
    auto manager = std::make_unique<SocialContextManager>(std::move(options));
    manager->start();
    return manager;
}

void SocialContextManager::start() {
    // A second start does nothing while a thread is held.
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(queue_mutex_);
        stop_asked_ = false;
    }
    thread_ = NamedThread(SOCIAL_WORKER_NAME, [this](const StopEvent& stop) { worker(stop); });
}

void SocialContextManager::close() {
    // The stop event is set before the wake-up below, so the woken worker finds it set and leaves
    // its loop.
    thread_.request_stop();
    {
        // Set under the mutex the worker waits with; otherwise the worker could test its condition
        // just before the change and miss the notification.
        std::lock_guard lock(queue_mutex_);
        stop_asked_ = true;
    }
    queue_cv_.notify_all();
    // The wait is bounded, so a slow step can outlive this call.
    if (thread_.running()) thread_.join_for(CLOSE_JOIN_SECONDS);
}

SocialContextManager::~SocialContextManager() {
    close();
    // A step still running when close gave up uses this object: wait for it to end.
    thread_.join_for(1e9);
}

// Returned as a copy made under the lock, since the worker may change the path at the same time.
std::optional<fs::path> SocialContextManager::log_path() const {
    std::lock_guard lock(_lock);
    return f_->log_path;
}

// This flag belongs to queue_mutex_, not to _lock, because put_work must read it and add to the
// queue in one step.
bool SocialContextManager::worker_stopped() const {
    std::lock_guard lock(queue_mutex_);
    return stopped_;
}

std::optional<std::string> SocialContextManager::session_uuid() const {
    std::lock_guard lock(_lock);
    return f_->session_uuid;
}

// ---- the worker ----

void SocialContextManager::worker(const StopEvent& stop) {
    try {
        // A failure here ends the worker for good, whereas errors in the loop below cost only one
        // step.
        startup();
    } catch (const std::exception& e) {
        log_line("SocialContext disabled after background error: " + error_text(e));
        {
            std::lock_guard lock(queue_mutex_);
            // Must be set before finish_worker, which treats queued changes differently after a
            // failed start.
            start_failed_ = true;
        }
        finish_worker();
        return;
    }
    while (!_wait_for_items(stop)) {
        try {
            _drain_events();
            const double now = clock().monotonic();
            // New items wake the loop early but do not bring the next poll forward. A last poll of
            // 0.0 means none yet, so the first pass always polls.
            if (now - last_poll_mono_ < poll_interval && last_poll_mono_ != 0.0) continue;
            // Noted before the steps run, so a step that throws is tried again after a full
            // interval and not at every wake-up.
            last_poll_mono_ = now;
            _follow_chat_log_choice();
            _follow_session();
        } catch (const std::exception& e) {
            loop_error(e);
        }
    }
    finish_worker();
}

void SocialContextManager::startup() {
    // The database comes first because the later steps read from it. db_owner_ owns it; db_ is the
    // plain pointer the other methods look at.
    db_owner_ = std::make_unique<SocialContextDB>(db_path, clock());
    db_ = db_owner_.get();
    db_owner_->merge_emote_command_mappings();
    const std::string device = db_owner_->get_or_create_device_id();
    {
        std::lock_guard lock(_lock);
        f_->device_id = device;
    }
    retry_timer_s_ = db_owner_->retry_timer();
    _refresh_rankings();
    _follow_chat_log_choice();
    const auto current = _find_current_proc();
    // Read before the recovery, since its session id is still needed afterwards for the handled
    // list.
    const auto stale = _load_runtime_state();
    const bool resumed = _recover_stale_runtime(current);
    // The runtime file's session had its try just now; the rest are journals left behind.
    std::vector<std::string> handled;
    if (stale && !stale->session_uuid.empty()) handled.push_back(stale->session_uuid);
    if (auto id = session_uuid()) handled.push_back(*id);
    _recover_orphaned_journals(handled);
    // With no session resumed, a running game gets a new one; without a game, what earlier runs
    // left unprocessed is imported.
    if (!resumed) {
        if (current) _start_session(*current);
        else _import_unprocessed_without_runtime();
    }
}

void SocialContextManager::finish_worker() {
    {
        std::lock_guard lock(queue_mutex_);
        // From here on put_work refuses items, so the queue can only shrink.
        stopped_ = true;
        // After a failed start a change waits out its caller's time-out, as one put later does.
        if (start_failed_) std::erase_if(queue_, [](const WorkItem& item) { return is_changing_work(item.event); });
    }
    try {
        // Runs while the database is still open, so work queued before the stop is still carried
        // out.
        _drain_events();
    } catch (...) {
    }
    // Cleared before the owner closes, so other methods find no database instead of a pointer to
    // one that is gone.
    db_ = nullptr;
    if (db_owner_) db_owner_->close();
    db_owner_.reset();
    // Items that raced the stop get their answer now.
    std::deque<WorkItem> left;
    {
        // The items are moved out under the lock and answered outside it.
        std::lock_guard lock(queue_mutex_);
        left.swap(queue_);
    }
    for (WorkItem& item : left)
        if (item.waiter) item.waiter->finish(work_timeout_answer(item.event, item.data));
}

void SocialContextManager::loop_error(const std::exception& error) {
    const double now = clock().monotonic();
    // The real type of the exception, which is what tells one kind of error from another here.
    const std::string type = typeid(error).name();
    // The time is that of the last logged error, not the last seen one: a steady error is
    // therefore logged once per gap, and a different type is logged at once.
    if (last_loop_error_ && now - last_loop_error_->first < LOOP_ERROR_GAP_SECONDS && last_loop_error_->second == type)
        return;
    last_loop_error_ = {now, type};
    log_line("SocialContext background error, skipping this step: " + error_text(error));
}

// ---- the work queue ----

bool SocialContextManager::put_work(WorkItem item) {
    // Returns true when the item is queued. Otherwise the waiter is answered at once, except for a
    // change after a failed start, whose waiter is left open for wait_for_work.
    bool waits_out = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (!stopped_) {
            queue_.push_back(std::move(item));
            queue_cv_.notify_one();
            return true;
        }
        waits_out = start_failed_ && !stop_asked_ && is_changing_work(item.event);
    }
    // The item is still intact here, because it is moved only on the path that has already
    // returned. It is answered outside the queue lock.
    if (item.waiter && !waits_out) item.waiter->finish(work_timeout_answer(item.event, item.data));
    return false;
}

// A change is carried out even when its caller stops waiting: "false" or "none" then only
// says it was not done in time. While no worker runs because its start failed, the caller
// still waits its whole time-out; once closed, nothing is waited for.
Json SocialContextManager::wait_for_work(std::string event, Json data, double seconds) {
    // Shared, because the queued item can outlive this call when the caller gives up.
    auto waiter = std::make_shared<WorkWaiter>();
    // Built before data is moved into the item, since it may take its text from there.
    Json timeout = work_timeout_answer(event, data);
    const WhenLate late = is_changing_work(event) ? WhenLate::carry_out : WhenLate::skip;
    if (!put_work(WorkItem{std::move(event), std::move(data), waiter})) {
        // A refused item whose waiter is still open is a change after a failed start: the caller
        // sleeps out its time and then gets the time-out answer.
        if (!waiter->done()) clock().sleep(std::max(0.0, seconds));
        return waiter->wait(0.0, std::move(timeout), WhenLate::carry_out);
    }
    return waiter->wait(seconds, std::move(timeout), late);
}

// A waiting caller's item is taken at once, not at the next tick: the push-to-talk turn
// may be waiting for it.
bool SocialContextManager::_wait_for_items(const StopEvent& stop) {
    {
        std::unique_lock lock(queue_mutex_);
        // A timed-out tick returns false just as a new item does, so the loop also gets its turn
        // when nothing is queued.
        queue_cv_.wait_for(lock, std::chrono::duration<double>(WORKER_TICK_SECONDS),
                           [&] { return !queue_.empty() || stop_asked_ || stop.is_set(); });
    }
    // Items may still be queued when this is true; finish_worker drains them.
    return stop.is_set();
}

// One item is taken at a time, so a slow handler does not hold the lock and others can go on
// adding work.
std::optional<WorkItem> SocialContextManager::take_work() {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return std::nullopt;
    WorkItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
}

void SocialContextManager::_drain_events() {
    std::optional<std::string> live_session;
    while (auto item = take_work()) {
        try {
            handle_item(*item);
        } catch (const std::exception& e) {
            log_line("SocialContext warning: event failed: " + error_text(e));
        }
        // A waiter always gets an answer, whatever its handler did.
        if (item->waiter) item->waiter->finish(work_timeout_answer(item->event, item->data));
        // Only the latest expression's session is kept, so three expressions in one drain lead to
        // a single learning pass once the queue is empty.
        if (item->event == "expression") live_session = json_string(item->data, "session_uuid");
    }
    // Done once per drain, after the items, and its failure does not stop the live learning below.
    if (database_open()) {
        try {
            _credit_good_uses();
        } catch (const std::exception& e) {
            log_line("SocialContext warning: good-use update failed: " + error_text(e));
        }
    }
    if (live_session) _learn_live(*live_session);
}

void SocialContextManager::handle_item(WorkItem& item) {
    static constexpr std::string_view LEARNING_KINDS[] = {"correction_used", "set_mapping_flag", "expression_done",
                                                          "pre_send_repeat", "name_one_shot",  "adaptive_one_shot",
                                                          "delete_data"};
    // Kinds outside the list, "expression" among them, are written to the journal.
    if (std::find(std::begin(LEARNING_KINDS), std::end(LEARNING_KINDS), item.event) != std::end(LEARNING_KINDS)) {
        dispatch_learning_item(item);
        return;
    }
    _append_journal(item.data);
}

// The learners' own kinds. A check or one-shot whose caller already gave up is skipped (the
// line went on without it); a flag change or deletion is carried out all the same. Kinds no
// learner handles yet answer at once what a caller gets on a time-out.
void SocialContextManager::dispatch_learning_item(WorkItem& item) {
    // Copied under the lock and called outside it, so a slow hook does not hold up other users of
    // the lock.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(_lock);
        hook = f_->item_hook;
    }
    if (hook) hook(item.event);
    // False means the caller has left. Changes pass even then, because their wait() leaves late_
    // unset.
    if (item.waiter && !item.waiter->begin()) return;
    if (hook && item.waiter) hook("begun " + item.event);
    Json answer;
    if (item.event == "set_mapping_flag") answer = _apply_mapping_flag_event(item.data);
    else if (item.event == "delete_data") answer = _delete_data_event(item.data);
    else if (item.event == "correction_used") _record_correction_used(item.data);
    else if (item.event == "adaptive_one_shot") _store_adaptive_one_shot(item.data);
    else if (item.event == "expression_done") {
        name_attempts_.mark_sent();  // the line of the latest name one-shot went out
        if (database_open()) _check_repeats(item.data.value("line", Json::object()));
    } else if (item.event == "pre_send_repeat") {
        // These two answer their own waiters and return early, so the caller can go on before the
        // announcement is made.
        _pre_send_repeat(item);  // answers its waiter, then announces
        return;
    } else if (item.event == "name_one_shot") {
        _name_one_shot(item);  // answers its waiter, then announces
        return;
    } else answer = work_timeout_answer(item.event, item.data);
    // Kinds that only record something answer with an empty Json.
    if (item.waiter) item.waiter->finish(std::move(answer));
}

void SocialContextManager::set_item_hook(std::function<void(const std::string& event)> hook) {
    std::lock_guard lock(_lock);
    f_->item_hook = std::move(hook);
}

void SocialContextManager::_credit_good_uses() {
    _credit_uses();
    _credit_name_attempts();
}

// ---- the chat-log permission and choice ----

bool SocialContextManager::chat_log_allowed() {
    std::function<bool()> provider;
    {
        std::lock_guard lock(_lock);
        // The last answer is reused for CHAT_LOG_CHECK_SECONDS, so a changed choice can take that
        // long to be noticed.
        if (f_->chat_log_checked_at != 0.0 && clock().monotonic() - f_->chat_log_checked_at < CHAT_LOG_CHECK_SECONDS)
            return f_->chat_log_ok;
        provider = f_->chat_log_allowed_provider;
    }
    // Permission must be given positively: a provider that throws counts as a no, and that no is
    // kept as long as any other answer.
    bool ok = false;
    try {
        ok = provider ? provider() : privacy::chat_log_allowed();
    } catch (const std::exception& e) {
        log_line("SocialContext warning: chat log choice unreadable: " + error_text(e));
        ok = false;
    } catch (...) {
        log_line("SocialContext warning: chat log choice unreadable: unknown error");
        ok = false;
    }
    std::lock_guard lock(_lock);
    f_->chat_log_ok = ok;
    // 0.0 means never asked, so a clock reading exactly 0 is nudged.
    const double now = clock().monotonic();
    f_->chat_log_checked_at = now != 0.0 ? now : 1e-9;
    return ok;
}

void SocialContextManager::_follow_chat_log_choice() {
    SocialContextDB* db = db_.load();
    if (!db) return;
    const bool allowed = chat_log_allowed();
    // The choice last acted on is stored in the database, so a switch made while the program was
    // not running is noticed at the next start. Nothing stored counts as off.
    const bool followed = db->get_meta(CHAT_LOG_ALLOWED_META, "0") == "1";
    if (allowed == followed) return;
    if (allowed) {
        // When the option is switched on, the known logs are marked as read to their end, so lines
        // written while it was off are not learned from.
        std::vector<fs::path> logs;
        std::optional<fs::path> own;
        std::optional<fs::path> fallback;
        {
            std::lock_guard lock(_lock);
            own = f_->session_log_path;
            fallback = f_->log_path;
        }
        if (own) logs.push_back(*own);
        if (fallback) logs.push_back(*fallback);
        std::error_code ec;
        // The fallback log is searched for again when it is unknown or its file does not exist.
        if (!fallback || !fs::exists(*fallback, ec))
            if (auto found = _fallback_log(false); found && found != fallback) logs.push_back(*found);
        for (const fs::path& log : logs) {
            if (!fs::is_regular_file(log, ec)) continue;
            try {
                db->skip_log_to_end(log);
            } catch (const std::exception& e) {
                log_line("SocialContext warning: could not skip old chat log lines: " + error_text(e));
            }
        }
        {
            std::lock_guard lock(_lock);
            // Forgetting the signature drops what was known of the file, and the new state makes
            // should_assert_logging ask for the chat-log command.
            f_->log_signature.reset();
            f_->logging_state = LOGGING_NEEDS_ENABLE;
        }
        log_line("SocialContext: chat log option on; reading starts at the end of the log");
    } else {
        {
            std::lock_guard lock(_lock);
            f_->log_signature.reset();
        }
        log_line("SocialContext: chat log option off; the chat log is left alone");
    }
    // Stored last: if an earlier step throws, the old value stays and the next poll goes through
    // the switch again.
    sql::WriteScope scope(*db->db);
    db->set_meta(CHAT_LOG_ALLOWED_META, allowed ? "1" : "0");
    scope.done(true);
}

// ---- callbacks and providers ----

void SocialContextManager::set_unlearned_callback(UnlearnedCallback callback) {
    std::lock_guard lock(_lock);
    f_->unlearned_callback = std::move(callback);
}

void SocialContextManager::set_rankings_updated_callback(std::function<void()> callback) {
    std::lock_guard lock(_lock);
    f_->ranking_callback = std::move(callback);
}

void SocialContextManager::set_remote_session_provider(SessionProvider provider) {
    std::lock_guard lock(_lock);
    f_->remote_session_provider = std::move(provider);
}

void SocialContextManager::set_chat_log_allowed_provider(std::function<bool()> provider) {
    std::lock_guard lock(_lock);
    f_->chat_log_allowed_provider = std::move(provider);
    // Drops the remembered answer, so the new provider is asked at the next call and not after the
    // old answer has aged.
    f_->chat_log_checked_at = 0.0;
}

// Tells whether the manager holds an active game process; it does not look at the system itself.
bool SocialContextManager::wow_running() const {
    std::lock_guard lock(_lock);
    return f_->active_proc.has_value();
}

void SocialContextManager::_announce_unlearned(const std::string& heard, const std::string& target) {
    // The callback is copied and then called without the lock, and whatever it throws ends here,
    // so it cannot break the learner's step.
    UnlearnedCallback callback;
    {
        std::lock_guard lock(_lock);
        callback = f_->unlearned_callback;
    }
    log_line("Unlearned: " + py_repr(heard) + " -> " + py_repr(target));
    if (!callback) return;
    try {
        callback(heard, target);
    } catch (const std::exception& e) {
        log_line("SocialContext warning: unlearned callback failed: " + error_text(e));
    } catch (...) {
        log_line("SocialContext warning: unlearned callback failed: unknown error");
    }
}

void SocialContextManager::_announce_adaptive_unlearned(const std::vector<adaptive_update>& updates) {
    for (const adaptive_update& u : updates)
        if (u.status == "unlearned") _announce_unlearned(u.source, display_target(u.type, u.target));
}

// ---- the chat-log command ----

bool SocialContextManager::should_assert_logging() {
    // Asked before the lock is taken, since chat_log_allowed takes the same lock and may call a
    // provider.
    if (!chat_log_allowed()) return false;
    std::lock_guard lock(_lock);
    if (!f_->active_proc || !f_->session_uuid) return false;
    // Besides answering, this moves the state on: with a gap of 600 seconds, a command noted at
    // 1000 falls due at 1600 and stays due until a success is noted.
    if (f_->last_logging_assertion && clock().wall() - *f_->last_logging_assertion >= reassert_seconds)
        f_->logging_state = LOGGING_REASSERT_DUE;
    return f_->logging_state == LOGGING_NEEDS_ENABLE || f_->logging_state == LOGGING_REASSERT_DUE;
}

void SocialContextManager::note_logging_assertion(bool succeeded) {
    std::lock_guard lock(_lock);
    // A result that arrives after the game has gone is ignored.
    if (!f_->active_proc) return;
    if (succeeded) {
        // Success starts a new gap. A failure keeps the old time and asks for the command again at
        // the next check.
        f_->logging_state = LOGGING_ASSUMED_ENABLED;
        f_->last_logging_assertion = clock().wall();
    } else {
        f_->logging_state = LOGGING_NEEDS_ENABLE;
    }
}

std::string SocialContextManager::logging_state() const {
    std::lock_guard lock(_lock);
    return f_->logging_state;
}

}  // namespace nim
