#include "plugin_host.hpp"

namespace nim::test {

PluginHost::PluginHost(PluginHostSetup setup) {
    setup.deck.voice.preset = wow_preset();
    voice_ = std::make_unique<DeckVoiceChat>(std::move(setup.deck));
    if (setup.privacy_pending) voice_->privacy_pending = setup.privacy_pending;
    voice_->wow_only = setup.wow_only;
    // the client takes the sync when it is built, in init()
    if (setup.settings_sync) voice_->set_settings_sync(setup.settings_sync);
    voice_->init();
}

PluginHost::~PluginHost() { stop(); }

void PluginHost::stop() {
    if (voice_) voice_->shutdown();
}

}  // namespace nim::test
