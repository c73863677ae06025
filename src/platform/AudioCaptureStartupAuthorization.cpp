#include "platform/AudioCaptureStartupAuthorization.hpp"

#include <utility>

namespace roridud {

AudioCaptureStartupAuthorization::AudioCaptureStartupAuthorization(Uuid identity, std::function<bool()> liveProbe)
    : identity_(identity), liveProbe_(std::move(liveProbe)) {}

AudioCaptureStartupAuthorization::State AudioCaptureStartupAuthorization::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool AudioCaptureStartupAuthorization::isLive() const {
  if (state() != State::open) return false;
  if (!liveProbe_ || !liveProbe_()) return false;
  return state() == State::open;
}

bool AudioCaptureStartupAuthorization::permitsCallback() const {
  switch (state()) {
    case State::committed:
      return true;
    case State::revoked:
      return false;
    case State::open:
      break;
  }
  const bool probe = liveProbe_ && liveProbe_();
  switch (state()) {
    case State::open:
      return probe;
    case State::committed:
      return true;
    case State::revoked:
      break;
  }
  return false;
}

void AudioCaptureStartupAuthorization::revoke() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::revoked) return;
    state_ = State::revoked;
    handlers.swap(revocationHandlers_);
  }
  for (auto& handler : handlers) {
    if (handler) handler();
  }
}

bool AudioCaptureStartupAuthorization::commitIfStillAuthorized() {
  if (!liveProbe_ || !liveProbe_()) {
    revoke();
    return false;
  }
  std::vector<std::function<void()>> dropped;
  std::lock_guard guard(lock_);
  if (state_ != State::open) return false;
  state_ = State::committed;
  dropped.swap(revocationHandlers_);
  return true;
}

AudioCaptureStartupAuthorization::State AudioCaptureStartupAuthorization::addRevocationHandler(
    std::function<void()> handler) {
  std::lock_guard guard(lock_);
  if (state_ == State::open) revocationHandlers_.push_back(std::move(handler));
  return state_;
}

}  // namespace roridud
