#include "companion_core.hpp"

#if __has_include("build_info.hpp")
#include "build_info.hpp"
#endif

#include "companion_forwarding.hpp"
#include "companion_instance.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <system_error>

namespace nim {

#ifdef NIM_BUILD_VERSION
const std::string VERSION = NIM_BUILD_VERSION;
const long long BUILD = NIM_BUILD_NUMBER;
#else
const std::string VERSION = "development copy";
const long long BUILD = 0;
#endif

namespace {

std::optional<long long> whole_number(std::string_view s) {
    // Python's int() of a part: optional blanks and sign around decimal digits.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

constexpr double LISTENER_WAIT_SECONDS = 0.5;
constexpr double IDLE_TICK_SECONDS = 0.5;
constexpr const char* DEFAULT_DECK_NAME = "Steam Deck";

bool lower_hex(std::string_view s, std::size_t digits) {
    if (s.size() != digits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Ipv4Endpoint ipv4(const std::string& host, int port) {
    const std::optional<Ipv4Endpoint> e = ipv4_endpoint(host, port);
    if (!e) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    return *e;
}

void send_datagram(socket_id fd, const std::string& data, const std::string& host, int port) {
    // Announcements are best effort.
    const std::optional<Ipv4Endpoint> to = ipv4_endpoint(host, port);
    int error = 0;
    if (to) send_to(fd, data, *to, error);
}

// A text setting read alone, without copying the whole store; "" for anything else.
std::string setting_text(const Settings& settings, const std::string& key) {
    const Json v = settings.get(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

using steady = std::chrono::steady_clock;

// Network waits run on the real clock, whatever clock the server was given.
double seconds_now() { return std::chrono::duration<double>(steady::now().time_since_epoch()).count(); }

// Before each handshake read: the socket waits no longer than what is left of the stage
// (and of cap). The frame reader keeps that as one deadline for the whole frame.
void wait_at_most(Socket& sock, steady::time_point stage_end, double cap = std::numeric_limits<double>::infinity()) {
    const double left = std::min(cap, std::chrono::duration<double>(stage_end - steady::now()).count());
    if (left <= 0.0) throw LinkError("timed out");
    sock.set_timeout(std::max(left, 0.001));
}

// A Deck's name as the pairing question shows it beside the address: without the controls
// that reorder text, and set apart (first strong isolate) when it holds right-to-left or
// other scripts, so nothing in it moves the address that follows.
std::string shown_deck_name(std::string_view name) {
    std::string out;
    bool isolate = false;
    for (const char32_t c : decode_utf8(name)) {
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            continue;
        isolate = isolate || c >= 0x0590;
        append_utf8(out, c);
    }
    return isolate ? "\xE2\x81\xA8" + out + "\xE2\x81\xA9" : out;  // U+2068 ... U+2069
}

std::string text_field(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::pair<long long, long long>> version_line(std::string_view version) {
    const auto dot = version.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view rest = version.substr(dot + 1);
    const std::string_view minor = rest.substr(0, rest.find('.'));
    auto a = whole_number(version.substr(0, dot));
    auto b = whole_number(minor);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

bool older_line(std::string_view offered, std::string_view mine) {
    const auto o = version_line(offered), m = version_line(mine);
    return o && m && *o < *m;
}

// ---- construction, start and stop ----

struct CompanionServer::Listeners {
    SocketHandle tcp;
    SocketHandle udp;
    NamedThread accept;
    NamedThread discovery;
};

CompanionServer::CompanionServer(Settings& settings, Desktop& desktop, AskAllow ask_allow,
                                 std::function<void()> on_change, std::function<void()> on_update_requested,
                                 CompanionServerOptions options)
    : settings_(settings), desktop_(desktop), ask_allow_(std::move(ask_allow)), on_change_(std::move(on_change)),
      on_update_requested_(std::move(on_update_requested)), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()), wanted_tcp_port_(options_.tcp_port),
      wanted_udp_port_(options_.udp_port) {
    chat_log_allowed_ = [this] { return default_chat_log_allowed(settings_); };
    chat_log_ = std::make_unique<ChatLogForwarder>(*this);
    sync_link_ = std::make_unique<SettingsSyncLink>(*this);
}

void CompanionServer::set_settings_sync(std::shared_ptr<SettingsSync> sync) { sync_link_->set(std::move(sync)); }
std::shared_ptr<SettingsSync> CompanionServer::settings_sync() const { return sync_link_->get(); }

CompanionServer::~CompanionServer() {
    stop();
    // A connection thread may still sit in the pairing question; it ends as soon as the
    // question is answered, and it uses this object until then.
    reap_connection_threads(true, -1.0);
    if (watch_.joinable()) watch_.join_for(3600.0);
}

void CompanionServer::start() {
    if (started_.exchange(true)) return;
    stop_.clear();
    watch_ = NamedThread("companion-watch", [this](const StopEvent& stop) { watch_loop(stop); });
    if (deck_link_on()) open_listeners();
}

void CompanionServer::stop() {
    stop_.set();
    ConnectionPtr current;
    {
        std::lock_guard lock(server_mutex_);
        current = std::move(connection_);
        connection_.reset();
        if (current) {
            current->ended_by_server = true;
            for (auto& hook : dropped_hooks_) hook();
        }
    }
    if (current) current->channel->close();
    close_listeners();
    if (watch_.joinable()) {
        watch_.request_stop();
        watch_.join_for(2.0);
    }
    reap_connection_threads(true, 2.0);
    started_ = false;
}

bool CompanionServer::deck_link_on() const { return settings_.get_bool("deck_link", true); }

bool CompanionServer::set_deck_link(bool on) {
    settings_.set("deck_link", on);
    bool ok = true;
    if (!on) {
        drop_connection();
        close_listeners();
    } else if (started_) {
        try {
            open_listeners();
        } catch (const std::system_error& e) {
            set_last_error(std::string("Another program is using the ports Nimbrel needs (") + e.what() + ")");
            ok = false;
        }
    }
    changed();
    return ok;
}

void CompanionServer::after_wake() {
    look_for_wow_now_ = true;
    drop_connection();
    if (started_ && deck_link_on()) {
        close_listeners();
        try {
            open_listeners();
        } catch (const std::system_error& e) {
            set_last_error(std::string("Another program is using the ports Nimbrel needs (") + e.what() + ")");
        }
    }
    changed();
}

void CompanionServer::forget_decks() {
    settings_.forget_decks();
    drop_connection();
}

void CompanionServer::drop_connection() {
    ConnectionPtr current;
    {
        std::lock_guard lock(server_mutex_);
        current = std::move(connection_);
        connection_.reset();
        if (current) {
            current->ended_by_server = true;
            for (auto& hook : dropped_hooks_) hook();
        }
    }
    if (current) current->channel->close();
    changed();
}

CompanionServer::ConnectionPtr CompanionServer::connection() const {
    std::lock_guard lock(server_mutex_);
    return connection_;
}

std::optional<std::string> CompanionServer::last_error() const {
    std::lock_guard lock(state_mutex_);
    return last_error_;
}

void CompanionServer::set_last_error(std::optional<std::string> text) {
    // Parts of it came from the Deck or the system: shown whole, it stays one short line.
    if (text) text = cut_text(*text);
    std::lock_guard lock(state_mutex_);
    last_error_ = std::move(text);
}

std::optional<pc_wow_record> CompanionServer::wow() const {
    std::lock_guard lock(state_mutex_);
    return wow_;
}

bool CompanionServer::listening() const {
    std::lock_guard lock(network_mutex_);
    return listeners_ != nullptr;
}

int CompanionServer::tcp_port() const {
    std::lock_guard lock(state_mutex_);
    return wanted_tcp_port_;
}

int CompanionServer::udp_port() const {
    std::lock_guard lock(state_mutex_);
    return wanted_udp_port_;
}

void CompanionServer::changed() {
    if (!on_change_) return;
    try {
        on_change_();
    } catch (const std::exception& e) {
        log_line(std::string("Link change handler failed: ") + e.what());
    } catch (...) {
    }
}

void CompanionServer::add_handler(std::string kind, MessageHandler handler) { handlers_[std::move(kind)] = std::move(handler); }
void CompanionServer::add_adopting_hook(std::function<void(const ConnectionPtr&)> hook) { adopting_hooks_.push_back(std::move(hook)); }
namespace {

// After every hook of the same or an earlier order.
template <class Hooks, class Hook>
void insert_in_order(Hooks& hooks, CompanionServer::HookOrder order, Hook hook) {
    const auto at = std::find_if(hooks.begin(), hooks.end(), [order](const auto& h) { return h.first > order; });
    hooks.emplace(at, order, std::move(hook));
}

}  // namespace

void CompanionServer::add_adopted_hook(std::function<void(const ConnectionPtr&)> hook, HookOrder order) {
    insert_in_order(adopted_hooks_, order, std::move(hook));
}
void CompanionServer::add_dropped_hook(std::function<void()> hook) { dropped_hooks_.push_back(std::move(hook)); }
void CompanionServer::add_watch_step(std::function<void()> step, HookOrder order) {
    insert_in_order(watch_steps_, order, std::move(step));
}

bool CompanionServer::send_if_current(const ConnectionPtr& conn, const Json& message) {
    if (!conn || connection() != conn || conn->channel->closed()) return false;
    try {
        conn->channel->send(message);
        return true;
    } catch (const LinkError&) {
        return false;
    }
}

// ---- listeners ----

void CompanionServer::open_listeners() {
    std::lock_guard lock(network_mutex_);
    if (listeners_) return;
    int want_tcp, want_udp;
    {
        std::lock_guard state(state_mutex_);
        want_tcp = wanted_tcp_port_;
        want_udp = wanted_udp_port_;
    }
    // Room for every connection a flood keeps queued, so a Deck's is never dropped unseen;
    // each waits only for the accept thread's quick look at its address.
    SocketHandle tcp = tcp_listen(ipv4(options_.bind_host, want_tcp), ListenOptions{.non_blocking = true});
    // Questions over the answer rate wait in the receive buffer: kept small, a flood leaves
    // only about a second's worth of old ones ahead of a real Deck's.
    SocketHandle udp = udp_bind(ipv4(options_.bind_host, want_udp),
                                UdpOptions{.reuse_address = true, .broadcast = true, .receive_buffer_bytes = 8192});
    set_receive_timeout(udp.get(), LISTENER_WAIT_SECONDS);
    want_tcp = local_port(tcp.get());
    want_udp = local_port(udp.get());
    {
        std::lock_guard state(state_mutex_);
        // A port given as 0 is chosen once and kept for every later listening period.
        wanted_tcp_port_ = want_tcp;
        wanted_udp_port_ = want_udp;
    }
    auto l = std::make_unique<Listeners>();
    const socket_id tcp_id = tcp.get(), udp_id = udp.get();
    l->tcp = std::move(tcp);
    l->udp = std::move(udp);
    l->accept = NamedThread("companion-accept", [this, tcp_id](const StopEvent& period) { accept_loop(period, tcp_id); });
    l->discovery = NamedThread("companion-discovery",
                               [this, udp_id](const StopEvent& period) { discovery_loop(period, udp_id); });
    listeners_ = std::move(l);
}

void CompanionServer::close_listeners() {
    std::unique_ptr<Listeners> l;
    {
        std::lock_guard lock(network_mutex_);
        l = std::move(listeners_);
        if (!l) return;
        l->accept.request_stop();
        l->discovery.request_stop();
        // The loops wake at least every half second; the sockets are closed only once no
        // thread can still be waiting on them.
        const bool a = l->accept.join_for(2.0), d = l->discovery.join_for(2.0);
        if (!a) l->accept.detach();
        if (!d) l->discovery.detach();
        // A thread left running keeps its socket: shut only, never closed under it.
        if (!a) {
            shutdown_socket(l->tcp.get());
            l->tcp.release();
        }
        if (!d) l->udp.release();
    }
}

void CompanionServer::accept_loop(const StopEvent& period, socket_id fd) {
    // Refused connections, held open without a thread until their time is up (oldest first).
    std::deque<std::pair<double, std::shared_ptr<Socket>>> held;
    const auto release_held = [&](double now) {
        while (!held.empty() && (held.front().first <= now || held.size() > MAX_REFUSED_HELD)) held.pop_front();
    };
    while (!period.is_set() && !stopping()) {
        const double wait = held.empty() ? LISTENER_WAIT_SECONDS
                                         : std::clamp(held.front().first - seconds_now(), 0.01, LISTENER_WAIT_SECONDS);
        Accepted taken = accept_connection(fd, wait);
        release_held(seconds_now());
        if (taken.status == AcceptStatus::timed_out || taken.status == AcceptStatus::interrupted) continue;
        if (taken.status != AcceptStatus::accepted) {
            if (period.is_set() || stopping()) break;
            period.wait(LISTENER_WAIT_SECONDS);
            continue;
        }
        reap_connection_threads(false, 0.0);
        const std::string address = address_text(taken.peer);
        // Decided before the socket gets a thread, so a refused one costs no more than this.
        auto sock = std::make_shared<Socket>(taken.socket.release());
        HandshakePtr slot = admit_handshake(sock, address);
        if (!slot) {
            held.emplace_back(seconds_now() + options_.refused_hold_seconds, std::move(sock));
            release_held(seconds_now());
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(conn_threads_mutex_);
        conn_threads_.push_back(
            ConnThread{sock, done, NamedThread("companion-conn", [this, sock, slot, done](const StopEvent&) {
                           serve(sock, slot);
                           *done = true;
                       })});
    }
}

// Each address gets a couple of slots and a rate of new connections (a handshake that
// completes gives its allowance back), so slow senders keep at most their share and
// reconnecting costs them time. When every slot is taken, the handshake
// that has waited longest for a whole frame gives way: a Deck sends each frame at once, the
// slots it finds taken are held by ones that never finish theirs. One that has waited only a
// moment never gives way; the newcomer is refused instead, as is one from an address that
// already holds a slot.
CompanionServer::HandshakePtr CompanionServer::admit_handshake(const std::shared_ptr<Socket>& sock,
                                                               std::string address) {
    HandshakePtr evicted;
    auto slot = std::make_shared<Handshake>();
    slot->sock = sock;
    slot->address = std::move(address);
    const double now = seconds_now();
    slot->waiting_since = now;
    {
        std::lock_guard lock(handshakes_mutex_);
        const std::size_t held = static_cast<std::size_t>(std::count_if(
            handshakes_.begin(), handshakes_.end(), [&](const HandshakePtr& h) { return h->address == slot->address; }));
        if (held >= std::max<std::size_t>(options_.max_handshakes_per_address, 1)) return nullptr;

        const double burst = std::max(options_.new_connections_burst, 1.0);
        const double rate = options_.new_connections_per_second;
        if (new_connections_.size() > 4096)  // forget addresses whose allowance is whole again
            std::erase_if(new_connections_, [&](const auto& e) {
                return e.second.tokens + (now - e.second.at) * rate >= burst;
            });
        auto [entry, fresh] = new_connections_.try_emplace(slot->address, NewConnections{burst, now});
        NewConnections& allowance = entry->second;
        if (!fresh) {
            allowance.tokens = std::min(burst, allowance.tokens + (now - allowance.at) * rate);
            allowance.at = now;
        }
        if (allowance.tokens < 1.0) return nullptr;

        if (handshakes_.size() >= std::max<std::size_t>(options_.max_handshakes, 1)) {
            // Only an address that holds none makes another give way: one that already has a
            // slot waits for it, so slow senders cannot keep replacing each other.
            if (held > 0) return nullptr;
            auto victim = handshakes_.end();
            double longest = options_.handshake_prompt_seconds;
            for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it)
                if (const double waited = now - (*it)->waiting_since.load(); waited >= longest) {
                    longest = waited;
                    victim = it;
                }
            if (victim == handshakes_.end()) return nullptr;  // every one is getting on with it
            evicted = *victim;
            handshakes_.erase(victim);
        }
        allowance.tokens -= 1.0;
        handshakes_.push_back(slot);
    }
    if (evicted) {
        evicted->gave_way = true;
        evicted->sock->shutdown();  // its thread ends on its next read or send
    }
    return slot;
}

void CompanionServer::leave_handshake(const HandshakePtr& slot) {
    std::lock_guard lock(handshakes_mutex_);
    handshakes_.remove(slot);
}

void CompanionServer::handshake_done(const Handshake& slot) {
    std::lock_guard lock(handshakes_mutex_);
    if (auto it = new_connections_.find(slot.address); it != new_connections_.end())
        it->second.tokens = std::min(std::max(options_.new_connections_burst, 1.0), it->second.tokens + 1.0);
}

Json CompanionServer::read_handshake_frame(const std::shared_ptr<Socket>& sock, const Handshake* slot) {
    if (slot) slot->waiting_since = seconds_now();
    Json frame = recv_plain(sock->fd(), MAX_HANDSHAKE_FRAME_BYTES, HANDSHAKE_PARTIAL_PAUSE_SECONDS);
    // The rest is the server's own work, no sign of a dawdling peer.
    if (slot) slot->waiting_since = std::numeric_limits<double>::infinity();
    return frame;
}

std::size_t CompanionServer::handshakes_in_progress() const {
    std::lock_guard lock(handshakes_mutex_);
    return handshakes_.size();
}

void CompanionServer::reap_connection_threads(bool all, double seconds) {
    std::list<ConnThread> ending;
    {
        std::lock_guard lock(conn_threads_mutex_);
        for (auto it = conn_threads_.begin(); it != conn_threads_.end();) {
            if (all || it->done->load()) {
                if (all) it->sock->shutdown();
                ending.splice(ending.end(), conn_threads_, it++);
            } else {
                ++it;
            }
        }
    }
    const double deadline = clock_.monotonic() + seconds;
    std::list<ConnThread> stuck;
    for (auto it = ending.begin(); it != ending.end();) {
        const double left = seconds < 0 ? 3600.0 : std::max(0.05, deadline - clock_.monotonic());
        if (it->thread.join_for(left)) {
            it = ending.erase(it);
        } else {
            stuck.splice(stuck.end(), ending, it++);
        }
    }
    if (!stuck.empty()) {
        std::lock_guard lock(conn_threads_mutex_);
        conn_threads_.splice(conn_threads_.end(), stuck);
    }
}

Json CompanionServer::here_info(int port) const {
    return Json{{"v", PROTOCOL_VERSION},
                {"pc_id", setting_text(settings_, "pc_id")},
                {"pc_name", setting_text(settings_, "pc_name")},
                {"port", port},
                {"wow", wow().has_value()},
                {"flushes", log_flushes_.load()}};
}

void CompanionServer::discovery_loop(const StopEvent& period, socket_id fd) {
    double last_announce = -std::numeric_limits<double>::infinity();
    // Datagrams read (and so answers to DISCOVER): at most `burst` in any window, kept as the
    // times of the last `burst` reads, so no second ever holds more than the rate; a flood
    // costs the thread almost nothing.
    const double rate = std::max(options_.discovery_answers_per_second, 0.1);
    const std::size_t burst = std::max<std::size_t>(1, static_cast<std::size_t>(rate));
    const double window = static_cast<double>(burst) / rate;
    std::vector<steady::time_point> reads(burst, steady::time_point::min());
    std::size_t oldest = 0;  // the read that leaves the window first
    // The answer, encoded again only when what it says changes.
    Json cached_info;
    std::string cached;
    const auto here_answer = [&]() -> const std::string& {
        Json info = here_info(tcp_port());
        if (cached.empty() || info != cached_info) {
            cached = encode_discovery(HERE_MAGIC, info);
            cached_info = std::move(info);
        }
        return cached;
    };
    char buf[DISCOVERY_MAX_BYTES + 1];
    while (!period.is_set() && !stopping()) {
        const double now = clock_.monotonic();
        if (options_.announce && deck_link_on() && now - last_announce >= options_.announce_interval_seconds) {
            last_announce = now;
            const std::string here = here_answer();
            send_datagram(fd, here, options_.announce_host, options_.announce_port);
            const std::string typed = py_strip(setting_text(settings_, "deck_address"));
            if (!typed.empty()) send_datagram(fd, here, typed, options_.announce_port);
        }
        const double wait = reads[oldest] == steady::time_point::min()
                                ? 0.0
                                : window - std::chrono::duration<double>(steady::now() - reads[oldest]).count();
        if (wait > 0.0) {
            // Over the rate: nothing is read until the oldest read leaves the window, and what
            // arrives meanwhile overflows the socket's buffer and is dropped unread.
            period.wait(std::min(LISTENER_WAIT_SECONDS, wait));
            continue;
        }
        Ipv4Endpoint from;
        int error = 0;
        const std::ptrdiff_t n = recv_from(fd, buf, sizeof buf, from, error);
        if (n < 0) {
            if (socket_error_is_timeout(error) || socket_error_is_interrupted(error)) continue;
            if (period.is_set() || stopping()) break;
            period.wait(LISTENER_WAIT_SECONDS);
            continue;
        }
        if (deck_link_on() && decode_discovery(DISCOVER_MAGIC, std::string_view(buf, static_cast<std::size_t>(n)))) {
            const std::string& here = here_answer();
            send_to(fd, here, from, error);
        }
        // Stamped once the answer is out, so answers too are a whole window apart. Junk
        // costs as much as a question, so it cannot keep the thread busy.
        reads[oldest] = steady::now();
        oldest = (oldest + 1) % burst;
    }
}

// ---- one connection ----

void CompanionServer::serve(std::shared_ptr<Socket> sock, HandshakePtr slot) {
    ConnectionPtr conn;
    const std::function<void()> leave = [&] { leave_handshake(slot); };
    run_connection(conn, [&] { serve_connection(sock, conn, leave, slot.get()); }, leave, slot.get());
    sock->shutdown();
    changed();
}

void CompanionServer::serve_channel(std::shared_ptr<SecureChannel> channel, const std::string& deck_id) {
    auto conn = std::make_shared<Connection>();
    conn->channel = std::move(channel);
    conn->deck_id = deck_id;
    conn->deck_name = DEFAULT_DECK_NAME;
    conn->address = conn->channel->socket()->peer_address();
    conn->last_seen = clock_.monotonic();
    ConnectionPtr current = conn;
    run_connection(current, [&] {
        adopt(conn);
        read_loop(conn);
    }, [] {});
    conn->channel->socket()->shutdown();
    changed();
}

void CompanionServer::note_failure(const ConnectionPtr& conn) {
    try {
        throw;
    } catch (const LinkClosed&) {
        // The Deck hung up between two frames: the ordinary end of a link, unless it is
        // our own close of a silent connection.
        if (conn && conn->idle_closed && !conn->ended_by_server) set_last_error("Link: timed out");
    } catch (const LinkError& e) {
        if (conn && conn->idle_closed && !conn->ended_by_server)
            set_last_error("Link: timed out");
        else if (!(conn && conn->ended_by_server))
            set_last_error(std::string("Link: ") + e.what());
    } catch (const std::exception& e) {
        set_last_error(std::string("Link error: ") + e.what());
    } catch (...) {
        set_last_error("Link error: unknown failure");
    }
}

void CompanionServer::run_connection(ConnectionPtr& conn, const std::function<void()>& body,
                                     const std::function<void()>& leave_handshake, const Handshake* slot) {
    try {
        body();
    } catch (...) {
        // A handshake that gave way to a newer one was ended by the server: no problem to show.
        if (!(slot && slot->gave_way)) note_failure(conn);
    }
    leave_handshake();
    if (conn) {
        bool was_current = false;
        {
            std::lock_guard lock(server_mutex_);
            if (connection_ == conn) {
                connection_.reset();
                was_current = true;
                for (auto& hook : dropped_hooks_) hook();
            }
        }
        if (was_current) log_line("Steam Deck disconnected");
        conn->channel->close();
    }
}

void CompanionServer::serve_connection(const std::shared_ptr<Socket>& sock, ConnectionPtr& conn,
                                       const std::function<void()>& leave_handshake, const Handshake* slot) {
    sock->set_no_delay();
    // The whole handshake stage, not each read, has the handshake time.
    const Deadline stage_end =
        steady::now() + std::chrono::duration_cast<steady::duration>(
                            std::chrono::duration<double>(options_.handshake_timeout_seconds));
    sock->set_timeout(options_.handshake_timeout_seconds);
    if (!deck_link_on()) return;
    const Json hello = read_handshake_frame(sock, slot);
    const auto v = hello.find("v");
    if (text_field(hello, "t") != "hello" || v == hello.end() || !v->is_number() || *v != Json(PROTOCOL_VERSION)) {
        leave_handshake();  // the answer is final: a Deck that asks again at once finds its slot free
        send_plain(sock->fd(), Json{{"t", "error"}, {"error", "unsupported version"}});
        return;
    }
    conn = text_field(hello, "mode") == "pair" ? pair(sock, hello, stage_end, leave_handshake, slot)
                                               : resume(sock, hello, stage_end, leave_handshake, slot);
    if (!conn) return;
    // The handshake is over: its slot goes to the next one.
    leave_handshake();
    settings_.set_deck_version(conn->deck_id, text_field(hello, "app_version"));
    adopt(conn);
    sock->set_timeout(options_.idle_timeout_seconds);
    read_loop(conn);
}

CompanionServer::ConnectionPtr CompanionServer::pair(const std::shared_ptr<Socket>& sock, const Json& hello,
                                                     Deadline stage_end,
                                                     const std::function<void()>& leave_handshake,
                                                     const Handshake* slot) {
    std::string name(utf8_prefix_chars(text_field(hello, "device_name"), DECK_NAME_MAX_CHARS));
    if (name.empty()) name = DEFAULT_DECK_NAME;
    const std::string deck_id = text_field(hello, "device_id");
    if (deck_id.empty()) return nullptr;
    // The Deck commits to its value before it sees ours, so nobody in the middle can
    // search for a value that makes both screens show the same code.
    const std::string commit = text_field(hello, "dh_commit");
    if (!lower_hex(commit, 64)) throw LinkError("bad key exchange value");
    // While the player is asked about another Deck this one would be refused after its
    // reveal anyway: no key is made for it.
    if (pairing_asked_) {
        leave_handshake();  // the answer is final
        send_plain(sock->fd(), Json{{"t", "pair_denied"}, {"error", "another pairing is waiting"}});
        return nullptr;
    }

    const std::string pc_id = setting_text(settings_, "pc_id"), pc_name = setting_text(settings_, "pc_name");
    DHKey key;
    const std::string pc_dh = key.public_hex();
    send_plain(sock->fd(), Json{{"t", "pair_wait"}, {"version", VERSION}, {"pc_id", pc_id}, {"pc_name", pc_name},
                                {"dh", pc_dh}});
    wait_at_most(*sock, stage_end, options_.reveal_timeout_seconds);
    const Json reveal = read_handshake_frame(sock, slot);
    const std::string deck_dh = text_field(reveal, "dh");
    if (text_field(reveal, "t") != "pair_reveal" || !constant_time_equal(dh_commit(deck_dh), commit))
        throw LinkError("bad key exchange value");
    parse_dh_public(deck_dh);

    // Tried only now: a connection that never reveals must not keep real pairings out.
    std::unique_lock pairing(pairing_mutex_, std::try_to_lock);
    if (!pairing.owns_lock()) {
        leave_handshake();  // the answer is final
        send_plain(sock->fd(), Json{{"t", "pair_denied"}, {"error", "another pairing is waiting"}});
        return nullptr;
    }
    // Every frame came in time: a Deck that gets this far is never slowed by the rate,
    // whatever the player answers.
    if (slot) handshake_done(*slot);
    pairing_asked_ = true;
    struct Asked {
        std::atomic<bool>& flag;
        ~Asked() { flag = false; }
    } asked{pairing_asked_};

    // The player's question may take minutes; the pairing lock allows one such, so its slot
    // is not needed to bound them, and it must not be the oldest handshake that gives way.
    leave_handshake();
    const std::string transcript = transcript_hash("pair", deck_id, deck_dh, pc_id, pc_dh);
    const std::string code = pairing_code(transcript);
    const std::string address = sock->peer_address();
    log_line("Pairing asked by " + py_repr(name) + (settings_.deck_key(deck_id) ? " (already paired with this PC)" : ""));
    std::optional<bool> answer;
    try {
        if (ask_allow_) answer = ask_allow_(shown_deck_name(name) + " (" + address + ")", code);
    } catch (...) {
        answer = std::nullopt;  // nobody could answer
    }
    log_line(std::string("Pairing ") + (answer == true ? "allowed" : !answer ? "timed out" : "declined"));
    if (stopping()) return nullptr;
    if (answer != true) {
        pairing_asked_ = false;
        pairing.unlock();  // a Deck that asks again at once finds the way free
        send_plain(sock->fd(), Json{{"t", "pair_denied"}, {"error", !answer ? "timed_out" : "declined"}});
        return nullptr;
    }
    const std::string shared = key.shared(deck_dh);
    const std::string pair_key = derive_pair_key(shared, transcript);
    // Stored before the Deck hears it is paired: a Deck that stores a pairing the PC
    // lost would be refused at its next resume.
    settings_.add_deck(deck_id, name, pair_key);
    pairing_asked_ = false;
    pairing.unlock();
    send_plain(sock->fd(), Json{{"t", "pair_allowed"}});
    auto conn = std::make_shared<Connection>();
    conn->channel = std::make_shared<SecureChannel>(sock, session_keys(shared, transcript), "pc");
    conn->deck_id = deck_id;
    conn->deck_name = name;
    conn->address = address;
    conn->last_seen = clock_.monotonic();
    conn->channel->send(Json{{"t", "pair_ok"}, {"pc_id", pc_id}, {"pc_name", pc_name}});
    return conn;
}

CompanionServer::ConnectionPtr CompanionServer::resume(const std::shared_ptr<Socket>& sock, const Json& hello,
                                                       Deadline stage_end,
                                                       const std::function<void()>& leave_handshake,
                                                       const Handshake* slot) {
    const std::string deck_id = text_field(hello, "device_id");
    const std::optional<std::string> pair_key = deck_id.empty() ? std::nullopt : settings_.deck_key(deck_id);
    if (!pair_key) {
        leave_handshake();  // the answer is final
        send_plain(sock->fd(), Json{{"t", "unknown_device"}});
        return nullptr;
    }
    const std::string deck_dh = text_field(hello, "dh");
    parse_dh_public(deck_dh);
    const Json store = settings_.data();
    const std::string pc_id = json_string(store, "pc_id"), pc_name = json_string(store, "pc_name");
    DHKey key;
    const std::string pc_dh = key.public_hex();
    const std::string nonce = new_nonce();
    const std::string transcript =
        transcript_hash("resume", deck_id, deck_dh, pc_id, pc_dh, text_field(hello, "nonce") + nonce);
    send_plain(sock->fd(), Json{{"t", "hello_ok"}, {"version", VERSION}, {"pc_id", pc_id}, {"pc_name", pc_name},
                                {"dh", pc_dh}, {"nonce", nonce}, {"proof", resume_proof(*pair_key, "pc", transcript)}});
    wait_at_most(*sock, stage_end);
    const Json proof = read_handshake_frame(sock, slot);
    if (text_field(proof, "t") != "proof" ||
        !constant_time_equal(text_field(proof, "proof"), resume_proof(*pair_key, "deck", transcript)))
        return nullptr;  // not the paired Deck: nothing to tell it
    if (slot) handshake_done(*slot);  // a Deck that gets through is never slowed by the rate

    auto conn = std::make_shared<Connection>();
    conn->channel = std::make_shared<SecureChannel>(sock, session_keys(*pair_key + key.shared(deck_dh), transcript), "pc");
    conn->deck_id = deck_id;
    std::string name;
    if (auto decks = store.find("decks"); decks != store.end() && decks->is_object())
        if (auto rec = decks->find(deck_id); rec != decks->end()) name = json_string(*rec, "name");
    conn->deck_name = name.empty() ? DEFAULT_DECK_NAME : name;
    conn->address = sock->peer_address();
    conn->last_seen = clock_.monotonic();
    return conn;
}

void CompanionServer::adopt(const ConnectionPtr& conn) {
    ConnectionPtr old;
    {
        std::lock_guard lock(server_mutex_);
        old = std::move(connection_);
        connection_ = conn;
        log_line("Steam Deck connected");
        if (old) {
            old->ended_by_server = true;
            for (auto& hook : dropped_hooks_) hook();
        }
        for (auto& hook : adopting_hooks_) hook(conn);
    }
    if (old) old->channel->close();
    send_status(conn);
    for (auto& [order, hook] : adopted_hooks_) hook(conn);
    changed();
}

void CompanionServer::read_loop(const ConnectionPtr& conn) {
    while (!stopping()) {
        const std::string text = conn->channel->recv_text();
        const Json msg = decode_message(text);
        conn->last_seen = clock_.monotonic();
        const std::string kind = text_field(msg, "t");
        if (kind == "ping") {
            conn->channel->send(Json{{"t", "pong"}});
        } else if (kind == "type" || kind == "key") {
            handle_input(conn, msg, text, kind);
        } else if (kind == "ptt") {
            handle_ptt(conn, msg);
        } else if (kind == "unpair") {
            settings_.remove_deck(conn->deck_id);
            changed();
            return;
        } else if (kind == "bye") {
            return;
        } else if (auto h = handlers_.find(kind); h != handlers_.end()) {
            h->second(conn, msg);
        }
        // Any other kind is a sign of life and nothing more.
    }
}

// ---- input, push-to-talk and status ----

void CompanionServer::handle_input(const ConnectionPtr& conn, const Json& msg, std::string_view text,
                                   std::string_view kind) {
    const std::string value = text_field(msg, kind == "type" ? "text" : "key");
    const input_result r = do_input(kind, value);
    // The id goes back as it was written: a number keeps digits that no double holds.
    const std::string rest = encode_message(Json{{"ok", r.ok}, {"error", r.error ? Json(*r.error) : Json(nullptr)}});
    const std::optional<std::string_view> id = json_member_text(text, "id");
    conn->channel->send_encoded("{\"t\":\"ack\",\"id\":" + std::string(id.value_or("null")) + "," + rest.substr(1));
}

input_result CompanionServer::do_input(std::string_view kind, const std::string& value) {
    const std::optional<pc_wow_record> w = wow();
    if (!w) return input_result::refused("wow_not_running");
    if (kind == "type" && py_strip(value) == WOW_CHAT_LOG_ENABLE_COMMAND && !chat_log_allowed())
        return input_result::refused("chat_log_off");
    if (!desktop_.wow_in_front(w->pid)) return input_result::refused("wow_not_in_front");
    input_result r;
    {
        std::lock_guard lock(input_mutex_);
        // Asked again under the lock: another input may have taken its time, and WoW
        // may have lost the foreground meanwhile.
        if (!desktop_.wow_in_front(w->pid)) return input_result::refused("wow_not_in_front");
        r = kind == "type" ? desktop_.type_text(value) : desktop_.press_key(value);
    }
    if (!r.ok) {
        set_last_error("Input failed: " + r.error.value_or(""));
        changed();
    }
    return r;
}

void CompanionServer::handle_ptt(const ConnectionPtr& conn, const Json& msg) {
    const bool held = json_bool(msg, "held", false);
    if (held == conn->deck_ptt_held.load()) return;
    if (!held) conn->deck_ptt_released = clock_.monotonic();
    conn->deck_ptt_held = held;
    std::function<void(bool)> callback;
    {
        std::lock_guard lock(state_mutex_);
        callback = on_deck_ptt_;
    }
    if (!callback) return;
    try {
        callback(held);
    } catch (const std::exception& e) {
        log_line(std::string("Deck push-to-talk handler failed: ") + e.what());
    } catch (...) {
        log_line("Deck push-to-talk handler failed: unknown failure");
    }
}

bool CompanionServer::deck_ptt_busy(double grace_seconds) const {
    const ConnectionPtr conn = connection();
    if (!conn) return false;
    if (conn->deck_ptt_held.load()) return true;
    return clock_.monotonic() - conn->deck_ptt_released.load() < grace_seconds;
}

void CompanionServer::set_on_deck_ptt(std::function<void(bool)> callback) {
    std::lock_guard lock(state_mutex_);
    on_deck_ptt_ = std::move(callback);
}

void CompanionServer::set_chat_log_allowed(std::function<bool()> hook) {
    std::lock_guard lock(state_mutex_);
    chat_log_allowed_ = std::move(hook);
}

bool CompanionServer::chat_log_allowed() const {
    std::function<bool()> hook;
    {
        std::lock_guard lock(state_mutex_);
        hook = chat_log_allowed_;
    }
    if (!hook) return false;
    try {
        return hook();
    } catch (...) {
        return false;
    }
}

Json CompanionServer::status_message() const {
    Json wow_field = nullptr;
    if (const auto w = wow())
        wow_field = Json{{"pid", w->pid}, {"started", w->started}, {"exe", w->exe}, {"folder", w->folder},
                         {"link_addon", w->link_addon}};
    return Json{{"t", "status"}, {"pc_now", pc_clock_now(clock_)}, {"wow", wow_field}};
}

void CompanionServer::send_status(ConnectionPtr conn) {
    if (!conn) conn = connection();
    if (!conn) return;
    try {
        conn->channel->send(status_message());
    } catch (const LinkError&) {
        conn->channel->close();
    }
}

// ---- the watch thread ----

void CompanionServer::look_for_wow(bool& status_due) {
    std::optional<pc_wow_record> found;
    try {
        found = desktop_.find_wow();
    } catch (const std::exception& e) {
        set_last_error(std::string("Could not look for WoW: ") + e.what());
        found.reset();
    }
    std::optional<pc_wow_record> before;
    {
        std::lock_guard lock(state_mutex_);
        before = wow_;
        wow_ = found;
    }
    if (found && !found->log_path.empty() && json_string(settings_.data(), "last_log_path") != found->log_path) {
        try {
            settings_.set("last_log_path", found->log_path);
        } catch (const std::exception& e) {
            log_line(std::string("Background check failed: ") + e.what());
        }
    }
    const bool same = before.has_value() == found.has_value() && (!found || before->same_run(*found));
    if (!same) {
        status_due = true;
        changed();
    }
}

void CompanionServer::watch_loop(const StopEvent& stop) {
    double last_wow = 0, last_status = 0;
    bool first = true;
    while (!stop.is_set() && !stopping()) {
        if (!first) {
            if (stop_.wait(connection() ? LOG_POLL_SECONDS : IDLE_TICK_SECONDS) || stop.is_set()) break;
        }
        const double now = clock_.monotonic();
        bool status_due = first;
        if (look_for_wow_now_.exchange(false) || first || now - last_wow >= options_.wow_poll_seconds) {
            last_wow = now;
            look_for_wow(status_due);
        }
        if (status_due || now - last_status >= options_.status_interval_seconds) {
            last_status = now;
            send_status();
        }
        for (auto& [order, step] : watch_steps_) {
            try {
                step();
            } catch (const std::exception& e) {
                log_line(std::string("Background check failed: ") + e.what());
            } catch (...) {
            }
        }
        // A Deck pings every 10 s; one silent for longer than the idle limit is gone.
        if (const ConnectionPtr conn = connection())
            if (clock_.monotonic() - conn->last_seen.load() > options_.idle_timeout_seconds) {
                // The reader then sees a closed socket; this says why.
                conn->idle_closed = true;
                conn->channel->close();
            }
        first = false;
    }
}

}  // namespace nim
