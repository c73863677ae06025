/*
 * Plays the default output device: a test sets the identifier that resolve digests and raises
 * changes through the callback that start installed. Changing the device does not notify by
 * itself, so a test calls setDevice and then notifyDefaultOutputChanged.
 */
#include "platform/sim/ScriptedOutputRoute.hpp"

#include <utility>

namespace roridud {

void ScriptedOutputRoute::setDevice(std::optional<std::string> uid) {
  std::lock_guard guard(mutex_);
  deviceUID_ = std::move(uid);
}

void ScriptedOutputRoute::failNextStart(AudioOutputRouteListenerError error) {
  std::lock_guard guard(mutex_);
  nextStartError_ = error;
}

bool ScriptedOutputRoute::notifyDefaultOutputChanged() {
  std::function<void()> callback;
  {
    std::lock_guard guard(mutex_);
    // Copied out so that it runs without the lock: the callback may call resolve or stop, which
    // lock the same non-recursive mutex.
    callback = callback_;
  }
  if (!callback) return false;
  callback();
  return true;
}

int ScriptedOutputRoute::resolveCount() const {
  std::lock_guard guard(mutex_);
  return resolves_;
}

bool ScriptedOutputRoute::listening() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(callback_);
}

AudioOutputRouteResolution ScriptedOutputRoute::resolve() {
  std::lock_guard guard(mutex_);
  ++resolves_;
  if (!deviceUID_) return std::nullopt;
  return AudioOutputRouteIdentity::digesting(*deviceUID_);
}

std::optional<AudioOutputRouteListenerError> ScriptedOutputRoute::start(std::function<void()> onDefaultOutputChange) {
  std::lock_guard guard(mutex_);
  // A scripted error wins over alreadyStarted, is used up by this one call and leaves an installed
  // callback in place.
  if (nextStartError_) {
    auto error = nextStartError_;
    nextStartError_.reset();
    return error;
  }
  if (callback_) return AudioOutputRouteListenerError{AudioOutputRouteListenerError::Kind::alreadyStarted, 0};
  callback_ = std::move(onDefaultOutputChange);
  return std::nullopt;
}

void ScriptedOutputRoute::stop() {
  std::lock_guard guard(mutex_);
  callback_ = nullptr;
}

}  // namespace roridud
