// The entry's part every system shares: quitting from outside as the tray's Quit does, and
// the test overrides of the ports.
#include "companion_entry.hpp"

#include "companion_app.hpp"
#include "win_env.hpp"
#include "win_quit.hpp"

#include <cstdlib>

namespace nim {

int companion_entry(std::vector<std::string> args) {
    // Threads that outlive the start (a control-port listener let go of) may still put on it.
    static EventQueue events;
    QuitWatch quit_watch([] { events.put("quit"); });

    auto sys = make_win_system();
    Start start{std::move(args), *sys};
    start.events = &events;
    // Lets a developer or a test run copies side by side without touching the real port.
    if (const auto port = env_text("NIMBREL_CONTROL_PORT")) {
        const int p = std::atoi(port->c_str());
        if (p > 0 && p < 65536) start.control_port = p;
    }
    // The same for the Deck link: loopback only, ports chosen by the system, no broadcasts.
    if (env_text("NIMBREL_LINK_LOOPBACK")) {
        start.link.bind_host = start.link.announce_host = "127.0.0.1";
        start.link.tcp_port = start.link.udp_port = 0;
        start.link.announce = false;
    }
    const int code = companion_main(start);
    quit_watch.app_ended();
    return code;
}

}  // namespace nim
