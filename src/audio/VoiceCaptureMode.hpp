#pragma once

namespace roridud {

// Which capture the application is running.
enum class VoiceCaptureMode { none, dictation, conversation };

}  // namespace roridud
