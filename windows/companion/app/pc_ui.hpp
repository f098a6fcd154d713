#pragma once
// The window shell. On this machine there is no web-view layer yet, so the shell keeps
// only what the start-up relies on: the start step, the app event queue and quit.
#include "companion_core.hpp"
#include "companion_instance.hpp"
#include "pc_updates.hpp"
#include "pc_voice.hpp"
#include "nim_thread.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace nim {

using EventQueue = BlockingQueue<std::string>;

class UiApp {
public:
    UiApp(Settings& settings, CompanionServer& server, PCVoice& voice, EventQueue& events, bool minimized,
          bool replaced, SingleInstance* instance);
    ~UiApp();

    std::optional<bool> ask_allow(const std::string& deck_label, const std::string& code);
    void notify(const std::string& title, const std::string& body);
    // Holds the calling (main) thread until the app quits.
    void run();
    void quit();

    WebUpdates* web_updates = nullptr;

private:
    void start_step();

    Settings& settings_;
    CompanionServer& server_;
    PCVoice& voice_;
    EventQueue& events_;
    bool minimized_;
    bool replaced_;
    SingleInstance* instance_;
    std::atomic<bool> quitting_{false};
    NamedThread start_thread_;
};

}  // namespace nim
