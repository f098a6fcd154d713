#pragma once
// A stand-in for the Deck plugin's back end, the voice side: it builds the voice service
// for a WoW preset with the privacy hook, "only type into WoW" and the Deck's settings
// sync in place before the link client is built, presses and releases push-to-talk, and
// calls what the panel's PC page calls. Its updater duties are nim::deck::PluginUpdates.
#include "nim_settings_sync.hpp"
#include "voice_harness.hpp"
#include "wow_voice_chat_deck.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nim::test {

// The fed microphone with a device list the test sets.
class DeckMic : public FakeMic {
public:
    std::vector<AudioDevice> devices() override {
        if (fail_list) throw std::runtime_error("the sound server is gone");
        return list.get();
    }
    Guarded<std::vector<AudioDevice>> list{std::vector<AudioDevice>{
        {0, "HD-Audio Generic: acp (hw:1,0)", 2, "ALSA"}, {1, "pipewire", 64, "ALSA"}, {2, "default", 64, "ALSA"}}};
    std::atomic<bool> fail_list{false};
};

struct PluginHostSetup {
    DeckVoiceOptions deck;
    std::function<bool()> privacy_pending;  // none: the privacy screen is done
    bool wow_only = false;
    std::shared_ptr<SettingsSync> settings_sync;  // set before the client is built
};

class PluginHost {
public:
    explicit PluginHost(PluginHostSetup setup);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // push-to-talk on the Deck
    void press() { voice_->start_recording(); }
    void release() { voice_->stop_recording(); }

    // the panel's PC page
    Json pc_page() { return voice_->companion_status(); }
    bool switch_pc(bool on) { return voice_->set_companion_enabled(on); }
    std::string update_pc() { return voice_->update_companion_pc(); }
    void pc_page_seen() { voice_->pc_hint_seen(); }
    void start_reminders() { voice_->start_privacy_reminders(); }
    // a host that builds its settings sync only after the service
    void late_settings_sync(std::shared_ptr<SettingsSync> sync) { voice_->set_settings_sync(std::move(sync)); }

    DeckVoiceChat& voice() { return *voice_; }
    void stop();

private:
    std::unique_ptr<DeckVoiceChat> voice_;
};

}  // namespace nim::test
