#pragma once
// The microphone questions of voice on the PC: which microphones there are (each named once,
// although Windows lists it once per audio system), which device a chosen name stands for,
// whether it belongs to a Bluetooth headset, a rescan that never cuts off a recording, and
// the game preset the engine is built with.
#include "nim_audio.hpp"
#include "nim_json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nim {

// One recording device Windows knows: its name as the audio library shows it, and whether
// its properties mark it as Bluetooth.
struct CaptureEndpoint {
    std::string name;
    bool bluetooth = false;
    bool operator==(const CaptureEndpoint&) const = default;
};

// The property values of one endpoint as the registry holds them (single texts only).
struct EndpointProperties {
    std::vector<std::pair<std::string, std::string>> values;  // (value name, text)
};
inline constexpr const char* ENDPOINT_NAME_PROPERTY = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
inline constexpr const char* ENDPOINT_DEVICE_PROPERTY = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
// An endpoint as shown (name, and the device's name in parentheses); none without a name.
std::optional<CaptureEndpoint> capture_endpoint(const EndpointProperties& properties);
// Windows' capture endpoints from the registry; empty when it can't be read (and on
// machines without that registry).
std::vector<CaptureEndpoint> capture_endpoints();

// The game preset without a presets file.
Json builtin_wow_preset();
// The "wow" object of game_presets.json, else the built-in preset.
Json wow_preset();
// A resource file: in the packaged app's resource folder, else beside the program.
std::filesystem::path resource_path(const std::string& name);

using EndpointSource = std::function<std::vector<CaptureEndpoint>()>;

// Lock order: a recording or pre-roll start holds the engine's recording lock while it asks
// for a device index, which waits for a running rescan (the devices lock). A rescan
// therefore never waits for the recording lock while it holds the devices lock: whatever
// may close a stream runs before the devices lock is taken.
class Microphones {
public:
    // audio: none opens PortAudio on first use. endpoints: none reads the registry.
    explicit Microphones(std::shared_ptr<AudioLibrary> audio = nullptr, EndpointSource endpoints = {});

    std::vector<std::string> list_microphones();
    std::optional<int> microphone_index(const std::string& name);
    bool is_bluetooth_mic(const std::string& name);
    bool microphone_is_bluetooth(const std::string& name);
    // in_use runs first, outside the devices lock, and may close the pre-roll;
    // busy_now (lock-free) is asked again under the devices lock, right before the
    // restart. True when the library was restarted.
    bool refresh_devices(const std::function<bool()>& in_use, const std::function<bool()>& busy_now = {});

    // The library itself, for the engine's streams; none when PortAudio can't start.
    std::shared_ptr<AudioLibrary> audio();

private:
    void wait_for_rescan();
    std::shared_ptr<AudioLibrary> library();  // throws when PortAudio can't start

    std::mutex devices_lock_;  // held for a whole rescan; plain, never re-entered
    std::mutex audio_mutex_;   // the library pointer
    std::shared_ptr<AudioLibrary> audio_;
    EndpointSource endpoints_;
};

}  // namespace nim
