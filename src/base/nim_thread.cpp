#include "nim_thread.hpp"

#include <pthread.h>

namespace nim {
namespace {
thread_local std::string t_thread_name;
}

void StopEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void StopEvent::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool StopEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopEvent::wait(double seconds) const {
    std::unique_lock lock(mutex_);
    if (seconds <= 0) return set_;
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
}

NamedThread::NamedThread(std::string name, Body body) : name_(std::move(name)), state_(std::make_shared<State>()) {
    auto state = state_;
    std::string thread_name = name_;
    thread_ = std::thread([state, thread_name, body = std::move(body)] {
        t_thread_name = thread_name;
        // The system keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        try {
            body(state->stop);
        } catch (...) {
            // A body must not let an exception escape; ending quietly beats std::terminate.
        }
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->done_cv.notify_all();
    });
}

NamedThread::~NamedThread() {
    if (thread_.joinable()) {
        request_stop();
        thread_.join();
    }
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)), state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            request_stop();
            thread_.join();
        }
        name_ = std::move(other.name_);
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void NamedThread::request_stop() {
    if (state_) state_->stop.set();
}

bool NamedThread::running() const {
    if (!state_ || !thread_.joinable()) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->done;
}

bool NamedThread::join_for(double seconds) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done; }))
            return false;
    }
    thread_.join();
    return true;
}

void NamedThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

std::string current_thread_name() { return t_thread_name; }

}  // namespace nim
