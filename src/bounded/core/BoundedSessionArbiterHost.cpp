#include "bounded/core/BoundedSessionArbiterHost.hpp"

#include <utility>

#include "base/Uuid.hpp"
#include "bounded/core/BoundedSessionArbiter.hpp"

namespace roridud {

using namespace BoundedSessionArbiter;

BoundedSessionArbiterHost::BoundedSessionArbiterHost(State initialState, BoundedSessionArbiterClock clock)
    : state_(std::move(initialState)), clock_(std::move(clock)) {}

Transition BoundedSessionArbiterHost::send(const Event& event) noexcept {
  const std::lock_guard lock(mutex_);
  // The state is moved in so that the reducer grows a conversation's issued identifiers in place instead of
  // copying them; a rejection hands it back unchanged, so keeping the transition's state is right either way.
  Transition transition = reduce(std::move(state_), event, clock_.now());
  state_ = transition.state;
  return transition;
}

State BoundedSessionArbiterHost::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

State makeInitialBoundedSessionState(OwnerID owner, std::uint64_t authorityGeneration,
                                     const BoundedSessionArbiterClock& clock) {
  State state;
  state.ownerID = std::move(owner);
  state.bootID = BootID{Uuid::random().lowercaseString()};
  state.authorityGeneration = authorityGeneration;
  state.lastObservedAt = clock.now();
  return state;
}

}  // namespace roridud
