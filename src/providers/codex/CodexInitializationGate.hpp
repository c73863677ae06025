#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "providers/codex/CodexRPCTransport.hpp"

namespace roridud {

// Marks that the deadline won a handshake race.
struct CodexInitializationDeadlineExceeded {};

// Runs the "initialize" / "initialized" handshake once per child generation of the app server, shares one
// handshake in flight among every caller that arrives meanwhile, and bounds it with a deadline; a handshake that
// misses it shuts the transport down. Returns the generation that is ready: the caller addresses everything after
// it to that generation.
//
// Threading: any task; `lock_` guards the two fields and is never held across an await. The handshake runs
// detached on the gate's own queue, so a joined caller that gives up does not end it for the others.
class CodexInitializationGate {
 public:
  // `timeout` clamped to [0.01, 60] seconds; one that is not finite becomes 4.
  explicit CodexInitializationGate(double timeout, Clock& clock = SystemClock::shared());

  [[nodiscard]] Task<std::uint64_t> initialize(std::shared_ptr<CodexRPCTransport> transport,
                                               CancellationToken token = {});
  // The deadline of one handshake: eight times the timeout, at most 60 seconds. A handshake starts the child,
  // and the program (node) may take several seconds to start on a busy machine; a slow start is not an
  // unhealthy provider, so it is given that long before the generation is retired.
  [[nodiscard]] static double startBound(double timeout);
  // One handshake on whatever generation the "initialize" request reaches, independent of any gate, within
  // `startBound(timeout)`.
  [[nodiscard]] static Task<std::uint64_t> performHandshake(std::shared_ptr<CodexRPCTransport> transport,
                                                            double timeout, Clock& clock, Executor& executor,
                                                            CancellationToken token = {});

  [[nodiscard]] double timeout() const { return timeout_; }

 private:
  struct InFlightHandshake;

  const double timeout_;
  Clock& clock_;
  std::mutex lock_;
  std::optional<std::uint64_t> initializedGeneration_;
  std::shared_ptr<InFlightHandshake> inFlightHandshake_;
  // Last: the detached handshakes run here.
  SerialQueue queue_;
};

}  // namespace roridud
