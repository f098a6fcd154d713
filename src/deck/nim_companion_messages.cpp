// What the Deck's link client does on a running channel: the PC's messages, the
// acknowledged typing requests, the PC's WoW run and the offer of the executable.
#include "nim_companion.hpp"
#include "nim_companion_util.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#if __has_include("nim_updates.hpp")
#include "nim_updates.hpp"
#define NIM_HAVE_UPDATES 1
#endif
#if __has_include("nim_privacy.hpp")
#include "nim_privacy.hpp"
// Set at compile time when the header is there. Without it, chat_log_allowed() answers no unless
// the options bring their own callback.
#define NIM_HAVE_PRIVACY 1
#endif

#include <openssl/evp.h>

#include <chrono>

namespace nim {

using namespace companion_detail;

namespace {

std::string base64(std::string_view bytes) {
    // Four characters for each three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing null, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The state's key for a PC's log file: its name while short, else a digest of the name, so
// long names neither grow the state file nor run into each other.
std::string log_file_key(const std::string& file) {
    if (file.size() <= LOG_FILE_KEY_MAX_BYTES) return file;
    return "sha256:" + to_hex(sha256(file));
}

// The largest executable the PC takes.
constexpr long long COMPANION_UPDATE_MAX_BYTES = 134217728;

}  // namespace

// ---- the requests ----

void CompanionClient::fail_pending(const std::map<long long, std::shared_ptr<Pending>>& waiting) {
    // The entries are finished but not erased here; each waiting request() takes its own id out of
    // pending_ afterwards.
    for (const auto& [id, p] : waiting) p->finish(false, std::string("companion link closed"));
}

// Sends one message and waits for the ack with the same id, which on_ack() delivers through the
// Pending entry. A failed send or a closed link returns false with an error text; a request that
// nobody finished in time returns false without one.
CompanionClient::Result CompanionClient::request(const char* kind, const char* key, const std::string& value,
                                                 double timeout) {
    std::shared_ptr<Pending> p;
    std::shared_ptr<SecureChannel> ch;
    long long id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!channel_) return {false, std::string("companion not connected")};
        id = next_id_++;
        p = std::make_shared<Pending>();
        // Entered before the message is sent, so that an ack coming back at once finds its entry.
        pending_[id] = p;
        // The copied pointer keeps the channel alive for the send below, which runs without mutex_
        // so that on_ack() can take that lock meanwhile.
        ch = channel_;
    }
    try {
        ch->send(Json{{"t", kind}, {key, value}, {"id", id}});
        std::unique_lock lock(p->mutex);
        // The predicate covers an ack that came before the wait began, as well as a wake-up
        // without cause.
        p->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return p->done; });
    } catch (const LinkError& e) {
        p->finish(false, std::string(e.what()));
    }
    {
        std::lock_guard lock(mutex_);
        // From here a late ack finds no entry and on_ack() drops it.
        pending_.erase(id);
    }
    // Locked again because on_ack() may have taken its own pointer to the entry before the erase
    // and still be finishing it.
    std::lock_guard lock(p->mutex);
    if (p->ok) return {true, std::nullopt};
    if (!p->error) return {false, std::nullopt};
    return {false, error_text(*p->error)};
}

CompanionClient::Result CompanionClient::type_text(const std::string& text) {
    return request("type", "text", text, options_.times.type_ack_timeout);
}

CompanionClient::Result CompanionClient::press_key(const std::string& key) {
    // Kind and field share one name here: the message is {"t": "key", "key": <key>, "id": <n>}.
    return request("key", "key", key, options_.times.key_ack_timeout);
}

// Needs the link to be up at this moment, while remote_session() bridges a short drop. WoW running
// on the Deck itself wins over the PC's in both.
bool CompanionClient::is_active() { return connected_ && pc_wow().has_value() && !local_wow_running(); }

std::optional<wow_session_record> CompanionClient::remote_session() {
    const auto pc = paired_pc();
    const auto wow = pc_wow();
    if (!pc || !wow || local_wow_running()) return std::nullopt;
    if (!connected_) {
        // With the link down, the session lives on until session_grace has passed since the PC was
        // last seen. With a grace of 30, a PC seen 20 seconds ago still counts and one seen 31
        // seconds ago doesn't. A PC not seen at all has no session.
        const auto seen = last_seen_mono();
        if (!seen || clock_.monotonic() - *seen > options_.times.session_grace) return std::nullopt;
    }
    const std::string pc_id = json_string(*pc, "pc_id");
    const long long pid = as_whole(*wow, "pid", 0).value_or(0);
    std::string exe = text_or(*wow, "exe", "");
    if (exe.empty()) exe = "WoW on PC";
    wow_session_record r;
    r.pid = pid;
    r.start_ticks = 0;
    r.cmdline = exe;
    // The start text is part of the token, so a new run of the game that happens to get the same
    // pid still counts as another session.
    r.token = "companion:" + pc_id + ":" + std::to_string(pid) + ":" + text_or(*wow, "started", "");
    // Built by the same path_for() and the same pc_id that on_log() appends with, so the reader of
    // this record finds the mirrored lines.
    r.log_path = mirror_.path_for(pc_id).string();
    r.remote = true;
    return r;
}

// ---- the PC's messages ----

void CompanionClient::handle(const std::shared_ptr<SecureChannel>& ch, const Json& msg) {
    // A message whose "t" matches no branch below is passed over without an answer.
    const std::string t = json_string(msg, "t");
    if (t == "ack") {
        on_ack(msg);
    } else if (t == "status") {
        on_status(msg);
    } else if (t == "log") {
        on_log(ch, msg);
    } else if (t == "settings") {
        std::optional<CompanionSync> sync;
        {
            std::lock_guard lock(fields_mutex_);
            // Copied under the lock and called after it is released, so the callback doesn't run
            // with fields_mutex_ held.
            sync = settings_sync_;
        }
        if (sync && sync->receive) {
            try {
                sync->receive(msg);
            } catch (const std::exception& e) {
                log_line(std::string("Companion warning: settings sync failed: ") + e.what());
            }
        }
    } else if (t == "update_check") {
        on_update_check(ch, msg);
    } else if (t == "update_get") {
        on_update_get(ch, msg);
    } else if (t == "update_now_ack") {
        std::string state = text_or(msg, "state", "");
        log_line("Companion: PC app update " + (state.empty() ? std::string("requested") : repr_cut(state)));
    }
}

void CompanionClient::on_ack(const Json& msg) {
    const auto it = msg.find("id");
    if (it == msg.end()) return;
    const auto id = as_whole(*it);
    if (!id) return;
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(mutex_);
        const auto found = pending_.find(*id);
        // An ack for a request that has already given up, or a second one after its entry is gone,
        // ends here.
        if (found == pending_.end()) return;
        p = found->second;
    }
    const bool ok = truthy(msg.value("ok", Json()));
    std::optional<std::string> error;
    if (const auto e = msg.find("error"); e != msg.end() && !e->is_null()) error = cut_text(as_text(*e));
    p->finish(ok, std::move(error));
}

// Each status replaces the whole picture of the PC's run. One without a "wow" object clears it,
// which is how the end of the game reaches is_active() and remote_session().
void CompanionClient::on_status(const Json& msg) {
    const auto it = msg.find("wow");
    {
        std::lock_guard lock(fields_mutex_);
        if (it != msg.end() && it->is_object())
            pc_wow_ = *it;
        else
            pc_wow_.reset();
    }
    status_seen_ = true;
}

// The callback in the options decides if there is one, else the privacy file. An exception on
// either way counts as a no.
bool CompanionClient::chat_log_allowed() const {
    try {
        if (options_.chat_log_allowed) return options_.chat_log_allowed();
#ifdef NIM_HAVE_PRIVACY
        return privacy::chat_log_allowed(config_file(privacy::PRIVACY_FILE_NAME));
#else
        return false;
#endif
    } catch (...) {
        return false;
    }
}

void CompanionClient::on_log(const std::shared_ptr<SecureChannel>& ch, const Json& msg) {
    const auto pc = paired_pc();
    if (!pc) return;
    const std::string file = text_or(msg, "file", "");
    const auto gen = as_whole(msg, "gen", 0);
    const auto end = as_whole(msg, "end", 0);
    // A batch we can't read is still answered, with the numbers we could read, so that it
    // is not sent again at every connection; the PC ignores an answer that names no batch of its own.
    const Json ack{{"t", "log_ack"}, {"file", file}, {"gen", gen.value_or(0)}, {"end", end.value_or(0)}};
    // Lines that may not be kept are dropped but still acknowledged. The saved position stays as
    // it was.
    if (!chat_log_allowed()) {
        ch->send(ack);
        return;
    }
    if (!gen || !end) {
        log_line("Companion warning: skipped a chat-log batch without a generation or an end");
        ch->send(ack);
        return;
    }
    std::optional<LocalTime> pc_now;
    if (const auto it = msg.find("pc_now"); it != msg.end() && it->is_string()) pc_now = parse_iso_local(it->get<std::string>());
    // Without a usable PC time the Deck's own stands in. The mirror then shifts by next to
    // nothing, and the lines keep about the times the PC wrote.
    if (!pc_now) pc_now = local_now(clock_);

    const std::string key = log_file_key(file);
    // How far this log file has been mirrored. It counts within one generation: with gen 3 and end
    // 500 saved, a gen 3 batch with lines ending at 480 and 520 adds the second one, while a gen 4
    // batch starts from 0 and adds both.
    long long stored = 0;
    {
        std::lock_guard lock(mutex_);
        const auto& logs = state_["logs"];
        if (const auto e = logs.find(key); e != logs.end() && e->is_object()) {
            const auto g = as_whole(*e, "gen", 0);
            if (g && *g == *gen) stored = as_whole(*e, "end", 0).value_or(0);
        }
    }
    std::vector<std::string> lines;
    std::size_t skipped = 0;
    if (const auto it = msg.find("lines"); it != msg.end() && it->is_array()) {
        for (const auto& item : *it) {
            // An item is a pair of the line's end position and its text. A malformed one is
            // counted and left out without holding up the rest of the batch.
            if (!item.is_array() || item.size() != 2 || !item[1].is_string()) {
                ++skipped;
                continue;
            }
            const auto line_end = as_whole(item[0]);
            if (!line_end) {
                ++skipped;
                continue;
            }
            // Lines at or below the saved position are in the mirror already, so a batch that is
            // sent again because its ack got lost isn't stored twice.
            if (*line_end > stored) lines.push_back(item[1].get<std::string>());
        }
    }
    if (skipped) log_line("Companion warning: skipped " + std::to_string(skipped) + " malformed chat-log lines");
    std::size_t added = 0;
    try {
        // The lines are written before the position is saved and the ack sent. The other way
        // round, a failed write would lose them, since they would count as stored.
        added = mirror_.append(json_string(*pc, "pc_id"), lines, *pc_now);
    } catch (const std::exception& e) {
        // Unanswered, the batch comes again on the next connection.
        log_line(std::string("Companion warning: could not store chat-log lines: ") + e.what());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Json& logs = state_["logs"];
        if (!logs.is_object()) logs = Json::object();
        // Kept in the order last written, newest at the end; the oldest beyond the few go.
        logs.erase(key);
        // The larger value keeps the position from going back: an old batch ending at 480 leaves a
        // saved 500 in place.
        logs[key] = Json{{"gen", *gen}, {"end", std::max(stored, *end)}};
        while (logs.size() > LOG_FILES_KEPT) logs.erase(logs.begin());
        save_locked();
    }
    if (added) log_line("Companion: stored " + std::to_string(added) + " chat-log lines from the PC");
    ch->send(ack);
}

// ---- the executable the Deck carries ----

std::optional<Json> CompanionClient::offer(const CompanionUpdate::Info& info) {
    if (!info.signed_document) {
        log_line("Companion warning: not offering companion " + repr_cut(info.version) +
                 ": no signed version file beside it");
        return std::nullopt;
    }
#ifdef NIM_HAVE_UPDATES
    try {
        // A valid signature alone isn't enough, as the document may belong to another build. Its
        // build, size and digest must also match the file found on disk, because those are the
        // values sent to the PC.
        const Manifest m = parse_signed_manifest(
            *info.signed_document, options_.update_public_key_hex.empty() ? PUBLIC_KEY_HEX : options_.update_public_key_hex,
            ManifestLimits{.product = COMPANION_PRODUCT, .max_size = COMPANION_UPDATE_MAX_BYTES});
        if (m.build != info.build || m.size != info.size || m.sha256 != info.sha256) {
            log_line("Companion warning: not offering companion " + repr_cut(info.version) +
                     ": its signed version file describes another build");
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        log_line("Companion warning: not offering companion " + repr_cut(info.version) + ": " + e.what());
        return std::nullopt;
    }
#endif
    return Json{{"t", "update_info"},   {"version", info.version}, {"build", info.build},
                {"size", info.size},    {"sha256", info.sha256},   {"signed", *info.signed_document}};
}

void CompanionClient::on_update_check(const std::shared_ptr<SecureChannel>& ch, const Json& msg) {
    const auto info = update_.info();
    // A missing or unreadable build counts as 0. update_.info() returns builds above 0, so such a
    // PC is offered whatever the Deck carries.
    const long long pc_build = as_whole(msg, "build", 0).value_or(0);
    const std::string pc_version = cut_text(text_or(msg, "version", ""));
    {
        std::lock_guard lock(mutex_);
        // Looked up first, because state_["pc"] would create the entry on a Deck that has no PC
        // paired.
        if (state_.contains("pc")) {
            Json& pc = state_["pc"];
            const Json want{{"pc_version", pc_version},
                            {"pc_build", pc_build},
                            {"newest_version", info ? info->version : std::string()},
                            {"newest_build", info ? info->build : 0}};
            bool changed = false;
            for (const auto& [k, v] : want.items()) {
                if (!pc.contains(k) || pc[k] != v) {
                    pc[k] = v;
                    changed = true;
                }
            }
            // The PC may ask often; the state is saved when one of the four values has changed.
            if (changed) save_locked();
        }
    }
    if (info && info->build > pc_build) {
        if (auto o = offer(*info)) {
            log_line("Companion: offering companion " + repr_cut(info->version) + " to the PC (it runs " +
                     (pc_version.empty() ? std::string("an unknown version") : repr_cut(pc_version)) + ")");
            ch->send(*o);
            return;
        }
    }
    // An update_info without further fields tells the PC there is nothing to fetch. This is
    // reached when the PC is up to date, when no executable is found and when offer() declines.
    ch->send(Json{{"t", "update_info"}});
}

void CompanionClient::on_update_get(const std::shared_ptr<SecureChannel>& ch, const Json& msg) {
    auto build = as_whole(msg, "build", 0);
    auto offset = as_whole(msg, "offset", 0);
    if (!build || !offset) {
        // Values that the check below refuses, while the error answer can still read *build.
        build = 0;
        offset = -1;
    }
    const auto info = update_.info();
    // The build is compared for each chunk, so a download stops if the carried executable changes
    // to another build midway. An offset equal to the size is refused too: for 1000 bytes the last
    // one allowed is 999.
    if (!info || info->build != *build || *offset < 0 || *offset >= info->size) {
        ch->send(Json{{"t", "update_chunk"}, {"build", *build}, {"error", "not available"}});
        return;
    }
    std::string data;
    try {
        data = update_.read(*offset, UPDATE_CHUNK_BYTES);
    } catch (const std::exception& e) {
        ch->send(Json{{"t", "update_chunk"}, {"build", *build}, {"error", e.what()}});
        return;
    }
    // The last chunk may be shorter than UPDATE_CHUNK_BYTES, since read() returns what the file
    // still holds.
    ch->send(Json{{"t", "update_chunk"}, {"build", *build}, {"offset", *offset}, {"data", base64(data)}});
}

}  // namespace nim
