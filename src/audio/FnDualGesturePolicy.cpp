#include "audio/FnDualGesturePolicy.hpp"

#include <limits>

namespace roridud {

std::uint64_t FnDualGesturePolicy::makeGestureID() {
  // Wraps from the largest value to 1: 0 is never an id.
  nextGestureID = nextGestureID == std::numeric_limits<std::uint64_t>::max() ? 1 : nextGestureID + 1;
  return nextGestureID;
}

std::optional<FnDualGesturePolicy::Action> FnDualGesturePolicy::press(double at, bool captureActive) {
  switch (phase.kind) {
    case Phase::Kind::pressed:
    case Phase::Kind::stoppingOnSecondTap:
      return std::nullopt;
    case Phase::Kind::latched:
      if (captureActive) {
        const auto id = phase.id;
        phase = Phase::stoppingOnSecondTap(id);
        return Action::finish(id, FinishTrigger::secondTap);
      }
      break;  // the latched capture already ended: this press starts a fresh gesture
    case Phase::Kind::idle:
      break;
  }
  const auto id = makeGestureID();
  phase = Phase::pressed(id, at);
  return Action::begin(id);
}

std::optional<FnDualGesturePolicy::Action> FnDualGesturePolicy::release(
    double at, ModifierFlagsInterpreter::ReleaseOrigin origin) {
  using Origin = ModifierFlagsInterpreter::ReleaseOrigin;
  const auto id = phase.id;
  switch (phase.kind) {
    case Phase::Kind::idle:
      return std::nullopt;
    case Phase::Kind::pressed: {
      const double startedAt = phase.startedAt;
      if (origin == Origin::synthesizedResync || at < startedAt) {
        phase = Phase::idle();
        return Action::finish(id, FinishTrigger::synthesizedRelease);
      }
      // Strict: a press lasting exactly the maximum is a hold.
      if (at - startedAt < tapMaximumDuration) {
        phase = Phase::latched(id);
        return Action::latch(id);
      }
      phase = Phase::idle();
      return Action::finish(id, FinishTrigger::holdRelease);
    }
    case Phase::Kind::latched:
      if (origin == Origin::physical) return std::nullopt;  // the tap's own release, or a stray one
      phase = Phase::idle();
      return Action::finish(id, FinishTrigger::synthesizedRelease);
    case Phase::Kind::stoppingOnSecondTap:
      phase = Phase::idle();
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace roridud
