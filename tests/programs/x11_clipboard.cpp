// The tests' clipboard program, on the service's own in-process owner: reads the text from
// standard input, owns CLIPBOARD on $DISPLAY, says so, and exits 0 once a paste took the
// text, 1 when none did within --timeout-ms.
#include "nim_x11.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

class StderrLogger : public nim::LeveledLogger {
public:
    void debug(std::string_view m) override { std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data()); }
};

}  // namespace

int main(int argc, char** argv) {
    double timeout = 2.5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--timeout-ms") timeout = std::atof(argv[i + 1]) / 1000.0;
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const char* display = std::getenv("DISPLAY");
    const char* xauth = std::getenv("XAUTHORITY");
    nim::X11OwnerReady ready;
    nim::StopEvent served, stop;
    StderrLogger logger;
    std::thread owner([&] {
        nim::deck::LocalPasteMixin::_x11_clipboard_owner(display ? display : "", xauth ? std::optional<std::string>(xauth)
                                                                                       : std::nullopt,
                                                         text, ready, served, stop, logger);
    });
    ready.event.wait(timeout);
    {
        std::lock_guard lock(ready.mutex);
        if (ready.display) {
            std::printf("owned CLIPBOARD on %s\n", ready.display->c_str());
        } else {
            std::fprintf(stderr, "%s\n", ready.error.value_or("no answer").c_str());
        }
        std::fflush(stdout);
    }
    // The owner serves for a second at most, and stops soon after the text was taken.
    owner.join();
    return served.is_set() ? 0 : 1;
}
