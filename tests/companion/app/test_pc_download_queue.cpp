// The PC voice owner's download queue against a local HTTPS model hub and package index.
#include "loopback_server.hpp"
#include "pc_voice.hpp"

#include "nim_log.hpp"
#include "pc_engine_rig.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace nim::test {
namespace {

// Drives a real PCVoice against one local TLS server that plays both the model hub and the package
// index. The fixture publishes tiny model files and small zip archives, builds the companion
// server and then the voice owner, and collects popups and log lines. The file list callback goes
// through a gate, so a test can stop a run at a chosen model, inspect or change the queue while it
// stands still, and let it go on. Most tests then wait until no download is reported and compare
// installed files, the chosen model, the last error and the log with what the run should leave
// behind.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The archive written at the system's own form of the path (wide on Windows).
[[maybe_unused]] int open_archive_file(archive* a, const char* path) { return archive_write_open_filename(a, path); }
// The type of path.c_str() picks the overload: char on POSIX, wchar_t on Windows. One of the two
// is therefore unused on any platform, hence maybe_unused.
[[maybe_unused]] int open_archive_file(archive* a, const wchar_t* path) { return archive_write_open_filename_w(a, path); }

// A zip archive of (name, body) members, as the package index serves them.
std::string zip_of(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    open_archive_file(a, path.c_str());
    for (const auto& [name, body] : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The size goes into the entry before its header is written, and the data that follows
        // belongs to that header.
        archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so slurp must not read the file before this.
    archive_write_close(a);
    archive_write_free(a);
    return slurp(path);
}

// Holds a model's download at its file list until the test lets it go.
class Gate {
public:
    // Affects later passes only. A download that has already gone through is not called back, so
    // tests hold an id before they queue it.
    void hold(const std::string& id) {
        std::lock_guard lock(m_);
        held_.insert(id);
    }
    void release(const std::string& id) {
        {
            // The lock ends with this inner block, so woken threads don't run straight into a
            // mutex still held here.
            std::lock_guard lock(m_);
            held_.erase(id);
        }
        // Downloads of different ids share one condition variable, so all are woken and each
        // checks its own id again.
        cv_.notify_all();
    }
    void pass(const std::string& id) {
        std::unique_lock lock(m_);
        // Noted before the wait, so a test can see that a download stands at the gate while it is
        // still blocked.
        reached_.insert(id);
        // The predicate is checked before sleeping: an id nobody holds passes at once, and a
        // release that came earlier isn't lost. There is no timeout, so a held id blocks its
        // download until release is called.
        cv_.wait(lock, [&] { return !held_.count(id); });
    }
    bool reached(const std::string& id) {
        // Ids are never taken out of this set, so the answer stays true after the download has
        // moved on. That is also how a test proves that a model was never tried.
        std::lock_guard lock(m_);
        return reached_.count(id) > 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> held_;
    std::set<std::string> reached_;
};

// A test that holds a model must release it before it ends, because TearDown waits for the run and
// the run would still be waiting at the gate.
class DownloadQueue : public ::testing::Test {
protected:
    void SetUp() override {
        speech::testing::write_tiny_model(dir / "tiny", speech::testing::TinySpec{});
        // One set of tiny files stands in for the whole model table; only the repository in the
        // path differs.
        for (const Model& m : MODELS) serve_model(m.id, 200);
        for (const auto& p : GPU_PACKAGES) {
            const bool cublas = p.package.find("cublas") != std::string::npos;
            const std::string name = cublas ? "cublas" : "cudnn";
            // Kept by package name so that serve_package can publish the same bytes again with
            // another status or pace. The two packages get different fill bytes, so their archives
            // and digests differ.
            archives_[p.package] = zip_of(dir / (name + ".whl"), {{"nvidia/" + name + "/bin/" + name + "64_9.dll",
                                                                   std::string(600, cublas ? 'b' : 'd')}});
            serve_package(p.package, 200);
        }
        settings = std::make_unique<Settings>(dir / "pc");
        CompanionServerOptions o = test::loopback_server_options();
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);

        PCVoiceOptions v;
        const HubSource source{hub.url(""), hub.ca_file().string()};
        v.model_download.source = source;
        // Runs when a download asks for its file list. It turns the repository back into a model
        // id, waits at that id's gate, and then fetches the list from the hub for real. A
        // repository outside the table isn't held.
        v.model_download.list_files = [this, source](const std::string& repo) {
            for (const Model& m : MODELS)
                if (m.repo == repo) gate.pass(m.id);
            return repo_files(repo, source);
        };
        v.gpu_download.index = source;
        // The pack's road, kept for an engine that can run on a card.
        v.card_usable = [this] { return card_usable_.load(); };
        // Popups can arrive while the test thread is reading the list, so both sides take m_.
        voice = std::make_unique<PCVoice>(*settings, *server, [this](const std::string& t, const std::string& b) {
            std::lock_guard lock(m_);
            popups_.emplace_back(t, b);
        }, v);
    }
    // The popup callback uses m_ and popups_, which are declared after voice and so would be
    // destroyed before it. Ending the voice owner here keeps a late popup from reaching members
    // that are gone.
    void TearDown() override {
        voice.reset();  // calls off and waits for a run still going
    }

    // The status applies to the file list alone; the files themselves keep answering 200. With 503
    // a download therefore fails at its first step, before any file is fetched.
    void serve_model(const std::string& id, int status) {
        const std::string repo = model(id)->repo;
        Json list = Json::array();
        for (const auto& e : fs::directory_iterator(dir / "tiny")) {
            const std::string name = e.path().filename().string();
            // Name and size come from the file on disk, so the list agrees with the bodies served
            // below.
            list.push_back({{"type", "file"}, {"path", name}, {"size", fs::file_size(e.path())}});
            hub.route("/" + repo + "/resolve/main/" + name, Reply{200, slurp(e.path())});
        }
        hub.route("/api/models/" + repo + "/tree/main", Reply{status, status == 200 ? list.dump() : "down"});
    }
    // piece: the archive goes out in pieces this big, 20 ms apart
    void serve_package(const std::string& package, int status, std::size_t piece = 0, const char* body = nullptr) {
        // The index path contains the version, so it is taken from the package table. A name
        // outside the table would leave it empty.
        std::string version;
        for (const auto& p : GPU_PACKAGES)
            if (p.package == package) version = p.version;
        // operator[] adds an empty archive for an unknown name, so the archive has to be stored
        // before this is called.
        const std::string& archive = archives_[package];
        const fs::path digest_file = dir / "digest";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before sha256_file reads them back.
        std::ofstream(digest_file, std::ios::binary) << archive;
        Json urls = Json::array();
        urls.push_back({{"filename", package + "-py3-none-win_amd64.whl"},
                        {"url", hub.url("/files/" + package + ".whl")},
                        {"size", archive.size()},
                        {"digests", {{"sha256", sha256_file(digest_file)}}}});
        // A given body replaces the index JSON but is sent only with status 200; any other status
        // answers "oops".
        const std::string text = body ? body : Json{{"urls", urls}}.dump();
        hub.route("/" + package + "/" + version + "/json", Reply{status, status == 200 ? text : "oops"});
        // The archive route answers 200 whatever the index does, so a status of 500 tests the
        // index lookup alone.
        hub.route("/files/" + package + ".whl", Reply{200, archive, std::nullopt, {}, piece});
    }

    // Matches a part of the path: "/files/" finds a request for any archive, a package name
    // between slashes finds its index lookup.
    bool requested(const std::string& fragment) const {
        for (const auto& r : hub.requests())
            if (r.path.find(fragment) != std::string::npos) return true;
        return false;
    }
    bool idle() const { return voice->download() == nullptr; }
    // A failed ASSERT leaves only this helper. The test goes on after the 30 seconds, with the
    // failure recorded.
    void wait_idle() { ASSERT_TRUE(eventually([&] { return idle(); }, 30.0)); }
    std::vector<std::string> queue() const {
        // One snapshot serves both the null check and the read, as the run may end in between. An
        // idle owner gives an empty list.
        const auto d = voice->download();
        return d ? d->queue : std::vector<std::string>{};
    }
    std::vector<std::pair<std::string, std::string>> popups() {
        std::lock_guard lock(m_);
        return popups_;
    }
    void install(const std::string& id) { test::install_model(models_folder(), id); }
    // the log lines so far, for a failure's message
    std::string log_text() const {
        std::string out;
        for (const std::string& line : log.lines()) out += line + "\n";
        return out;
    }

    // Declared first because the models home and the hub are built from it, and so it is also
    // destroyed after them.
    TempDir dir;
    ScopedEnv home{"NIMBREL_MODELS_HOME", (dir / "home").string()};
    TlsServer hub{dir.path()};
    Gate gate;
    LogCapture log;
    PcDesktop desktop;
    // Asked through a callback, so a test can change it after the voice owner is built.
    std::atomic<bool> card_usable_{true};
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::map<std::string, std::string> archives_;
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> popups_;
};

TEST_F(DownloadQueue, ItemsOutsideTheTableStartNothing) {
    // Ids must match exactly: wrong case, the shortened "base", a trailing space and an empty
    // string are all refused, as is an empty list.
    for (const std::vector<std::string>& items :
         {std::vector<std::string>{"unknown"}, {}, {"", "GPU", "base", "large-v3 "}}) {
        EXPECT_FALSE(voice->download_queue(items));
        EXPECT_FALSE(voice->download_queue(items, true));
        EXPECT_TRUE(idle());
    }
    // Refusal comes before any network use, so the hub has seen nothing.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloadQueue, BalancedJoinsARunningPackDownloadAndRepeatsAddNothing) {
    // Pieces of 16 bytes every 20 ms make at most 800 bytes a second, which leaves time to join
    // the run while the pack is on its way.
    serve_package(GPU_PACKAGES[0].package, 200, 16);  // about a second on the wire
    ASSERT_TRUE(voice->download_queue({"gpu"}));
    // Once an archive is asked for, the pack is the item downloading and no longer just queued.
    ASSERT_TRUE(eventually([&] { return requested("/files/"); }));
    ASSERT_FALSE(idle());

    EXPECT_TRUE(voice->download_model("small.en"));
    auto d = voice->download();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->steps, 2);
    EXPECT_EQ(d->queue, (std::vector<std::string>{"gpu", "small.en"}));
    EXPECT_EQ(d->select, (std::set<std::string>{"small.en"}));
    // the item downloading and the one waiting, asked again
    EXPECT_FALSE(voice->download_queue({"gpu"}));
    // The model is already waiting and the unknown id is dropped, so nothing is left to add.
    EXPECT_FALSE(voice->download_queue({"small.en", "unknown"}));
    // With the second argument true the answer is true even for an item already in the run, yet
    // the step count stays at 2.
    EXPECT_TRUE(voice->download_queue({"gpu"}, true));
    EXPECT_EQ(voice->download()->steps, 2);

    wait_idle();
    EXPECT_TRUE(gpu_pack_installed());
    EXPECT_TRUE(is_installed("small.en"));
    EXPECT_EQ(voice->model_id(), "small.en");  // chosen on arrival
    EXPECT_EQ(voice->last_download_error.get(), std::nullopt);
    const auto shown = popups();
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"Nimbrel", "GPU pack ready. Speech now runs on your graphics card."},
                         {"Nimbrel", "Balanced speech model is ready."}}));
    EXPECT_TRUE(log.has_line("Download finished: Graphics card pack"));
}

TEST_F(DownloadQueue, DownloadPressedForAWaitingModelChoosesItOnArrival) {
    gate.hold("base.en");
    ASSERT_TRUE(voice->download_queue({"base.en", "large-v3"}));
    ASSERT_TRUE(eventually([&] { return gate.reached("base.en"); }));
    // The model is already queued, so this only marks it to be chosen on arrival. base.en finishes
    // first but isn't marked.
    EXPECT_TRUE(voice->download_model("large-v3"));
    EXPECT_EQ(voice->download()->select, (std::set<std::string>{"large-v3"}));
    gate.release("base.en");
    wait_idle();
    EXPECT_EQ(voice->model_id(), "large-v3");
}

TEST_F(DownloadQueue, FirstSetupOnATwelveGigabyteCard) {
    gate.hold("base.en");
    PcInfo pc;
    pc.gpu = "NVIDIA GeForce RTX 4070";
    pc.vram_gb = 12;
    // The order given is not the order fetched: base.en comes first, then the pack, then the
    // larger models. The unknown id is dropped.
    voice->setup({"large-v3", "base.en", "small.en", "unknown"}, true, pc);
    // The choice is made at once, before any file of that model has arrived.
    EXPECT_EQ(voice->model_id(), "large-v3");
    EXPECT_EQ(queue(), (std::vector<std::string>{"base.en", "gpu", "small.en", "large-v3"}));
    gate.release("base.en");
    wait_idle();
    for (const char* id : {"base.en", "small.en", "large-v3"}) EXPECT_TRUE(is_installed(id)) << id;
    EXPECT_TRUE(gpu_pack_installed());
    std::vector<std::string> started;
    // rfind with position 0 is a starts-with test, and the prefix is 18 characters long, so
    // substr(18) leaves the item's label.
    for (const auto& line : log.lines())
        if (line.rfind("Download started: ", 0) == 0) started.push_back(line.substr(18));
    EXPECT_EQ(started, (std::vector<std::string>{"Fast", "Graphics card pack", "Balanced", "Accurate"}));

    // only Fast ticked: the pack never comes, and nothing is missing
    voice->setup({"base.en"}, true, pc);
    EXPECT_EQ(voice->model_id(), "base.en");
    EXPECT_TRUE(idle());
}

TEST_F(DownloadQueue, WithoutAUsableCardThePackIsNeverQueued) {
    card_usable_ = false;
    install("base.en");
    EXPECT_FALSE(voice->download_queue({"gpu"}));
    EXPECT_TRUE(idle());

    gate.hold("small.en");
    PcInfo pc;
    // The PC reports a capable card, so it is the card_usable answer that keeps the pack out.
    pc.gpu = "NVIDIA GeForce RTX 4070";
    pc.vram_gb = 8;
    voice->setup({"small.en"}, true, pc);
    EXPECT_EQ(queue(), (std::vector<std::string>{"small.en"}));
    // The pack is barred and small.en is already in the run, so the call adds nothing.
    EXPECT_FALSE(voice->download_queue({"gpu", "small.en"}));
    gate.release("small.en");
    wait_idle();
    EXPECT_FALSE(gpu_pack_installed());
    for (const auto& p : GPU_PACKAGES) EXPECT_FALSE(requested("/" + p.package + "/")) << p.package;
    for (const auto& [title, body] : popups()) EXPECT_EQ(body.find("graphics card"), std::string::npos) << body;
}

TEST_F(DownloadQueue, APackFailureWaitsForTheChosenModelWhoseFailureFallsBackToFast) {
    // Gives the failed choice something to fall back to at the end.
    install("base.en");
    voice->set_model("large-v3");
    serve_package(GPU_PACKAGES[0].package, 500);
    serve_model("large-v3", 503);
    gate.hold("large-v3");
    ASSERT_TRUE(voice->download_queue({"gpu", "large-v3"}));
    // The pack is ahead in the queue, so once large-v3 is at the gate the pack has already failed
    // and the run has moved on.
    ASSERT_TRUE(eventually([&] { return gate.reached("large-v3"); }));
    EXPECT_EQ(voice->model_id(), "large-v3") << "the chosen model is still coming";
    const std::string pack_text = "Graphics card pack didn't download. Check your internet connection and try again.";
    // The error shows on the running download, without waiting for the end of the queue.
    EXPECT_EQ(voice->download()->error, pack_text);
    EXPECT_EQ(popups(), (std::vector<std::pair<std::string, std::string>>{{"Download failed", pack_text}}));
    bool logged = false;
    for (const auto& line : log.lines())
        logged = logged || line.rfind("Download failed: Graphics card pack: NetworkError: ", 0) == 0;
    EXPECT_TRUE(logged);

    gate.release("large-v3");
    wait_idle();
    // Released, large-v3 gets its 503. No chosen model is coming any more, so the choice moves to
    // the installed base.en, and the later error replaces the pack's.
    EXPECT_EQ(voice->model_id(), "base.en");
    EXPECT_EQ(voice->last_download_error.get(),
              "Accurate didn't download. Check your internet connection and try again.");
    // a new run starts clean
    ASSERT_TRUE(voice->download_queue({"small.en"}));
    EXPECT_EQ(voice->last_download_error.get(), std::nullopt);
    wait_idle();
}

TEST_F(DownloadQueue, AnIndexThatAnswersGarbage) {
    // Status 200 with a body that isn't JSON: the request succeeds and reading the answer fails.
    serve_package(GPU_PACKAGES[0].package, 200, 0, "<html>not the index</html>");
    ASSERT_TRUE(voice->download_queue({"gpu", "small.en"}));
    wait_idle();
    EXPECT_EQ(voice->last_download_error.get(), "Graphics card pack didn't download. " + PLAIN_PROBLEMS.back());
    EXPECT_TRUE(is_installed("small.en")) << "the run goes on";
}

TEST_F(DownloadQueue, CancelDuringTheSecondOfThreeItems) {
    voice->set_model("large-v3");
    gate.hold("small.en");
    ASSERT_TRUE(voice->download_queue({"base.en", "small.en", "large-v3"}));
    ASSERT_TRUE(eventually([&] { return gate.reached("small.en"); }));
    EXPECT_EQ(voice->download()->step, 2);
    // Cancelled while the item stands at the gate. Releasing first could let the tiny model finish
    // before the cancel arrives.
    voice->cancel_download();
    gate.release("small.en");
    wait_idle();
    EXPECT_TRUE(log.has_line("Download cancelled: Balanced"));
    EXPECT_FALSE(is_installed("small.en"));
    EXPECT_FALSE(gate.reached("large-v3")) << "the third item is not tried";
    // The chosen large-v3 never came, so the choice falls back to base.en, which the first step
    // had installed.
    EXPECT_EQ(voice->model_id(), "base.en");
}

TEST_F(DownloadQueue, RemovalRefusalsAndAWaitingModelLeavingTheQueue) {
    install("base.en");
    install("small.en");
    voice->set_model("large-v3");
    // small.en installed and waiting behind the current item
    gate.hold("large-v3");
    ASSERT_TRUE(voice->download_queue({"large-v3", "small.en"}, true));
    ASSERT_TRUE(eventually([&] { return gate.reached("large-v3"); }));
    voice->set_model("small.en");  // the chosen model is not the one downloading
    struct Case {
        const char* id;
        // No value means the model was removed; otherwise the text is the refusal.
        std::optional<std::string> answer;
    };
    for (const Case& c : {Case{"unknown", "Unknown model."},
                          Case{"base.en", "Fast is always installed."},
                          Case{"small.en", "Pick another model first. This one is in use."},
                          Case{"large-v3", "It's downloading. Cancel the download instead."}})
        EXPECT_EQ(voice->remove_model(c.id), c.answer) << c.id;

    // Moves the choice away from small.en, which lifts the in-use refusal just seen.
    voice->set_model("base.en");
    EXPECT_EQ(voice->remove_model("small.en"), std::nullopt);
    EXPECT_FALSE(is_installed("small.en"));
    const auto d = voice->download();
    EXPECT_EQ(d->queue, std::vector<std::string>{"large-v3"});
    // Removing the waiting model also takes its step out of the total, from 2 to 1.
    EXPECT_EQ(d->steps, 1);
    EXPECT_TRUE(d->select.count("small.en") == 0);
    gate.release("large-v3");
    wait_idle();
    EXPECT_FALSE(is_installed("small.en")) << "a removed model isn't fetched again";
}

TEST_F(DownloadQueue, ResumeAtStart) {
    // Neither this model nor base.en is installed, so both count as missing once voice is on.
    voice->set_model("large-v3");
    EXPECT_FALSE(voice->resume_download()) << "voice off";
    settings->set("voice_enabled", true);
    gate.hold("base.en");
    ASSERT_TRUE(voice->resume_download());
    EXPECT_TRUE(log.has_line("Speech models missing at start: downloading base.en, large-v3"));
    EXPECT_EQ(queue(), (std::vector<std::string>{"base.en", "large-v3"}));
    EXPECT_FALSE(voice->resume_download()) << "a run exists";
    gate.release("base.en");
    wait_idle();
    EXPECT_FALSE(voice->resume_download()) << "nothing missing; the log:\n" << log_text();
}

}  // namespace
}  // namespace nim::test
