#pragma once

#include <mutex>

#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"

namespace roridud {

// Owns one arbiter state and one clock and feeds events through the reducer one at a time. It applies no
// effect and keeps none: that is the runtime's work.
// Threading: any thread; one std::mutex serializes `send` and `snapshot`, and `send` reads the clock inside it,
// so the instants reduced never decrease while the clock does not.
class BoundedSessionArbiterHost {
 public:
  BoundedSessionArbiterHost(BoundedSessionArbiter::State initialState, BoundedSessionArbiterClock clock);
  BoundedSessionArbiterHost(const BoundedSessionArbiterHost&) = delete;
  BoundedSessionArbiterHost& operator=(const BoundedSessionArbiterHost&) = delete;

  // Reads the clock once, reduces, and keeps the next state only when the event was not rejected. The host has
  // no failure of its own: running out of memory mid-reduction ends the process (noexcept) rather than keep a
  // state that was half changed, which could hold a capture no session owns.
  BoundedSessionArbiter::Transition send(const BoundedSessionArbiter::Event& event) noexcept;
  [[nodiscard]] BoundedSessionArbiter::State snapshot() const;

 private:
  mutable std::mutex mutex_;
  BoundedSessionArbiter::State state_;
  const BoundedSessionArbiterClock clock_;
};

// The state a host starts from: no session, the microphone and playback free, no archives, a fresh boot
// identifier, and the clock's reading now.
[[nodiscard]] BoundedSessionArbiter::State makeInitialBoundedSessionState(BoundedSessionArbiter::OwnerID owner,
                                                                         std::uint64_t authorityGeneration,
                                                                         const BoundedSessionArbiterClock& clock);

}  // namespace roridud
