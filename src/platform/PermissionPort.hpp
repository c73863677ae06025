#pragma once

#include <optional>
#include <string>

namespace roridud {

// The raw values are the names the status is logged with.
// `unavailable`: nothing withholds the microphone, but there is none to record from (no sound server running, or
// it has no input device). `onlyOutputMonitor`: the only source is the monitor of an output, which repeats what
// the computer plays; it is no microphone until the user names it as one.
enum class AudioCaptureAuthorizationStatus {
  notDetermined,
  restricted,
  denied,
  authorized,
  unavailable,
  onlyOutputMonitor
};

// The user's permission for this application to record audio. A Linux desktop has no such permission: the real
// adapter answers authorized while the sound server gives a microphone, unavailable otherwise; the other answers
// come from tests and the QA modes.
// Threading: any thread.
class PermissionPort {
 public:
  PermissionPort() = default;
  PermissionPort(const PermissionPort&) = delete;
  PermissionPort& operator=(const PermissionPort&) = delete;
  virtual ~PermissionPort() = default;

  [[nodiscard]] virtual AudioCaptureAuthorizationStatus audioCaptureAuthorizationStatus() const = 0;
  // After an `onlyOutputMonitor` answer: a source that is no monitor and would serve as the microphone, when the
  // desktop has one beside the monitor it chose.
  [[nodiscard]] virtual std::optional<std::string> microphoneBesideOutputMonitor() const { return std::nullopt; }
};

}  // namespace roridud
