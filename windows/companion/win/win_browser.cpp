#include "win_browser.hpp"

#include <stdexcept>

namespace nim {

bool open_in_browser(const std::string& url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        throw std::invalid_argument("not a web address: " + url);
    return open_in_browser_body(url);
}

}  // namespace nim
