#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PermissionPort.hpp"

namespace roridud {

class PulseConnection;

// A Linux desktop asks no permission to record: every process of the user may capture from the sound server. What
// can be missing is the microphone itself, so this answers `authorized` while the PulseAudio server is reachable
// and has the source a capture would record from, `onlyOutputMonitor` when that source is an output's monitor
// nobody named, and `unavailable` otherwise (no server running, or no input device).
// Threading: any thread; `mutex_` guards the connection, which is kept between questions. Each question waits at
// most a fixed bound, so a hung server cannot hold the caller.
class PulseMicrophonePermissionPort final : public PermissionPort {
 public:
  // `server` absent: the environment's server.
  explicit PulseMicrophonePermissionPort(std::optional<std::string> server = std::nullopt);
  ~PulseMicrophonePermissionPort() override;

  [[nodiscard]] AudioCaptureAuthorizationStatus audioCaptureAuthorizationStatus() const override;
  [[nodiscard]] std::optional<std::string> microphoneBesideOutputMonitor() const override;

 private:
  const std::optional<std::string> server_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<PulseConnection> connection_;
  mutable std::optional<std::string> microphoneBesideMonitor_;  // guarded by mutex_; as the last question found it
};

}  // namespace roridud
