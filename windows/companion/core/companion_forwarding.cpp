/*
 * Sends new chat log lines to the connected Deck on each watch tick and passes connections and
 * settings messages to the settings sync. A tick first compares the file size to count flushes,
 * then reads batches from the follower and sends them; acknowledgements come back on their own
 * path and move the confirmed position. The follower is guarded by the server lock, while the
 * tick's own notes are guarded by tick_mutex_. The sync can be replaced at run time, which waits
 * until no handler is using the old one.
 */
#include "companion_forwarding.hpp"

#include "nim_privacy.hpp"

#include <cmath>

namespace nim {
namespace {

// A whole number of a "log_ack" field, as the Deck end writes it (0 when missing). Any
// other value fails, which ends that connection.
long long whole_number(const Json& msg, const char* key) {
    auto it = msg.find(key);
    // Only a missing field reads as 0; a null falls through to the throw.
    if (it == msg.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
    // The 9e18 bound keeps the cast inside a long long, whose largest value is about 9.22e18;
    // 1500.7 becomes 1500.
    if (it->is_number_float() && std::isfinite(it->get<double>()) && std::fabs(it->get<double>()) < 9e18)
        return static_cast<long long>(it->get<double>());
    throw std::runtime_error(std::string("log_ack ") + key + " is not a number");
}

std::optional<fs::path> text_setting(const Settings& settings, const char* key) {
    const Json v = settings.get(key);
    // An empty text counts as not set, so chat_log_path goes on to its next choice.
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
    return fs::path(v.get<std::string>());
}

}  // namespace

bool default_chat_log_allowed(const Settings& settings) {
    try {
        return privacy::chat_log_allowed(settings.folder() / privacy::PRIVACY_FILE_NAME);
    } catch (...) {
        return false;
    }
}

ChatLogForwarder::ChatLogForwarder(CompanionServer& server) : server_(server) {
    server_.add_handler("log_ack", [this](const CompanionServer::ConnectionPtr&, const Json& msg) { on_log_ack(msg); });
    // Under the server lock: everything the new Deck has not confirmed goes out again.
    server_.add_adopting_hook([this](const CompanionServer::ConnectionPtr&) {
        if (tail_) tail_->rewind_unacked();
    });
    server_.add_watch_step([this] { tick(); }, CompanionServer::HookOrder::chat_log);
}

std::optional<fs::path> ChatLogForwarder::chat_log_path() const {
    if (auto chosen = text_setting(server_.settings(), "log_path")) return chosen;
    if (auto w = server_.wow(); w && !w->log_path.empty()) return fs::path(w->log_path);
    return text_setting(server_.settings(), "last_log_path");
}

std::optional<ChatLogForwarder::Position> ChatLogForwarder::position() const {
    std::lock_guard lock(server_.server_mutex());
    if (!tail_) return std::nullopt;
    return Position{tail_->file_key(), tail_->gen(), tail_->acked(), tail_->sent()};
}

void ChatLogForwarder::tick() {
    // Lock order is tick_mutex_ first and the server lock inside it. Code that holds the server
    // lock must not call tick, or the two could block each other.
    std::lock_guard lock(tick_mutex_);
    count_flushes();
    forward_log();
}

bool ChatLogForwarder::chat_log_ok() {
    const bool answer = server_.chat_log_allowed();
    // Switched on again: nothing WoW wrote while it was off is ever sent.
    if (answer && last_answer_ == false) skip_to_end_ = true;
    last_answer_ = answer;
    return answer;
}

void ChatLogForwarder::count_flushes() {
    if (!chat_log_ok()) {
        // Forgotten while off, so growth during that time is not counted as a flush when the log
        // is allowed again.
        last_size_.reset();
        return;
    }
    std::optional<std::uint64_t> size;
    if (const auto path = chat_log_path()) {
        std::error_code ec;
        const auto n = fs::file_size(*path, ec);
        if (!ec) size = n;
    }
    // Any change of size counts, shrinking included: 1000, 1000, 1400 gives one flush. The first
    // size after a start or a missing file has nothing to be compared with and is not counted.
    if (size && last_size_ && *size != *last_size_) server_.count_flush();
    last_size_ = size;
}

void ChatLogForwarder::forward_log() {
    if (!chat_log_ok()) {
        std::lock_guard lock(server_.server_mutex());
        // Without a follower, an acknowledgement still on its way is ignored by on_log_ack.
        tail_.reset();
        return;
    }
    const auto path = chat_log_path();
    CompanionServer::ConnectionPtr conn;
    {
        std::lock_guard lock(server_.server_mutex());
        if (!path) {
            tail_.reset();
            return;
        }
        // Reached only once a path is known, so a skip that is due waits through ticks that have
        // no file to follow.
        if (skip_to_end_) {
            skip_to_end_ = false;
            auto fresh = std::make_unique<ChatLogTail>(*path, server_.settings());
            fresh->skip_to_end();
            tail_ = std::move(fresh);
        }
        if (!tail_ || !same_chat_log_path(tail_->path(), *path))
            tail_ = std::make_unique<ChatLogTail>(*path, server_.settings());
        conn = server_.connection();
    }
    // Without a Deck the follower stays, so a file first seen now has its position stored.
    if (!conn) return;
    // The limit keeps a long backlog from holding up the watch thread; the rest goes out on later
    // ticks. The lock is taken anew for each batch, so acknowledgements can come in between.
    for (int i = 0; i < LOG_BATCHES_PER_TICK; ++i) {
        std::optional<Json> batch;
        {
            std::lock_guard lock(server_.server_mutex());
            if (!tail_) return;
            batch = tail_->read_batch();
        }
        if (!batch) return;
        try {
            conn->channel->send(*batch);  // after the lock: a slow link never blocks an ack
        } catch (const LinkError&) {
            conn->channel->close();  // the bytes stay unconfirmed and go out again
            return;
        }
        // Counts lines handed to the channel, not confirmed ones, so lines sent again after a
        // rewind count again.
        lines_forwarded_ += static_cast<long long>((*batch)["lines"].size());
        server_.changed();
    }
}

void ChatLogForwarder::on_log_ack(const Json& msg) {
    std::lock_guard lock(server_.server_mutex());
    // An acknowledgement for a file no longer followed must not move the position in the present
    // one. A message without a file reads as "\x01" rather than as empty text.
    if (!tail_ || json_string(msg, "file", "\x01") != tail_->file_key()) return;
    tail_->acknowledge(whole_number(msg, "gen"), whole_number(msg, "end"));
}

SettingsSyncLink::SettingsSyncLink(CompanionServer& server) : server_(server) {
    server_.add_adopted_hook([this](const CompanionServer::ConnectionPtr& conn) {
        // Held for the whole call, not just the lookup; this is what makes set wait.
        std::shared_lock use(in_use_);
        const auto sync = get();
        if (!sync) return;
        // Sends only while this connection is the current one; afterwards it answers false.
        std::weak_ptr<CompanionServer::Connection> weak = conn;
        // The weak pointer lets a closed connection go even if the sync keeps this callback; once
        // it is gone, the callback answers false.
        sync->connected([this, weak](const Json& message) {
            const auto c = weak.lock();
            return c && server_.send_if_current(c, message);
        });
    }, CompanionServer::HookOrder::settings_sync);
    server_.add_handler(settings_sync::MESSAGE_KIND, [this](const CompanionServer::ConnectionPtr&, const Json& msg) {
        std::shared_lock use(in_use_);
        const auto sync = get();
        if (!sync) return;
        sync->receive(msg);
        server_.changed();
    });
}

void SettingsSyncLink::set(std::shared_ptr<SettingsSync> sync) {
    // Same order as the handlers, in_use_ before mutex_. Calling set from inside the sync's
    // connected or receive would wait on the lock its own thread holds.
    std::unique_lock use(in_use_);
    std::lock_guard lock(mutex_);
    sync_ = std::move(sync);
}

std::shared_ptr<SettingsSync> SettingsSyncLink::get() const {
    // Takes only mutex_, so a caller does not wait for a message being handled, and the returned
    // pointer keeps the sync alive after a replacement.
    std::lock_guard lock(mutex_);
    return sync_;
}

}  // namespace nim
