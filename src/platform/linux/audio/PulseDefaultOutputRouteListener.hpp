#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/AudioOutputRouteChangeListening.hpp"

namespace roridud {

class PulseConnection;

// Tells when the PulseAudio server's default sink changed: the server's subscription events (server and sink
// changes) are checked against the default sink name last seen, and only a different name (or a vanished
// default) calls back. A server that goes away is a vanished default; the listener then connects again every
// 0.2 s until the server is back, and calls back once it has subscribed there. A server that cannot be reached at
// start is waited for the same way (the start succeeds). The callback runs on a loop thread or the reconnecting
// thread and must only hand work on.
// Threading: `mutex_` guards the connection, start/stop and the reconnect request; the loop lock guards the
// callback and the last name, which the loop thread reads in its events; the reconnecting thread is joined by
// `stop`.
class PulseDefaultOutputRouteListener final : public AudioOutputRouteChangeListening {
 public:
  explicit PulseDefaultOutputRouteListener(std::optional<std::string> server = std::nullopt);
  ~PulseDefaultOutputRouteListener() override;

  // A server that answers but refuses the subscription answers a system error with libpulse's error number
  // (negated).
  std::optional<AudioOutputRouteListenerError> start(std::function<void()> onDefaultOutputChange) override;
  void stop() override;

  struct State;

 private:
  // Connects and subscribes; the new connection and state, or the error.
  std::optional<AudioOutputRouteListenerError> subscribe(std::shared_ptr<PulseConnection>& connection,
                                                         std::shared_ptr<State>& state);
  void reconnectWhileLost();

  const std::optional<std::string> server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<State> state_;
  std::function<void()> callback_;
  std::atomic<bool> lost_ = false;
  bool stopping_ = false;
  std::thread reconnector_;
};

}  // namespace roridud
