#pragma once

#include <string_view>

namespace roridud {

// The capture died because the sound server that fed it went away (it exited or was killed): nothing is wrong with
// the microphone, and the next capture works once a server is back.
inline constexpr std::string_view kCaptureDeathSoundServerGone = "sound_server_gone";

}  // namespace roridud
