// The PC voice owner's download queue: one run at a time on a detached thread of its own,
// working off speech models and the graphics card pack, choosing and switching models as
// they arrive, and first setup and the resume at start.
#include "pc_voice.hpp"

#include "nim_log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace nim {

namespace {

bool known_item(const std::string& item) { return item == "gpu" || model(item) != nullptr; }

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The error's own type name, without our namespace: "NetworkError", "filesystem_error".
std::string kind_name(const std::exception& error) {
    const char* raw = typeid(error).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : raw;
    std::free(readable);
    const auto cut = name.rfind("::");
    return cut == std::string::npos ? name : name.substr(cut + 2);
}

// Each nested cause of the error on a line of its own.
void add_causes(const std::exception& error, std::string& out, int depth) {
    if (depth >= 16) return;
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        out += "\n  caused by " + kind_name(cause) + ": " + cause.what();
        add_causes(cause, out, depth + 1);
    } catch (...) {
        out += "\n  caused by an unknown error";
    }
}

// "{Kind}: {text}" and the causes below it.
std::string describe_failure(const std::exception& error) {
    std::string out = kind_name(error) + ": " + error.what();
    add_causes(error, out, 0);
    return out;
}

}  // namespace

std::string download_label(const std::string& item) {
    if (item == "gpu") return "Graphics card pack";
    if (const Model* m = model(item)) return m->label;
    return item;
}

void PCVoice::publish_download(const download_record& record) {
    download_.set(std::make_shared<const download_record>(record));
}

bool PCVoice::download_queue(const std::vector<std::string>& items, bool select) {
    std::vector<std::string> kept;
    // The pack only helps an engine that can run on the card; this one runs on the processor.
    const bool card = options_.card_usable ? options_.card_usable() : cuda_usable();
    for (const auto& item : items)
        if (known_item(item) && !listed(kept, item) && (item != "gpu" || card)) kept.push_back(item);

    std::shared_ptr<StopEvent> cancel;
    {
        std::lock_guard lock(lock_);
        if (run_) {
            const auto current = run_->queue.begin() + (run_->step - 1);
            std::vector<std::string> added;
            for (const auto& item : kept) {
                if (std::find(current, run_->queue.end(), item) != run_->queue.end()) {
                    // Download pressed again for a model on its way: it is chosen on arrival too
                    if (select) run_->select.insert(item);
                    continue;
                }
                added.push_back(item);
            }
            if (!added.empty()) {
                run_->queue.insert(run_->queue.end(), added.begin(), added.end());
                run_->steps = static_cast<int>(run_->queue.size());
                if (select) run_->select.insert(added.begin(), added.end());
            }
            publish_download(*run_);
            return added.empty() ? select : true;
        }
        if (kept.empty()) return false;
        download_record record;
        record.what = kept.front();
        record.cancel = std::make_shared<StopEvent>();
        record.step = 1;
        record.steps = static_cast<int>(kept.size());
        record.queue = kept;
        if (select) record.select.insert(kept.begin(), kept.end());
        run_ = record;
        publish_download(record);
        last_download_error.set(std::nullopt);
        cancel = record.cancel;
    }
    {
        std::lock_guard lock(runs_mutex_);
        ++runs_active_;
    }
    // Detached on purpose: quitting never waits for a download; the next start resumes it.
    // Only the destructor waits, after calling the run off, since the thread uses the owner.
    try {
        std::thread([this, cancel] { work_run(cancel); }).detach();
    } catch (const std::system_error& e) {
        // no thread: the run is given up at once rather than left showing forever
        log_line(std::string("Download not started: ") + e.what());
        {
            std::lock_guard lock(lock_);
            clear_run();
        }
        std::lock_guard lock(runs_mutex_);
        --runs_active_;
        return false;
    }
    return true;
}

bool PCVoice::download_model(const std::string& model_id) { return download_queue({model_id}, true); }

void PCVoice::clear_run() {
    if (run_) last_download_error.set(run_->error);
    run_.reset();
    download_.set(nullptr);
}

void PCVoice::work_run(std::shared_ptr<StopEvent> cancel) {
    std::size_t position = 0;
    try {
        for (;;) {
            std::string item;
            {
                // the next item, or the end of the run, in one hold of the lock: an item added
                // meanwhile is always worked by this run
                std::lock_guard lock(lock_);
                if (!run_ || position >= run_->queue.size()) {
                    clear_run();
                    break;
                }
                item = run_->queue[position];
                ++position;
                run_->what = item;
                run_->step = static_cast<int>(position);
                run_->done = 0;
                run_->total = 0;
                publish_download(*run_);
            }
            if (download_item(item, cancel, position) == ItemResult::cancelled) {
                std::lock_guard lock(lock_);
                clear_run();
                break;
            }
        }
    } catch (...) {
        std::lock_guard lock(lock_);
        clear_run();
    }
    std::lock_guard lock(runs_mutex_);
    --runs_active_;
    runs_cv_.notify_all();
}

void PCVoice::note_progress(long long done, long long total) {
    std::lock_guard lock(lock_);
    if (!run_) return;
    run_->done = done;
    run_->total = total;
    publish_download(*run_);
}

void PCVoice::choose_fast_fallback() {
    const std::string chosen = model_id();
    if (chosen != FAST_MODEL && !is_installed(chosen) && is_installed(FAST_MODEL)) set_model(FAST_MODEL);
}

PCVoice::ItemResult PCVoice::download_item(const std::string& item, const std::shared_ptr<StopEvent>& cancel,
                                           std::size_t position) {
    const std::string label = download_label(item);
    log_line("Download started: " + label);
    const Progress progress = [this](long long done, long long total) { note_progress(done, total); };
    auto pop_up = [this](const std::string& title, const std::string& body) {
        try {
            if (notify_) notify_(title, body);
        } catch (const std::exception& e) {
            log_line(std::string("Pop-up failed: ") + e.what());
        }
    };
    auto failed = [&](const std::string& details, const std::string& problem) {
        log_line("Download failed: " + label + ": " + details);
        const std::string text = label + " didn't download. " + problem;
        {
            std::lock_guard lock(lock_);
            if (run_) {
                run_->error = text;
                publish_download(*run_);
            }
        }
        pop_up("Download failed", text);
        // a chosen model still queued later in this run is waited for
        const std::string chosen = model_id();
        bool coming = false;
        {
            std::lock_guard lock(lock_);
            if (run_ && position <= run_->queue.size())
                coming = std::find(run_->queue.begin() + static_cast<long>(position), run_->queue.end(), chosen) !=
                         run_->queue.end();
        }
        if (!coming) choose_fast_fallback();
        return ItemResult::failed;
    };
    try {
        if (item == "gpu") {
            (void)::nim::download_gpu_pack(progress, cancel.get(), std::nullopt, options_.gpu_download);
            (void)use_gpu_pack();
            _reload_engine_model();  // queued on the job thread
            pop_up("Nimbrel", "GPU pack ready. Speech now runs on your graphics card.");
        } else {
            (void)::nim::download_model(item, progress, cancel.get(), std::nullopt, options_.model_download);
            pop_up("Nimbrel", label + " speech model is ready.");
            bool selected = false;
            {
                std::lock_guard lock(lock_);
                selected = run_ && run_->select.count(item) > 0;
            }
            if (selected) {
                set_model(item);
            } else if (auto e = engine(); e && (item == model_id() || item == FAST_MODEL)) {
                // to the model chosen when the job runs, not when it was queued
                queue_job([this, e] { _switch_model(e, model_id()); });
            }
        }
        log_line("Download finished: " + label);
        return ItemResult::worked;
    } catch (const Cancelled&) {
        log_line("Download cancelled: " + label);
        choose_fast_fallback();
        return ItemResult::cancelled;
    } catch (const std::exception& e) {
        return failed(describe_failure(e), download_problem(e));
    } catch (...) {
        return failed("unknown error", PLAIN_PROBLEMS.back());
    }
}

void PCVoice::setup(const std::vector<std::string>& extra_models, bool gpu_pack, std::optional<PcInfo> pc) {
    const PcInfo info = pc ? *pc : this_pc();
    std::vector<std::string> extras;
    for (const Model& m : MODELS)
        if (m.id != FAST_MODEL && listed(extra_models, m.id)) extras.push_back(m.id);
    const std::string suited = recommended_model(info);
    set_model(listed(extras, suited) ? suited : FAST_MODEL);
    std::vector<std::string> items;
    if (!is_installed(FAST_MODEL)) items.push_back(FAST_MODEL);
    if (gpu_pack && !extras.empty() && !gpu_pack_installed()) items.push_back("gpu");
    for (const auto& id : extras)
        if (!is_installed(id)) items.push_back(id);
    if (!items.empty()) (void)download_queue(items);
}

bool PCVoice::resume_download() {
    if (!enabled()) return false;
    {
        std::lock_guard lock(lock_);
        if (run_) return false;
    }
    std::vector<std::string> items;
    if (!is_installed(FAST_MODEL)) items.push_back(FAST_MODEL);
    const std::string chosen = model_id();
    if (!is_installed(chosen) && !listed(items, chosen)) items.push_back(chosen);
    if (items.empty()) return false;
    std::string listed;
    for (const auto& id : items) listed += (listed.empty() ? "" : ", ") + id;
    log_line("Speech models missing at start: downloading " + listed);
    return download_queue(items);
}

void PCVoice::cancel_download() {
    std::lock_guard lock(lock_);
    if (run_) run_->cancel->set();
}

std::optional<std::string> PCVoice::remove_model(const std::string& model_id) {
    if (!model(model_id)) return "Unknown model.";
    if (model_id == FAST_MODEL) return "Fast is always installed.";
    if (model_id == this->model_id()) return "Pick another model first. This one is in use.";
    {
        std::lock_guard lock(lock_);
        if (run_) {
            if (run_->what == model_id) return "It's downloading. Cancel the download instead.";
            // a removed model leaves the waiting part of the queue, so it isn't fetched again
            auto& q = run_->queue;
            q.erase(std::remove(q.begin() + run_->step, q.end(), model_id), q.end());
            run_->steps = static_cast<int>(q.size());
            run_->select.erase(model_id);
            publish_download(*run_);
        }
    }
    ::nim::remove_model(model_id);
    return std::nullopt;
}

}  // namespace nim
