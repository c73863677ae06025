#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "shell/AppState.hpp"

namespace roridud {

class Clock;
class Executor;
class SpeakingIndicator;
class StatusActivityDisplay;

// A microphone start being prepared when a recording state is asked for: the interface shows the preparation,
// with the hint that fits the gesture, until the capture really runs.
enum class PendingCapturePresentation {
  none,
  pending,         // a press is held, or the gesture is not decided yet
  pendingLatched,  // a tap latched continuous recording
};

// The interface state and its generation. set() is the only way features change what the user sees; every call
// adds one to the generation, even when the state stays the same, so a delayed return to idle fires only if
// nothing was shown since it was scheduled.
//
// The status-menu update is always posted to the main executor, never made inline, so the menu reflects the
// state on the loop's next turn. Without a status display (reduced modes) that update is skipped; the state,
// generation and indicator still change.
//
// Threading: belongs to the main executor; every member is called there. Pending returns to idle are cancelled
// and posted menu updates disarmed at destruction.
class InterfaceState {
 public:
  InterfaceState(Executor& main, Clock& clock);
  ~InterfaceState();
  InterfaceState(const InterfaceState&) = delete;
  InterfaceState& operator=(const InterfaceState&) = delete;

  // Neither is owned; each must outlive this object or be unset first.
  void setSpeakingIndicator(SpeakingIndicator* indicator) { indicator_ = indicator; }
  void setStatusActivityDisplay(StatusActivityDisplay* display) { display_ = display; }
  // Asked on every set() of a recording state; unset means no capture is ever pending.
  void setPendingCaptureProbe(std::function<PendingCapturePresentation()> probe) { pendingCapture_ = std::move(probe); }

  // What idle says without a detail of its own, instead of "就绪": a program that can dictate nothing (no
  // configuration) is not ready, whatever path brings it back to idle.
  void setIdleTitle(std::optional<std::string> title) { idleTitle_ = std::move(title); }
  // Run on the main executor's next turn after the state returns to idle (once for returns in the same turn):
  // where the program settles after a piece of work.
  void setSettledObserver(std::function<void()> observer) { settled_ = std::move(observer); }
  void set(AppState state, std::optional<std::string> detail = std::nullopt);
  // Back to idle after `delay` unless set() was called meanwhile. Timed on the clock's uptime: a machine that
  // sleeps through the delay returns to idle that much later after waking.
  void scheduleIdle(std::chrono::nanoseconds delay);

  [[nodiscard]] AppState state() const { return state_; }
  [[nodiscard]] std::uint64_t stateGeneration() const { return stateGeneration_; }
  // The status line the last return to idle showed (its detail, the idle title or "就绪"), kept while a speaking
  // state covers it ("已记住：…" under a spoken status): what the line reads while idle, and where the return to
  // idle after that speech goes back to. Nothing once any other state was shown since.
  [[nodiscard]] const std::optional<std::string>& idleLine() const { return idleLine_; }

 private:
  void driveIndicator(AppState state);

  Executor& main_;
  Clock& clock_;
  SpeakingIndicator* indicator_ = nullptr;
  StatusActivityDisplay* display_ = nullptr;
  std::function<PendingCapturePresentation()> pendingCapture_;
  std::function<void()> settled_;
  bool settledPosted_ = false;
  AppState state_ = AppState::idle;
  std::optional<std::string> idleTitle_;
  std::uint64_t stateGeneration_ = 0;
  std::optional<std::string> idleLine_{std::string(defaultTitle(AppState::idle))};
  // Each return to idle stands on its own: a later one does not replace an earlier one, only a newer state
  // defeats it.
  std::vector<TimerHandle> idleTimers_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<InterfaceState> weakFactory_{this};
};

}  // namespace roridud
