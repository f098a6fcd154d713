// Model choice on the PC: real tiny model folders loaded by the real engine; the graphics
// card is the platform part faked here, by a library that fails or succeeds by device and can
// hold a load open so each step can be watched.
#include "pc_engine_rig.hpp"

#include "nim_log.hpp"
#include "nim_thread.hpp"
#include "speech_engine.hpp"

#include <condition_variable>
#include <set>
#include <thread>

namespace nim {
namespace {

using test::EngineRig;

// Loads run the real engine, which takes seconds under the sanitizers on a busy machine.
bool eventually_loaded(const std::function<bool()>& done, double seconds = 60.0) {
    return test::eventually(done, seconds);
}

// A model folder loaded by the real engine; these tests never transcribe with it.
class LoadedFolder : public SpeechModel {
public:
    explicit LoadedFolder(const std::string& folder) : whisper_(folder, "cpu", "int8") {}
    std::vector<SpeechSegment> transcribe(const std::vector<float>&, const SpeechOptions&) override { return {}; }

private:
    speech::SpeechModel whisper_;
};

class CardLibrary : public SpeechLibrary {
public:
    struct Build {
        std::string id, device, compute_type, thread;
    };
    // The loads' time passes on this clock (none: no time passes).
    void set_clock(FakeClock* clock) { clock_ = clock; }

    std::shared_ptr<SpeechModel> build(const std::string& location, const std::string& device,
                                       const std::string& compute_type) const override {
        std::string id = fs::path(location).filename().string();
        id = id.substr(std::string(LOCAL_MODEL_REPO_PREFIX).size());
        {
            std::unique_lock lock(mutex_);
            builds_.push_back({id, device, compute_type, current_thread_name()});
            loading_.insert(id);
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_.count(id); });
            loading_.erase(id);
            ++ended_;
            cv_.notify_all();
        }
        if (FakeClock* c = clock_.load()) c->advance(device == "cuda" ? card_seconds : cpu_seconds);
        if (device == "cuda" && card_fails) throw std::runtime_error("CUDA failed with error out of memory");
        return std::make_shared<LoadedFolder>(location);  // the card's model is the processor's here
    }

    void hold(const std::string& id) {
        std::lock_guard lock(mutex_);
        held_.insert(id);
    }
    void release(const std::string& id) {
        std::lock_guard lock(mutex_);
        held_.erase(id);
        cv_.notify_all();
    }
    // Waits until a load of id is held open in here.
    bool loading(const std::string& id) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return loading_.count(id) > 0; });
    }
    bool ended(int n) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ >= n; });
    }
    std::vector<Build> builds() const {
        std::lock_guard lock(mutex_);
        return builds_;
    }
    std::vector<std::string> built_ids() const {
        std::vector<std::string> out;
        for (const auto& b : builds()) out.push_back(b.id + "@" + b.device);
        return out;
    }

    std::atomic<bool> card_fails{false};
    double card_seconds = 0.0, cpu_seconds = 0.0;

private:
    std::atomic<FakeClock*> clock_{nullptr};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<Build> builds_;
    mutable std::set<std::string> loading_;
    std::set<std::string> held_;
    mutable int ended_ = 0;
};

struct ModelRig {
    explicit ModelRig(const std::string& chosen, std::vector<std::string> installed, double shutdown_wait = 30.0)
        : rig([&](PCVoiceChatOptions& o) {
              o.model_id = chosen;
              o.use_gpu = [] { return true; };
              o.gpu_pack_installed = [] { return true; };
              o.cuda_usable = [] { return true; };
              o.speech_library = library;
              o.upgrade_shutdown_wait_seconds = shutdown_wait;
          }, false) {
        library->set_clock(&rig.clock);
        for (const auto& id : installed) test::install_model(rig.models(), id);
        rig.make();
    }
    PCVoiceChat& e() { return *rig.engine; }
    // The window's look: model in use, loading, filling in, device.
    std::tuple<std::optional<std::string>, bool, std::optional<std::string>, std::string> seen() {
        const auto use = e().model_in_use();
        return {use->model ? use->id : std::nullopt, e().model_loading.load(), e().pc_filling_in(), use->device};
    }
    void settled() {
        ASSERT_TRUE(eventually_loaded([&] { return !e().pc_upgrading(); }));
    }

    std::shared_ptr<CardLibrary> library = std::make_shared<CardLibrary>();
    EngineRig rig;
};

using Seen = std::tuple<std::optional<std::string>, bool, std::optional<std::string>, std::string>;
const std::nullopt_t none = std::nullopt;

TEST(PCVoiceChat, WhatTheWindowSeesWhileFastFillsIn) {
    ModelRig m("small.en", {"base.en", "small.en"});
    EXPECT_EQ(m.seen(), (Seen{none, false, none, "cpu"}));

    m.library->hold("base.en");
    m.library->hold("small.en");
    LogCapture log;
    std::thread job([&] { EXPECT_TRUE(m.e().preload_model()) << m.e().model_load_error.get().value_or(""); });
    ASSERT_TRUE(m.library->loading("base.en"));
    EXPECT_EQ(m.seen(), (Seen{none, true, none, "cuda"}));
    m.library->release("base.en");

    ASSERT_TRUE(m.library->loading("small.en"));
    job.join();  // the caller does not wait for the bigger model
    EXPECT_EQ(m.seen(), (Seen{"base.en", false, "small.en", "cuda"}));
    EXPECT_EQ(m.e().pc_upgrading(), "small.en");
    EXPECT_EQ(m.e().local_model_name(), "base.en");
    EXPECT_EQ(m.library->builds().back().thread, "NimPCModelUpgrade");

    m.library->release("small.en");
    m.settled();
    EXPECT_EQ(m.seen(), (Seen{"small.en", false, none, "cuda"}));
    EXPECT_TRUE(eventually_loaded([&] { return log.has_line("Now using small.en"); }));
    EXPECT_TRUE(log.has_line("Speech model base.en loaded on the graphics card in 0.0 s"));
    EXPECT_EQ(m.library->built_ids(), (std::vector<std::string>{"base.en@cuda", "small.en@cuda"}));
}

TEST(PCVoiceChat, AFailedUpgradeLeavesFastWithAPopUp) {
    ModelRig m("small.en", {"base.en", "small.en"});
    test::damage_model(m.rig.models(), "small.en");
    LogCapture log;
    EXPECT_TRUE(m.e().preload_model());
    m.settled();
    EXPECT_EQ(m.seen(), (Seen{"base.en", false, none, "cuda"}));
    EXPECT_EQ(m.e().pc_failed_models(), std::set<std::string>{"small.en"});
    EXPECT_TRUE(eventually_loaded([&] { return !m.rig.popups().empty(); }));
    EXPECT_EQ(m.rig.popups().back(), (std::pair<std::string, std::string>{"Balanced couldn't start on this PC", "Using Fast."}));
    EXPECT_TRUE(log.contains("Speech model small.en didn't load: "));
    EXPECT_TRUE(log.contains("; staying on Fast"));
    EXPECT_FALSE(m.e().pc_gpu_failed());  // no processor retry for a big model
    EXPECT_EQ(m.e().model_load_error.get(), std::nullopt);

    // Not tried again by the next press; choosing it again retries it.
    EXPECT_TRUE(m.e().preload_model());
    EXPECT_EQ(m.library->builds().size(), 2u);
    test::install_model(m.rig.models(), "small.en");
    EXPECT_TRUE(m.e().set_model_size("small.en"));
    EXPECT_TRUE(m.e().pc_failed_models().empty());
    EXPECT_TRUE(eventually_loaded([&] { return m.e().pc_model_in_use() == "small.en"; }));
}

TEST(PCVoiceChat, ImmediateLoads) {
    struct Case {
        const char* name;
        std::string chosen;
        std::vector<std::string> installed;
        std::optional<std::string> in_use;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"Fast chosen", "base.en", {"base.en", "small.en"}, "base.en", none},
        {"no Fast to fill in", "small.en", {"small.en"}, "small.en", none},
        {"nothing installed", "small.en", {}, none, "The small.en speech model isn't downloaded yet"},
    };
    for (const auto& c : cases) {
        ModelRig m(c.chosen, c.installed);
        m.library->hold(c.chosen);
        std::thread job([&] { m.e().preload_model(); });
        if (c.in_use) {
            ASSERT_TRUE(m.library->loading(c.chosen)) << c.name;
            EXPECT_TRUE(m.e().model_loading) << c.name;  // on the caller's thread
            m.library->release(c.chosen);
        }
        job.join();
        EXPECT_EQ(m.e().pc_model_in_use(), c.in_use) << c.name;
        EXPECT_EQ(m.e().model_load_error.get(), c.error) << c.name;
        EXPECT_EQ(m.e().pc_upgrading(), none) << c.name;
        EXPECT_EQ(m.library->builds().size(), c.in_use ? 1u : 0u) << c.name;
        // A model that isn't there is no failure of the card.
        EXPECT_FALSE(m.e().pc_gpu_failed()) << c.name;
    }
}

TEST(PCVoiceChat, ADamagedFolderKeepsTheModelInUse) {
    ModelRig m("base.en", {"base.en", "small.en"});
    m.library->card_fails = true;
    ASSERT_TRUE(m.e().preload_model());
    // Fast itself is damaged now: the next load of it fails for real, even on the processor.
    m.e().pc_reload();
    test::damage_model(m.rig.models(), "base.en");
    LogCapture log;
    EXPECT_FALSE(m.e().preload_model());
    ASSERT_TRUE(m.e().model_load_error.get());
    EXPECT_TRUE(log.contains("Failed to load model base.en: "));
    EXPECT_EQ(m.e().pc_model_in_use(), none);

    // With a model in use, a failed immediate load leaves it standing.
    test::install_model(m.rig.models(), "base.en");
    ASSERT_TRUE(m.e().preload_model());
    fs::remove_all(model_folder("base.en", m.rig.models()));
    test::install_model(m.rig.models(), "large-v3");
    test::damage_model(m.rig.models(), "large-v3");
    m.e().set_model_size("large-v3");  // Fast is gone: no fill-in, an immediate load
    EXPECT_EQ(m.e().pc_model_in_use(), "base.en");
    EXPECT_TRUE(m.e().model_load_error.get());
}

TEST(PCVoiceChat, ACardFailureFallsBackToTheProcessorUntilAReload) {
    ModelRig m("small.en", {"base.en", "small.en"});
    m.library->card_fails = true;
    m.library->card_seconds = 0.26;
    m.library->cpu_seconds = 1.0;
    LogCapture log;
    ASSERT_TRUE(m.e().preload_model());
    EXPECT_TRUE(log.has_line(
        "Loading base.en on the graphics card failed (CUDA failed with error out of memory); using the processor"));
    EXPECT_TRUE(m.e().pc_gpu_failed());
    m.settled();
    EXPECT_EQ(m.e().device_in_use(), "cpu");
    // the card attempt counts into the processor load's time
    EXPECT_EQ(m.e().pc_load_seconds().at("base.en"), 1.3);
    EXPECT_TRUE(log.has_line("Speech model base.en loaded on the processor in 1.3 s"));
    EXPECT_EQ(m.e().pc_model_in_use(), "small.en");  // the upgrade went straight to the processor
    EXPECT_EQ(m.library->built_ids(), (std::vector<std::string>{"base.en@cuda", "base.en@cpu", "small.en@cpu"}));

    m.e().pc_reload();
    EXPECT_FALSE(m.e().pc_gpu_failed());
    EXPECT_EQ(m.e().pc_model_in_use(), none);
    m.library->card_fails = false;
    ASSERT_TRUE(m.e().preload_model());
    EXPECT_EQ(m.library->builds().at(3).device, "cuda");
    EXPECT_EQ(m.e().device_in_use(), "cuda");
    m.settled();
}

TEST(PCVoiceChat, ChoicesWhileModelsAreInUseOrLoading) {
    ModelRig m("small.en", {"base.en", "small.en", "large-v3"});
    m.library->hold("small.en");
    ASSERT_TRUE(m.e().preload_model());
    ASSERT_TRUE(m.library->loading("small.en"));

    // Accurate while Fast fills in for Balanced: Fast stays, Accurate waits for Balanced's load.
    m.library->hold("large-v3");
    EXPECT_TRUE(m.e().set_model_size("large-v3"));
    EXPECT_EQ(m.e().pc_upgrading(), "large-v3");
    EXPECT_EQ(m.e().pc_filling_in(), "large-v3");
    EXPECT_EQ(m.e().local_model_name(), "base.en");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m.library->builds().size(), 2u);  // big loads one at a time
    m.library->release("small.en");
    ASSERT_TRUE(m.library->loading("large-v3"));
    EXPECT_EQ(m.e().pc_model_in_use(), "base.en");  // Balanced was dropped
    m.library->release("large-v3");
    m.settled();
    EXPECT_TRUE(eventually_loaded([&] { return m.e().local_model_name() == "large-v3"; }));

    // The model in use again: nothing loads.
    EXPECT_TRUE(m.e().set_model_size("large-v3"));
    EXPECT_EQ(m.library->builds().size(), 3u);

    // Fast while Accurate is in use: Accurate goes, Fast loads at once ("base" is Fast).
    EXPECT_TRUE(m.e().set_model_size("base"));
    EXPECT_EQ(m.e().model_size.get(), "base.en");
    EXPECT_EQ(m.e().pc_model_in_use(), "base.en");
    EXPECT_EQ(m.library->builds().back().id, "base.en");
    EXPECT_EQ(m.e().pc_filling_in(), none);
}

TEST(PCVoiceChat, TheWindowNeverSeesHalfASwap) {
    ModelRig m("small.en", {"base.en", "small.en", "large-v3"});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread window([&] {
        while (!stop) {
            const auto use = m.e().model_in_use();
            if ((use->model != nullptr) != use->id.has_value()) ++torn;
            (void)m.e().pc_filling_in();
            (void)m.e().local_model_name();
            ++reads;
            std::this_thread::yield();  // leaves the swaps a core on a busy machine
        }
    });
    for (const char* id : {"small.en", "large-v3", "base.en", "small.en"}) {
        EXPECT_TRUE(m.e().set_model_size(id));
        EXPECT_TRUE(m.e().preload_model());
        m.settled();
    }
    m.e().pc_reload();
    EXPECT_TRUE(m.e().preload_model());
    m.settled();
    stop = true;
    window.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(m.e().pc_model_in_use(), "small.en");
}

TEST(PCVoiceChat, AChoiceBeforeAnyLoadIsTakenByTheNextLoad) {
    ModelRig m("base.en", {"base.en"});
    EXPECT_TRUE(m.e().set_model_size("small.en"));  // still downloading
    EXPECT_TRUE(m.library->builds().empty());
    ASSERT_TRUE(m.e().preload_model());
    EXPECT_EQ(m.e().pc_model_in_use(), "base.en");
    EXPECT_EQ(m.e().pc_filling_in(), "small.en");
    EXPECT_EQ(m.e().pc_upgrading(), none);  // nothing to upgrade to yet

    test::install_model(m.rig.models(), "small.en");  // the download finished
    EXPECT_TRUE(m.e().set_model_size("small.en"));
    EXPECT_TRUE(eventually_loaded([&] { return m.e().pc_model_in_use() == "small.en"; }));
    m.settled();
}

TEST(PCVoiceChat, TranscriptionIsMarkedWhileItRuns) {
    EngineRig rig;
    test::install_model(rig.models(), "base.en");
    std::vector<bool> during;
    rig.model->during = [&] { during.push_back(rig.engine->pc_transcribing()); };
    const std::vector<std::int16_t> audio(16000, 1000);
    rig.engine->sample_rate = 16000;
    rig.engine->transcribe_audio(std::span<const std::int16_t>(audio));
    EXPECT_EQ(during, std::vector<bool>{true});
    EXPECT_FALSE(rig.engine->pc_transcribing());

    rig.model->fail = true;
    EXPECT_THROW(rig.engine->transcribe_audio(std::span<const std::int16_t>(audio)), std::exception);
    EXPECT_FALSE(rig.engine->pc_transcribing());
}

TEST(PCVoiceChat, ShutdownLeavesNoThreadBehindAnUpgradeStillLoading) {
    std::shared_ptr<CardLibrary> library;
    {
        ModelRig m("small.en", {"base.en", "small.en"}, 0.05);
        library = m.library;
        m.library->hold("small.en");
        ASSERT_TRUE(m.e().preload_model());
        ASSERT_TRUE(m.library->loading("small.en"));
        LogCapture log;
        m.rig.engine.reset();  // the bounded wait ends; the load goes on alone
        EXPECT_TRUE(log.has_line("Speech model upgrade still loading at shutdown; it ends on its own"));
    }
    library->set_clock(nullptr);
    library->release("small.en");
    EXPECT_TRUE(library->ended(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread's last steps touch only its own
}

}  // namespace
}  // namespace nim
