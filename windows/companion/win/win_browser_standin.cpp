// No browser is started on this machine: the addresses are kept for tests.
#include "win_browser.hpp"

#include <mutex>

namespace nim {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_opened;  // under g_mutex
std::vector<std::pair<std::string, std::string>> g_boxes;  // under g_mutex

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

void show_message_box(const std::string& title, const std::string& text) {
    std::lock_guard lock(g_mutex);
    g_boxes.emplace_back(title, text);
}

std::vector<std::pair<std::string, std::string>> message_boxes_shown() {
    std::lock_guard lock(g_mutex);
    return g_boxes;
}

}  // namespace nim
