#include "pc_ui.hpp"

#include "nim_log.hpp"

#include <system_error>

namespace nim {

UiApp::UiApp(Settings& settings, CompanionServer& server, PCVoice& voice, EventQueue& events, bool minimized,
             bool replaced, SingleInstance* instance)
    : settings_(settings), server_(server), voice_(voice), events_(events), minimized_(minimized),
      replaced_(replaced), instance_(instance) {}

UiApp::~UiApp() {
    if (start_thread_.joinable() && !start_thread_.join_for(2.0)) start_thread_.detach();
}

std::optional<bool> UiApp::ask_allow(const std::string&, const std::string&) {
    // No ask pop-up without a window layer: nobody can answer.
    return std::nullopt;
}

void UiApp::notify(const std::string& title, const std::string& body) {
    try {
        log_line("Pop-up: " + title + (body.empty() ? "" : " - " + body));
    } catch (...) {
    }
}

void UiApp::start_step() {
    try {
        server_.start();
    } catch (const std::system_error& e) {
        log_line(std::string("Link server did not start: ") + e.what());
        notify("Steam Deck link", "Another program is using the ports Nimbrel needs (" +
                                      std::to_string(server_.tcp_port()) + ", " + std::to_string(server_.udp_port()) +
                                      ").");
    } catch (const std::exception& e) {
        log_line(std::string("Link server did not start: ") + e.what());
    }
    try {
        voice_.start();
    } catch (const std::exception& e) {
        log_line(std::string("Voice did not start: ") + e.what());
    }
    try {
        const Json last = settings_.get("last_version");
        if (replaced_ && !(last.is_string() && last.get<std::string>() == VERSION))
            notify("Updated to version " + VERSION + ".", "");
        settings_.set("last_version", VERSION);
    } catch (const std::exception& e) {
        log_line(std::string("Could not store the version: ") + e.what());
    }
}

void UiApp::run() {
    log_line(std::string("Nimbrel ") + VERSION + " running" + (minimized_ ? " in the tray" : ""));
    start_thread_ = NamedThread("ui-start", [this](const StopEvent&) { start_step(); });
    while (!quitting_) {
        std::optional<std::string> event = events_.get(0.5);
        if (!event) continue;
        try {
            if (*event == "quit") quit();
        } catch (const std::exception& e) {
            log_line("UI event " + *event + " failed: " + e.what());
        }
    }
}

void UiApp::quit() {
    if (quitting_.exchange(true)) return;  // only the first quit acts
    if (start_thread_.joinable() && !start_thread_.join_for(2.0)) start_thread_.detach();
    voice_.stop();
    server_.stop();
    if (instance_) instance_->close();
    log_line("Nimbrel quit");
}

}  // namespace nim
