#include "win_steam_pads.hpp"

#include "win_hid.hpp"
#include "win_input.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <span>

namespace nim {

namespace {

struct BitRow {
    std::uint8_t byte;
    std::uint8_t bit;
    PadBits pad;
};

struct TriggerRow {
    std::uint8_t offset;
    PadBits pad;
};

constexpr std::array<BitRow, 17> SHARED_BITS = {{
    {8, 0, PAD_RT}, {8, 1, PAD_LT}, {8, 2, PAD_RB}, {8, 3, PAD_LB},    {8, 4, PAD_Y},  {8, 5, PAD_B},
    {8, 6, PAD_X},  {8, 7, PAD_A},  {9, 0, PAD_UP}, {9, 1, PAD_RIGHT}, {9, 2, PAD_LEFT}, {9, 3, PAD_DOWN},
    {9, 4, PAD_VIEW}, {9, 6, PAD_MENU}, {9, 7, PAD_L5}, {10, 0, PAD_R5}, {10, 6, 64},
}};
constexpr std::array<BitRow, 3> DECK_EXTRA_BITS = {{{11, 2, 128}, {13, 1, PAD_L4}, {13, 2, PAD_R4}}};
constexpr std::array<BitRow, 20> IBEX_BITS = {{
    {2, 0, PAD_A},    {2, 1, PAD_B},     {2, 2, PAD_X},    {2, 3, PAD_Y},     {2, 5, 128},
    {2, 6, PAD_MENU}, {2, 7, PAD_R4},    {3, 0, PAD_R5},   {3, 1, PAD_RB},    {3, 2, PAD_DOWN},
    {3, 3, PAD_RIGHT}, {3, 4, PAD_LEFT}, {3, 5, PAD_UP},   {3, 6, PAD_VIEW},  {3, 7, 64},
    {4, 1, PAD_L4},   {4, 2, PAD_L5},    {4, 3, PAD_LB},   {4, 7, PAD_RT},    {5, 3, PAD_LT},
}};
constexpr std::array<TriggerRow, 2> DECK_TRIGGERS = {{{44, PAD_LT}, {46, PAD_RT}}};
constexpr std::array<TriggerRow, 2> CONTROLLER_TRIGGERS = {{{11, PAD_LT}, {12, PAD_RT}}};
constexpr std::array<TriggerRow, 2> IBEX_TRIGGERS = {{{6, PAD_LT}, {8, PAD_RT}}};
// Report number and exact length of the newer layout's input reports.
constexpr std::array<std::pair<std::uint8_t, std::size_t>, 2> IBEX_REPORTS = {{{66, 54}, {69, 46}}};

PadBits bits_of(const HidReport& data, std::span<const BitRow> rows) {
    PadBits bits = 0;
    for (const BitRow& row : rows)
        if (row.byte < data.size() && (data[row.byte] >> row.bit) & 1) bits |= row.pad;
    return bits;
}

PadBits triggers_of(const HidReport& data, std::span<const TriggerRow> rows, bool wide, unsigned threshold) {
    PadBits bits = 0;
    for (const TriggerRow& row : rows) {
        const std::size_t need = row.offset + (wide ? 2u : 1u);
        if (data.size() < need) continue;
        const unsigned value = wide ? data[row.offset] | (unsigned{data[row.offset + 1]} << 8) : data[row.offset];
        if (value >= threshold) bits |= row.pad;
    }
    return bits;
}

}  // namespace

HidReport normalise(const HidReport& report) {
    if (report.size() == REPORT_SIZE + 1 && report[0] == 0) return HidReport(report.begin() + 1, report.end());
    return report;
}

std::optional<PadBits> decode(const HidReport& report) {
    const HidReport data = normalise(report);
    if (!data.empty()) {
        for (const auto& [number, length] : IBEX_REPORTS)
            if (data[0] == number && data.size() == length)
                return bits_of(data, IBEX_BITS) | triggers_of(data, IBEX_TRIGGERS, true, IBEX_TRIGGER_THRESHOLD);
    }
    if (data.size() != REPORT_SIZE || data[0] != 1 || data[1] != 0) return std::nullopt;
    if (data[2] == DECK_REPORT)
        return bits_of(data, SHARED_BITS) | bits_of(data, DECK_EXTRA_BITS) |
               triggers_of(data, DECK_TRIGGERS, true, DECK_TRIGGER_THRESHOLD);
    if (data[2] == CONTROLLER_REPORT)
        return bits_of(data, SHARED_BITS) | triggers_of(data, CONTROLLER_TRIGGERS, false, CONTROLLER_TRIGGER_THRESHOLD);
    return std::nullopt;
}

namespace {

std::string eight_bits(std::uint8_t value) {
    std::string out;
    for (int bit = 7; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
    return out;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ChangeLog::ChangeLog(std::string device, LogFn log) : device_(std::move(device)), log_(std::move(log)) {}

void ChangeLog::write(const std::string& line) {
    log_("Steam controller: " + line);
    if (++lines_ == MAX_LINES) log_("Steam controller: enough logged for now");
}

void ChangeLog::feed(const HidReport& report, std::optional<double> now) {
    const HidReport data = normalise(report);
    if (data.empty() || lines_ >= MAX_LINES) return;
    const auto kind = std::make_tuple(data.size(), int{data[0]}, data.size() > 2 ? int{data[2]} : -1);
    if (kinds_.insert(kind).second) {
        std::string line = device_ + ": new report kind (" + std::to_string(std::get<0>(kind)) + ", " +
                           std::to_string(std::get<1>(kind)) + ", " + std::to_string(std::get<2>(kind)) + "):";
        for (std::uint8_t byte : data) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", byte);
            line += hex;
        }
        write(line);
        if (lines_ >= MAX_LINES) return;
    }
    std::optional<HidReport> previous = std::move(previous_);
    previous_ = data;
    if (!previous || previous->size() != data.size()) return;

    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < data.size(); ++i)
        if ((*previous)[i] != data[i]) changed.push_back(i);
    ++seen_;
    for (std::size_t i : changed) ++counts_[i];
    if (seen_ >= WINDOW) {
        for (auto it = counts_.begin(); it != counts_.end();) {
            it->second /= 2;
            it = it->second == 0 ? counts_.erase(it) : std::next(it);
        }
        seen_ /= 2;
    }
    std::string items;
    for (std::size_t i : changed) {
        const auto count = counts_.find(i);
        const int n = count == counts_.end() ? 0 : count->second;
        if (seen_ >= 20 && n >= NOISY_SHARE * seen_) continue;
        if (!items.empty()) items += ", ";
        items += "byte " + std::to_string(i) + " " + eight_bits((*previous)[i]) + "->" + eight_bits(data[i]);
    }
    if (items.empty()) return;
    const double at = now ? *now : monotonic_seconds();
    if (last_changed_ && at - *last_changed_ < MIN_GAP) return;
    last_changed_ = at;
    write(device_ + ": changed " + items);
}

SteamPads::SteamPads(std::shared_ptr<HidLibrary> hid, ChangeLog::LogFn log)
    : hid_(std::move(hid)), log_(std::move(log)) {
    if (!log_) log_ = [](const std::string& line) { std::cout << line << std::endl; };
}

SteamPads::~SteamPads() {
    stop();
    scanner_ = NamedThread();  // joins: the scan waits on its stop event
    std::vector<NamedThread> readers;
    {
        std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    readers.clear();  // each read returns within READ_TIMEOUT_MS
}

bool SteamPads::start() {
    if (!hid_ || !hid_->init()) return false;
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return true;
    started_ = true;
    scanner_ = NamedThread("steam-pads", [this](const StopEvent& stop) {
        do {
            try {
                scan();
            } catch (const std::exception& e) {
                log_(std::string("Steam controller scan failed: ") + e.what());
            }
        } while (!stop.wait(RESCAN_SECONDS));
    });
    return true;
}

void SteamPads::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    scanner_.request_stop();
    for (NamedThread& reader : readers_) reader.request_stop();
}

PadBits SteamPads::state() const {
    std::lock_guard lock(mutex_);
    PadBits bits = 0;
    for (const auto& [path, held] : held_) bits |= held;
    return bits;
}

void SteamPads::scan() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Readers of devices that went are joined here.
        std::erase_if(readers_, [](const NamedThread& reader) { return !reader.running(); });
    }
    for (const HidLibrary::Device& entry : hid_->enumerate(VALVE_VENDOR_ID)) {
        if (entry.path.empty() || failed_.count(entry.path)) continue;
        {
            std::lock_guard lock(mutex_);
            if (open_.count(entry.path)) continue;
        }
        if (entry.usage_page < VENDOR_USAGE_PAGE) continue;
        char product[8];
        std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(entry.product_id));
        const std::string name = (entry.product_string.empty() ? "Valve controller" : entry.product_string) +
                                 " (product " + product + ", part " + std::to_string(entry.interface_number) + ")";
        std::unique_ptr<HidDevice> device;
        try {
            device = hid_->open(entry.path);
            if (!device) throw std::runtime_error("no device");
        } catch (const std::exception& e) {
            failed_.insert(entry.path);
            log_("Steam controller found but can't be read: " + name + ": " + e.what());
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        open_.insert(entry.path);
        log_("Steam controller found: " + name);
        auto shared = std::make_shared<std::unique_ptr<HidDevice>>(std::move(device));
        readers_.emplace_back("steam-pad", [this, path = entry.path, name, shared](const StopEvent& stop) {
            read_device(path, name, std::move(*shared), stop);
        });
    }
}

void SteamPads::read_device(const std::string& path, const std::string& name, std::unique_ptr<HidDevice> device,
                            const StopEvent& stop) {
    ChangeLog changes(name, log_);
    try {
        while (!stop.is_set()) {
            const HidReport data = device->read(REPORT_SIZE + 1, READ_TIMEOUT_MS);
            if (data.empty()) continue;
            std::optional<PadBits> bits = decode(data);
            if (!bits) {
                const HidReport report = normalise(data);
                if (report[0] == IBEX_WIRELESS_EVENT) {
                    bits = 0;
                } else if (report[0] == 67 || report[0] == 68 || report[0] == 123) {
                    continue;
                } else {
                    changes.feed(report);
                    continue;
                }
            }
            bool changed = false;
            {
                std::lock_guard lock(mutex_);
                const auto at = held_.find(path);
                changed = at == held_.end() || at->second != *bits;
                held_[path] = *bits;
            }
            if (changed) note_input_change();
        }
    } catch (const std::exception& e) {
        log_("Steam controller gone: " + name + " (" + e.what() + ")");
    }
    {
        std::lock_guard lock(mutex_);
        held_.erase(path);
        open_.erase(path);
    }
    note_input_change();  // what it held is let go
    device.reset();
}

namespace {

// The reader lives as a static: at the process's end its destructor stops and joins its
// threads, and held() after that answers 0.
struct HeldReader {
    std::mutex mutex;
    std::unique_ptr<SteamPads> pads;
    std::shared_ptr<HidLibrary> library;  // none: the system's
    bool made = false;
    bool ended = false;
    ~HeldReader() {
        std::unique_ptr<SteamPads> last;
        {
            std::lock_guard lock(mutex);
            ended = true;
            last = std::move(pads);
        }
    }
};

HeldReader g_held_reader;

}  // namespace

PadBits steam_pads_held() {
    std::lock_guard lock(g_held_reader.mutex);
    if (g_held_reader.ended) return 0;
    if (!g_held_reader.made) {
        g_held_reader.made = true;
        if (auto hid = g_held_reader.library ? g_held_reader.library : system_hid()) {
            auto made = std::make_unique<SteamPads>(std::move(hid));
            if (made->start()) g_held_reader.pads = std::move(made);
        }
    }
    return g_held_reader.pads ? g_held_reader.pads->state() : 0;
}

void use_steam_pads_hid(std::shared_ptr<HidLibrary> hid) {
    std::unique_ptr<SteamPads> old;
    {
        std::lock_guard lock(g_held_reader.mutex);
        old = std::move(g_held_reader.pads);
        g_held_reader.library = std::move(hid);
        g_held_reader.made = false;
    }
    // joined outside the lock: its threads never take it, but a caller of held() waits less
    old.reset();
}

}  // namespace nim
