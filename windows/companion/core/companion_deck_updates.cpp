/*
 * Takes a newer PC build from the paired Deck in chunks and hands it over once it checks out. An
 * update_info offer must pass the build, size and signature checks before a Download is created;
 * each update_chunk is then written and hashed, and asks for the next one until the signed size is
 * reached. The running download is shared between threads and guarded by mutex_, so the handlers
 * decide under the lock and send only after releasing it. A lost connection, a failed send or a
 * bad chunk throws the partial file away, and a later offer starts again from offset 0.
 */
#include "companion_deck_updates.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

namespace nim {

// One running transfer. The size and sha256 have already been matched against the signed document
// when this is built, so checking chunks against them checks the file against the signature.
struct DeckUpdates::Download {
    long long build = 0;
    std::string version;
    long long size = 0;
    std::string sha256;
    fs::path folder, part;
    OutFile file;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{nullptr, EVP_MD_CTX_free};
    // Bytes both written and hashed so far, which is also the offset the next chunk must carry.
    long long offset = 0;
    ConnectionPtr connection;
    // Held as long as this object lives, so the build stays claimed through the final checks and
    // the hand-over.
    BuildClaim claim;
};

namespace {

// A whole number, 0 when missing; nullopt for anything that is not a number.
std::optional<long long> whole_or_zero(const Json& msg, const char* key) {
    // A JSON null counts as missing, and a fraction is cut toward zero, so 12.9 reads as 12.
    const auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) return std::nullopt;  // past any build or size we take
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    return std::nullopt;
}

// A whole number that must be there: nullopt when it is missing or not a number.
std::optional<long long> whole_present(const Json& msg, const char* key) {
    const auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return std::nullopt;
    return whole_or_zero(msg, key);
}

std::string text_of(const Json& msg, const char* key) {
    // Missing and wrongly typed fields both come back empty, so a caller that must tell them apart
    // needs its own check, as on_update_chunk has for "data".
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DeckUpdates::DeckUpdates(CompanionServer& server, CompanionUpdates& updates, DeckUpdateOptions options)
    : server_(server), updates_(updates), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()) {
    server_.add_handler("update_info", [this](const ConnectionPtr& c, const Json& m) { on_update_info(c, m); });
    server_.add_handler("update_chunk", [this](const ConnectionPtr& c, const Json& m) { on_update_chunk(c, m); });
    server_.add_handler("update_now", [this](const ConnectionPtr& c, const Json&) { on_update_now(c); });
    server_.add_adopted_hook([this](const ConnectionPtr& c) { check_for_update(c); },
                             CompanionServer::HookOrder::updates);
    // Nothing is resumed on a later connection: the partial file goes with the connection that was
    // filling it.
    server_.add_dropped_hook([this] { drop_download(); });
    server_.add_watch_step([this] { watch_step(); }, CompanionServer::HookOrder::updates);
}

DeckUpdates::~DeckUpdates() {
    std::lock_guard lock(mutex_);
    // Cleans up directly instead of through drop_download, which would also call into the server.
    if (download_) close_and_remove(*download_);
}

std::optional<std::pair<std::string, double>> DeckUpdates::update_progress() const {
    std::lock_guard lock(mutex_);
    if (!download_) return std::nullopt;
    // 250 bytes of 1000 give 0.25. The floor of 1 keeps the division defined whatever the size.
    return std::pair{download_->version,
                     static_cast<double>(download_->offset) / static_cast<double>(std::max(download_->size, 1LL))};
}

bool DeckUpdates::downloading() const {
    std::lock_guard lock(mutex_);
    return download_ != nullptr;
}

void DeckUpdates::problem(const std::string& text) {
    server_.set_last_error(text);
    server_.changed();
}

void DeckUpdates::close_and_remove(Download& d) {
    // The file is let go before its folder is removed, because Windows normally refuses to delete
    // a file that is still open.
    d.file.discard();
    std::error_code ec;
    fs::remove_all(d.folder, ec);
}

void DeckUpdates::check_for_update(const ConnectionPtr& conn) {
    // Tells the Deck what runs here, so it can answer with an offer. When the send is refused, the
    // download is dropped and the channel closed.
    if (server_.send_if_current(conn, Json{{"t", "update_check"}, {"build", updates_.build()},
                                           {"version", updates_.version()}}))
        return;
    drop_download();
    if (conn) conn->channel->close();
}

// Must be called without mutex_ held: a refused send goes on to drop_download, which locks that
// same non-recursive mutex.
void DeckUpdates::request_chunk(const ConnectionPtr& conn, long long build, long long offset) {
    if (server_.send_if_current(conn, Json{{"t", "update_get"}, {"build", build}, {"offset", offset}})) return;
    drop_download();
    if (conn) conn->channel->close();
}

void DeckUpdates::on_update_info(const ConnectionPtr& conn, const Json& msg) {
    const auto build = whole_or_zero(msg, "build"), size = whole_or_zero(msg, "size");
    if (!build || !size) return;
    // Lowercased because the hash is later compared as plain text, with the signed document and
    // with the digest of the received bytes.
    const std::string sha = ascii_lower(text_of(msg, "sha256"));
    // A missing size reads as 0 and fails here, and 64 is the length of a SHA-256 in hex digits.
    if (*build <= updates_.build() || *size < 1 || *size > UPDATE_MAX_BYTES || sha.size() != 64) return;
    const std::string offered_version = text_of(msg, "version");
    if (older_line(offered_version, updates_.version())) return;
    // With build 120 already waiting, an offer of 120 is ignored and one of 121 goes on.
    if (const auto ready = updates_.update_ready(); ready && ready->build >= *build) return;
    // An early way out only; the check that counts is repeated under mutex_ when the download is
    // stored.
    if (downloading()) return;

    // The executable must come with the maker's signed document for this very build.
    const auto signed_doc = msg.find("signed");
    if (signed_doc == msg.end()) return;
    try {
        // The document may arrive as text or as a JSON object; the parser is given text either
        // way.
        const std::string doc = signed_doc->is_string() ? signed_doc->get<std::string>() : dump_json(*signed_doc);
        const Manifest m = parse_signed_manifest(doc, options_.public_key_hex,
                                                 ManifestLimits{.product = "nimbrel-pc", .max_size = UPDATE_MAX_BYTES});
        // A genuine document for another build is not enough: build, size and hash of the offer
        // must all be the signed ones.
        if (m.build != *build || m.size != *size || m.sha256 != sha) return;
    } catch (const ManifestError&) {
        return;
    }

    BuildClaim claim = claim_build(updates_.claims(), *build);
    if (!claim) return;  // the website is bringing this build right now

    auto d = std::make_unique<Download>();
    d->build = *build;
    d->version = offered_version.empty() ? std::to_string(*build) : cut_text(offered_version);  // shown and logged
    d->size = *size;
    d->sha256 = sha;
    d->folder = updates_.updates_folder() / std::to_string(*build);
    d->part = d->folder / (std::string(EXE_NAME) + ".part");
    d->connection = conn;
    d->claim = std::move(claim);
    bool made_folder = false;
    try {
        // True only when the folder was newly made. On failure this decides whether the whole
        // folder goes or just the part file, so a folder that was there before keeps its other
        // contents.
        made_folder = fs::create_directories(d->folder);
        d->file = OutFile(d->part);
        d->hash.reset(EVP_MD_CTX_new());
        if (!d->hash || EVP_DigestInit_ex(d->hash.get(), EVP_sha256(), nullptr) != 1) throw NimError("no SHA-256");
    } catch (const std::exception& e) {
        // Asked before discard, since the answer decides whether there is a part file of ours to
        // delete.
        const bool opened = d->file.is_open();
        d->file.discard();
        std::error_code ec;
        if (made_folder) fs::remove_all(d->folder, ec);  // no empty build folder is left behind
        else if (opened) fs::remove(d->part, ec);
        problem(std::string("Could not save the update: ") + e.what());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (download_) {  // another offer won the race
            close_and_remove(*d);
            return;
        }
        // Stored only once file and hash are ready, so a chunk handler never sees a half-built
        // download.
        download_ = std::move(d);
    }
    request_chunk(conn, *build, 0);
    server_.changed();
}

void DeckUpdates::on_update_chunk(const ConnectionPtr& conn, const Json& msg) {
    enum class Next { nothing, drop, ask, done } next = Next::nothing;
    std::unique_ptr<Download> finished;
    std::string error_text;
    // Copied out under the lock, because the download may be gone by the time the next request is
    // sent.
    long long build = 0, offset = 0;
    {
        std::lock_guard lock(mutex_);
        Download* d = download_.get();
        const auto chunk_build = whole_or_zero(msg, "build");
        // A chunk from another connection or for another build is ignored and leaves the running
        // download alone; a bad chunk that does belong to it ends it.
        if (!d || d->connection != conn || !chunk_build || *chunk_build != d->build) return;
        build = d->build;
        const auto chunk_offset = whole_present(msg, "offset");  // a chunk without one is no chunk
        std::string why;
        const auto data = decode_base64_strict(text_of(msg, "data"), &why);
        const bool has_data = msg.contains("data") && msg["data"].is_string();
        // Chunks must arrive in order, without gaps or overrun. With size 1000 and offset 600, a
        // chunk at 600 with 400 bytes completes the file, while one with 401 bytes drops the
        // download. Empty data is refused too, as it would ask for the same offset forever.
        if (msg.contains("error") || !chunk_offset || *chunk_offset != d->offset || !has_data || !data ||
            data->empty() || d->offset + static_cast<long long>(data->size()) > d->size) {
            next = Next::drop;
        } else {
            try {
                d->file.write(*data);
                EVP_DigestUpdate(d->hash.get(), data->data(), data->size());
                d->offset += static_cast<long long>(data->size());
                offset = d->offset;
                next = d->offset < d->size ? Next::ask : Next::done;
            } catch (const std::exception& e) {
                error_text = std::string("Could not save the update: ") + e.what();
                next = Next::drop;
            }
        }
        // Taken out under the lock, so a dropped connection can no longer delete the folder while
        // the file is being finished below.
        if (next == Next::done) finished = std::move(download_);
    }
    if (next == Next::drop) {
        // Only a failed write leaves an error to show; a malformed chunk drops the download
        // without one.
        if (!error_text.empty()) server_.set_last_error(error_text);
        drop_download();
        return;
    }
    if (next == Next::ask) {
        request_chunk(conn, build, offset);
        server_.changed();
        return;
    }
    // The whole file is here.
    Download& d = *finished;
    // A failed flush is remembered rather than returned at once, so the file is still let go and
    // the folder removed in one place below.
    bool flushed = true;
    try {
        d.file.sync();
    } catch (const std::system_error&) {
        flushed = false;
    }
    d.file.discard();
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(d.hash.get(), md, &len);
    const std::string got = to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
    if (!flushed || got != d.sha256) {
        std::error_code ec;
        fs::remove_all(d.folder, ec);
        problem(flushed ? "The update from the Deck did not check out, so it was thrown away"
                        : "Could not save the update: could not flush " + d.part.string());
        return;
    }
    // The executable gets its final name only after size, flush and digest have all passed; until
    // then it carries the .part ending.
    const fs::path exe = d.folder / EXE_NAME;
    std::error_code ec;
    fs::rename(d.part, exe, ec);
    if (ec) {
        problem("Could not save the update: " + ec.message());
        return;
    }
    updates_.update_downloaded(d.build, d.version, exe, d.sha256);
}

void DeckUpdates::drop_download() {
    std::unique_ptr<Download> gone;
    {
        std::lock_guard lock(mutex_);
        gone = std::move(download_);
        // Files are removed while the claim in gone is still held, so the folder is cleared before
        // the build can be claimed again.
        if (gone) close_and_remove(*gone);
    }
    if (gone) server_.changed();
}

void DeckUpdates::on_update_now(const ConnectionPtr& conn) {
    updates_.set_update_requested();
    // A ready update wins over a running download. The answer is sent before the restart begins,
    // and a download already under way needs no further step.
    const char* state = updates_.update_ready() ? "restarting" : downloading() ? "downloading" : "checking";
    server_.send_if_current(conn, Json{{"t", "update_now_ack"}, {"state", state}});
    if (std::string_view(state) == "restarting") updates_.start_requested_update();
    else if (std::string_view(state) == "checking") check_for_update(conn);
}

void DeckUpdates::watch_step() {
    const double now = clock_.monotonic();
    // The first step only sets the due time, one full interval ahead; a new connection is asked by
    // the adopted hook anyway.
    if (next_check_ < 0) next_check_ = now + options_.check_every_seconds;
    if (now < next_check_) return;
    // A due time passes unused while no Deck is there or a download runs.
    while (next_check_ <= now) next_check_ += options_.check_every_seconds;
    const ConnectionPtr conn = server_.connection();
    if (conn && !downloading()) check_for_update(conn);
}

}  // namespace nim
