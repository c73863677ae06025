#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "platform/AudioOutputRouteResolving.hpp"
#include "platform/AudioOutputRouteChangeListening.hpp"

namespace roridud {

class Executor;
class SerialQueue;

// Watches the system's default output device and publishes snapshots: every default-output notification first
// publishes an invalidated snapshot (speech stops trusting the old route at once), then the fresh resolution.
// Consumers copy a snapshot and later compare its generation and identity with the current one.
//
// Threading: `stateLock_` guards the snapshot, `active_` and the handler, and is never held while resolving or
// calling the handler. Resolution runs only on `resolutionQueue`; handlers run only on `notificationQueue`, in
// publication order; `snapshot()` from any thread. start and stop wait for the resolution queue and must not be
// called on it; stop waits for a start made in the background. Lifetime: made shared; the listener's callback and posted refreshes hold the monitor weakly.
class AudioOutputRouteMonitor : public std::enable_shared_from_this<AudioOutputRouteMonitor> {
 public:
  using ChangeHandler = std::function<void(AudioOutputRouteSnapshot)>;

  [[nodiscard]] static std::shared_ptr<AudioOutputRouteMonitor> make(
      std::shared_ptr<AudioOutputRouteResolving> resolver, std::shared_ptr<AudioOutputRouteChangeListening> listener,
      SerialQueue& resolutionQueue, Executor& notificationQueue);
  AudioOutputRouteMonitor(const AudioOutputRouteMonitor&) = delete;
  AudioOutputRouteMonitor& operator=(const AudioOutputRouteMonitor&) = delete;

  // Starts the listener (its error is returned and nothing else happens), then resolves once: a route acceptable
  // at start is published as generation 1 before this returns.
  [[nodiscard]] std::optional<AudioOutputRouteListenerError> start(ChangeHandler onChange);
  // The same start, made on the resolution queue, so that a slow sound server never holds the caller's thread:
  // `onStarted` then runs on the notification queue, after the first resolution's publication, with the
  // listener's error if it could not start.
  using StartHandler = std::function<void(std::optional<AudioOutputRouteListenerError> error)>;
  void startInBackground(ChangeHandler onChange, StartHandler onStarted);
  // Stops the listener; an acceptable route (or one with an identity) is invalidated one last time.
  void stop();
  [[nodiscard]] AudioOutputRouteSnapshot snapshot() const;

 private:
  AudioOutputRouteMonitor(std::shared_ptr<AudioOutputRouteResolving> resolver,
                          std::shared_ptr<AudioOutputRouteChangeListening> listener, SerialQueue& resolutionQueue,
                          Executor& notificationQueue);

  // Starts the listener and, when it started, resolves once; on the resolution queue.
  [[nodiscard]] std::optional<AudioOutputRouteListenerError> beginWatching(ChangeHandler onChange);
  void refreshIfActive();
  void publish(const AudioOutputRouteResolution& resolution);
  // Moves the generation on (it stays at the maximum once there) and stores the values; the caller holds the lock.
  AudioOutputRouteSnapshot advanceLocked(bool acceptable, std::optional<AudioOutputRouteIdentity> identity);
  void notify(ChangeHandler handler, AudioOutputRouteSnapshot snapshot);
  void handleRouteChangeNotification();

  const std::shared_ptr<AudioOutputRouteResolving> resolver_;
  const std::shared_ptr<AudioOutputRouteChangeListening> listener_;
  SerialQueue& resolutionQueue_;
  Executor& notificationQueue_;
  mutable std::mutex stateLock_;
  AudioOutputRouteSnapshot currentSnapshot_;
  bool active_ = false;
  ChangeHandler changeHandler_;
};

}  // namespace roridud
