#pragma once
// The plugin back end's updater duties, as the stand-in plugin host performs them: one
// Updater built at plugin start (which notes the start for a waiting swap job), its check
// thread, the Updates page's calls and the toast for a newer build.
#include "nim_deck_updates.hpp"

#include <memory>
#include <optional>

namespace nim::deck {

// The page asks each time it opens; a check within this many seconds is not repeated.
inline constexpr double PAGE_CHECK_GAP_SECONDS = 30.0;

class PluginUpdates {
public:
    PluginUpdates(fs::path plugin_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options = {});
    ~PluginUpdates();
    PluginUpdates(const PluginUpdates&) = delete;
    PluginUpdates& operator=(const PluginUpdates&) = delete;

    Json page_status();  // a check unless one ran lately, then the status
    // The toast to show for a newer build ({"version", "build"}), once per build: the host
    // shows it and the build counts as announced.
    std::optional<Json> take_toast();
    Json install();      // on the player's request
    void stop();         // at plugin end

    Updater& updater() { return *updater_; }

private:
    std::unique_ptr<Updater> updater_;
};

}  // namespace nim::deck
