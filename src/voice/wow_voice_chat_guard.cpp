// The cut-off guard: a timer armed at every press that ends a recording before the player
// has said more than one chat line holds, and runs the turn as a release would.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace nim {

double VuRUraruZari::record_limit_in_use() const {
    const std::string speed = talk_speed();
    return speed == "auto" ? talk_speed_learner.learned_limit_seconds() : record_limit_seconds(speed);
}

double VuRUraruZari::record_limit_remaining() const {
    if (!is_recording) return 0.0;
    std::lock_guard lock(state_mutex_);
    if (!record_deadline_) return 0.0;
    return std::max(0.0, *record_deadline_ - clock().monotonic());
}

void VuRUraruZari::_start_record_limit() {
    double limit = 0.0;
    std::string reason;
    if (_report_turn) {
        limit = _report_record_seconds();
        reason = "bug report";
    } else {
        limit = record_limit_in_use();
        const std::string speed = talk_speed();
        reason = "cut-off guard " + (speed == "auto" ? std::string("automatic") : speed);
    }
    const double deadline = clock().monotonic() + limit;
    auto cancel = std::make_shared<StopEvent>();
    // The wait follows the service's clock, so a test clock can make it run out.
    const long long turn = turn_id_;  // under the turn lock: the guard stops only this turn
    NamedThread timer("record-limit", [this, deadline, cancel, turn](const StopEvent& stop) {
        while (!stop.is_set() && !cancel->is_set()) {
            const double left = deadline - clock().monotonic();
            if (left <= 0.0) break;
            if (stop.wait(std::min(left, 0.05))) return;
        }
        if (stop.is_set() || cancel->is_set()) return;
        try {
            _stop_at_record_limit(turn);
        } catch (const std::exception& e) {
            log_line(std::string("Voice job failed: ") + e.what());
        }
    });
    {
        std::lock_guard lock(state_mutex_);
        if (record_timer_cancel_) record_timer_cancel_->set();
        if (record_timer_.joinable()) retired_timers_.push_back(std::move(record_timer_));
        record_timer_ = std::move(timer);
        record_timer_cancel_ = cancel;
        record_deadline_ = deadline;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", limit);
    log_line(std::string("Recording limit: ") + buf + "s (" + reason + ")");
}

void VuRUraruZari::_cancel_record_limit() {
    std::lock_guard lock(state_mutex_);
    if (record_timer_cancel_) record_timer_cancel_->set();
    record_timer_cancel_.reset();
    if (record_timer_.joinable()) retired_timers_.push_back(std::move(record_timer_));
    record_deadline_.reset();
}

void VuRUraruZari::_stop_at_record_limit(long long turn) {
    if (!is_recording) return;
    _release_turn(true, true, turn);
}

}  // namespace nim
