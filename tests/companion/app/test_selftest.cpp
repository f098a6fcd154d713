// The built executable's speech self-test, run as a user runs it: against a local HTTPS
// model hub serving a tiny model folder (the real speech engine and voice-activity weights).
// The window check is in test_selftest_ui_linux.cpp.
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_process.hpp"
#include "pc_models.hpp"
#include "pc_selftest.hpp"
#include "selftest_rig.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nim::Json;
using nim::test::keys;
using nim::test::Outcome;
using nim::test::Reply;
using nim::test::run_companion;
using nim::test::TempDir;
using nim::test::TlsServer;
using nim::test::tone_wav;
namespace fs = std::filesystem;

// Checks the self-test's error texts directly, then runs the program through run_companion and
// judges it by exit code, log and result document. For each test the SelfTest fixture writes a
// tiny model, publishes its files on hub_ and stores a WAV; speech passes the hub's address and
// certificate to the program through the environment. The downloaded model lands beside the
// result, so repeating a folder name reuses it and a new name downloads again. Because fields are
// written in a fixed order, the last one present tells how far a run came.
TEST(SelfTestTrace, NamesTheStepTheKindAndEveryCause) {
    try {
        try {
            throw nim::NetworkError("connection refused");
        } catch (...) {
            // Wraps the network error as the cause of a new one. error_line names just the outer
            // error, while trace goes on to the inner one and adds a "caused by" line.
            std::throw_with_nested(std::runtime_error("the file list didn't come"));
        }
    } catch (...) {
        const auto error = std::current_exception();
        EXPECT_EQ(nim::pc_selftest::error_line(error), "runtime_error: the file list didn't come");
        EXPECT_EQ(nim::pc_selftest::trace("download", error),
                  "failed at: download\nruntime_error: the file list didn't come\ncaused by: NetworkError: connection refused");
    }
    try {
        // An int has neither a what() text nor a nested cause, so the fixed wording has to stand
        // in.
        throw 7;
    } catch (...) {
        EXPECT_EQ(nim::pc_selftest::error_line(std::current_exception()), "unknown error: no message");
    }
}

// The order matters: results are compared with it as a sequence, and failed_after takes its
// beginning.
const std::vector<std::string> ALL_SPEECH_FIELDS = {"model", "download_s", "microphones", "gpu",
                                                    "load_s", "device",     "text",        "transcribe_s"};

// The fields up to and including last, then error and traceback.
std::vector<std::string> failed_after(const std::string& last) {
    std::vector<std::string> out;
    if (!last.empty()) {
        const auto end = std::find(ALL_SPEECH_FIELDS.begin(), ALL_SPEECH_FIELDS.end(), last);
        // Includes last itself: "model" gives model, error, traceback. last must be empty or one
        // of the listed names, since the copy ends one past the place where it was found.
        out.assign(ALL_SPEECH_FIELDS.begin(), end + 1);
    }
    out.push_back("error");
    out.push_back("traceback");
    return out;
}

class SelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        nim::speech::testing::write_tiny_model(tmp_ / "tiny", nim::speech::testing::TinySpec{});
        // Kept in memory so that a test can publish an altered copy without touching the good
        // files.
        for (const auto& e : fs::directory_iterator(tmp_ / "tiny"))
            files_[e.path().filename().string()] = nim::read_file(e.path()).value_or("");
        serve(files_);
        nim::write_file_atomic(tmp_ / "speech.wav", tone_wav(false));
    }

    void serve(const std::map<std::string, std::string>& files) {
        Json list = Json::array();
        for (const auto& [name, body] : files) {
            // The size comes from the body being served, so a shortened file still agrees with its
            // list entry and the fault shows up on loading, not on download.
            list.push_back({{"type", "file"}, {"path", name}, {"size", body.size()}});
            hub_.route("/" + repo() + "/resolve/main/" + name, Reply{200, body});
        }
        hub_.route("/api/models/" + repo() + "/tree/main", Reply{200, list.dump()});
    }

    static std::string repo() { return nim::model("base.en")->repo; }

    // The speech self-test with its result in folder (made fresh) of the temporary folder.
    Outcome speech(const std::string& folder, std::vector<std::string> extra = {},
                   const std::string& hub_url = "") {
        // The home folder is shared by the runs of a test, but the result folder is chosen by the
        // caller, which decides whether an earlier download is found.
        const fs::path dir = tmp_ / folder;
        fs::create_directories(dir);
        std::vector<std::string> args = {"--self-test", (tmp_ / "speech.wav").string(), (dir / "result.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_companion(tmp_ / "home", args,
                             {{"NIMBREL_TEST_HUB_URL", hub_url.empty() ? hub_.url("") : hub_url},
                              {"NIMBREL_TEST_CA_FILE", hub_.ca_file().string()}},
                             dir / "result.json");
    }

    int downloads() const {
        int n = 0;
        // Counts requests for the model weights alone, so the file list and the smaller files
        // don't disturb the number.
        for (const auto& r : hub_.requests()) n += r.path.find("/resolve/main/model.bin") != std::string::npos;
        return n;
    }

    // Declared before hub_, which is built in this folder and must be destroyed before it.
    TempDir tmp_;
    TlsServer hub_{tmp_.path()};
    std::map<std::string, std::string> files_;
};

TEST_F(SelfTest, SpeechDownloadsOnceLoadsAndTranscribes) {
    const Outcome first = speech("run");
    ASSERT_EQ(first.code, 0) << first.log;
    EXPECT_EQ(keys(first.doc), ALL_SPEECH_FIELDS) << first.doc.dump(2);
    EXPECT_EQ(first.doc["model"], "base.en");
    EXPECT_EQ(first.doc["device"], "cpu");
    EXPECT_TRUE(first.doc["microphones"].is_number_integer());
    EXPECT_TRUE(first.doc["text"].is_string());
    EXPECT_TRUE(first.doc["gpu"].is_null()) << "no NVIDIA card here";
    EXPECT_TRUE(nim::is_installed("base.en", tmp_ / "run" / "self-test-models"));
    EXPECT_EQ(downloads(), 1);
    // Reads the raw text because a parsed document no longer shows the indentation.
    const std::string text = nim::read_file(tmp_ / "run" / "result.json").value_or("");
    EXPECT_EQ(text.rfind("{\n  \"model\": \"base.en\",\n  \"download_s\": ", 0), 0u) << "indented by 2, in order";

    const Outcome again = speech("run");
    ASSERT_EQ(again.code, 0) << again.log;
    EXPECT_EQ(downloads(), 1) << "the model in self-test-models is not fetched again";
    // With nothing to fetch, the download step is still timed and reported, but must be short.
    EXPECT_LT(again.doc["download_s"].get<double>(), 0.5);
}

TEST_F(SelfTest, SpeechFailuresKeepTheFieldsReached) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> extra;
        bool hub_down;
        std::string error;  // the start of the error line
        std::string last;   // the last field set before the failure
    };
    // The cases share one fixture and their changes stay, so the order counts. The WAV cases need
    // an intact model to get as far as "device" and come first. The garbage WAV remains
    // afterwards, but the later cases stop at "model" or "gpu", before it matters.
    const std::vector<Case> cases = {
        {"a WAV that is not 16-bit PCM",
         [this] { nim::write_file_atomic(tmp_ / "speech.wav", tone_wav(true)); }, {}, false,
         "LocalWhisperError: Only 16-bit PCM WAV files are supported", "device"},
        {"a WAV of garbage",
         [this] { nim::write_file_atomic(tmp_ / "speech.wav", std::string(300, 'x')); }, {}, false,
         "LocalWhisperError: ", "device"},
        {"an unknown model", [] {}, {"tiny"}, false, "NimError: unknown model 'tiny'", "model"},
        {"a damaged model.bin",
         [this] {
             auto damaged = files_;
             damaged["model.bin"] = damaged["model.bin"].substr(0, 100);
             serve(damaged);
         },
         {}, false, "runtime_error: model didn't load: ", "gpu"},
        {"the hub stopped", [] {}, {}, true, "NetworkError: ", "model"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::string down;
        if (c.hub_down) {
            const fs::path folder = tmp_ / ("gone" + std::to_string(n));
            fs::create_directories(folder);
            // The server ends with this block, so its address is well formed but nobody answers
            // there when the program runs.
            TlsServer gone{folder};
            down = gone.url("");
        }
        // A new folder per case makes the program download again; with a reused one, the damaged
        // model would not be fetched.
        const Outcome o = speech("case" + std::to_string(n++), c.extra, down);
        EXPECT_EQ(o.code, 1) << o.log;
        EXPECT_EQ(keys(o.doc), failed_after(c.last)) << o.doc.dump(2);
        const std::string error = o.doc.value("error", "");
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(o.doc.value("traceback", "").find(error), std::string::npos) << "the trace holds the error";
        EXPECT_NE(o.log.find("Self-test failed: " + error), std::string::npos) << o.log;
    }
}

TEST_F(SelfTest, OptionsWithoutTheirArgumentsAndUnwritableResults) {
    const fs::path home = tmp_ / "home";
    // Too few arguments end with code 2 and a usage line, apart from code 1 for a self-test that
    // ran and failed.
    const Outcome usage = run_companion(home, {"--self-test", "speech.wav"}, {}, tmp_ / "none.json");
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.log.find("Usage: --self-test WAV RESULT [MODEL]"), std::string::npos) << usage.log;
    const Outcome ui_usage = run_companion(home, {"--ui-test"}, {}, tmp_ / "none.json");
    EXPECT_EQ(ui_usage.code, 2);
    EXPECT_NE(ui_usage.log.find("Usage: --ui-test RESULT"), std::string::npos) << ui_usage.log;

    const fs::path nowhere = tmp_ / "missing" / "result.json";
    const Outcome o = run_companion(home, {"--self-test", (tmp_ / "speech.wav").string(), nowhere.string()},
                                    {{"NIMBREL_TEST_HUB_URL", hub_.url("")}}, nowhere);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.log.find("Could not write the self-test result " + nowhere.string()), std::string::npos) << o.log;
    EXPECT_FALSE(fs::exists(tmp_ / "missing")) << "nothing is made in a folder that isn't there";
    // The unwritable result is noticed before the download starts, so no model is fetched for a
    // run that could not report.
    EXPECT_EQ(downloads(), 0);
}

// ---- the window self-test ----

}  // namespace
