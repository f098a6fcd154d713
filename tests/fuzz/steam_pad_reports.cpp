// Any bytes as a Valve controller's HID report, of any length: decode and the change log
// never crash, and the log keeps to its line limit.
#include "win_steam_pads.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int lines = 0;
    static nim::ChangeLog log("fuzz", [](const std::string&) { ++lines; });
    static double now = 0;
    const nim::HidReport report(data, data + size);
    const nim::HidReport normal = nim::normalise(report);
    (void)nim::decode(normal);
    now += 0.01;
    log.feed(normal, now);
    if (lines > nim::ChangeLog::MAX_LINES + 1) std::abort();
    return 0;
}
