/*
 * Turns default-output notices into numbered snapshots for one change handler. A notice
 * invalidates the current route on the thread it arrives on, then queues a resolution, whose
 * result is published only when it differs from what is current. Each change is made under the
 * lock, where the handler is copied together with the new snapshot, and the call is posted once
 * the lock is free.
 */
#include "audio/AudioOutputRouteMonitor.hpp"

#include <limits>
#include <utility>

#include "base/async/SerialQueue.hpp"

namespace roridud {

std::shared_ptr<AudioOutputRouteMonitor> AudioOutputRouteMonitor::make(
    std::shared_ptr<AudioOutputRouteResolving> resolver, std::shared_ptr<AudioOutputRouteChangeListening> listener,
    SerialQueue& resolutionQueue, Executor& notificationQueue) {
  return std::shared_ptr<AudioOutputRouteMonitor>(
      new AudioOutputRouteMonitor(std::move(resolver), std::move(listener), resolutionQueue, notificationQueue));
}

AudioOutputRouteMonitor::AudioOutputRouteMonitor(std::shared_ptr<AudioOutputRouteResolving> resolver,
                                                 std::shared_ptr<AudioOutputRouteChangeListening> listener,
                                                 SerialQueue& resolutionQueue, Executor& notificationQueue)
    : resolver_(std::move(resolver)),
      listener_(std::move(listener)),
      resolutionQueue_(resolutionQueue),
      notificationQueue_(notificationQueue) {}

std::optional<AudioOutputRouteListenerError> AudioOutputRouteMonitor::start(ChangeHandler onChange) {
  std::optional<AudioOutputRouteListenerError> error;
  // The lambda borrows this frame's locals, which holds because sync returns only after it has
  // run.
  resolutionQueue_.sync([&] { error = beginWatching(std::move(onChange)); });
  return error;
}

void AudioOutputRouteMonitor::startInBackground(ChangeHandler onChange, StartHandler onStarted) {
  resolutionQueue_.post([weak = weak_from_this(), onChange = std::move(onChange),
                         onStarted = std::move(onStarted)]() mutable {
    const auto monitor = weak.lock();
    // A monitor released before its turn on the queue starts nothing, and onStarted is then not
    // called.
    if (!monitor) return;
    const auto error = monitor->beginWatching(std::move(onChange));
    monitor->notificationQueue_.post([onStarted = std::move(onStarted), error] { onStarted(error); });
  });
}

std::optional<AudioOutputRouteListenerError> AudioOutputRouteMonitor::beginWatching(ChangeHandler onChange) {
  auto error = listener_->start([weak = weak_from_this()] {
    if (auto monitor = weak.lock()) monitor->handleRouteChangeNotification();
  });
  if (error) return error;
  {
    // The listener is already running here. A notice that came before active_ was set is dropped,
    // and the refresh below makes up for it by resolving after that point.
    std::lock_guard guard(stateLock_);
    active_ = true;
    changeHandler_ = std::move(onChange);
  }
  refreshIfActive();
  return std::nullopt;
}

void AudioOutputRouteMonitor::stop() {
  resolutionQueue_.sync([&] {
    // On the queue, so that a start still waiting there has happened and is undone too.
    listener_->stop();
    ChangeHandler handler;
    AudioOutputRouteSnapshot last;
    {
      std::lock_guard guard(stateLock_);
      active_ = false;
      // A route already invalidated gets no second notice. With generation 3 acceptable, stop
      // publishes generation 4 without an identity; with generation 4 already invalid, it
      // publishes nothing.
      if ((currentSnapshot_.acceptable || currentSnapshot_.identity) && changeHandler_) {
        handler = changeHandler_;
        last = advanceLocked(false, std::nullopt);
      }
      changeHandler_ = nullptr;
    }
    if (handler) notify(std::move(handler), std::move(last));
  });
}

AudioOutputRouteSnapshot AudioOutputRouteMonitor::snapshot() const {
  std::lock_guard guard(stateLock_);
  return currentSnapshot_;
}

void AudioOutputRouteMonitor::refreshIfActive() {
  {
    // A refresh posted before stop may run after it and must not resolve or publish.
    std::lock_guard guard(stateLock_);
    if (!active_) return;
  }
  publish(resolver_->resolve());
}

AudioOutputRouteSnapshot AudioOutputRouteMonitor::advanceLocked(bool acceptable,
                                                                std::optional<AudioOutputRouteIdentity> identity) {
  if (currentSnapshot_.generation < std::numeric_limits<std::uint64_t>::max()) ++currentSnapshot_.generation;
  currentSnapshot_.acceptable = acceptable;
  currentSnapshot_.identity = std::move(identity);
  // Returned as a copy, so the caller can pass it on after unlocking.
  return currentSnapshot_;
}

void AudioOutputRouteMonitor::publish(const AudioOutputRouteResolution& resolution) {
  ChangeHandler handler;
  AudioOutputRouteSnapshot published;
  {
    std::lock_guard guard(stateLock_);
    if (!active_ || !changeHandler_) return;
    const bool acceptable = resolution.has_value();
    // An unchanged result costs no generation. If generation 1 is acceptable, a notice makes
    // generation 2 without an identity, and resolving the same device again gives generation 3. If
    // nothing acceptable is found instead, generation 2 stands.
    if (acceptable == currentSnapshot_.acceptable && resolution == currentSnapshot_.identity) return;
    published = advanceLocked(acceptable, resolution);
    handler = changeHandler_;
  }
  notify(std::move(handler), std::move(published));
}

void AudioOutputRouteMonitor::notify(ChangeHandler handler, AudioOutputRouteSnapshot snapshot) {
  notificationQueue_.post([handler = std::move(handler), snapshot = std::move(snapshot)] { handler(snapshot); });
}

void AudioOutputRouteMonitor::handleRouteChangeNotification() {
  ChangeHandler handler;
  AudioOutputRouteSnapshot invalidated;
  {
    std::lock_guard guard(stateLock_);
    if (!active_ || !changeHandler_) return;
    // Done before the resolution is queued, so a slow resolver cannot delay the invalidation.
    invalidated = advanceLocked(false, std::nullopt);
    handler = changeHandler_;
  }
  notify(std::move(handler), std::move(invalidated));
  resolutionQueue_.post([weak = weak_from_this()] {
    if (auto monitor = weak.lock()) monitor->refreshIfActive();
  });
}

}  // namespace roridud
