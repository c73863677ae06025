#pragma once

#include <cstdint>
#include <optional>

#include "audio/ModifierFlagsInterpreter.hpp"

namespace roridud {

// Tells the two gestures of the dictation key apart: a hold records while held and commits on release; a tap
// shorter than `tapMaximumDuration` latches recording, and the next press commits it. Pure: no timers, no
// effects. The owner may set `phase` to idle at any time to void the current gesture; ids are never reset.
// Threading: a plain value; the application touches it on the main sequence only.
struct FnDualGesturePolicy {
  struct Phase {
    enum class Kind { pressed, latched, stoppingOnSecondTap, idle };
    Kind kind = Kind::idle;
    std::uint64_t id = 0;    // not meaningful when idle
    double startedAt = 0;    // meaningful when pressed

    static Phase pressed(std::uint64_t id, double startedAt) { return {Kind::pressed, id, startedAt}; }
    static Phase latched(std::uint64_t id) { return {Kind::latched, id, 0}; }
    static Phase stoppingOnSecondTap(std::uint64_t id) { return {Kind::stoppingOnSecondTap, id, 0}; }
    static Phase idle() { return {}; }
    friend bool operator==(const Phase&, const Phase&) = default;
  };

  enum class FinishTrigger { holdRelease, secondTap, synthesizedRelease };

  struct Action {
    enum class Kind { begin, latch, finish };
    Kind kind = Kind::begin;
    std::uint64_t id = 0;
    FinishTrigger trigger = FinishTrigger::holdRelease;  // meaningful for finish only

    static Action begin(std::uint64_t id) { return {Kind::begin, id, FinishTrigger::holdRelease}; }
    static Action latch(std::uint64_t id) { return {Kind::latch, id, FinishTrigger::holdRelease}; }
    static Action finish(std::uint64_t id, FinishTrigger trigger) { return {Kind::finish, id, trigger}; }
    friend bool operator==(const Action&, const Action&) = default;
  };

  double tapMaximumDuration = 0.35;
  std::uint64_t nextGestureID = 0;  // the last id handed out
  Phase phase;

  // `captureActive`: the capture a manual key gesture started is still running.
  std::optional<Action> press(double at, bool captureActive);
  std::optional<Action> release(double at, ModifierFlagsInterpreter::ReleaseOrigin origin);

 private:
  std::uint64_t makeGestureID();
};

}  // namespace roridud
