#pragma once
// One running copy: a starting copy asks the running one to quit over a local port and
// then holds that port itself. Holding the port is the lock. Also the ask pop-up's
// hold-to-answer rule.
#include "nim_socket.hpp"
#include "nim_thread.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace nim {

inline constexpr int CONTROL_PORT = 47802;
inline constexpr std::string_view CONTROL_QUIT = "NIMB QUIT\n";
inline constexpr double TAKE_OVER_SECONDS = 8.0;
inline constexpr double HOLD_TO_ANSWER_SECONDS = 1.0;

class SingleInstance {
public:
    explicit SingleInstance(std::function<void()> on_quit, int port = CONTROL_PORT);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Binds the port, asking its holder to quit every 0.3 s until it lets go. True when
    // the request reached a holder at least once. Throws std::system_error (the last
    // bind's error) when the port was not freed in time.
    bool take_over(double timeout_seconds = TAKE_OVER_SECONDS);
    void close();
    int port() const { return port_; }

private:
    void listen_loop(const StopEvent& stop);

    std::function<void()> on_quit_;
    int port_;
    std::atomic<socket_id> fd_{NO_SOCKET};
    NamedThread listener_;
};

class HoldToAnswer {
public:
    explicit HoldToAnswer(double hold_seconds = HOLD_TO_ANSWER_SECONDS) : hold_seconds_(hold_seconds) {}

    // Fed with a monotonic now and the two inputs' held state: true (accept), false
    // (decline) or nullopt (no answer yet).
    std::optional<bool> update(double now, bool accept_down, bool decline_down);
    // Share of the hold reached, 0.0 to 1.0; side is "accept" or "decline". Safe to call
    // from another thread while update runs.
    double progress(double now, std::string_view side) const;

private:
    struct Side {
        bool armed = false;
        std::optional<double> since;
    };
    double hold_seconds_;
    mutable std::mutex mutex_;
    Side accept_, decline_;
};

}  // namespace nim
