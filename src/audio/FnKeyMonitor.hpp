#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/ModifierFlagsInterpreter.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "platform/FnKeySource.hpp"

namespace roridud {

class Clock;
class Executor;

// Turns the physical dictation key into press and release reports for the rest of the system, suppressing key
// chatter and keeping the tap alive: a repeating watchdog repairs a missing, disabled or broken tap every second,
// and closes with a synthesized release a press whose release edge was lost (screen lock, sleep, tap outage), so
// that no capture stays open without the key held. A capture latched by a tap is stopped through
// `onLatchedCaptureControlLost` while the key cannot be heard, since only a second tap could stop it.
//
// Reports only raw edges; what they mean is the gesture policy's. Every press reported is followed by exactly one
// release, physical or synthesized. Times are seconds of uptime. Press and release callbacks are always posted to
// the main executor, one job per edge so their order holds, and do nothing once the monitor is gone.
// There is no stop: the monitor lives for the whole process.
//
// Threading: belongs to the main executor (`main`): construction, start, the source's events, both timers and
// every callback run there.
class FnKeyMonitor {
 public:
  using ReleaseOrigin = ModifierFlagsInterpreter::ReleaseOrigin;
  using LogLine = std::function<void(std::string_view)>;

  FnKeyMonitor(FnKeySource& source, Clock& clock, Executor& main, LogLine log = {});
  FnKeyMonitor(const FnKeyMonitor&) = delete;
  FnKeyMonitor& operator=(const FnKeyMonitor&) = delete;
  ~FnKeyMonitor();

  // Read once for every reported edge, at the moment it is reported; unset or nothing means no permit.
  std::function<std::optional<PrivacyEffectPermit>()> privacyPermitProvider;
  std::function<void(double, std::optional<PrivacyEffectPermit>)> onFnPress;
  std::function<void(double, ReleaseOrigin, std::optional<PrivacyEffectPermit>)> onFnRelease;
  // Whether a capture latched by a tap is running.
  std::function<bool()> isLatchedCaptureActive;
  // The key can no longer stop a latched capture.
  std::function<void(double)> onLatchedCaptureControlLost;
  // Another key went down while the reported press is held (Right Ctrl+C): the press is part of a shortcut.
  // Its release is still reported; what to make of both is the application's.
  std::function<void(double)> onFnCombined;

  // The watchdog, then a fresh tap. Called once.
  void start();

  [[nodiscard]] const ModifierFlagsInterpreter& interpreter() const { return interpreter_; }

  static constexpr std::chrono::seconds kWatchdogInterval{1};
  // How long a release the watchdog finds owed waits for its own edge: the key can be up at the server while its
  // release event is still on the way to us (a busy machine), and a release made up at the tick's time would turn
  // a quick tap into a hold. The tick and the grace together stay inside the watchdog's 1.2 s bound.
  static constexpr std::chrono::milliseconds kOwedReleaseGrace{150};

 private:
  enum class TapHealthAction { none, install, reenable, rebuild };

  [[nodiscard]] double now() const;
  void log(std::string_view line) const;
  void installTapWatchdogIfNeeded();
  void installFreshTap();
  void handle(const FnKeySource::Event& event);
  void resynchronizeFromKeyState();
  void repairTapIfNeeded();
  void recoverOwedReleaseBeforeTapRepair(TapHealthAction action, bool fnPhysicallyDown, double at);
  void dispatch(const std::vector<ModifierFlagsInterpreter::Event>& events);
  void scheduleReleaseConfirmIfNeeded();
  void synthesizeOwedReleaseIfStillOwed(double seenUpAt);
  void stopLatchedCaptureIfTapUnhealthyAfterRepair();
  void stopLatchedCaptureForLostInputControlIfNeeded();
  [[nodiscard]] bool tapHealthy() const;
  [[nodiscard]] bool latchedCaptureActive() const;

  FnKeySource& source_;
  Clock& clock_;
  Executor& main_;
  LogLine log_;
  ModifierFlagsInterpreter interpreter_;
  bool loggedTapFailure_ = false;
  Timer tapWatchdog_;
  Timer releaseConfirmTimer_;
  Timer owedReleaseTimer_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<FnKeyMonitor> weakFactory_{this};
};

}  // namespace roridud
