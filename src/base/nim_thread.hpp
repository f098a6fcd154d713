#pragma once
// Named background threads with stop events and bounded joins, a blocking queue, and a
// value that is only handed out under its lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nim {

class StopEvent {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits up to seconds; true when the event is (or becomes) set.
    bool wait(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// A thread with a name and its own stop event. The body gets the stop event and should
// return soon after it is set. Destroying a running NamedThread sets the event and joins;
// an owner that must not wait long calls join_for and then detach on time-out.
class NamedThread {
public:
    using Body = std::function<void(const StopEvent&)>;

    NamedThread() = default;
    NamedThread(std::string name, Body body);
    ~NamedThread();
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    const std::string& name() const { return name_; }
    void request_stop();
    bool running() const;            // started and the body has not returned
    bool join_for(double seconds);   // true when the body returned in time (and was joined)
    void detach();                   // leave a slow body to end with the process
    bool joinable() const { return thread_.joinable(); }

private:
    struct State {
        StopEvent stop;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    std::string name_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The name given to the calling thread by NamedThread ("" for others).
std::string current_thread_name();

// A value per thread, destroyed by destroy when its thread ends (the system's thread key).
// Never given back: a thread may end after the slot's owner has gone.
class ThreadSlot {
public:
    explicit ThreadSlot(void (*destroy)(void*));
    void* get() const;
    void set(void* value) const;

private:
    unsigned key_ = 0;
};

// One T per thread, made on its first use there and destroyed when that thread ends. Use it
// for a thread_local with a destructor: MinGW's emulated thread-locals free their storage
// before such a destructor runs, which corrupts the heap.
template <class T>
class PerThread {
public:
    PerThread() : slot_([](void* p) { delete static_cast<T*>(p); }) {}
    T& get() {
        if (void* p = slot_.get()) return *static_cast<T*>(p);
        auto made = std::make_unique<T>();
        slot_.set(made.get());
        return *made.release();
    }

private:
    ThreadSlot slot_;
};

template <class T>
class BlockingQueue {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        cv_.notify_one();
    }
    // Waits up to seconds for an item.
    std::optional<T> get(double seconds) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !items_.empty(); }))
            return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    std::optional<T> try_get() { return get(0.0); }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace nim
