#pragma once
// Stand-in for the PC voice owner until voice on the PC is built.
#include "companion_core.hpp"

#include <functional>
#include <string>

namespace nim {

using Notify = std::function<void(const std::string& title, const std::string& body)>;

class PCVoice {
public:
    PCVoice(Settings& settings, CompanionServer& server, Notify notify)
        : settings_(settings), server_(server), notify_(std::move(notify)) {}
    void start() {}
    void stop() {}

private:
    Settings& settings_;
    CompanionServer& server_;
    Notify notify_;
};

}  // namespace nim
