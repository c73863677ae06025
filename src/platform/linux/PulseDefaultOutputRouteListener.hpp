#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioOutputRouteChangeListening.hpp"

namespace roridud {

class PulseConnection;

// Tells when the PulseAudio server's default sink changed: the server's subscription events (server and sink
// changes) are checked against the default sink name last seen, and only a different name (or a vanished
// default) calls back. The callback runs on the connection's loop thread and must only hand work on.
// Threading: `mutex_` guards the connection and start/stop; the loop lock guards the callback and the last name,
// which the loop thread reads in its events.
class PulseDefaultOutputRouteListener final : public AudioOutputRouteChangeListening {
 public:
  explicit PulseDefaultOutputRouteListener(std::optional<std::string> server = std::nullopt);
  ~PulseDefaultOutputRouteListener() override;

  // A server that cannot be reached answers a system error with libpulse's error number (negated).
  std::optional<AudioOutputRouteListenerError> start(std::function<void()> onDefaultOutputChange) override;
  void stop() override;

  struct State;

 private:
  const std::optional<std::string> server_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<State> state_;
};

}  // namespace roridud
