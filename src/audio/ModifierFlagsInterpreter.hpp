#pragma once

#include <optional>
#include <vector>

namespace roridud {

// Turns the dictation key's observed up/down state into press and release edges, holding back a release that
// comes within the chatter window of its press so that a bouncing key reports one press and no release. Times
// are seconds of system uptime.
// Threading: a plain value; its owner (the key monitor, on the main sequence) serializes the calls.
struct ModifierFlagsInterpreter {
  enum class ReleaseOrigin {
    physical,           // a real key-up edge, possibly delayed by the chatter window
    synthesizedResync,  // made up by the monitor because the real edge was lost
  };

  struct Event {
    enum class Kind { fnPressed, fnReleased };
    Kind kind = Kind::fnPressed;
    double at = 0;
    ReleaseOrigin origin = ReleaseOrigin::physical;  // meaningful for releases only

    static Event fnPressed(double at) { return {Kind::fnPressed, at, ReleaseOrigin::physical}; }
    static Event fnReleased(double at, ReleaseOrigin origin) { return {Kind::fnReleased, at, origin}; }
    friend bool operator==(const Event&, const Event&) = default;
  };

  bool fnIsDown = false;
  bool heldReported = false;
  std::optional<double> lastFnDownAt;
  std::optional<double> pendingReleaseAt;
  double chatterWindow = 0.08;

  std::vector<Event> observe(bool fnDown, double at);
  std::optional<Event> flushPendingRelease(double at);

 private:
  [[nodiscard]] bool withinChatterWindow(double at) const {
    return lastFnDownAt && at >= *lastFnDownAt && at - *lastFnDownAt < chatterWindow;
  }
};

}  // namespace roridud
