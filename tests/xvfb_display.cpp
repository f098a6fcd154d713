#include "xvfb_display.hpp"

#include "nim_process.hpp"

#include <filesystem>

namespace nim::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    ProcessOptions o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    try {
        server_ = std::make_unique<ChildProcess>(o);
    } catch (const std::exception&) {
        return;
    }
    if (const auto line = server_->read_line(20.0); line && !line->empty()) name_ = ":" + *line;
}

XvfbDisplay::~XvfbDisplay() {
    if (!server_) return;
    // asked, not killed, so it removes its socket and lock file
    server_->terminate();
    if (!server_->wait(5.0)) server_->kill();
}

}  // namespace nim::test
