#include "platform/linux/audio/PulseMicrophonePermissionPort.hpp"

#include <chrono>
#include <utility>

#include "platform/linux/audio/PulseConnection.hpp"

namespace roridud {

namespace {

// A local server answers within milliseconds; the bound only keeps a hung server from holding the menu.
constexpr std::chrono::milliseconds kMicrophoneQuestionBound{250};

}  // namespace

PulseMicrophonePermissionPort::PulseMicrophonePermissionPort(std::optional<std::string> server)
    : server_(std::move(server)) {}

PulseMicrophonePermissionPort::~PulseMicrophonePermissionPort() = default;

AudioCaptureAuthorizationStatus PulseMicrophonePermissionPort::audioCaptureAuthorizationStatus() const {
  std::lock_guard guard(mutex_);
  if (!PulseConnection::reuseOrConnect(connection_, "roridud-microphone-check", server_, kMicrophoneQuestionBound,
                                       nullptr)) {
    return AudioCaptureAuthorizationStatus::unavailable;
  }
  PulseConnection::Lock lock(*connection_);
  const auto defaults = connection_->serverDefaultsLocked(kMicrophoneQuestionBound);
  if (!defaults || !defaults->source || defaults->source->empty()) return AudioCaptureAuthorizationStatus::unavailable;
  const auto source = connection_->sourceInfoLocked(*defaults->source, kMicrophoneQuestionBound);
  return source && !source->name.empty() ? AudioCaptureAuthorizationStatus::authorized
                                         : AudioCaptureAuthorizationStatus::unavailable;
}

}  // namespace roridud
