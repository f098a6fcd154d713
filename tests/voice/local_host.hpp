#pragma once
// A small host for the transcription step (the voice service's members it uses) and a speech
// library double that records what it was asked.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nim_local.hpp"
#include "nim_thread.hpp"
#include "test_support.hpp"

namespace nim::test {

struct FakeModel : SpeechModel {
    std::string location;
    std::vector<SpeechSegment> segments;
    std::function<void()> on_transcribe;  // may throw
    std::vector<SpeechOptions> calls;
    std::vector<std::vector<float>> audio;

    std::vector<SpeechSegment> transcribe(const std::vector<float>& samples, const SpeechOptions& options) override {
        calls.push_back(options);
        audio.push_back(samples);
        if (on_transcribe) on_transcribe();
        return segments;
    }
};

class FakeLibrary : public SpeechLibrary {
public:
    struct Build {
        std::string location, device, compute_type, thread;
    };

    std::shared_ptr<SpeechModel> build(const std::string& location, const std::string& device,
                                       const std::string& compute_type) const override {
        std::unique_lock lock(mutex_);
        builds_.push_back({location, device, compute_type, current_thread_name()});
        ++in_flight_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --in_flight_;
        if (location.find("broken") != std::string::npos) throw LocalWhisperError("no model at " + location);
        auto m = std::make_shared<FakeModel>();
        m->location = location;
        m->segments = segments;
        return m;
    }

    std::vector<Build> builds() const {
        std::lock_guard lock(mutex_);
        return builds_;
    }
    // While closed, builds wait inside the library.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait_in_flight(int n) const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return in_flight_ >= n; });
    }

    std::vector<SpeechSegment> segments{{" Hello there.", 0.1, -0.3}};

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<Build> builds_;
    mutable int in_flight_ = 0;
    bool open_ = true;
};

struct Diagnostic {
    std::string name;
    std::optional<std::string> error;
};

class LocalHost : public LocalWhisperMixin {
public:
    LocalHost() {
        library = std::make_shared<FakeLibrary>();
        speech_library = library;
        preset = Json{{"name", "World of Warcraft"}, {"context_file", "wow_context.json"}};
        sample_rate = 16000;
        context_file = nim::test::build_dir() / "no-such-folder" / "wow_context.json";
    }
    ~LocalHost() override { join_background_load(); }

    void _report_diagnostic(std::string_view name, const std::optional<std::string>& error) override {
        std::lock_guard lock(mutex_);
        diagnostics_.push_back({std::string(name), error});
    }
    bool _local_test_mode_on() override { return test_mode; }

    std::vector<Diagnostic> diagnostics() const {
        std::lock_guard lock(mutex_);
        return diagnostics_;
    }
    FakeModel& loaded() { return static_cast<FakeModel&>(*model.get()); }

    std::shared_ptr<FakeLibrary> library;
    bool test_mode = false;

private:
    mutable std::mutex mutex_;
    std::vector<Diagnostic> diagnostics_;
};

}  // namespace nim::test
