#include "audio/ModifierFlagsInterpreter.hpp"

namespace roridud {

std::vector<ModifierFlagsInterpreter::Event> ModifierFlagsInterpreter::observe(bool fnDown, double at) {
  const bool wasDown = fnIsDown;
  fnIsDown = fnDown;
  if (fnDown == wasDown) return {};

  if (!fnDown) {
    if (!heldReported) return {};
    if (withinChatterWindow(at)) {
      pendingReleaseAt = at;
      return {};
    }
    heldReported = false;
    return {Event::fnReleased(at, ReleaseOrigin::physical)};
  }

  if (!pendingReleaseAt) {
    std::vector<Event> events;
    // A press while one is still reported means its release was lost: close it at the same instant.
    if (heldReported) events.push_back(Event::fnReleased(at, ReleaseOrigin::physical));
    events.push_back(Event::fnPressed(at));
    heldReported = true;
    lastFnDownAt = at;
    return events;
  }

  if (withinChatterWindow(at)) {
    pendingReleaseAt.reset();  // the release and this press were chatter; the press stays reported
    return {};
  }
  const double releasedAt = *pendingReleaseAt;
  pendingReleaseAt.reset();
  heldReported = true;
  lastFnDownAt = at;
  return {Event::fnReleased(releasedAt, ReleaseOrigin::physical), Event::fnPressed(at)};
}

std::optional<ModifierFlagsInterpreter::Event> ModifierFlagsInterpreter::flushPendingRelease(double at) {
  if (!pendingReleaseAt) return std::nullopt;
  if (lastFnDownAt && at < *lastFnDownAt + chatterWindow) return std::nullopt;
  const double releasedAt = *pendingReleaseAt;
  pendingReleaseAt.reset();
  if (fnIsDown || !heldReported) return std::nullopt;
  heldReported = false;
  return Event::fnReleased(releasedAt, ReleaseOrigin::physical);
}

}  // namespace roridud
