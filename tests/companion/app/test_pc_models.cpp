/*
 * These tests run the download, install, removal and advice code for speech models and for the
 * graphics card pack against TLS servers on this machine and folders in a temporary place. The two
 * fixtures point NIMBREL_MODELS_HOME into that place, set up the server's routes and hand out
 * options that name it as the source. A test then spoils one route, folder or archive, runs a
 * download and looks at the error, the recorded requests and what is on disk. Folder failures come
 * through a process-wide hook that must be put back afterwards. The detection tests use shell
 * scripts as the tool.
 */
#include "pc_models.hpp"

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "speech_engine.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"
#include "win_dll_path.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <thread>

using namespace nim;
using nim::test::Reply;
using nim::test::TempDir;
using nim::test::TlsServer;

namespace {

// Gives the path back so that the folder can be made inside a member initializer, as mirror_
// needs.
fs::path made(const fs::path& p) {
    fs::create_directories(p);
    return p;
}

// A file that can't be read becomes the text "<missing>", so a comparison with the wanted content
// fails readably instead of throwing.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Replaces an existing file and makes its parent folders. The stream is a temporary, so it is
// closed, and the text on disk, before the function returns. Binary mode keeps line ends as given
// on Windows too.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// PEM certificates can simply stand one after another in a file. The joined file lets one client
// accept both servers, which a redirect from the hub to the mirror needs.
std::string cat_files(const fs::path& a, const fs::path& b, const fs::path& out) {
    put(out, slurp(a) + slurp(b));
    return out.string();
}

// The generic category makes err a plain errno value, so the code under test can tell ENOSPC or
// EACCES from EBUSY by the error's code and not by its text.
fs::filesystem_error busy(const fs::path& p, int err = EBUSY) {
    return fs::filesystem_error("in use", p, std::error_code(err, std::generic_category()));
}

// A folder "held by another program": removing or renaming anything at or under one of
// the given paths fails; the rest goes to the real calls.
struct HeldFolders {
    // Removing and renaming are held separately, as a folder may refuse deletion and still let
    // itself be moved aside. The two lists lead to different outcomes in the pack tests.
    std::vector<fs::path> no_remove;
    std::vector<fs::path> no_rename;
    int err = EBUSY;
    // The slash added to the root keeps siblings apart: with the root ".../gpu", ".../gpu/x.dll"
    // is under it, while ".../gpu-2" and ".../gpu.old" are not, though they begin with the same
    // letters.
    static bool under(const fs::path& p, const std::vector<fs::path>& roots) {
        for (const auto& r : roots)
            if (p == r || p.string().rfind(r.string() + "/", 0) == 0) return true;
        return false;
    }
    void install() const {
        // The hooks hold their own copy, because the tests call install() on a temporary that is
        // gone at the end of the statement while the hooks stay on until
        // set_folder_ops(std::nullopt).
        const HeldFolders copy = *this;
        set_folder_ops(FolderOps{
            [copy](const fs::path& p) {
                if (under(p, copy.no_remove)) throw busy(p, copy.err);
                fs::remove_all(p);
            },
            [copy](const fs::path& from, const fs::path& to) {
                // A rename is refused when either end is held, so a held place can be neither
                // moved away nor moved onto.
                if (under(from, copy.no_rename) || under(to, copy.no_rename)) throw busy(from, copy.err);
                fs::rename(from, to);
            },
        });
    }
};

// Puts the real folder calls back when it goes out of scope, also when an ASSERT leaves a test
// early. Otherwise the next test would run with folders still held.
struct OpsReset {
    ~OpsReset() { set_folder_ops(std::nullopt); }
};

// Looks for the fragment anywhere in the path of the requests the server has recorded so far, so a
// fragment must be long enough not to fit another route.
bool requested(const TlsServer& server, const std::string& fragment) {
    for (const auto& r : server.requests())
        if (r.path.find(fragment) != std::string::npos) return true;
    return false;
}

// ---- A local model hub -------------------------------------------------------------------

class SpeechModelsTest : public ::testing::Test {
protected:
    // The home setting comes first, since folder() and the downloads look it up when they run. The
    // real tiny model is read into files_, which is both what the hub serves and what the
    // installed copy is compared with.
    void SetUp() override {
        home_env_.emplace("NIMBREL_MODELS_HOME", (tmp_ / "home").string());
        ca_ = cat_files(hub_.ca_file(), mirror_.ca_file(), tmp_ / "both.pem");
        speech::testing::write_tiny_model(tmp_ / "tiny", speech::testing::TinySpec{});
        source_ = HubSource{hub_.url(""), ca_};
        for (const auto& e : fs::directory_iterator(tmp_ / "tiny")) {
            const std::string name = e.path().filename().string();
            files_.push_back({name, slurp(e.path())});
        }
        // Directory order is unspecified. Sorting fixes the order in the hub's list, and the tests
        // count on it when they call files_[0] the first download, files_[1] the second and
        // files_[2] the one not reached.
        std::sort(files_.begin(), files_.end());
        serve_files();
    }

    // The list: the tiny folder, the files never fetched, hostile names and a folder entry.
    void serve_files() {
        // Sets up the whole healthy hub again, so a test that has spoiled a route can call this to
        // undo it.
        Json list = Json::array();
        for (const auto& [name, body] : files_) list.push_back({{"type", "file"}, {"path", name}, {"size", body.size()}});
        for (const char* name : {".gitattributes", "README.md", "../evil.txt", "a\\b.txt", "c:d.txt", ".hidden"})
            list.push_back({{"type", "file"}, {"path", name}, {"size", 3}});
        list.push_back({{"type", "directory"}, {"path", "onnx"}});
        hub_.route(list_path(), Reply{200, list.dump()});
        for (const auto& [name, body] : files_) {
            // The redirect crosses to another host with another certificate, so this file arrives
            // only if the client follows it and accepts the mirror through the joined certificate
            // file.
            if (name == "model.bin") {
                // The big file comes from elsewhere, as a hub's storage does, and in pieces.
                hub_.route(file_path(name), test::redirect(mirror_.url("/store/model.bin")));
                mirror_.route("/store/model.bin", Reply{200, body, std::nullopt, {}, 262144});
            } else {
                hub_.route(file_path(name), Reply{200, body});
            }
        }
        // The unwanted names get an answer with a body too, so a download that did ask for one
        // would have something to write to disk.
        for (const char* name : {".gitattributes", "README.md", "../evil.txt", "a\\b.txt", "c:d.txt", ".hidden"})
            hub_.route(file_path(name), Reply{200, "bad"});
    }

    // model() gives a null pointer for an id that isn't in the table, so this works only while
    // "base.en" is listed there.
    std::string repo() const { return model("base.en")->repo; }
    std::string list_path() const { return "/api/models/" + repo() + "/tree/main"; }
    std::string file_path(const std::string& name) const { return "/" + repo() + "/resolve/main/" + name; }
    // Counts the files that should be fetched, not the unwanted names that the hub's list also
    // holds.
    long long total_size() const {
        long long t = 0;
        for (const auto& f : files_) t += static_cast<long long>(f.second.size());
        return t;
    }
    fs::path home() const { return tmp_ / "home"; }
    // Worked out anew from the environment at each call, so it is right only after SetUp has set
    // home_env_.
    fs::path folder() const { return model_folder("base.en"); }
    // The suffix is added to the text of the path: "faster-whisper-base.en" becomes
    // "faster-whisper-base.en.download". Replacing the extension would take ".en" for one and lose
    // it.
    fs::path work() const { return fs::path(folder().string() + ".download"); }
    ModelDownload how() const { return ModelDownload{source_, {}, {}}; }

    // Writes the three files that the installed check asks for. The body "old" differs from the
    // served model.bin, so a test can tell which copy it finds afterwards.
    void install_old_copy() {
        put(folder() / "model.bin", "old");
        put(folder() / "config.json", "{}");
        put(folder() / ".complete", "base.en");
    }
    // What a failed or cancelled download must leave: no work folder, and the earlier copy still
    // complete with its own content.
    void expect_old_copy_kept() {
        EXPECT_FALSE(fs::exists(work()));
        EXPECT_TRUE(is_installed("base.en"));
        EXPECT_EQ(slurp(folder() / "model.bin"), "old");
    }

    // tmp_ stands first because the servers are built inside it. Members are destroyed in reverse
    // order, so it also outlives them and the environment setting.
    TempDir tmp_;
    std::optional<test::ScopedEnv> home_env_;
    TlsServer hub_{tmp_.path()};
    TlsServer mirror_{made(tmp_ / "mirror")};
    std::string ca_;
    HubSource source_;
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(SpeechModelsTest, DownloadsTheTinyModelWhichThenLoads) {
    std::vector<std::pair<long long, long long>> steps;
    bool installed_early = false;
    const fs::path got = download_model(
        "base.en",
        [&](long long done, long long total) {
            steps.emplace_back(done, total);
            // Asked at each progress call, so a marker or folder put in place before the last byte
            // would be caught, even if the end result looked right.
            installed_early = installed_early || is_installed("base.en");
        },
        nullptr, std::nullopt, how());

    EXPECT_EQ(got, folder());
    EXPECT_EQ(got, home() / "models" / "faster-whisper-base.en");
    EXPECT_FALSE(installed_early);  // only the final move makes it installed
    ASSERT_FALSE(steps.empty());
    // Sizes of the skipped names count towards the total, as the hub lists them.
    const long long total = total_size() + 3 * 4;  // the four hostile names
    // Six unwanted names of 3 bytes are listed, but .gitattributes and README.md don't count, so
    // the total is the real files plus 12. Those 12 bytes are not fetched, and the last step
    // therefore ends 12 short of the total.
    EXPECT_EQ(steps.back(), std::make_pair(total_size(), total));
    EXPECT_TRUE(is_installed("base.en"));
    EXPECT_EQ(installed_models(), std::vector<std::string>{"base.en"});
    EXPECT_EQ(slurp(got / ".complete"), "base.en");
    EXPECT_FALSE(fs::exists(work()));
    for (const auto& [name, body] : files_) EXPECT_EQ(slurp(got / name), body) << name;
    // No partly written file may have moved along with the finished folder.
    for (const auto& e : fs::directory_iterator(got))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);
    for (const char* name : {".gitattributes", "README.md", "evil.txt", "a\\b.txt", "c:d.txt", ".hidden"})
        EXPECT_FALSE(requested(hub_, std::string("/resolve/main/") + name)) << name;
    // This is where "../evil.txt" would land, seen from the work folder as well as from the final
    // one, as they share a parent.
    EXPECT_FALSE(fs::exists(folder().parent_path() / "evil.txt"));
    for (const auto& r : hub_.requests()) EXPECT_EQ(r.headers.at("user-agent"), "Nimbrel");
    EXPECT_TRUE(requested(mirror_, "/store/model.bin"));

    // Equal bytes don't prove that the set of files is enough, so the real engine opens the folder
    // and its width is compared with the one the tiny model was written with.
    speech::SpeechModel loaded(got);
    EXPECT_EQ(loaded.whisper().shape().width, speech::testing::TinySpec{}.width);
}

// The stop comes from another thread, as it would from a window. The progress call and that thread
// wait for each other, which pins the moment of the cancel to the second file whatever the
// machine's speed.
TEST_F(SpeechModelsTest, CancelDuringTheSecondFileKeepsTheOlderCopy) {
    install_old_copy();
    StopEvent cancel;
    std::atomic<int> blocks{0};
    std::atomic<bool> in_second{false};
    const long long first = static_cast<long long>(files_.front().second.size());
    std::thread canceller([&] {
        while (!in_second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel.set();
    });
    EXPECT_THROW(download_model(
                     "base.en",
                     [&](long long done, long long) {
                         ++blocks;
                         // done runs over the whole download, not per file. With a first file of
                         // 100 bytes, a step of 100 is still the first file and one of 101 is in
                         // the second.
                         if (done > first) {
                             in_second = true;
                             cancel.wait(5.0);  // the other thread cancels while this file runs
                         }
                     },
                     &cancel, std::nullopt, how()),
                 Cancelled);
    canceller.join();
    expect_old_copy_kept();
    // The second file was asked for and the third was not, so the cancel ended the download inside
    // a file and before another request went out.
    EXPECT_TRUE(requested(hub_, file_path(files_[1].first)));
    EXPECT_FALSE(requested(hub_, file_path(files_[2].first)));
}

TEST_F(SpeechModelsTest, BrokenDownloadsLeaveNoWorkFolderAndKeepTheOldCopy) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;  // "" when any
        std::string problem;
    };
    // A reference is enough: serve_files() reads files_ without changing it, so the body stays
    // valid through all the cases.
    const std::string& body = files_.front().second;
    // Each case spoils one route of a healthy hub. A list that arrives but makes no sense gives
    // sentence 5; a failed transfer gives sentence 2, and so do the 404, the 500 and the redirect
    // down to plain http. The short body announces 100 bytes more than it sends.
    const std::vector<Case> cases = {
        {"list is not JSON", [&] { hub_.route(list_path(), Reply{200, "<html>"}); }, "", PLAIN_PROBLEMS[5]},
        {"list is not a list", [&] { hub_.route(list_path(), Reply{200, R"({"path":"model.bin"})"}); }, "",
         PLAIN_PROBLEMS[5]},
        {"no model.bin",
         [&] { hub_.route(list_path(), Reply{200, R"([{"type":"file","path":"config.json","size":2}])"}); },
         repo() + " has no model.bin", PLAIN_PROBLEMS[5]},
        {"body cut short", [&] { hub_.route(file_path(files_.front().first), Reply{200, body, body.size() + 100}); },
         "", PLAIN_PROBLEMS[2]},
        {"file missing", [&] { hub_.route(file_path(files_.front().first), Reply{404, "gone"}); }, "",
         PLAIN_PROBLEMS[2]},
        {"list fails", [&] { hub_.route(list_path(), Reply{500, "down"}); }, "", PLAIN_PROBLEMS[2]},
        {"redirect to plain http",
         [&] { hub_.route(file_path("model.bin"), test::redirect("http://127.0.0.1:9/model.bin")); }, "",
         PLAIN_PROBLEMS[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The routes and the old copy are set up anew for each case, so the breakage of the case
        // before can't be what makes this one fail.
        serve_files();
        install_old_copy();
        c.arrange();
        // The server's record of requests grows over all the cases. Remembering its length here
        // lets the check below look at this case's requests alone.
        const std::size_t before = hub_.requests().size();
        try {
            download_model("base.en", {}, nullptr, std::nullopt, how());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_EQ(download_problem(e), c.problem) << e.what();
        }
        expect_old_copy_kept();
        if (c.problem == PLAIN_PROBLEMS[5]) {  // the list was refused: nothing fetched
            const auto reqs = hub_.requests();
            for (std::size_t i = before; i < reqs.size(); ++i)
                EXPECT_EQ(reqs[i].path.find("/resolve/"), std::string::npos);
        }
    }
}

// The id is checked before a folder is made or a request sent, so a wrong one leaves no trace. The
// message quotes the id in single quotes, or in double quotes when the id itself holds an
// apostrophe.
TEST_F(SpeechModelsTest, UnknownModelTouchesNothing) {
    for (const auto& [id, text] : {std::pair{"tiny", "unknown model 'tiny'"}, std::pair{"it's", "unknown model \"it's\""}}) {
        try {
            download_model(id, {}, nullptr, std::nullopt, how());
            ADD_FAILURE() << "no error";
        } catch (const NimError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(SpeechModelsTest, AListWithoutSizesCountsOneAndTheRootIsRespected) {
    Json list = Json::array();
    for (const auto& f : files_) list.push_back({{"type", "file"}, {"path", f.first}});
    // Takes the place of the route from SetUp; the file routes stay as they were.
    hub_.route(list_path(), Reply{200, list.dump()});
    const fs::path root = tmp_ / "selftest";
    long long last_done = 0, last_total = 0;
    const fs::path got = download_model(
        "base.en", [&](long long d, long long t) { last_done = d, last_total = t; }, nullptr, root, how());
    // A given root is used directly, without the "models" folder that the default place has in
    // between.
    EXPECT_EQ(got, root / "faster-whisper-base.en");
    // With no sizes the sum would be 0, but 1 is reported, so a share of the total can be worked
    // out without dividing by zero. The bytes done then run far past the total, and whoever shows
    // progress has to cope with that.
    EXPECT_EQ(last_total, 1);
    EXPECT_EQ(last_done, total_size());
    EXPECT_TRUE(is_installed("base.en", root));
    // The same id can be installed under one root and missing under another, so the root must be
    // passed along to the check and to the removal.
    EXPECT_FALSE(is_installed("base.en"));
    EXPECT_FALSE(fs::exists(home()));
    remove_model("base.en", root);
    EXPECT_FALSE(fs::exists(got));
}

TEST(SpeechModels, TableAndFolders) {
    // An ASSERT, because the lines below index the table and must not run if it is shorter.
    ASSERT_EQ(MODELS.size(), 3u);
    EXPECT_EQ(MODEL_IDS, (std::vector<std::string>{"base.en", "small.en", "large-v3"}));
    EXPECT_EQ(MODELS[0].label, "Fast");
    EXPECT_EQ(MODELS[1].good_for, "For PCs with an NVIDIA graphics card. A bit more accurate.");
    EXPECT_EQ(MODELS[2].size_gb, 3.1);
    EXPECT_FALSE(MODELS[0].needs_gpu);
    EXPECT_TRUE(MODELS[2].needs_gpu);
    EXPECT_EQ(model("tiny"), nullptr);
    EXPECT_EQ(model("small.en")->label, "Balanced");

    TempDir tmp;
    const std::string local = (tmp / "local").string(), roaming = (tmp / "roaming").string(),
                      home = (tmp / "user").string(), empty;
    // HOME is pointed into the temporary folder for the whole test, so the last fallback below
    // can't reach the real user's folder.
    test::ScopedEnv h("HOME", home), models("NIMBREL_MODELS_HOME", empty);
    {
        // The lookup goes LOCALAPPDATA, then APPDATA, then HOME. These scoped settings last for
        // their block, so each block starts again from the two outer ones.
        test::ScopedEnv l("LOCALAPPDATA", local), a("APPDATA", roaming);
        EXPECT_EQ(data_folder(), fs::path(local) / "Nimbrel");
        EXPECT_EQ(models_home(), fs::path(local) / "Nimbrel");  // an empty setting is ignored
    }
    {
        // An empty LOCALAPPDATA counts as not set, and the lookup goes on to APPDATA instead of
        // building a path from nothing.
        test::ScopedEnv l("LOCALAPPDATA", empty), a("APPDATA", roaming);
        EXPECT_EQ(data_folder(), fs::path(roaming) / "Nimbrel");
    }
    {
        test::ScopedEnv l("LOCALAPPDATA", nullptr), a("APPDATA", nullptr);
        EXPECT_EQ(data_folder(), fs::path(home) / "Nimbrel");
        test::ScopedEnv m("NIMBREL_MODELS_HOME", (tmp / "m").string());
        EXPECT_EQ(models_folder(), tmp / "m" / "models");
        EXPECT_EQ(model_folder("large-v3"), tmp / "m" / "models" / "faster-whisper-large-v3");

        // The installed check wants regular files, the marker among them.
        const fs::path f = model_folder("small.en");
        // Both model files are there without the marker, which is how a half-finished copy looks,
        // so this is not yet installed.
        put(f / "model.bin", "x");
        put(f / "config.json", "{}");
        EXPECT_FALSE(is_installed("small.en"));
        // A folder with the marker's name passes a plain existence check but not one for a regular
        // file. It has to be removed again before the real marker can be written under the same
        // name.
        fs::create_directories(f / ".complete");
        EXPECT_FALSE(is_installed("small.en"));
        fs::remove(f / ".complete");
        put(f / ".complete", "small.en");
        EXPECT_TRUE(is_installed("small.en"));
        EXPECT_EQ(installed_models(), std::vector<std::string>{"small.en"});
        remove_model("small.en");
        EXPECT_FALSE(fs::exists(f));
        remove_model("small.en");  // already gone: no error
    }
}

// A model folder that is a link to the player's own folder elsewhere (a junction on
// Windows, as mklink /J makes): the model counts as installed through it, and removing the
// model takes the link alone, never what it names.
TEST(SpeechModels, AModelFolderThatIsALinkIsRemovedAsALink) {
    TempDir tmp;
    test::ScopedEnv home("NIMBREL_MODELS_HOME", (tmp / "home").string());
    const fs::path elsewhere = tmp / "games drive" / "whisper small";
    put(elsewhere / "model.bin", "x");
    put(elsewhere / "config.json", "{}");
    put(elsewhere / ".complete", "small.en");
    // Makes only the parent of the model folder, as the link itself must take the model folder's
    // name.
    fs::create_directories(models_folder());
    // Making a link can need rights the machine doesn't give. The helper then returns the reason,
    // and the test is skipped rather than failed.
    if (const auto why = test::make_folder_link(model_folder("small.en"), elsewhere)) GTEST_SKIP() << *why;
    EXPECT_TRUE(is_installed("small.en"));
    EXPECT_EQ(installed_models(), std::vector<std::string>{"small.en"});
    remove_model("small.en");
    std::error_code ec;
    // symlink_status looks at the link itself. A plain exists() follows it and would also say no
    // for a link left behind whose target is gone.
    EXPECT_EQ(fs::symlink_status(model_folder("small.en"), ec).type(), fs::file_type::not_found);
    EXPECT_FALSE(is_installed("small.en"));
    EXPECT_EQ(slurp(elsewhere / "model.bin"), "x") << "the player's own folder stays whole";
    EXPECT_EQ(test::names_in(elsewhere), (std::vector<std::string>{".complete", "config.json", "model.bin"}));
}

TEST(SpeechModels, FileListEntries) {
    // An entry counts when its type is "file" and its path is a string. The size may be a whole
    // number or a text of digits, so "123" gives 123; null, -4, 2.5, "12x" or no size at all give
    // 0, and the file still stays in the list. README.md is left out, and an entry that is no
    // object is passed over.
    const auto files = parse_repo_files(R"([
        {"type":"file","path":"model.bin","size":10},
        {"type":"file","path":"a","size":null},
        {"type":"file","path":"b","size":-4},
        {"type":"file","path":"c","size":2.5},
        {"type":"file","path":"d","size":"123"},
        {"type":"file","path":"e","size":"12x"},
        {"type":"file","path":"f"},
        {"path":"no-type"},
        {"type":"file"},
        {"type":"file","path":7},
        {"type":"directory","path":"sub"},
        {"type":"file","path":"README.md","size":5},
        "text"
    ])");
    std::vector<std::pair<std::string, long long>> got;
    for (const auto& f : files) got.emplace_back(f.path, f.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{
                       {"model.bin", 10}, {"a", 0}, {"b", 0}, {"c", 0}, {"d", 123}, {"e", 0}, {"f", 0}}));
    // An answer of the wrong shape is an error and not an empty list: valid JSON that is no list
    // fails just as text that is no JSON does.
    EXPECT_THROW(parse_repo_files("{}"), NimError);
    EXPECT_THROW(parse_repo_files("nope"), NimError);

    // The backslash and the colon are refused on all systems, though only Windows reads them as a
    // separator and as a drive or stream mark. The leading dot rules out "." and ".." as well as
    // hidden names such as the marker's.
    for (const char* bad : {"", ".x", "a/b", "a\\b", "c:d", "..", "."}) EXPECT_FALSE(plain_file_name(bad)) << bad;
    for (const char* good : {"model.bin", "vocabulary.json", "a.b.c"}) EXPECT_TRUE(plain_file_name(good)) << good;
}

// ---- A local package index ---------------------------------------------------------------

struct Member {
    // Goes into the archive exactly as given, so a test can store a name with backslashes and
    // "..".
    std::string name;
    std::string body;
};

// The archive written at the system's own form of the path (wide on Windows).
[[maybe_unused]] int open_zip_file(archive* a, const char* path) { return archive_write_open_filename(a, path); }
// The type of path.c_str() picks the overload, char on Linux and wchar_t on Windows. The other one
// is then not called in that build, which is why both are marked as possibly unused.
[[maybe_unused]] int open_zip_file(archive* a, const wchar_t* path) { return archive_write_open_filename_w(a, path); }

// Returns void because ASSERT needs that. A failed ASSERT ends this function alone, and the
// calling test goes on.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(open_zip_file(a, path.c_str()), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        // Name, size and type must be set before archive_write_header, which writes them out.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.body.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, m.body.data(), m.body.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory at the end of the file. The caller reads the file
    // back straight away, so this can't be left to later.
    archive_write_close(a);
    archive_write_free(a);
}

class GpuPackTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_env_.emplace("NIMBREL_MODELS_HOME", home().string());
        // One member of each kind: a library to keep, a prefix with the wrong capital, a file that
        // is no library, and a name that climbs out with backslashes, of which the last part alone
        // may be used.
        archive("cublas", "12", {{"nvidia/cublas/bin/cublas64_12.dll", "cublas v" + std::to_string(version_)},
                                 {"Nvidia/skip.dll", "no"},
                                 {"nvidia/readme.txt", "no"},
                                 {"nvidia/..\\..\\evil.dll", "base name only"}});
        // The capital extension must still count as a library, and the file must keep its name as
        // written.
        archive("cudnn", "9", {{"nvidia/cudnn/bin/cudnn64_9.DLL", "cudnn"}});
        serve_index();
    }

    // Keeps the finished bytes in memory under the short name; the second argument is not used.
    // The server goes on sending the old bytes until serve_index() is called.
    void archive(const std::string& name, const std::string&, const std::vector<Member>& members) {
        const fs::path p = tmp_ / (name + ".whl");
        write_zip(p, members);
        archives_[name] = slurp(p);
    }

    // Describes and serves both packages from archives_. A given digest replaces the one of cublas
    // alone, so the index then contradicts the file it points to while cudnn stays right.
    void serve_index(const std::string& cublas_digest = {}) {
        for (const auto& [package, version, name] :
             {std::tuple{"nvidia-cublas-cu12", "12.8.4.1", "cublas"}, std::tuple{"nvidia-cudnn-cu12", "9.8.0.87", "cudnn"}}) {
            const std::string& body = archives_[name];
            const std::string digest = std::string(name) == "cublas" && !cublas_digest.empty() ? cublas_digest
                                                                                                 : sha_of(body);
            // Each package lists three files: one for Linux, one with the right name but no
            // digest, and the right one last. Taking the first entry, or the first with a fitting
            // name, would therefore ask for a file that the tests check was not requested.
            Json urls = Json::array();
            urls.push_back({{"filename", std::string(name) + "-manylinux_x86_64.whl"},
                            {"url", server_.url("/linux.whl")},
                            {"digests", {{"sha256", digest}}}});
            urls.push_back({{"filename", std::string(name) + "-py3-none-win_amd64.whl"},
                            {"url", server_.url("/nodigest.whl")},
                            {"digests", Json::object()}});
            urls.push_back({{"filename", std::string(name) + "-py3-none-win_amd64.whl"},
                            {"url", server_.url("/files/" + std::string(name) + ".whl")},
                            {"size", body.size()},
                            {"digests", {{"md5", "x"}, {"sha256", digest}}}});
            // Package and version are part of the address, so the versions in the loop above must
            // match those in GPU_PACKAGES, which how() hands to the download.
            server_.route("/" + std::string(package) + "/" + version + "/json", Reply{200, Json{{"urls", urls}}.dump()});
            server_.route("/files/" + std::string(name) + ".whl", Reply{200, body, std::nullopt, {}, 512});
        }
    }

    // sha256_file wants a path, so the bytes go through one scratch file that each call
    // overwrites.
    std::string sha_of(const std::string& body) {
        const fs::path p = tmp_ / "digest-me";
        put(p, body);
        return sha256_file(p);
    }

    // The digests are set on this copy of the package list, so GPU_PACKAGES stays as it is for
    // other tests. Index 0 is cublas and index 1 is cudnn, in the order of the list.
    GpuDownload how(bool with_release_digests = false) {
        GpuDownload h{HubSource{server_.url(""), server_.ca_file().string()}, GPU_PACKAGES};
        if (with_release_digests) {
            h.packages[0].sha256 = sha_of(archives_["cublas"]);
            h.packages[1].sha256 = sha_of(archives_["cudnn"]);
        }
        return h;
    }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path gpu() const { return home() / "gpu"; }
    fs::path gpu2() const { return home() / "gpu-2"; }

    // The pack in use is the one with the newer marker, and a tie goes to "gpu". Setting the
    // marker back an hour makes a second install clearly newer, even on a file system with coarse
    // times.
    void age_marker(const fs::path& folder) {
        fs::last_write_time(folder / ".complete", fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    TempDir tmp_;
    std::optional<test::ScopedEnv> home_env_;
    TlsServer server_{tmp_.path()};
    std::map<std::string, std::string> archives_;
    int version_ = 1;
    // Declared last and so destroyed first: the real folder calls are back before the server and
    // the temporary folder go.
    OpsReset reset_;
};

TEST_F(GpuPackTest, InstallsIntoGpuThenBesideAHeldCopyAndClearsTheOlder) {
    std::vector<std::pair<long long, long long>> steps;
    const fs::path first = download_gpu_pack([&](long long d, long long t) { steps.emplace_back(d, t); }, nullptr,
                                             std::nullopt, how(true));
    EXPECT_EQ(first, gpu());
    EXPECT_TRUE(gpu_pack_installed());
    EXPECT_EQ(gpu_folder(), gpu());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(gpu())) names.insert(e.path().filename().string());
    // The folders inside the archives are gone and the libraries lie side by side, next to the
    // marker. The member with "..\..\" in its name ends up here under its last part.
    EXPECT_EQ(names, (std::set<std::string>{".complete", "cublas64_12.dll", "cudnn64_9.DLL", "evil.dll"}));
    EXPECT_EQ(slurp(gpu() / ".complete"), "ok");
    // The two places the climbing name could reach: two steps up from the pack's folder is the
    // temporary folder, and two steps up from an "nvidia" folder inside it is home().
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.dll"));
    EXPECT_FALSE(fs::exists(home() / "evil.dll"));
    // The total comes from the sizes in the index and covers both archives, so progress runs once
    // from start to end and doesn't begin again with the second one.
    const long long total = static_cast<long long>(archives_["cublas"].size() + archives_["cudnn"].size());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(total, total));
    EXPECT_FALSE(requested(server_, "/linux.whl"));
    EXPECT_FALSE(requested(server_, "/nodigest.whl"));

    // "gpu" in use: it can be neither deleted nor moved aside.
    age_marker(gpu());
    LogCapture log;
    {
        // With "gpu" neither removable nor movable, the download has to turn to the second place.
        // The hook stays on after this temporary is gone, so the line at the end of the block
        // takes it off.
        HeldFolders{{gpu()}, {gpu()}}.install();
        EXPECT_EQ(download_gpu_pack({}, nullptr, std::nullopt, how()), gpu2());
        set_folder_ops(std::nullopt);
    }
    EXPECT_TRUE(log.has_line("Graphics card pack installed in " + gpu2().string() + " (old copy in " +
                             gpu().string() + " is in use)"));
    // Failing to clear the old copy is logged and doesn't fail the download, as the new pack is
    // already in place.
    EXPECT_TRUE(log.contains("Can't clear " + gpu().string() + ": OSError: "));
    EXPECT_EQ(gpu_folder(), gpu2());
    EXPECT_FALSE(fs::exists(home() / "gpu.download"));

    // One leftover of each kind: ".old" was moved aside and may go, while ".download" belongs to
    // the next download and must outlive the clearing.
    put(home() / "gpu-2.old" / "x.dll", "leftover");
    put(home() / "gpu.download" / "x", "left to the next download");
    clear_old_gpu_folders();
    // Now that nothing holds it, the older complete pack goes as well, and the one with the newer
    // marker stays.
    EXPECT_FALSE(fs::exists(gpu()));
    EXPECT_FALSE(fs::exists(home() / "gpu-2.old"));
    EXPECT_TRUE(gpu_pack_installed(gpu2()));
    EXPECT_TRUE(fs::exists(home() / "gpu.download"));
    EXPECT_TRUE(log.has_line("Removed old graphics card pack folder " + gpu().string()));
}

TEST_F(GpuPackTest, AHeldFolderThatMovesAsideIsReplacedInPlace) {
    download_gpu_pack({}, nullptr, std::nullopt, how());
    LogCapture log;
    // Deletion is refused but moving is not, so "gpu" becomes "gpu.old" and the new pack gets the
    // usual place.
    HeldFolders{{gpu()}, {}}.install();
    EXPECT_EQ(download_gpu_pack({}, nullptr, std::nullopt, how()), gpu());
    set_folder_ops(std::nullopt);
    EXPECT_TRUE(gpu_pack_installed(gpu()));
    // The copy moved aside is not removed by the download itself; it waits for
    // clear_old_gpu_folders().
    EXPECT_TRUE(fs::exists(home() / "gpu.old" / "cublas64_12.dll"));
    EXPECT_TRUE(log.has_line("Old folder " + gpu().string() + " in use (OSError: " +
                             std::error_code(EBUSY, std::generic_category()).message() + "); moved it to gpu.old"));
    // Without an installed pack only ".old" folders go at start.
    fs::remove(gpu() / ".complete");
    clear_old_gpu_folders();
    EXPECT_TRUE(fs::exists(gpu()));
    EXPECT_FALSE(fs::exists(home() / "gpu.old"));
}

TEST_F(GpuPackTest, NoPlaceFreedIsFolderInUse) {
    download_gpu_pack({}, nullptr, std::nullopt, how());
    // Fills the second place as well, so that both hold an old copy that can't be moved.
    download_gpu_pack({}, nullptr, gpu2(), how());
    HeldFolders{{gpu(), gpu2()}, {gpu(), gpu2()}}.install();
    try {
        // Naming "gpu" as the place still lets the download try "gpu-2" after it, as the message
        // shows: both places in the order tried, each with the failed removal and then the failed
        // move.
        download_gpu_pack({}, nullptr, gpu(), how());
        ADD_FAILURE() << "no error";
    } catch (const FolderInUse& e) {
        const std::string why = "OSError: " + std::error_code(EBUSY, std::generic_category()).message();
        const std::string note = why + "; moving it aside failed too: " + why;
        EXPECT_EQ(std::string(e.what()), "an old copy of the graphics card pack is in use: " + gpu().string() + ": " +
                                             note + " | " + gpu2().string() + ": " + note);
        EXPECT_EQ(download_problem(e), PLAIN_PROBLEMS[0]);
    }
    EXPECT_FALSE(fs::exists(home() / "gpu.download"));
}

TEST_F(GpuPackTest, FailuresLeaveTheInstalledPackAsItWas) {
    download_gpu_pack({}, nullptr, std::nullopt, how());
    // Read before the first failure, as the content that must still be there after the cases that
    // leave the pack alone.
    const std::string installed = slurp(gpu() / "cublas64_12.dll");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<GpuDownload()> options;
        std::string problem;
        std::string message;
    };
    // The order matters. The pack is installed once, before the loop, and the last two cases lose
    // it because the old copy is cleared before the final move fails. A case that expects the pack
    // to be there must stand before them.
    const std::vector<Case> cases = {
        {"index digest differs", [&] { serve_index(std::string(64, '0')); }, [&] { return how(); }, PLAIN_PROBLEMS[1],
         "a GPU pack download was damaged; try again"},
        {"release digest differs", [] {},
         [&] {
             // The index digest still fits here, so this case fails only because the digest that
             // comes with the package list is compared too.
             auto h = how(true);
             h.packages[1].sha256 = std::string(64, 'a');
             return h;
         },
         PLAIN_PROBLEMS[1], "a GPU pack download was damaged; try again"},
        {"archive is no zip",
         [&] {
             archives_["cudnn"] = "not a zip at all";
             serve_index();
         },
         [&] { return how(); }, PLAIN_PROBLEMS[5], ""},
        {"no Windows download",
         [&] { server_.route("/nvidia-cudnn-cu12/9.8.0.87/json", Reply{200, R"({"urls":[]})"}); },
         [&] { return how(); }, PLAIN_PROBLEMS[5], "nvidia-cudnn-cu12 9.8.0.87 has no Windows download"},
        {"index unreachable", [&] { server_.route("/nvidia-cublas-cu12/12.8.4.1/json", Reply{503, ""}); },
         [&] { return how(); }, PLAIN_PROBLEMS[2], ""},
        // These fail at the final move, after the old place was freed: its copy is gone.
        {"disk full at the move", [&] { HeldFolders{{}, {home() / "gpu.download"}, ENOSPC}.install(); },
         [&] { return how(); }, PLAIN_PROBLEMS[3], ""},
        {"no right to write", [&] { HeldFolders{{}, {home() / "gpu.download"}, EACCES}.install(); },
         [&] { return how(); }, PLAIN_PROBLEMS[4], ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case with the broken archive overwrites the cudnn bytes, so they are built and
        // served anew each time. The cublas bytes are not changed by a case, so serving them again
        // is enough.
        archive("cudnn", "9", {{"nvidia/cudnn/bin/cudnn64_9.DLL", "cudnn"}});
        serve_index();
        c.arrange();
        try {
            download_gpu_pack({}, nullptr, std::nullopt, c.options());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_EQ(download_problem(e), c.problem) << e.what();
        }
        // Takes off a hook that arrange() may have put on, so that the next case starts with the
        // real calls.
        set_folder_ops(std::nullopt);
        EXPECT_FALSE(fs::exists(home() / "gpu.download"));
        // These two sentences, disk full and no rights, stand for the failures at the final move,
        // where the old copy has already gone.
        if (c.problem == PLAIN_PROBLEMS[3] || c.problem == PLAIN_PROBLEMS[4]) {
            EXPECT_FALSE(fs::exists(gpu()));
            continue;
        }
        EXPECT_TRUE(gpu_pack_installed(gpu()));
        EXPECT_EQ(slurp(gpu() / "cublas64_12.dll"), installed);
    }
}

TEST_F(GpuPackTest, CancelDuringTheSecondArchive) {
    download_gpu_pack({}, nullptr, std::nullopt, how());
    // A big second archive so that it arrives in several blocks.
    std::string big(3 * CHUNK, 'x');
    // The name ends in small letters and the body differs from the installed one, so the check at
    // the end can tell the old copy from this one.
    archive("cudnn", "9", {{"nvidia/cudnn/bin/cudnn64_9.dll", big}});
    serve_index();
    StopEvent cancel;
    const long long first = static_cast<long long>(archives_["cublas"].size());
    std::atomic<bool> in_second{false};
    std::thread canceller([&] {
        while (!in_second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel.set();
    });
    EXPECT_THROW(download_gpu_pack(
                     [&](long long done, long long) {
                         // done counts over both archives, so anything above the size of the first
                         // means that the second is arriving. The wait then keeps the download
                         // inside this call until the other thread has set the cancel.
                         if (done > first) {
                             in_second = true;
                             cancel.wait(5.0);
                         }
                     },
                     &cancel, std::nullopt, how()),
                 Cancelled);
    canceller.join();
    EXPECT_FALSE(fs::exists(home() / "gpu.download"));
    EXPECT_TRUE(gpu_pack_installed(gpu()));
    // The earlier copy has its own name and content, so nothing from the second download got into
    // it.
    EXPECT_EQ(slurp(gpu() / "cudnn64_9.DLL"), "cudnn");
}

TEST_F(GpuPackTest, InstalledCheckAndSearchPath) {
    put(gpu() / ".complete", "ok");
    put(gpu() / "cublas64_12.dll", "x");
    // The marker alone isn't enough: both libraries must be there as well.
    EXPECT_FALSE(gpu_pack_installed(gpu()));  // no cuDNN
    const auto before = added_dll_folders();
    EXPECT_FALSE(use_gpu_pack(gpu()));
    // A pack that is refused must leave the list of search folders as it was.
    EXPECT_EQ(added_dll_folders(), before);
    put(gpu() / "cudnn64_9.dll", "x");
    EXPECT_TRUE(gpu_pack_installed());
    EXPECT_TRUE(use_gpu_pack());
    ASSERT_FALSE(added_dll_folders().empty());
    EXPECT_EQ(added_dll_folders().back(), gpu());

    // Both complete: the newer marker wins, the first on a tie.
    fs::create_directories(gpu2());
    // Copies the marker too, which makes the second folder a complete pack.
    for (const auto& e : fs::directory_iterator(gpu())) fs::copy_file(e.path(), gpu2() / e.path().filename());
    // The copied marker would have a time of its own, so both are set to one moment to make a true
    // tie. Five minutes back leaves room for the later second to be in the past still.
    const auto t = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(gpu() / ".complete", t);
    fs::last_write_time(gpu2() / ".complete", t);
    EXPECT_EQ(gpu_folder(), gpu());
    fs::last_write_time(gpu2() / ".complete", t + std::chrono::seconds(1));
    EXPECT_EQ(gpu_folder(), gpu2());
    // An installed pack doesn't by itself make the card usable; the libraries here hold a single
    // letter.
    EXPECT_FALSE(cuda_usable());
}

TEST(GpuPack, MemberNamesAndIndexDescriptions) {
    // The prefix must match with its capitals, while the extension may be written in any case.
    // What follows the last slash or backslash is the result, so "nvidia/..\..\evil.dll" gives
    // "evil.dll". A colon, an empty last part or ".." gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> members = {
        {"nvidia/cublas/bin/cublas64_12.dll", "cublas64_12.dll"},
        {"nvidia/x.DlL", "x.DlL"},
        {"nvidia/..\\..\\evil.dll", "evil.dll"},
        {"Nvidia/skip.dll", std::nullopt},
        {"nvidia/readme.txt", std::nullopt},
        {"other/x.dll", std::nullopt},
        {"nvidia/.dll", ".dll"},
        {"nvidia/a/..", std::nullopt},
        {"nvidia/x:stream.dll", std::nullopt},
        {"nvidia/a\\", std::nullopt},
        {"nvidia/", std::nullopt},
    };
    for (const auto& [member, want] : members) EXPECT_EQ(pack_member_name(member, "nvidia/"), want) << member;

    // The archive of another kind, the 32-bit wheel and the entry that is plain text are passed
    // over, and the fourth entry is taken. It has no size, which is reported as 0 rather than as
    // an error.
    const auto w = choose_wheel(R"({"urls":[
        {"filename":"p-win_amd64.tar.gz","url":"https://x/0","digests":{"sha256":"00"}},
        {"filename":"p-win32.whl","url":"https://x/1","digests":{"sha256":"11"}},
        "junk",
        {"filename":"p-win_amd64.whl","url":"https://x/2","digests":{"sha256":"22"}}]})",
                                "p", "1");
    EXPECT_EQ(w.url, "https://x/2");
    EXPECT_EQ(w.size, 0);
    EXPECT_EQ(w.sha256, "22");
    // Text that is no JSON, a wrong outer type, a missing list and a file name that is a number
    // all end in the same error type, so the caller has one kind to handle.
    for (const char* bad : {"nope", "[]", R"({"urls":{}})", R"({"info":{}})", R"({"urls":[{"filename":1}]})"})
        EXPECT_THROW(choose_wheel(bad, "p", "1"), NimError) << bad;
    try {
        choose_wheel(R"({"urls":[]})", "p", "1.2");
    } catch (const NimError& e) {
        EXPECT_STREQ(e.what(), "p 1.2 has no Windows download");
    }
}

// ---- PC detection ------------------------------------------------------------------------

fs::path script(const TempDir& tmp, const std::string& name, const std::string& body) {
    // The file gets its first line and the right to be run here, as the system needs both to start
    // it by its path.
    const fs::path p = tmp / name;
    put(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(PcDetection, ReadsTheCardsNvidiaSmiReports) {
    NIM_SKIP_ON_WINDOWS("shell scripts stand in for nvidia-smi");
    TempDir tmp;
    // The script notes its arguments in a file beside itself, then prints a good line, one without
    // a number, one with commas in the name, an empty one and a card with as much memory as the
    // first.
    const fs::path smi = script(tmp, "nvidia-smi",
                                "echo \"$@\" > \"$0.args\"\n"
                                "printf 'NVIDIA GeForce RTX 4080, 16384\\nBroken card, lots\\n"
                                "Card, with, commas , 8192\\n\\nSame, 16384\\n'\n");
    const auto cards = nvidia_gpus({}, smi);
    // Five lines give three cards: the line with "lots" and the empty one are dropped without
    // losing the others.
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].name, "NVIDIA GeForce RTX 4080");
    // The tool reports mebibytes, so 16384 / 1024 gives 16.
    EXPECT_EQ(cards[0].vram_gb, 16.0);
    // The line is split at its last comma and the name trimmed, so a name may hold commas itself.
    EXPECT_EQ(cards[1].name, "Card, with, commas");
    EXPECT_EQ(cards[1].vram_gb, 8.0);
    // The "nounits" in the query is what leaves a bare number after the last comma, and "noheader"
    // keeps a title line out.
    EXPECT_EQ(slurp(tmp / "nvidia-smi.args"), "--query-gpu=name,memory.total --format=csv,noheader,nounits\n");

    const PcInfo pc = this_pc(cards);
    EXPECT_EQ(pc.gpu, "NVIDIA GeForce RTX 4080");  // the first of two equal cards
    EXPECT_EQ(pc.vram_gb, 16.0);
    EXPECT_GE(pc.cores, 1);
    EXPECT_EQ(pc.ram_gb, total_ram_gb());
    ASSERT_TRUE(pc.ram_gb);
    EXPECT_GT(*pc.ram_gb, 0.0);
    EXPECT_EQ(recommended_model(pc), "large-v3");

    // The line is well formed, but an exit code other than 0 makes the whole output count for
    // nothing.
    EXPECT_TRUE(nvidia_gpus({}, script(tmp, "failing", "echo 'A, 8192'\nexit 9\n")).empty());
    EXPECT_TRUE(nvidia_gpus({}, tmp / "absent").empty());
    EXPECT_TRUE(nvidia_gpus({}, script(tmp, "only-bad", "echo 'Card, n/a'\n")).empty());
    // A bare name is refused, so a program of that name elsewhere on the machine can't be started
    // by chance.
    EXPECT_TRUE(nvidia_gpus({}, fs::path("nvidia-smi")).empty());  // never through PATH
    EXPECT_TRUE(nvidia_smi_path().is_absolute() || nvidia_smi_path().empty() ||
                nvidia_smi_path().filename() == "nvidia-smi.exe");
}

TEST(PcDetection, ATimedOutToolIsEndedWithWhatItStarted) {
    NIM_SKIP_ON_WINDOWS("shell scripts stand in for the tool");
    TempDir tmp;
    // The shell starts a second process, writes down its number and waits for it. Ending the shell
    // alone would leave the sleep running for 30 seconds.
    const fs::path slow = script(tmp, "slow", "sleep 30 &\necho $! > \"$0.pid\"\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    // long enough for a loaded machine to start the shell and its child before the time is up
    EXPECT_THROW(run_hidden(slow, {}, 2.0), NimError);
    // Far below the 30 seconds of the sleep, so the call can't have waited for it to finish by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Without the number in the file, slurp() gives "<missing>" and stoll throws, which fails the
    // test here instead of checking a wrong process.
    const long long child = std::stoll(slurp(tmp / "slow.pid"));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(child); }));
    // Ignores the time limit it is given and uses 0.3 seconds, so the test doesn't wait for the
    // usual one. nvidia_gpus turns the error of the timeout into an empty list.
    const HiddenRunner quick = [](const fs::path& p, const std::vector<std::string>& a, double) {
        return run_hidden(p, a, 0.3);
    };
    EXPECT_TRUE(nvidia_gpus(quick, slow).empty());
    EXPECT_EQ(run_hidden(script(tmp, "ok", "echo hi\n"), {}), "hi\n");
}

TEST(PcDetection, AdviceAndDescription) {
    // gpu "" stands for no card, ram < 0 for an unknown memory size.
    struct Row {
        const char* gpu;
        double vram;
        int cores;
        double ram;
        const char* model;
        const char* text;
    };
    // The rows sit on both sides of the limits: 10 GB still gets the largest model and 8 GB
    // doesn't. A card with 0 GB gets the middle one. Whole numbers lose their ".0" in the text,
    // and a memory size of 0 is left out just as an unknown one is.
    const Row rows[] = {
        {"RTX 4080", 16.0, 16, 31.9, "large-v3", "RTX 4080 (16 GB), 16 processor threads, 31.9 GB memory"},
        {"RTX 3080", 10.0, 8, 16.0, "large-v3", "RTX 3080 (10 GB), 8 processor threads, 16 GB memory"},
        {"RTX 3070", 8.0, 8, 0.0, "small.en", "RTX 3070 (8 GB), 8 processor threads"},
        {"GTX", 7.5, 4, -1, "small.en", "GTX (7.5 GB), 4 processor threads"},
        {"Unknown", 0.0, 2, 8.0, "small.en", "Unknown (0 GB), 2 processor threads, 8 GB memory"},
        {"", 4.0, 2, 8.0, "small.en", "no NVIDIA graphics card, 2 processor threads, 8 GB memory"},
        {"", 0.0, 8, -1, "base.en", "no NVIDIA graphics card, 8 processor threads"},
    };
    for (const Row& row : rows) {
        PcInfo pc;
        // An empty text leaves the optional unset, which is how no card differs from a card
        // without a name.
        if (*row.gpu) pc.gpu = row.gpu;
        pc.vram_gb = row.vram;
        pc.cores = row.cores;
        if (row.ram >= 0) pc.ram_gb = row.ram;
        EXPECT_EQ(recommended_model(pc), row.model) << row.text;
        EXPECT_EQ(describe_pc(pc), row.text);
    }

    TempDir tmp;
    PcInfo big;
    big.gpu = "RTX";
    big.vram_gb = 12.0;
    // 12 GB would recommend "large-v3", but it isn't in this folder yet, so the start falls back
    // to the small model. Once its three files exist, the recommendation is followed.
    EXPECT_EQ(starting_model(big, tmp.path()), "base.en");
    const fs::path f = model_folder("large-v3", tmp.path());
    for (const char* name : {"model.bin", "config.json", ".complete"}) put(f / name, "x");
    EXPECT_EQ(starting_model(big, tmp.path()), "large-v3");
    // An empty list that is passed in means no cards.
    EXPECT_EQ(this_pc(std::vector<GpuInfo>{}).gpu, std::nullopt);
}

TEST(PcDetection, DownloadProblems) {
    ASSERT_EQ(PLAIN_PROBLEMS.size(), 6u);
    // Builds the error from an errno value, as the file calls would throw it, so the sentence has
    // to come from the code; the text "write" is the same in all of them.
    const auto os = [](int err) { return fs::filesystem_error("write", std::error_code(err, std::generic_category())); };
    struct Row {
        const char* what;
        std::function<void()> raise;
        std::size_t sentence;
    };
    // The first row has "damaged" in its text and still gets sentence 0, so the type of the error
    // counts before its words. The second row shows that the word is found whatever its capitals.
    const std::vector<Row> rows = {
        {"folder in use", [] { throw FolderInUse("an old copy ... damaged"); }, 0},
        {"damaged", [] { throw NimError("a GPU pack download was DAMAGED; try again"); }, 1},
        {"network", [] { throw NetworkError("Operation timed out after 30000 milliseconds"); }, 2},
        {"disk full", [&] { throw os(ENOSPC); }, 3},
        {"access denied", [&] { throw os(EACCES); }, 4},
        {"not permitted", [&] { throw os(EPERM); }, 4},
        {"other os error", [&] { throw os(EIO); }, 5},
        {"no model file", [] { throw NimError("a/b has no model.bin"); }, 5},
        {"unexpected", [] { throw std::logic_error("x"); }, 5},
        {"cancelled", [] { throw Cancelled(); }, 5},
    };
    for (const Row& r : rows) {
        try {
            r.raise();
        } catch (const std::exception& e) {
            // The error arrives as a plain std::exception, so download_problem has to find out the
            // real type by itself, as it does for a caller that catches everything.
            EXPECT_EQ(download_problem(e), PLAIN_PROBLEMS[r.sentence]) << r.what;
        }
    }
}

}  // namespace
