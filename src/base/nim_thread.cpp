/*
 * Runs a body on its own thread and lets the owner ask it to stop, see whether it is still
 * running, or wait a limited time for its end. Owner and thread share one State: the stop event
 * carries the request in, and the done flag, set under the mutex once the body has ended, carries
 * the answer back. Per-thread values go through pthread keys.
 */
#include "nim_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace nim {
namespace {
// Plain bytes, never an object with a destructor: MinGW's emulated thread-locals free their
// storage before such a destructor runs at the thread's end, which corrupts the heap.
constexpr std::size_t NAME_BYTES = 64;
thread_local char t_thread_name[NAME_BYTES];

void keep_name(const std::string& name) {
    // name[n] is the first byte left out; if it continues a character, n moves back to that
    // character's start. A two-byte character at bytes 62 and 63 is dropped whole.
    std::size_t n = std::min(name.size(), NAME_BYTES - 1);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // whole characters
    std::memcpy(t_thread_name, name.data(), n);
    t_thread_name[n] = '\0';
}
}  // namespace

void StopEvent::set() {
    {
        // Changing the flag under the mutex keeps a waiter from testing it, missing the
        // notification and then sleeping.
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
    // The thread holds its own reference to the state and a copy of the name, never this, so the
    // NamedThread can be moved or detached while the body runs.
    auto state = state_;
    std::string thread_name = name_;
    thread_ = std::thread([state, thread_name, body = std::move(body)] {
        keep_name(thread_name);
        // The system keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        try {
            body(state->stop);
        } catch (...) {
            // A body must not let an exception escape; ending quietly beats std::terminate.
        }
        {
            // Reached after an exception too, so join_for does not wait in vain for a body that
            // threw.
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
        // Assigning to a std::thread that is still joinable ends the process, so the old thread is
        // stopped and joined first, while state_ is still its own.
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
    // After detach this answers false even if the body is still running.
    if (!state_ || !thread_.joinable()) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->done;
}

bool NamedThread::join_for(double seconds) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(state_->mutex);
        // On time-out the thread stays joinable, so the caller can wait again or detach.
        if (!state_->done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done; }))
            return false;
    }
    thread_.join();
    return true;
}

void NamedThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

std::string current_thread_name() { return std::string(t_thread_name); }

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned));

ThreadSlot::ThreadSlot(void (*destroy)(void*)) {
    pthread_key_t key{};
    if (const int rc = pthread_key_create(&key, destroy); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_key_create failed");
    key_ = static_cast<unsigned>(key);
}

void* ThreadSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

// Replacing a value does not destroy the old one; destroy runs only at the thread's end, for a
// value that is not null.
void ThreadSlot::set(void* value) const {
    if (const int rc = pthread_setspecific(static_cast<pthread_key_t>(key_), value); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_setspecific failed");
}

}  // namespace nim
