// Which speech model transcribes on the PC, on which device, and when it loads. Fast fills
// in at once while a bigger chosen model loads in the background, so a player can talk
// right away; the bigger model is swapped in when its load ends.
//
// Lock order: the switch lock, then the voice service's model lock. The upgrade's load holds
// neither, so turns go on with Fast meanwhile.
#include "pc_engine.hpp"

#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"
#include "pc_models.hpp"

#include <chrono>
#include <exception>

namespace nim {

// One load as worked out by plan_load before anything is built. A filled error makes upgrade_body
// skip the build and hand the text to upgrade_end as a failed load.
struct PCVoiceChat::LoadPlan {
    std::string location;  // the model's folder
    std::string device;
    std::string compute_type;
    double started = 0.0;  // monotonic
    std::string error;     // why the load can't even start
};

namespace {

// Rethrowing is the way to get at the message of a caught exception of unknown type. Something
// thrown that is not a std::exception has no text, so it gets a fixed one.
std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// ---- the record the window reads ----

void PCVoiceChat::set_in_use(std::shared_ptr<SpeechModel> m, std::optional<std::string> id,
                             std::optional<std::string> device) {
    // Writers take turns here because each one builds the new record from the current one. Without
    // the lock, set_device running at the same moment could put back a model that was just
    // replaced. Readers load the finished record without this lock.
    std::lock_guard lock(in_use_write_);
    const auto now = in_use_.load();
    // The model pointer is copied into the record, since the next line moves it away. No device
    // given keeps the one already recorded, which is how pc_reload empties the model without
    // losing the device.
    auto next = std::make_shared<PcModelInUse>(PcModelInUse{m, std::move(id), device ? *device : now->device});
    model.set(std::move(m));
    in_use_.store(std::move(next));
}

void PCVoiceChat::set_device(const std::string& device) {
    std::lock_guard lock(in_use_write_);
    // Model and id are carried over, so only the device changes in the new record.
    const auto now = in_use_.load();
    in_use_.store(std::make_shared<const PcModelInUse>(PcModelInUse{now->model, now->id, device}));
}

std::optional<std::string> PCVoiceChat::pc_upgrading() const {
    // The read-outs return copies made under the facts lock, so a caller can go through them while
    // an upgrade thread changes the originals.
    std::lock_guard lock(facts_mutex_);
    return upgrading_;
}

std::set<std::string> PCVoiceChat::pc_failed_models() const {
    std::lock_guard lock(facts_mutex_);
    return failed_;
}

std::map<std::string, double> PCVoiceChat::pc_load_seconds() const {
    std::lock_guard lock(facts_mutex_);
    return load_seconds_;
}

bool PCVoiceChat::chosen_failed(const std::string& id) const {
    std::lock_guard lock(facts_mutex_);
    return failed_.count(id) > 0;
}

// ---- device, folder and one load ----

std::pair<std::string, std::string> PCVoiceChat::_whisper_device() {
    // Stays false unless every test below passes. They run left to right and stop at the first no,
    // so with the card switched off or after an earlier failed load the pack and the card are not
    // looked at.
    bool card = false;
    try {
        card = pc_.use_gpu && pc_.use_gpu() && !gpu_failed_.load() && pc_.gpu_pack_installed() && pc_.cuda_usable();
    } catch (const std::exception& e) {
        // A check that throws counts as no card, so loading goes on with the processor instead of
        // failing.
        log_line(std::string("Graphics card check failed, using the processor: ") + e.what());
        card = false;
    }
    const std::string device = card ? "cuda" : "cpu";
    // Recorded while planning, before any model is built, so the window's record can name the new
    // device while the old model is still in use.
    set_device(device);
    return card ? std::pair<std::string, std::string>{"cuda", "float16"} : std::pair<std::string, std::string>{"cpu", "int8"};
}

std::string PCVoiceChat::_model_location(const std::string& model_id) {
    // Throws for a missing model, so a load ends here with a clear message before the library sees
    // the folder.
    if (!is_installed(model_id, pc_.models_root))
        throw LocalWhisperError("The " + model_id + " speech model isn't downloaded yet");
    // as text that the speech library turns back into the same path on every system
    return path_utf8(model_folder(model_id, pc_.models_root));
}

PCVoiceChat::LoadPlan PCVoiceChat::plan_load(const std::string& id) {
    LoadPlan plan;
    auto [device, compute_type] = _whisper_device();
    plan.device = device;
    plan.compute_type = compute_type;
    // The clock starts after the device checks, so the reported seconds leave them out.
    plan.started = clock().monotonic();
    // A model that isn't there is no failure of the card: looked up before any device is tried.
    plan.location = _model_location(id);
    return plan;
}

std::shared_ptr<SpeechModel> PCVoiceChat::build(const std::shared_ptr<const SpeechLibrary>& library,
                                                const LoadPlan& plan, const std::string& device,
                                                const std::string& compute_type) {
    // Both empty cases become exceptions. Callers then have a single way a load fails and never
    // put an empty model in use.
    if (!library) throw LocalWhisperError("no speech library");
    auto built = library->build(plan.location, device, compute_type);
    if (!built) throw LocalWhisperError("the speech library gave no model");
    return built;
}

void PCVoiceChat::finish_load(const std::string& id, const LoadPlan& plan, const std::string& device) {
    // Measured from the plan's start: 100.0 to 103.26 is kept as 3.3 seconds. After a retry on the
    // processor this includes the time the failed try on the card took.
    const double seconds = py_round(clock().monotonic() - plan.started, 1);
    {
        std::lock_guard lock(facts_mutex_);
        load_seconds_[id] = seconds;
    }
    log_line("Speech model " + id + " loaded on the " + (device == "cuda" ? "graphics card" : "processor") + " in " +
             format_float(seconds) + " s");
}

PCVoiceChat::Loaded PCVoiceChat::new_model(const std::string& id, bool cpu_retry) {
    const LoadPlan plan = plan_load(id);
    std::string device = plan.device;
    std::shared_ptr<SpeechModel> built;
    try {
        built = build(speech_library, plan, plan.device, plan.compute_type);
    } catch (const std::exception& e) {
        // Already on the processor there is nothing left to fall back to, so the error goes to the
        // caller. The same happens when no retry was asked for.
        if (plan.device == "cpu" || !cpu_retry) throw;
        log_line("Loading " + id + " on the graphics card failed (" + e.what() + "); using the processor");
        // Must be set before the device is asked for again, or _whisper_device would pick the card
        // once more. Later loads skip the card too; pc_reload clears the mark.
        gpu_failed_ = true;
        const auto [again, compute_type] = _whisper_device();
        device = again;
        // Only the device and number type change; the folder found by the first plan is used
        // again.
        built = build(speech_library, plan, again, compute_type);
    }
    finish_load(id, plan, device);
    return {std::move(built), device};
}

// ---- having a model ready ----

bool PCVoiceChat::fill_in_possible() {
    // Fast can stand in only when something else is chosen and Fast itself is downloaded.
    // Otherwise _load_model loads the choice directly and the caller waits for it.
    return model_size.get() != FAST_MODEL && is_installed(FAST_MODEL, pc_.models_root);
}

bool PCVoiceChat::_load_model() {
    // pc_start_upgrade and the caller's steps below share this lock, and pc_start_upgrade takes it
    // again on the same thread, so it has to be one that allows re-entry.
    std::lock_guard lock(_pc_switch_lock);
    const auto now = model_in_use();
    const std::string chosen = model_size.get();
    // Both are tested, because an emptied record has no model.
    if (now->model && now->id == chosen) return true;
    if (fill_in_possible()) {
        // With a bigger model chosen and nothing loaded, Fast is loaded here and the choice starts
        // in the background. If Fast is already in use, only the upgrade is started.
        if (!now->model || now->id != FAST_MODEL) {
            if (!load_now(FAST_MODEL)) return false;
        }
        // True means that a player can talk now, not that the choice is loaded. pc_start_upgrade
        // may start nothing, for instance when the choice isn't downloaded.
        pc_start_upgrade();
        return true;
    }
    return load_now(chosen);
}

bool PCVoiceChat::load_now(const std::string& id) {
    // Held through the whole load, so callers wait here until the model is ready. The switch lock
    // is already held by _load_model, which keeps to the lock order.
    std::lock_guard lock(_model_lock());
    model_loading = true;
    try {
        Loaded loaded = new_model(id, true);
        // Reached only after a successful build, so a failed load leaves the model in use where it
        // was.
        set_in_use(std::move(loaded.model), id, loaded.device);
        model_loading = false;
        model_load_error.set(std::nullopt);
        return true;
    } catch (...) {
        // Nothing leaves this function as an exception; the reason goes to the log, the error text
        // and the diagnostic, and the caller gets false.
        const std::string error = error_text(std::current_exception());
        log_line("Failed to load model " + id + ": " + error);
        model_load_error.set(error);
        _report_diagnostic("model.load_failed", error);
        model_loading = false;
        return false;
    }
}

// ---- the upgrade ----

void PCVoiceChat::pc_start_upgrade() {
    std::lock_guard lock(_pc_switch_lock);
    // After shutdown has begun, no new upgrade may start.
    if (pc_shut_down_) return;
    const std::string chosen = model_size.get();
    // Nothing to do when the choice is in use, already on its way, has failed before or isn't
    // downloaded. The second test keeps repeated calls from starting two threads for one model.
    if (model_in_use()->id == chosen || pc_upgrading() == chosen || chosen_failed(chosen) ||
        !is_installed(chosen, pc_.models_root))
        return;
    {
        std::lock_guard facts(facts_mutex_);
        upgrading_ = chosen;
    }
    // stop_upgrades closes the list under this same lock, so a thread is either in the list it
    // takes over or is not started.
    std::lock_guard threads(upgrades_mutex_);
    if (upgrades_closed_) return;
    std::erase_if(upgrades_, [](const NamedThread& t) { return !t.running(); });  // joins the ended ones
    // Counted before the thread exists, so stop_upgrades also waits for one that has not run its
    // first line yet.
    ++upgrades_shared_->running;
    // The thread gets copies of the shared state and the library, and no pointer to the engine of
    // its own. That lets it outlive the engine when a load is too slow for shutdown.
    upgrades_.emplace_back("NimPCModelUpgrade",
                           [shared = upgrades_shared_, library = speech_library, chosen](const StopEvent&) {
                               upgrade_body(shared, library, chosen);
                           });
}

void PCVoiceChat::upgrade_body(const std::shared_ptr<UpgradeShared>& shared,
                               std::shared_ptr<const SpeechLibrary> library, const std::string& id) {
    // Counts the thread out on every way of leaving. It is declared before the locks and the
    // model, so it is destroyed after them: the model is already released, and its own lock on the
    // mutex doesn't meet one this thread still holds.
    struct Done {
        UpgradeShared& s;
        ~Done() {
            std::lock_guard lock(s.mutex);
            --s.running;
            s.done_cv.notify_all();
        }
    } done{*shared};

    // Big loads one at a time: a choice made while another loads is loaded after it.
    std::lock_guard big(shared->big_load);
    std::optional<LoadPlan> plan;
    {
        // The engine may be touched only under this mutex while alive is true, because
        // stop_upgrades turns alive off under it. upgrade_begin takes the switch lock inside, so
        // stop_upgrades must not be called with the switch lock held.
        std::lock_guard lock(shared->mutex);
        if (!shared->alive) return;
        plan = shared->engine->upgrade_begin(id);
    }
    if (!plan) return;
    std::shared_ptr<SpeechModel> built;
    std::string error;
    if (!plan->error.empty()) {
        error = plan->error;
    } else {
        try {
            // Built without the shared mutex, so a shutdown can take that mutex and stop waiting
            // while a long load runs.
            built = build(library, *plan, plan->device, plan->compute_type);
        } catch (...) {
            error = error_text(std::current_exception());
        }
    }
    std::lock_guard lock(shared->mutex);
    if (!shared->alive) return;  // the engine went while this loaded: the model goes with the thread
    shared->engine->upgrade_end(id, *plan, built, error);
}

std::optional<PCVoiceChat::LoadPlan> PCVoiceChat::upgrade_begin(const std::string& id) {
    {
        std::lock_guard lock(_pc_switch_lock);
        // The choice may have changed while this thread waited for an earlier big load, or that
        // load may have brought in this very model. Either way there is nothing to load, and the
        // mark is cleared only if it still names this id, as a newer choice may own it.
        if (model_size.get() != id || model_in_use()->id == id) {
            std::lock_guard facts(facts_mutex_);
            if (upgrading_ == id) upgrading_.reset();
            return std::nullopt;
        }
    }
    try {
        // Planned outside the switch lock. A failure comes back as a plan with an error, which
        // differs from no plan: upgrade_end reports the first, while the second ends silently.
        return plan_load(id);
    } catch (...) {
        LoadPlan failed;
        failed.error = error_text(std::current_exception());
        return failed;
    }
}

void PCVoiceChat::upgrade_end(const std::string& id, const LoadPlan& plan, const std::shared_ptr<SpeechModel>& built,
                              const std::string& error) {
    if (!built) {
        log_line("Speech model " + id + " didn't load: " + error + "; staying on Fast");
        {
            std::lock_guard lock(_pc_switch_lock);
            std::lock_guard facts(facts_mutex_);
            // Remembered so that pc_start_upgrade doesn't try again at each call. Choosing the
            // model again or pc_reload removes it.
            failed_.insert(id);
            if (upgrading_ == id) upgrading_.reset();
        }
        // The full name is needed because the class has a member called model. An id that isn't in
        // the table is shown as it is.
        const Model* m = ::nim::model(id);
        _show_voice_toast((m ? m->label : id) + " couldn't start on this PC", "Using Fast.");
        return;
    }
    // The load time is kept even if the choice has moved on and the model below is dropped.
    finish_load(id, plan, plan.device);
    bool swapped = false;
    {
        std::lock_guard lock(_pc_switch_lock);
        // The model is in use before the upgrade reads as over, so no reader sees it ended on Fast.
        if (model_size.get() == id) {
            set_in_use(built, id, plan.device);
            swapped = true;
        }
        std::lock_guard facts(facts_mutex_);
        // Cleared only for this id, since pc_start_upgrade may have put a newer choice there
        // meanwhile.
        if (upgrading_ == id) upgrading_.reset();
    }
    if (swapped) log_line("Now using " + id);
}

void PCVoiceChat::stop_upgrades() {
    std::vector<NamedThread> threads;
    {
        std::lock_guard lock(upgrades_mutex_);
        // Closing and taking the threads in one hold means that none can be added after the list
        // is taken.
        upgrades_closed_ = true;
        threads = std::move(upgrades_);
        upgrades_.clear();
    }
    std::unique_lock lock(upgrades_shared_->mutex);
    // From here no upgrade thread goes into the engine. One that is inside it holds this mutex, so
    // this line is reached after it has come out.
    upgrades_shared_->alive = false;
    const bool ended = upgrades_shared_->done_cv.wait_for(
        lock, std::chrono::duration<double>(pc_.upgrade_shutdown_wait_seconds),
        [&] { return upgrades_shared_->running.load() == 0; });
    // Released before the joins, because a thread still ending needs this mutex to count itself
    // out.
    lock.unlock();
    for (auto& t : threads) {
        // Once all are counted out they are only returning, so a join of up to 5 seconds is
        // plenty. If the wait ran out, a thread that hasn't ended is let go at once.
        if (t.join_for(ended ? 5.0 : 0.0)) continue;
        // It touches nothing of the engine any more: its model goes when its load ends.
        log_line("Speech model upgrade still loading at shutdown; it ends on its own");
        t.detach();
    }
}

// ---- a new choice, a reload ----

bool PCVoiceChat::set_model_size(const std::string& model_id) {
    const std::string id = speech_model_id(model_id);
    {
        std::lock_guard lock(_pc_switch_lock);
        {
            std::lock_guard facts(facts_mutex_);
            failed_.erase(id);  // choosing a model again retries it
        }
        if (id == model_size.get()) {
            // With no model loaded, the first load starts the upgrade itself through _load_model.
            if (model_in_use()->model) pc_start_upgrade();
            return true;
        }
        model_size.set(id);
        model_load_error.set(std::nullopt);
        const auto now = model_in_use();
        if (!now->model) return true;  // the next load takes the new choice
        // Fast may stay and fill in, any other old model is dropped. Going from small.en to
        // large-v3 releases small.en, then _load_model loads Fast if it can and starts large-v3
        // behind it.
        if (now->id != id && now->id != FAST_MODEL) set_in_use(nullptr, std::nullopt, std::nullopt);
    }
    return _load_model();
}

void PCVoiceChat::pc_reload() {
    std::lock_guard lock(_pc_switch_lock);
    // Gives the card another chance, and clearing the failed list does the same for the models.
    // Nothing is loaded here: the record is emptied, so the next _load_model starts afresh.
    gpu_failed_ = false;
    {
        std::lock_guard facts(facts_mutex_);
        failed_.clear();
    }
    set_in_use(nullptr, std::nullopt, std::nullopt);
}

// ---- read-outs and transcription ----

std::optional<std::string> PCVoiceChat::pc_filling_in() const {
    const auto now = model_in_use();
    const std::string chosen = model_size.get();
    // A choice that failed is no longer on its way, so Fast then counts as the model in use and
    // not as a fill-in.
    if (now->model && now->id == FAST_MODEL && chosen != FAST_MODEL && !chosen_failed(chosen)) return chosen;
    return std::nullopt;
}

std::string PCVoiceChat::local_model_name() {
    const auto id = pc_model_in_use();
    return id ? *id : model_size.get();
}

std::string PCVoiceChat::transcribing(const std::function<std::string()>& body) {
    // Counts the transcriptions now running. The count goes down in the destructor, so it is right
    // again even when the body throws.
    struct Mark {
        std::atomic<int>& n;
        explicit Mark(std::atomic<int>& c) : n(c) { ++n; }
        ~Mark() { --n; }
    } mark(transcribing_);
    return body();
}

std::string PCVoiceChat::transcribe_audio(std::span<const std::int16_t> samples) {
    // The qualified name calls the inherited version; without it the call would come back to this
    // function.
    return transcribing([&] { return VuRUraruZari::transcribe_audio(samples); });
}

std::string PCVoiceChat::transcribe_audio(std::span<const float> samples) {
    return transcribing([&] { return VuRUraruZari::transcribe_audio(samples); });
}

std::string PCVoiceChat::transcribe_audio(const std::filesystem::path& wav_file) {
    return transcribing([&] { return VuRUraruZari::transcribe_audio(wav_file); });
}

}  // namespace nim
