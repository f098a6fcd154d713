// The transcription seam: the speech model is loaded once (one load at a time, at a
// press in the background), the recording is brought to 16 kHz and decoded.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace nim {

// Hands out a shared_ptr copy, so a caller's model stays alive while it is in use, even if model_
// is replaced meanwhile.
std::shared_ptr<SpeechModel> SpeechStepMixin::model() const {
    std::lock_guard lock(model_mutex_);
    return model_;
}

std::optional<std::string> SpeechStepMixin::model_load_error() const {
    std::lock_guard lock(model_mutex_);
    return model_load_error_;
}

Json SpeechStepMixin::last_local_timing() const {
    std::lock_guard lock(model_mutex_);
    return last_local_timing_;
}

// Two locks share the work: model_load_lock_ lets one load run at a time, while model_mutex_ is
// held just to store the result. That way model() and the other getters do not wait for a slow
// load.
bool SpeechStepMixin::_load_model() {
    if (model()) return true;
    std::lock_guard load(model_load_lock_);
    // Checked again because another thread may have finished the load while this one waited for
    // the lock. If that load failed, this thread makes its own attempt.
    if (model()) return true;
    model_loading = true;
    log_line("Loading Whisper model: " + model_size + "...");
    bool ok = false;
    try {
        // A missing loader and an empty result are thrown, so they take the same path as the
        // loader's own errors: logged, stored and reported.
        if (!model_loader) throw std::runtime_error("no speech engine in this build");
        auto loaded = model_loader(model_size);
        if (!loaded) throw std::runtime_error("the speech model did not load");
        {
            std::lock_guard lock(model_mutex_);
            model_ = std::move(loaded);
            // Clears the error of an earlier failed attempt, so a later success does not show it
            // any more.
            model_load_error_.reset();
        }
        log_line("Model loaded!");
        ok = true;
    } catch (const std::exception& e) {
        log_line(std::string("Failed to load model: ") + e.what());
        {
            std::lock_guard lock(model_mutex_);
            model_load_error_ = e.what();
        }
        _report_diagnostic("model.load_failed", std::string(e.what()));
    }
    model_loading = false;
    return ok;
}

void SpeechStepMixin::preload_model_in_background() {
    if (model() || model_loading) return;
    // _load_model sets model_loading only once its thread is under way; this check covers the gap,
    // when the thread exists but the flag is still false.
    if (load_thread_.joinable() && load_thread_.running()) return;
    // The stop event is ignored, so a load that has begun runs to its end.
    load_thread_ = NamedThread("NimLocalModelLoad", [this](const StopEvent&) { _load_model(); });
}

void SpeechStepMixin::join_model_thread() { load_thread_ = NamedThread(); }

// Scales samples by 32768, so 16384 becomes 0.5, and resamples to 16000 Hz by linear
// interpolation. At a rate of zero or below the samples are scaled but not resampled.
std::vector<float> SpeechStepMixin::_prepare_audio(const AudioChunk& samples, int rate) {
    std::vector<float> in(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i] / 32768.0);
    if (rate != 16000 && !in.empty() && rate > 0) {
        // Rounded down: 4800 samples at 48000 Hz give 1600, while 2 samples give 0 and so an empty
        // result, which transcribe_audio treats as no audio.
        const std::size_t n = static_cast<std::size_t>(static_cast<double>(in.size()) * 16000.0 / rate);
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Spreads the output so that its ends meet the ends of the input: 6 samples reduced to
            // 2 are read at positions 0 and 5. A single output sample takes position 0, which
            // avoids dividing by zero.
            const double pos = n > 1 ? static_cast<double>(i) * static_cast<double>(in.size() - 1) / (n - 1) : 0.0;
            const std::size_t lo = static_cast<std::size_t>(pos);
            // The last position has no right neighbour, so hi stays on the final sample instead of
            // reading past the end.
            const std::size_t hi = std::min(lo + 1, in.size() - 1);
            const double frac = pos - static_cast<double>(lo);
            out[i] = static_cast<float>(in[lo] * (1.0 - frac) + in[hi] * frac);
        }
        in = std::move(out);
    }
    for (auto& v : in) v = std::clamp(v, -1.0f, 1.0f);
    return in;
}

// Loads the model if needed, prepares the audio and joins the decoded segments. The timing is
// stored after each stage, so last_local_timing shows how far a call came. An unready model or
// empty audio gives an empty string; a decoding error is reported and thrown on.
std::string SpeechStepMixin::transcribe_audio(const AudioChunk& recording) {
    Json timing = Json::object();
    // Read before _load_model, since afterwards it would no longer tell whether this call had to
    // load the model.
    timing["model_was_loaded"] = model() != nullptr;
    {
        std::lock_guard lock(model_mutex_);
        last_local_timing_ = timing;
    }
    const double t0 = clock().monotonic();
    const bool ready = _load_model();
    timing["model_load_s"] = py_round(clock().monotonic() - t0, 3);
    auto store = [&] {
        std::lock_guard lock(model_mutex_);
        last_local_timing_ = timing;
    };
    store();
    if (!ready) {
        log_line("Model not ready, cannot transcribe");
        return "";
    }
    TranscribeRequest request;
    request.language = transcription_language;
    if (_local_whisper_test) {
        const Json& o = *_local_whisper_test;
        // Only an explicit false removes the prompt and hotwords; true, a missing key or another
        // type leaves the request's defaults.
        if (auto it = o.find("prompt"); it != o.end() && it->is_boolean() && !it->get<bool>()) {
            request.initial_prompt.reset();
            request.hotwords.reset();
        }
        // Values below 1 are raised to 1, so 0 or -3 cannot wrap to a huge number in the cast to
        // size_t.
        if (auto it = o.find("beam_size"); it != o.end() && it->is_number_integer())
            request.beam_size = static_cast<std::size_t>(std::max<long long>(1, it->get<long long>()));
    }
    timing["model"] = model_size;
    timing["prompt_chars"] = request.initial_prompt ? request.initial_prompt->size() : 0;
    timing["prompt"] = request.initial_prompt ? Json(*request.initial_prompt) : Json(nullptr);
    timing["hotwords"] = request.hotwords ? Json(*request.hotwords) : Json(nullptr);
    const std::vector<float> samples = _prepare_audio(recording, sample_rate);
    if (samples.empty()) {
        store();
        log_line("No audio samples to transcribe");
        return "";
    }
    timing["beam_size"] = request.beam_size;
    timing["audio_s"] = py_round(static_cast<double>(samples.size()) / 16000.0, 3);
    store();
    const double t1 = clock().monotonic();
    std::string text;
    try {
        for (const auto& seg : model()->transcribe(samples, request)) {
            // Both signs of noise are required: 0.7 with -1.2 is dropped, but 0.7 with -0.5 is
            // kept. A segment lacking either value is kept too.
            if (seg.no_speech_prob && seg.avg_logprob && *seg.no_speech_prob > 0.6 && *seg.avg_logprob < -1.0) {
                log_line("Local model: dropped a segment heard in noise: " +
                         py_repr(std::string(utf8_prefix_chars(seg.text, 20))));
                continue;
            }
            text += seg.text;
        }
    } catch (const std::exception& e) {
        _report_diagnostic("transcription.failed", std::string(e.what()));
        throw;
    }
    timing["decode_s"] = py_round(clock().monotonic() - t1, 3);
    store();
    return py_strip(text);
}

}  // namespace nim
