// The Deck's link client on the network: the announcement listener, discovery, pairing,
// resuming with back-off, and the run of one channel.
#include "nim_companion.hpp"
#include "nim_companion_util.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace nim {

using namespace companion_detail;

namespace {

using steady = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time during a wait neither shortens nor stretches
// it.
double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Limits how long one receive on the socket may block; 0.25 becomes tv_sec 0 and tv_usec 250000.
void set_recv_timeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    // A timeval of all zeros means no timeout at all, so a tiny or zero wait is raised to one
    // millisecond instead of blocking for good.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Fills addr from a dotted IPv4 address; inet_pton does no name lookup, so a host name gives
// false. The cast to 16 bits may wrap (70000 becomes 4464), but the range test in the return then
// refuses the result, so addr may be used only after true.
bool to_sockaddr(const std::string& host, int port, sockaddr_in& addr) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return port >= 0 && port <= 65535 && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// Gives an empty string when the address cannot be written as text.
std::string ip_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf) ? buf : "";
}

// A UDP socket owned for the length of a scope.
struct Fd {
    // Stays -1 when socket() failed, and then nothing is closed. Do not copy it: both copies would
    // close the same descriptor.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string field(const Json& msg, const char* key) { return json_string(msg, key); }

// The port an announcement names: 47800 when absent, empty or 0; nullopt when not a port.
std::optional<int> announced_port(const Json& info) {
    const auto it = info.find("port");
    if (it == info.end() || it->is_null()) return COMPANION_TCP_PORT;
    std::optional<long long> port;
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        if (s.empty()) return COMPANION_TCP_PORT;
        long long v = 0;
        for (char c : s) {
            // The size test comes before the next digit is added, so a long run of digits cannot
            // overflow v. "700000" is refused at its sixth digit, when v is 70000; "70000" leaves
            // the loop and fails the range test below.
            if (c < '0' || c > '9' || v > 65535) return std::nullopt;
            v = v * 10 + (c - '0');
        }
        port = v;
    } else if (!it->is_boolean()) {
        // A fraction is cut off, so 47800.9 counts as 47800. A boolean never gets here and leaves
        // port empty, which the next test refuses.
        port = as_whole(*it);
    }
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return *port == 0 ? COMPANION_TCP_PORT : static_cast<int>(*port);
}

}  // namespace

// ---- announcements ----

std::optional<Json> CompanionClient::note_datagram(std::string_view datagram, const std::string& address) {
    // Turns one datagram into a table entry and returns it, or nullopt when it is not an
    // announcement this client can use. Both udp_loop() and discover() feed it, so table_ holds
    // what either of them heard. All parsing is done before mutex_ is taken.
    auto info = decode_discovery(HERE_MAGIC, datagram);
    if (!info) return std::nullopt;
    const auto v = info->find("v");
    // Compared as a double, so a version sent as a whole number or as a fraction with nothing
    // after the point matches alike.
    if (v == info->end() || v->is_boolean() || !v->is_number() || v->get<double>() != PROTOCOL_VERSION)
        return std::nullopt;
    std::string id;
    const auto pid = info->find("pc_id");
    if (pid == info->end()) return std::nullopt;
    if (pid->is_string()) {
        id = pid->get<std::string>();
    } else if (pid->is_number_integer() || pid->is_number_unsigned()) {
        // Zero is refused just as an empty string is below. Other whole numbers become their text,
        // so an id sent as 42 and one sent as "42" name the same PC.
        if (pid->get<long long>() == 0) return std::nullopt;
        id = pid->dump();
    } else {
        return std::nullopt;
    }
    if (id.empty()) return std::nullopt;
    const auto port = announced_port(*info);
    if (!port) return std::nullopt;
    Json entry = std::move(*info);
    // These fields replace whatever the datagram said under the same names: the address is the one
    // the caller passes in, port is a number in range, and pc_id is a string, which the later
    // comparisons rely on.
    entry["address"] = address;
    entry["port"] = *port;
    entry["pc_id"] = id;
    entry["seen"] = clock_.monotonic();

    std::lock_guard lock(mutex_);
    // A known PC is updated in place, which keeps its position and needs no room, so pruning and
    // the size limit matter for new ids only.
    for (auto& e : table_) {
        if (json_string(e, "pc_id") == id) {
            e = entry;
            return entry;
        }
    }
    prune_announcements_locked();
    if (table_.size() >= ANNOUNCEMENT_MAX_PCS) {
        // Full of PCs heard lately: the one heard longest ago goes, but never the paired PC.
        std::string paired;
        if (const auto pc = state_.find("pc"); pc != state_.end()) paired = json_string(*pc, "pc_id");
        auto victim = table_.end();
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            // The paired PC is passed over even when it is the oldest. With entries seen at 10
            // (paired), 12 and 15, the one seen at 12 goes.
            if (!paired.empty() && json_string(*it, "pc_id") == paired) continue;
            if (victim == table_.end() || it->value("seen", 0.0) < victim->value("seen", 0.0)) victim = it;
        }
        // Nothing may be removed, so the new PC is not kept and the caller is told there is no
        // entry.
        if (victim == table_.end()) return std::nullopt;
        table_.erase(victim);
    }
    table_.push_back(entry);
    return entry;
}

std::vector<Json> CompanionClient::announcements() const {
    // Hands out a copy made under the lock, so the caller can read it while announcements keep
    // arriving. Nothing is pruned here, so old entries may still be in it.
    std::lock_guard lock(mutex_);
    return table_;
}

void CompanionClient::udp_loop(const StopEvent& thread_stop) {
    // Listens until the client or this thread is told to stop. If the socket cannot be opened or
    // bound, the reason is logged and the thread ends; discover() opens a socket of its own and
    // does not depend on this one.
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    std::string problem;
    if (s.fd < 0) {
        problem = std::strerror(errno);
    } else {
        // Must be set before bind() to have an effect on it.
        int one = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (!to_sockaddr(options_.listen_host, options_.udp_port, addr))
            problem = "bad listening address " + options_.listen_host;
        else if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            problem = std::strerror(errno);
    }
    if (!problem.empty()) {
        log_line("Companion: not listening for PC announcements: " + problem);
        return;
    }
    socklen_t len = sizeof addr;
    // When the options ask for port 0 the system picks one, so the real port is read back from the
    // socket.
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) udp_bound_port_ = ntohs(addr.sin_port);
    // Shorter than a second so that closing the client does not wait for the next datagram.
    set_recv_timeout(s.fd, 0.25);
    char buf[DISCOVERY_MAX_BYTES];
    while (!stop_.is_set() && !thread_stop.is_set()) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // A receive timeout arrives here as EAGAIN or EWOULDBLOCK; going round the loop again
            // is what tests the stop flags.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // An exception from one odd datagram is logged and dropped; if it left the loop, listening
        // would end for all PCs.
        try {
            note_datagram(std::string_view(buf, static_cast<std::size_t>(n)), ip_text(from));
        } catch (const std::exception& e) {
            log_line(std::string("Companion warning: bad PC announcement: ") + e.what());
        }
    }
}

std::vector<Json> CompanionClient::discover(double wait_seconds) {
    // Asks the network for PCs for wait_seconds, collects the answers, adds PCs the table already
    // holds and puts those reporting "wow" first. It blocks its caller, so mutex_ must not be held
    // by the caller.
    std::vector<Json> found;
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return found;
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Bounds each receive, so the loop can run past wait_seconds, or past a stop, by about 0.3 s
    // at most while the network is silent.
    set_recv_timeout(s.fd, 0.3);
    const std::string datagram =
        encode_discovery(DISCOVER_MAGIC, Json{{"v", PROTOCOL_VERSION}, {"device_name", device_name_}});
    sockaddr_in to{};
    const int port = options_.discovery_port ? options_.discovery_port : options_.udp_port;
    // With a bad broadcast address nothing is sent, but the wait still runs and the PCs in the
    // table are still returned.
    const bool can_send = to_sockaddr(options_.broadcast_address, port, to);
    const auto t0 = steady::now();
    double next_send = 0.0;
    char buf[DISCOVERY_MAX_BYTES];
    while (since(t0) < wait_seconds && !stop_.is_set()) {
        if (can_send && since(t0) >= next_send) {
            ::sendto(s.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            // Counted from the planned time, not from now, so waits in recvfrom do not push later
            // sends back: with a resend of 1.0 s they fall due at 0, 1 and 2.
            next_send += options_.times.discovery_resend;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // Going through note_datagram() applies the same tests as for announcements and also puts
        // the answer in table_, where paired_address() looks first.
        const auto entry = note_datagram(std::string_view(buf, static_cast<std::size_t>(n)), ip_text(from));
        if (!entry) continue;
        const std::string id = json_string(*entry, "pc_id");
        auto same = std::find_if(found.begin(), found.end(), [&](const Json& e) { return json_string(e, "pc_id") == id; });
        // A PC answers each resend, so a repeated id replaces the earlier answer instead of
        // appearing twice.
        if (same != found.end())
            *same = *entry;
        else if (found.size() < ANNOUNCEMENT_MAX_PCS)
            found.push_back(*entry);
    }
    {
        // Adds PCs known from announcements that gave no answer in this round; pruning first keeps
        // out those not heard lately.
        std::lock_guard lock(mutex_);
        prune_announcements_locked();
        for (const auto& e : table_) {
            const std::string id = json_string(e, "pc_id");
            if (std::none_of(found.begin(), found.end(), [&](const Json& f) { return json_string(f, "pc_id") == id; }))
                found.push_back(e);
        }
    }
    // Stable, so the order within each group is kept: A without "wow", then B and C with it,
    // becomes B, C, A. run_pairing() takes the first.
    std::stable_partition(found.begin(), found.end(), [](const Json& e) { return truthy(e.value("wow", Json())); });
    return found;
}

// ---- connecting ----

void CompanionClient::hold_handshake(std::shared_ptr<Socket> sock) {
    // Publishes the socket of the handshake in progress, or clears it with nullptr once the
    // attempt has failed. The lock makes the store and the stop test one step.
    std::lock_guard lock(mutex_);
    handshake_ = std::move(sock);
    // A stop may have come while the connection was still being made; shutting the socket down
    // here ends the handshake's reads instead of letting them run to their timeout.
    if (handshake_ && stop_.is_set()) handshake_->shutdown();
}

std::shared_ptr<Socket> CompanionClient::connect_to(const std::string& address, int port) {
    // Connects without blocking so that a stop is noticed within about 100 ms, then returns the
    // socket in blocking mode, already held as the current handshake. Failures are thrown as
    // NimError, with the reason as text for the caller to show.
    sockaddr_in addr{};
    if (!to_sockaddr(address, port, addr)) throw NimError("bad address " + address);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw NimError(std::strerror(errno));
    auto sock = std::make_shared<Socket>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) throw NimError(std::strerror(errno));
        const auto t0 = steady::now();
        for (;;) {
            if (stop_.is_set()) throw NimError("stopped");
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, 100);
            // Any event ends the wait, also a refused connection; which of the two it was is read
            // from SO_ERROR below.
            if (r > 0) break;
            if (r < 0 && errno != EINTR) throw NimError(std::strerror(errno));
            if (since(t0) >= options_.times.connect_timeout) throw NimError("timed out");
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw NimError(std::strerror(err));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    sock->set_no_delay();
    // Holds for every read of the handshake until the caller sets another: pairing_wait while
    // someone decides on the PC, idle_timeout once the channel is up.
    sock->set_timeout(options_.times.handshake_timeout);
    hold_handshake(sock);
    return sock;
}

// ---- the main loop ----

void CompanionClient::main_loop(const StopEvent& thread_stop) {
    // Failures in a row; it picks the back-off delay and goes back to 0 after a pairing attempt
    // that returned or a link that ran.
    std::size_t failures = 0;
    while (!stop_.is_set() && !thread_stop.is_set()) {
        bool failed = false;
        try {
            bool take = false, automatic = false, paired = false, on = false;
            {
                std::lock_guard lock(mutex_);
                // The request is used up here even when the client is off, so it is dropped and
                // not kept for later. pairing_ is set under the same lock, leaving no moment in
                // which the request is neither waiting nor running.
                if (pair_requested_) {
                    automatic = pair_auto_;
                    pair_requested_ = false;
                    take = enabled_locked();
                    if (take) pairing_ = true;
                }
                paired = state_.contains("pc");
                on = enabled_locked();
            }
            if (take) {
                try {
                    // A request made by hand replaces the present pairing, so that is removed
                    // first. An automatic one leaves it alone.
                    if (paired && !automatic) unpair();
                    run_pairing(automatic);
                } catch (...) {
                    // The exception goes on to the outer handler and its back-off, so the flag has
                    // to be cleared on this path as well.
                    pairing_ = false;
                    throw;
                }
                pairing_ = false;
                // Reached also when no PC was found or the PC refused, since run_pairing() returns
                // normally then; the loop goes on without a delay.
                failures = 0;
                continue;
            }
            if (!paired || !on) {
                // Nothing to connect to: sleep until woken or until idle_wait has passed, then
                // look at the state again. Clearing the event is needed, or the next wait would
                // return at once.
                wake_.wait(options_.times.idle_wait);
                wake_.clear();
                continue;
            }
            // True means a channel was up and has ended, so the next attempt starts straight away;
            // false leads to the back-off below.
            if (resume()) {
                failures = 0;
                continue;
            }
            failed = true;
        } catch (const std::exception& e) {
            set_last_error(e.what());
            failed = true;
        } catch (...) {
            set_last_error("unknown error");
            failed = true;
        }
        if (failed && !stop_.is_set()) {
            const auto& delays = options_.times.reconnect_delays;
            // The last delay repeats once the list is used up: with three delays, failures 0, 1
            // and 2 take them in turn, and 5 takes the third again. The list must not be empty,
            // because size() - 1 would wrap around.
            const double delay = delays[std::min(failures, delays.size() - 1)];
            if (options_.on_backoff) options_.on_backoff(delay);
            // A wake-up cuts the delay short, for instance to take a new request without waiting
            // it out.
            wake_.wait(delay);
            ++failures;
            wake_.clear();
        }
    }
}

// ---- pairing ----

void CompanionClient::run_pairing(bool automatic) {
    // Shared by every copy of report, one of which runs on another thread after success. The
    // atomic exchange lets only the first call through, so an attempt gives one result.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [this, reported](bool ok) {
        if (reported->exchange(true)) return;
        // A failed attempt is over before it is announced: whoever hears it sees no pairing running.
        if (!ok) pairing_ = false;
        pair_result(ok);
    };
    const auto pcs = discover(options_.times.discovery_wait);
    if (stop_.is_set()) {
        report(false);
        return;
    }
    if (pcs.empty()) {
        message("Companion pairing: no PC found. Is the companion open on the PC?");
        report(false);
        return;
    }
    // discover() puts PCs reporting "wow" first, so one of those is chosen if there is any. No
    // other PC is tried when this one fails.
    const Json pc = pcs.front();
    const std::string address = json_string(pc, "address");
    const int port = static_cast<int>(json_int(pc, "port", COMPANION_TCP_PORT));
    std::shared_ptr<Socket> sock;
    try {
        sock = connect_to(address, port);
    } catch (const std::exception& e) {
        // Handled here and not thrown on, so an unreachable PC is reported once and causes no
        // back-off in main_loop().
        hold_handshake(nullptr);
        message(std::string("Companion pairing: cannot reach the PC (") + e.what() + ")");
        report(false);
        return;
    }
    std::shared_ptr<SecureChannel> channel;
    try {
        const std::string device_id = this->device_id();
        DHKey key;
        const std::string dh = key.public_hex();
        // Our value stays hidden until the PC has committed to its own: a party in the
        // middle can't try values until the two codes agree.
        send_plain(sock->fd(), Json{{"t", "hello"},
                                    {"v", PROTOCOL_VERSION},
                                    {"mode", "pair"},
                                    {"device_id", device_id},
                                    {"device_name", device_name_},
                                    {"app_version", app_version_},
                                    {"dh_commit", dh_commit(dh)}});
        const Json wait = recv_plain(sock->fd());
        if (field(wait, "t") != "pair_wait") {
            // The reason comes from "error" when that holds something, otherwise from the kind of
            // message that arrived. It is the PC's text, so it is cut before it is shown.
            const auto err = wait.find("error");
            const std::string why = (err != wait.end() && !err->is_null() && truthy(*err)) ? as_text(*err)
                                                                                            : text_or(wait, "t", "None");
            message("Companion pairing refused: " + repr_cut(why));
            hold_handshake(nullptr);
            sock->shutdown();
            report(false);
            return;
        }
        const std::string pc_id = text_or(wait, "pc_id", "");
        const std::string pc_name = cut_text(text_or(wait, "pc_name", "PC"));
        const std::string pc_dh = text_or(wait, "dh", "");
        const std::string pc_version = cut_text(text_or(wait, "version", "unknown version"));
        // Sent only now that the PC's own value has arrived; sending it earlier would undo the
        // purpose of the commitment in the hello.
        send_plain(sock->fd(), Json{{"t", "pair_reveal"}, {"dh", dh}});
        // Covers both ids and both DH values. The displayed code, the session keys and the stored
        // key all come from it, so both sides have to have seen the same values to agree.
        const std::string transcript = transcript_hash("pair", device_id, dh, pc_id, pc_dh);
        // The next message waits for a person to act on the PC, which the handshake timeout is not
        // meant for.
        sock->set_timeout(options_.times.pairing_wait);
        // Computed before the code is shown, so a value that cannot be used ends the attempt
        // before anyone is asked to compare codes.
        const std::string shared = key.shared(pc_dh);
        message("Companion code " + pairing_code(transcript) + ": hold A on " + repr_cut(pc_name) +
                " to allow if it shows the same code");

        const Json answer = recv_plain(sock->fd());
        if (field(answer, "t") != "pair_allowed") {
            const auto err = answer.find("error");
            const std::string reason = (err != answer.end() && !err->is_null() && truthy(*err)) ? as_text(*err)
                                                                                                 : "denied";
            if (reason == "timed_out")
                message("Companion pairing timed out");
            else if (reason == "declined")
                message("Companion pairing declined");
            else
                message("Companion pairing not allowed: " + repr_cut(reason));
            // Only an attempt nobody asked for by hand leaves a snooze entry. It stores the PC's
            // "flushes" value under its id, taken from the table if the PC is still there, since
            // the value from discovery may have aged while waiting for the answer.
            if (automatic && (reason == "timed_out" || reason == "declined")) {
                std::lock_guard lock(mutex_);
                Json flushes = pc.value("flushes", Json());
                const std::string id = json_string(pc, "pc_id");
                for (const auto& e : table_)
                    if (json_string(e, "pc_id") == id) flushes = e.value("flushes", Json());
                state_["snooze"][id] = flushes;
                save_locked();
            }
            hold_handshake(nullptr);
            sock->shutdown();
            report(false);
            return;
        }
        channel = std::make_shared<SecureChannel>(sock, session_keys(shared, transcript), "deck");
        // The first message over the encrypted channel. The pairing is saved only after it has
        // been read, so a PC with different keys never ends up in the state.
        const Json ok = channel->recv();
        if (field(ok, "t") != "pair_ok") throw LinkError("pairing was not confirmed");
        {
            std::lock_guard lock(mutex_);
            // The key saved here is what resume() proves itself with later; address and port are
            // the last resort of paired_address().
            state_["pc"] = Json{{"pc_id", pc_id},
                                {"pc_name", pc_name},
                                {"key", to_hex(derive_pair_key(shared, transcript))},
                                {"address", address},
                                {"port", port},
                                {"paired_at", format_local(clock_, clock_.wall(), "%Y-%m-%d %H:%M")}};
            // A successful pairing clears the snooze entries of all PCs, not just this one.
            state_["snooze"] = Json::object();
            save_locked();
        }
        message("Companion paired with " + repr_cut(pc_name));
        log_line("Companion: paired with " + repr_cut(pc_name) + " (" + address + ", companion " + repr_cut(pc_version) +
                 ")");
        sock->set_timeout(options_.times.idle_timeout);
    } catch (...) {
        // Common clean-up for anything thrown during the exchange. The failure is reported here
        // and then thrown on, so main_loop() records the error and backs off.
        hold_handshake(nullptr);
        if (channel) channel->close();
        sock->shutdown();
        report(false);
        throw;
    }
    // The attempt is over once its channel runs: a new request is taken when the channel ends.
    pairing_ = false;
    // Blocks until the link ends. Success is reported from inside, once the first status has come
    // or the wait for it is over.
    run_channel(channel, [report] { report(true); });
}

// ---- resuming ----

std::optional<std::pair<std::string, int>> CompanionClient::paired_address() {
    // Looks in three places, cheapest first: PCs heard lately, a fresh discovery, then the address
    // saved with the pairing. The saved one may be out of date, so it comes last.
    const auto pc = paired_pc();
    if (!pc) return std::nullopt;
    const std::string id = json_string(*pc, "pc_id");
    {
        // The lock ends with this block, because discover() waits on the network and takes mutex_
        // itself.
        std::lock_guard lock(mutex_);
        prune_announcements_locked();
        for (const auto& e : table_)
            if (json_string(e, "pc_id") == id)
                return std::pair{json_string(e, "address"), static_cast<int>(json_int(e, "port", COMPANION_TCP_PORT))};
    }
    for (const auto& e : discover(options_.times.discovery_wait))
        if (json_string(e, "pc_id") == id)
            return std::pair{json_string(e, "address"), static_cast<int>(json_int(e, "port", COMPANION_TCP_PORT))};
    const std::string stored = json_string(*pc, "address");
    if (!stored.empty()) {
        // The saved port may be missing or odd: text, 0 or 70000 all give the default port.
        const auto p = as_whole(*pc, "port", COMPANION_TCP_PORT);
        return std::pair{stored, static_cast<int>(p && *p > 0 && *p <= 65535 ? *p : COMPANION_TCP_PORT)};
    }
    return std::nullopt;
}

bool CompanionClient::resume() {
    // Makes one attempt to reach the paired PC and runs the link if it succeeds. Returns true only
    // after a channel has run; false, or an exception that is not a LinkError, makes main_loop()
    // back off.
    const auto where = paired_address();
    if (stop_.is_set()) return false;
    if (!where) {
        set_last_error("paired PC not found on the network");
        return false;
    }
    // Read again because finding the address can take a whole discovery, during which the pairing
    // may have been removed.
    const auto pc = paired_pc();
    if (!pc) return false;
    const std::string pc_id = json_string(*pc, "pc_id");
    std::shared_ptr<Socket> sock;
    try {
        sock = connect_to(where->first, where->second);
    } catch (const std::exception& e) {
        hold_handshake(nullptr);
        set_last_error(std::string("cannot reach the PC: ") + e.what());
        std::lock_guard lock(mutex_);
        // Forgets the announcement that led to the failed address, so the next attempt does not
        // pick it from the table again unless the PC is heard anew.
        std::erase_if(table_, [&](const Json& e2) { return json_string(e2, "pc_id") == pc_id; });
        return false;
    }
    std::shared_ptr<SecureChannel> channel;
    std::string version;
    try {
        const auto key = from_hex(json_string(*pc, "key"));
        // Must be 32 bytes, that is 64 hex digits. This is thrown as NimError, so it leaves
        // through the general handler below and not the one for link errors.
        if (!key || key->size() != 32) throw NimError("the stored pairing key is not valid");
        const std::string device_id = this->device_id();
        // A new key pair and nonce for each attempt, so each link gets session keys of its own.
        DHKey dh_key;
        const std::string dh = dh_key.public_hex();
        const std::string nonce = new_nonce();
        send_plain(sock->fd(), Json{{"t", "hello"},
                                    {"v", PROTOCOL_VERSION},
                                    {"mode", "resume"},
                                    {"device_id", device_id},
                                    {"device_name", device_name_},
                                    {"app_version", app_version_},
                                    {"dh", dh},
                                    {"nonce", nonce}});
        const Json answer = recv_plain(sock->fd());
        if (field(answer, "t") == "unknown_device") {
            log_line("Companion: the PC no longer knows this Deck; pairing removed");
            message("Companion: the PC forgot this Deck. Use push-to-talk while WoW runs on the PC to pair again");
            hold_handshake(nullptr);
            sock->shutdown();
            // Without a pairing main_loop() goes idle after one back-off, instead of asking the
            // same PC again and again.
            forget_pairing();
            return false;
        }
        if (field(answer, "t") != "hello_ok" || text_or(answer, "pc_id", "") != pc_id)
            throw LinkError("unexpected answer from the PC");
        const std::string pc_dh = text_or(answer, "dh", "");
        // Both nonces go in, so a proof recorded from an earlier link does not fit this one.
        const std::string transcript =
            transcript_hash("resume", device_id, dh, pc_id, pc_dh, nonce + text_or(answer, "nonce", ""));
        // The PC proves itself first; our proof is sent only after this holds. The labels "pc" and
        // "deck" make the two proofs differ, so one cannot be sent back as the other.
        if (!constant_time_equal(text_or(answer, "proof", ""), resume_proof(*key, "pc", transcript)))
            throw LinkError("the PC could not prove it is the paired PC");
        // The secret first, so a bad value never gets our proof.
        const std::string shared = dh_key.shared(pc_dh);
        send_plain(sock->fd(), Json{{"t", "proof"}, {"proof", resume_proof(*key, "deck", transcript)}});
        // Mixes the stored key with the fresh secret: the session keys need both, the pairing and
        // this exchange.
        channel = std::make_shared<SecureChannel>(sock, session_keys(*key + shared, transcript), "deck");
        {
            std::lock_guard lock(mutex_);
            // The pairing may have been removed during the handshake; without the contains() test,
            // state_["pc"] would create an entry again. The state is saved only when the address
            // or port has changed.
            if (state_.contains("pc") &&
                (json_string(state_["pc"], "address") != where->first || json_int(state_["pc"], "port", -1) != where->second)) {
                state_["pc"]["address"] = where->first;
                state_["pc"]["port"] = where->second;
                save_locked();
            }
        }
        sock->set_timeout(options_.times.idle_timeout);
        version = text_or(answer, "version", "unknown version");
    } catch (const LinkError& e) {
        // A LinkError is an ordinary failed attempt, logged and answered with false; other
        // exceptions get the same clean-up but go on to main_loop().
        hold_handshake(nullptr);
        if (channel) channel->close();
        sock->shutdown();
        log_line(std::string("Companion: link failed: ") + e.what());
        set_last_error(e.what());
        return false;
    } catch (...) {
        hold_handshake(nullptr);
        if (channel) channel->close();
        sock->shutdown();
        throw;
    }
    log_line("Companion: connected to " + repr_cut(json_string(*pc, "pc_name")) + " (" + where->first + ", companion " +
             repr_cut(version) + ")");
    run_channel(channel, {});
    return true;
}

// ---- one channel ----

void CompanionClient::run_channel(const std::shared_ptr<SecureChannel>& ch, std::function<void()> after_ready) {
    {
        // Runs one link on the caller's thread until it ends. The channel takes the place of the
        // handshake socket under one lock, so there is no gap in which neither is held.
        std::lock_guard lock(mutex_);
        channel_ = ch;
        handshake_.reset();
        connected_ = true;
        status_seen_ = false;
        last_seen_mono_ = clock_.monotonic();
        // If the stop came before the channel was stored here, closing it now makes the receive
        // loop end.
        if (stop_.is_set()) ch->close();
    }
    std::optional<CompanionSync> sync;
    {
        std::lock_guard lock(fields_mutex_);
        // Copied under its own lock so that the callback below runs without holding it.
        sync = settings_sync_;
    }
    if (sync && sync->connected) {
        // The callback may keep send for longer than the link lasts; a weak pointer keeps it from
        // holding the channel alive.
        std::weak_ptr<SecureChannel> weak = ch;
        auto send = [this, weak](const Json& msg) {
            const auto c = weak.lock();
            if (!c) return false;
            {
                std::lock_guard lock(mutex_);
                // Refuses once this link has ended or another has taken its place. The lock is
                // released before the send, so a slow network does not hold up other users of
                // mutex_.
                if (channel_ != c || c->closed()) return false;
            }
            try {
                c->send(msg);
                return true;
            } catch (const LinkError&) {
                return false;
            }
        };
        try {
            sync->connected(send);
        } catch (const std::exception& e) {
            log_line(std::string("Companion warning: settings sync failed: ") + e.what());
        }
    }
    NamedThread ready;
    if (after_ready) {
        // Needs its own thread, since the receive loop below has to run meanwhile for a status to
        // arrive. after_ready is called in every case: on the first status, on a closed channel,
        // on a stop or when the wait runs out.
        ready = NamedThread("NimCompanionReady", [this, ch, after_ready](const StopEvent&) {
            const auto t0 = steady::now();
            while (!status_seen_ && !ch->closed() && !stop_.is_set() && since(t0) < options_.times.after_pairing_wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                after_ready();
            } catch (const std::exception& e) {
                log_line(std::string("Companion warning: after-pairing step failed: ") + e.what());
            }
        });
    }
    NamedThread pinger("NimCompanionPing", [this, ch](const StopEvent& own) {
        // Ends when asked to, when the client stops or when the channel has closed. A failed ping
        // is not logged here; the receive loop is the one that reports a lost link.
        while (!own.wait(options_.times.ping_interval) && !stop_.is_set()) {
            if (ch->closed()) return;
            try {
                ch->send(Json{{"t", "ping"}});
            } catch (const LinkError&) {
                return;
            }
        }
    });
    // Shared by both ways out of the receive loop. Closing comes first because it lets the two
    // helper threads finish; requests still waiting are then failed outside mutex_ so that nobody
    // waits for an answer from a dead link.
    auto finish = [&] {
        ch->close();
        std::map<long long, std::shared_ptr<Pending>> waiting;
        {
            std::lock_guard lock(mutex_);
            // Only clears the state if it still belongs to this link.
            if (channel_ == ch) {
                channel_.reset();
                connected_ = false;
            }
            waiting = pending_;
        }
        fail_pending(waiting);
        pinger.request_stop();
        // Both threads use this object and the channel, so they are joined before the function
        // returns.
        pinger.join_for(3600.0);
        if (ready.joinable()) ready.join_for(3600.0);
    };
    try {
        while (!stop_.is_set()) {
            const Json msg = ch->recv();
            // Any message counts as a sign of life, not only an answer to a ping.
            last_seen_mono_ = clock_.monotonic();
            handle(ch, msg);
        }
    } catch (const LinkError& e) {
        // After a stop the closed link is expected and is not logged.
        if (!stop_.is_set()) log_line(std::string("Companion: link closed: ") + e.what());
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace nim
