// No browser is started on this machine: the addresses are kept for tests.
#include "win_browser.hpp"

#include <mutex>

namespace nim {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_opened;  // under g_mutex

}  // namespace

bool open_in_browser_body(const std::string& url) {
    std::lock_guard lock(g_mutex);
    g_opened.push_back(url);
    return true;
}

std::vector<std::string> browser_opened() {
    std::lock_guard lock(g_mutex);
    return g_opened;
}

}  // namespace nim
