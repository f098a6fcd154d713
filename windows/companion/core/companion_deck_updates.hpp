#pragma once
// Updates from the paired Deck: the Deck carries the PC app built with its own install and
// offers it on request; the link server takes a newer build in chunks over the encrypted
// link, checks it and hands it to the ready update.
#include "companion_core.hpp"
#include "companion_updates.hpp"
#include "nim_clock.hpp"
#include "nim_updates.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace nim {

struct DeckUpdateOptions {
    std::string public_key_hex = PUBLIC_KEY_HEX;  // the signed document each offer carries
    const Clock* clock = nullptr;                 // default: the system clock
    double check_every_seconds = UPDATE_CHECK_SECONDS;
};

class DeckUpdates {
public:
    using ConnectionPtr = CompanionServer::ConnectionPtr;

    // Registers its message handlers and hooks with the server: build it before the server
    // starts and keep it while the server lives.
    DeckUpdates(CompanionServer& server, CompanionUpdates& updates, DeckUpdateOptions options = {});
    ~DeckUpdates();
    DeckUpdates(const DeckUpdates&) = delete;
    DeckUpdates& operator=(const DeckUpdates&) = delete;

    // (version, share done) while a download from the Deck runs.
    std::optional<std::pair<std::string, double>> update_progress() const;
    bool downloading() const;

    void on_update_info(const ConnectionPtr& conn, const Json& msg);
    void on_update_chunk(const ConnectionPtr& conn, const Json& msg);
    void on_update_now(const ConnectionPtr& conn);
    void check_for_update(const ConnectionPtr& conn);
    void drop_download();

private:
    struct Download;

    void request_chunk(const ConnectionPtr& conn, long long build, long long offset);
    void watch_step();
    void problem(const std::string& text);
    void close_and_remove(Download& d);

    CompanionServer& server_;
    CompanionUpdates& updates_;
    DeckUpdateOptions options_;
    const Clock& clock_;
    mutable std::mutex mutex_;            // the download; never held while sending or calling the server
    std::unique_ptr<Download> download_;  // under mutex_
    double next_check_ = -1;              // the watch thread's own
};

}  // namespace nim
