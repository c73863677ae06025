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
  microphoneBesideMonitor_.reset();
  if (!PulseConnection::reuseOrConnect(connection_, "roridud-microphone-check", server_, kMicrophoneQuestionBound,
                                       nullptr)) {
    return AudioCaptureAuthorizationStatus::unavailable;
  }
  PulseConnection::Lock lock(*connection_);
  // The source a dictation would record from, refused as the capture refuses it.
  const PulseMicrophoneSource microphone = connection_->microphoneSourceLocked(std::nullopt, kMicrophoneQuestionBound);
  if (microphone.device) return AudioCaptureAuthorizationStatus::authorized;
  microphoneBesideMonitor_ = microphone.microphoneBesideMonitor;
  return microphone.onlyOutputMonitor ? AudioCaptureAuthorizationStatus::onlyOutputMonitor
                                      : AudioCaptureAuthorizationStatus::unavailable;
}

std::optional<std::string> PulseMicrophonePermissionPort::microphoneBesideOutputMonitor() const {
  std::lock_guard guard(mutex_);
  return microphoneBesideMonitor_;
}

}  // namespace roridud
