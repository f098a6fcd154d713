/*
 * Keeps a microphone stream running and a rolling buffer of its latest sound, which a recording
 * can claim at its start. Chunks arrive on the audio library's thread: without a sink they go into
 * the buffer, with one they are passed on. take() swaps the buffer for a sink in one locked step,
 * so no chunk falls between the two, and release() goes back to buffering. Streams are stopped and
 * closed outside lock_, since stopping may wait for a callback that itself needs lock_.
 */
#include "nim_preroll.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"

#include <cmath>
#include <exception>

namespace nim {

PreRoll::PreRoll(StreamFactory factory, double seconds, const Clock* clock)
    : factory_(std::move(factory)), seconds_(seconds), clock_(clock ? *clock : system_clock()) {}

PreRoll::~PreRoll() {
    std::unique_ptr<InputStream> old;
    {
        std::lock_guard lock(lock_);
        old = detach_locked();
    }
    shut(std::move(old));
}

bool PreRoll::is_open() const {
    std::lock_guard lock(lock_);
    return stream_ != nullptr;
}

std::optional<int> PreRoll::device() const {
    std::lock_guard lock(lock_);
    return device_;
}

std::optional<int> PreRoll::rate() const {
    std::lock_guard lock(lock_);
    return rate_;
}

bool PreRoll::recording() const {
    std::lock_guard lock(lock_);
    return static_cast<bool>(sink_);
}

std::size_t PreRoll::kept_samples() const {
    std::lock_guard lock(lock_);
    return samples_;
}

void PreRoll::shut(std::unique_ptr<InputStream> stream) {
    if (!stream) return;
    // stop() and close() have separate try blocks, so a stream that fails to stop is still closed.
    try {
        stream->stop();
    } catch (...) {
    }
    try {
        stream->close();
    } catch (...) {
    }
}

// The caller holds lock_ and must pass the returned stream to shut() after letting go of it.
// Raising the generation makes late chunks of the old stream fail the check in open()'s lambda.
std::unique_ptr<InputStream> PreRoll::detach_locked() {
    std::unique_ptr<InputStream> old = std::move(stream_);
    stream_.reset();
    device_.reset();
    device_set_ = false;
    rate_.reset();
    chunks_.clear();
    samples_ = 0;
    sink_ = nullptr;
    ++generation_;
    return old;
}

bool PreRoll::open(std::optional<int> device, int rate) {
    std::unique_ptr<InputStream> old;
    unsigned long long gen = 0;
    {
        std::lock_guard lock(lock_);
        // Silence counts as a stall only without a sink: a last chunk 3.5 s ago is over the 3.0
        // limit and forces a new stream even for the same device and rate.
        const bool stale =
            stream_ && !sink_ && last_audio_ && clock_.monotonic() - *last_audio_ > STALL_SECONDS;
        if (stream_ && device_set_ && device_ == device && rate_ == rate && !stale) return true;
        old = detach_locked();
    }
    shut(std::move(old));
    {
        std::lock_guard lock(lock_);
        device_ = device;
        // An empty device is a valid choice too, so this flag tells "opened with no device named"
        // from "nothing opened".
        device_set_ = true;
        rate_ = rate;
        // The stall time counts from here, so a stream that never delivers a chunk is noticed as
        // well.
        last_audio_ = clock_.monotonic();
        gen = generation_;
    }
    std::unique_ptr<InputStream> stream;
    try {
        stream = factory_(device, rate, 1, "int16", [this, gen](const AudioChunk& c, std::size_t f, const std::string& s) {
            {
                std::lock_guard lock(lock_);
                if (gen != generation_) return;
            }
            _callback(c, f, s);
        });
        if (!stream) throw std::runtime_error("no input stream");
        stream->start();
    } catch (...) {
        shut(std::move(stream));
        std::lock_guard lock(lock_);
        // If another open() or close() ran meanwhile, the fields belong to it and stay untouched.
        if (gen == generation_) {
            device_.reset();
            device_set_ = false;
            rate_.reset();
        }
        throw;
    }
    {
        std::lock_guard lock(lock_);
        if (gen == generation_) {
            // The move leaves the local pointer null, which turns the shut() below into a no-op.
            stream_ = std::move(stream);
        }
    }
    shut(std::move(stream));  // a close that came meanwhile won
    log_line("Pre-roll: microphone open, keeping the last " + format_round(seconds_, 1) + " s in memory");
    return true;
}

void PreRoll::close() {
    std::unique_ptr<InputStream> old;
    {
        std::lock_guard lock(lock_);
        old = detach_locked();
    }
    if (old) {
        shut(std::move(old));
        log_line("Pre-roll: microphone closed");
    }
}

bool PreRoll::stalled() const {
    std::lock_guard lock(lock_);
    if (!stream_ || sink_ || !last_audio_) return false;
    return clock_.monotonic() - *last_audio_ > STALL_SECONDS;
}

void PreRoll::_callback(const AudioChunk& chunk, std::size_t frames, const std::string& status) {
    const AudioChunk copy = chunk;
    AudioCallback sink;
    {
        std::lock_guard lock(lock_);
        if (!rate_) return;
        last_audio_ = clock_.monotonic();
        if (!sink_) {
            keep_locked(copy);
            return;
        }
        // The sink is copied under the lock and called outside it, so a slow sink does not hold up
        // take(), release() or the getters.
        sink = sink_;
    }
    sink(copy, frames, status);
}

void PreRoll::keep_locked(const AudioChunk& chunk) {
    chunks_.push_back(chunk);
    samples_ += chunk.size();
    const std::size_t limit = static_cast<std::size_t>(std::floor(seconds_ * static_cast<double>(*rate_)));
    // Whole chunks go while the rest still fills the limit, then the oldest is trimmed. At 0.5 s
    // and 16000 Hz the limit is 8000: three chunks of 3000 make 9000, dropping one would leave
    // 6000, so 1000 samples are cut from the first.
    while (!chunks_.empty() && samples_ - chunks_.front().size() >= limit) {
        samples_ -= chunks_.front().size();
        chunks_.erase(chunks_.begin());
    }
    if (samples_ > limit && !chunks_.empty()) {
        const std::size_t excess = samples_ - limit;
        AudioChunk& first = chunks_.front();
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(excess));
        samples_ -= excess;
    }
}

std::vector<AudioChunk> PreRoll::take(AudioCallback sink) {
    std::lock_guard lock(lock_);
    std::vector<AudioChunk> out = std::move(chunks_);
    chunks_.clear();
    samples_ = 0;
    sink_ = std::move(sink);
    return out;
}

void PreRoll::release() {
    std::lock_guard lock(lock_);
    sink_ = nullptr;
    chunks_.clear();
    samples_ = 0;
    // Restarts the stall time, so the pre-roll gets a full STALL_SECONDS after a recording before
    // it can count as stalled.
    last_audio_ = clock_.monotonic();
}

}  // namespace nim
