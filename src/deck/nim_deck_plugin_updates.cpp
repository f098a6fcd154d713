/*
 * Keeps one Updater running from construction to destruction and passes the host's calls on to it.
 */
#include "nim_deck_plugin_updates.hpp"

namespace nim::deck {

PluginUpdates::PluginUpdates(fs::path plugin_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options)
    : updater_(std::make_unique<Updater>(std::move(plugin_dir), std::move(data_dir), std::move(config_dir),
                                         std::move(options))) {
    updater_->start();
}

// stop() may already have been called at plugin end, so the updater can be asked to stop twice.
PluginUpdates::~PluginUpdates() { stop(); }

Json PluginUpdates::page_status() { return updater_->check_now(PAGE_CHECK_GAP_SECONDS); }

std::optional<Json> PluginUpdates::take_toast() {
    const Json s = updater_->status();
    if (!s["toast_due"].get<bool>()) return std::nullopt;
    const Json toast{{"version", s["available"]["version"]}, {"build", s["available"]["build"]}};
    // Noted before the toast is returned, so the build counts as announced even if the host fails
    // to show it.
    updater_->toast_shown(toast["build"].get<long long>());
    return toast;
}

Json PluginUpdates::install() { return updater_->install_async(); }

void PluginUpdates::stop() { updater_->stop(); }

}  // namespace nim::deck
