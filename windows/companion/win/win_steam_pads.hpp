#pragma once
// Valve's controllers (the Steam Controller, a Steam Deck used as a controller and the newer
// layout) read from their raw HID reports as pad bits, back buttons included.
#include "nim_thread.hpp"
#include "win_pad_keys.hpp"
#include "win_seams.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <optional>
#include <vector>

namespace nim {

inline constexpr unsigned short VALVE_VENDOR_ID = 0x28DE;
inline constexpr unsigned short VENDOR_USAGE_PAGE = 0xFF00;
inline constexpr std::size_t REPORT_SIZE = 64;
inline constexpr int READ_TIMEOUT_MS = 250;
inline constexpr double RESCAN_SECONDS = 3.0;
inline constexpr std::uint8_t DECK_REPORT = 9;
inline constexpr std::uint8_t CONTROLLER_REPORT = 1;
inline constexpr unsigned DECK_TRIGGER_THRESHOLD = 16384;
inline constexpr unsigned CONTROLLER_TRIGGER_THRESHOLD = 128;
inline constexpr unsigned IBEX_TRIGGER_THRESHOLD = 16384;
inline constexpr std::uint8_t IBEX_WIRELESS_EVENT = 121;

using HidReport = std::vector<std::uint8_t>;

// A read of 65 bytes whose first byte is 0 loses it (the number put before unnumbered reports).
HidReport normalise(const HidReport& report);
// Pad bits, or none for a report this does not know.
std::optional<PadBits> decode(const HidReport& report);

// Writes the bytes that changed in reports nothing decodes, leaving out bytes that change
// all the time, so a new controller's buttons can be mapped from the log.
class ChangeLog {
public:
    using LogFn = std::function<void(const std::string&)>;
    static constexpr double NOISY_SHARE = 0.2;
    static constexpr int WINDOW = 200;
    static constexpr int MAX_LINES = 400;
    static constexpr double MIN_GAP = 0.05;  // seconds between "changed" lines

    ChangeLog(std::string device, LogFn log);
    // now: seconds on the monotonic clock; none: the clock's own.
    void feed(const HidReport& report, std::optional<double> now = std::nullopt);

private:
    void write(const std::string& line);

    std::string device_;
    LogFn log_;
    std::optional<HidReport> previous_;
    std::map<std::size_t, int> counts_;
    int seen_ = 0;
    int lines_ = 0;
    std::set<std::tuple<std::size_t, int, int>> kinds_;
    std::optional<double> last_changed_;
};

// Every Valve controller found, each read on a thread of its own ("steam-pad"), found again
// every RESCAN_SECONDS by the "steam-pads" thread.
class SteamPads {
public:
    // log: each line; empty: standard output.
    explicit SteamPads(std::shared_ptr<HidLibrary> hid, ChangeLog::LogFn log = {});
    ~SteamPads();  // stops and joins every thread
    SteamPads(const SteamPads&) = delete;
    SteamPads& operator=(const SteamPads&) = delete;

    // False when the HID library can't be used; else starts the scan thread once.
    bool start();
    void stop();
    // What every open controller holds now.
    PadBits state() const;
    // One pass over the controllers.
    void scan();

private:
    void read_device(const std::string& path, const std::string& name, std::unique_ptr<HidDevice> device,
                     const StopEvent& stop);

    std::shared_ptr<HidLibrary> hid_;
    ChangeLog::LogFn log_;
    mutable std::mutex mutex_;
    std::map<std::string, PadBits> held_;
    std::set<std::string> open_;
    std::set<std::string> failed_;  // the scan thread's alone
    std::vector<NamedThread> readers_;
    NamedThread scanner_;
    bool started_ = false;
    bool stopped_ = false;
};

// What the process's one reader over the system's HID library holds; it starts at the first
// call, made under the module's lock, and is stopped and joined as the process ends. 0 where
// there is no HID library.
PadBits steam_pads_held();
// The HID library that reader uses from now on (none: the system's); the running reader is
// stopped and the next steam_pads_held starts one over it. Tests stand a fake in for hid.dll,
// which Wine cannot serve.
void use_steam_pads_hid(std::shared_ptr<HidLibrary> hid);

}  // namespace nim
