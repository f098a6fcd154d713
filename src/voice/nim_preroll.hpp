#pragma once
// The pre-roll: keeps the microphone open and only the last half second of sound in
// memory, so that a word spoken while push-to-talk goes down starts the recording. The
// kept sound is overwritten all the time and never written or sent anywhere.
#include "nim_audio.hpp"
#include "nim_clock.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nim {

inline constexpr double PREROLL_SECONDS = 0.5;
inline constexpr double WATCH_SECONDS = 2.0;
inline constexpr double STALL_SECONDS = 3.0;

class PreRoll {
public:
    explicit PreRoll(StreamFactory factory, double seconds = PREROLL_SECONDS, const Clock* clock = nullptr);
    ~PreRoll();
    PreRoll(const PreRoll&) = delete;
    PreRoll& operator=(const PreRoll&) = delete;

    bool is_open() const;
    std::optional<int> device() const;
    std::optional<int> rate() const;
    bool recording() const;

    // Keeps an open, unstalled stream on the same device and rate; else opens a new one.
    // Throws when the stream cannot be made or started (the pre-roll then stays closed).
    bool open(std::optional<int> device, int rate);
    void close();
    bool stalled() const;
    // The kept chunks, oldest first; every later chunk goes to the sink.
    std::vector<AudioChunk> take(AudioCallback sink);
    // Back to keeping the last half second.
    void release();

    // The stream's callback (the audio library's thread).
    void _callback(const AudioChunk& chunk, std::size_t frames, const std::string& status);
    std::size_t kept_samples() const;

private:
    std::unique_ptr<InputStream> detach_locked();
    void keep_locked(const AudioChunk& chunk);
    static void shut(std::unique_ptr<InputStream> stream);

    StreamFactory factory_;
    double seconds_;
    const Clock& clock_;
    mutable std::recursive_mutex lock_;
    std::unique_ptr<InputStream> stream_;
    std::optional<int> device_;
    std::optional<int> rate_;
    bool device_set_ = false;
    std::vector<AudioChunk> chunks_;
    std::size_t samples_ = 0;
    AudioCallback sink_;
    std::optional<double> last_audio_;
    // Chunks from a stream that was replaced are dropped: each stream's callback carries
    // its generation.
    unsigned long long generation_ = 0;
};

}  // namespace nim
