#pragma once
// The microphone through PortAudio: its device list and mono 16-bit input streams.
#include "nim_audio.hpp"

#include <memory>

namespace nim {

// A library over its own PortAudio session, opened at construction (the device list is
// the one of that moment) and closed at its end. Throws when PortAudio can't start.
std::shared_ptr<AudioLibrary> make_portaudio_library();

}  // namespace nim
