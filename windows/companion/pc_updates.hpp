#pragma once
// Stand-in for the website update check until it is built: it starts no thread.
#include "companion_core.hpp"

namespace nim {

class WebUpdates {
public:
    WebUpdates(Settings& settings, CompanionServer& server) : settings_(settings), server_(server) {}
    void start() {}

private:
    Settings& settings_;
    CompanionServer& server_;
};

}  // namespace nim
