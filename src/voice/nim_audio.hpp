#pragma once
// The microphone as the voice service sees it: an audio library that lists its devices,
// answers a device's default rate and opens mono 16-bit input streams whose callback runs
// on the library's own thread. The PortAudio body and the tests' feeds implement it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim {

using AudioChunk = std::vector<std::int16_t>;
// (samples, frame count, status text: empty when all is well)
using AudioCallback = std::function<void(const AudioChunk& chunk, std::size_t frames, const std::string& status)>;

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
};

// device: an input device index, none for the system's default input.
using StreamFactory = std::function<std::unique_ptr<InputStream>(std::optional<int> device, int rate, int channels,
                                                                  const std::string& sample_format,
                                                                  AudioCallback callback)>;

// One device of the library's list; index is its place in that list.
struct AudioDevice {
    int index = 0;
    std::string name;
    int max_input_channels = 0;
    std::string host_api;
    int host_api_index = -1;  // place of its host API in host_apis()
    bool operator==(const AudioDevice&) const = default;
};

class AudioLibrary {
public:
    virtual ~AudioLibrary() = default;
    // Every device in the library's order; throws when the library can't list them.
    virtual std::vector<AudioDevice> devices() { return {}; }
    // The host APIs' names in the library's order; throws when the library can't list them.
    virtual std::vector<std::string> host_apis() { return {}; }
    // The default input device, none when there is none; throws when the library can't say.
    virtual std::optional<int> default_input() { return std::nullopt; }
    // Shuts the library down and starts it again, so devices plugged in since show up. Ends
    // every open stream. Throws with the library's own text when it can't start again.
    virtual void restart() {}
    // Throws when the device is unknown or has no default rate.
    virtual double default_sample_rate(std::optional<int> device) = 0;
    // Throws when the stream cannot be made.
    virtual std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate, int channels,
                                                    const std::string& sample_format, AudioCallback callback) = 0;
    StreamFactory factory() {
        return [this](std::optional<int> device, int rate, int channels, const std::string& format,
                      AudioCallback cb) { return open_input(device, rate, channels, format, std::move(cb)); };
    }
};

}  // namespace nim
