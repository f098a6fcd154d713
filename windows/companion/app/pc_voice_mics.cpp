// The PC voice owner's microphone methods.
#include "pc_voice.hpp"

namespace nim {

bool PCVoice::mic_in_use() {
    if (recording.load()) return true;
    auto e = engine();
    if (!e) return false;
    if (e->is_recording.load()) return true;
    // a turn holds the recording lock from press to typed line: busy counts as in use
    std::unique_lock lock(e->recording_lock, std::try_to_lock);
    return !lock.owns_lock() || e->recording_stream != nullptr;
}

bool PCVoice::refresh_devices() {
    return mics_->refresh_devices([this] { return free_mic_for_refresh(); },
                                  [this] {
                                      if (recording.load()) return true;
                                      auto e = engine();
                                      return e && e->is_recording.load();
                                  });
}

bool PCVoice::preroll_holds_mic() {
    auto e = engine();
    if (!e) return false;
    auto p = e->preroll();
    return p && p->is_open();
}

bool PCVoice::free_mic_for_refresh() {
    if (mic_in_use()) return true;
    if (auto e = engine()) e->close_preroll();
    return mic_in_use();
}

}  // namespace nim
