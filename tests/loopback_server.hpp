#pragma once
// The PC's link server as the tests run it: on 127.0.0.1 with ports the system picks,
// announcing nothing.
#include "companion_core.hpp"

namespace nim::test {

inline CompanionServerOptions loopback_server_options() {
    CompanionServerOptions o;
    o.tcp_port = 0;
    o.udp_port = 0;
    o.bind_host = o.announce_host = "127.0.0.1";
    o.announce = false;
    return o;
}

}  // namespace nim::test
