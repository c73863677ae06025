/*
 * Keeps the interface state and passes each change on, to the speaking indicator at once and to
 * the status display through a posted task. Timers from scheduleIdle() end in set() too, so all
 * changes take one path. There a pending capture may first replace the state; then the generation
 * rises, the indicator follows and the title is chosen.
 */
#include "shell/InterfaceState.hpp"

#include <algorithm>
#include <utility>

#include "base/DictationKeyName.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "shell/SpeakingIndicator.hpp"
#include "shell/StatusActivityDisplay.hpp"

namespace roridud {

InterfaceState::InterfaceState(Executor& main, Clock& clock) : main_(main), clock_(clock) {}

InterfaceState::~InterfaceState() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // The timer callbacks hold a plain `this`, so one left running would reach a destroyed object.
  // Posted tasks go through weak pointers instead.
  for (const TimerHandle& timer : idleTimers_) timer.cancel();
}

void InterfaceState::set(AppState state, std::optional<std::string> detail) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (state == AppState::recording || state == AppState::conversing) {
    const PendingCapturePresentation pending = pendingCapture_ ? pendingCapture_() : PendingCapturePresentation::none;
    // The microphone is not capturing yet: say so, with the hint for the gesture, whatever the caller wanted.
    if (pending != PendingCapturePresentation::none) {
      state = AppState::preparing;
      detail = std::string(pending == PendingCapturePresentation::pendingLatched ? kPreparingLatchedCaptureTitle
                                                                                  : kPreparingCaptureTitle);
    }
  }
  // Every status text that names the dictation key names the configured one.
  if (detail) detail = withDictationKey(*detail);
  // From here on `state` may be `preparing` although the caller asked for a recording state.
  state_ = state;
  ++stateGeneration_;
  driveIndicator(state);

  // An empty detail is no title: a path back to idle that has nothing to add shows "就绪", not a blank line.
  std::string title = detail && !detail->empty()              ? std::move(*detail)
                      : state == AppState::idle && idleTitle_ ? *idleTitle_
                                                               : std::string(defaultTitle(state));
  const bool isError = state == AppState::error;
  if (state == AppState::idle) {
    // Copied, because the title itself is moved into the posted task below.
    idleLine_ = title;
  } else if (state != AppState::speaking) {
    idleLine_.reset();
  }
  main_.post(weakFactory_.weakPtr().bind([title = std::move(title), isError](InterfaceState& self) {
    if (self.display_ != nullptr) self.display_->updateActivity(title, isError);
  }));
  if (state == AppState::idle && settled_ && !settledPosted_) {
    settledPosted_ = true;
    main_.post(weakFactory_.weakPtr().bind([](InterfaceState& self) {
      // Cleared before the observer runs, so a return to idle made by the observer posts a new
      // notice instead of being lost.
      self.settledPosted_ = false;
      if (self.settled_) self.settled_();
    }));
  }
}

void InterfaceState::scheduleIdle(std::chrono::nanoseconds delay) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Drops the handles of timers no longer active, so the vector does not grow with each call.
  std::erase_if(idleTimers_, [](const TimerHandle& timer) { return !timer.isActive(); });
  const std::uint64_t remembered = stateGeneration_;
  idleTimers_.push_back(clock_.scheduleAfter(delay, main_, [this, remembered] {
    // A timer set at generation 7 does nothing once a set() has made it 8. Of two timers set at 7,
    // the first to fire raises the generation and so defeats the second.
    if (stateGeneration_ == remembered) set(AppState::idle);
  }));
}

void InterfaceState::driveIndicator(AppState state) {
  if (indicator_ == nullptr) return;
  switch (state) {
    case AppState::idle:
    case AppState::speaking:
    case AppState::error:
      indicator_->hide();
      break;
    case AppState::preparing:
      indicator_->hideImmediately();
      break;
    case AppState::recording:
      indicator_->show(SpeakingIndicatorMode::dictation);
      break;
    case AppState::conversing:
      indicator_->show(SpeakingIndicatorMode::agentPrompt);
      break;
    case AppState::processing:
      indicator_->showProcessing();
      break;
  }
}

}  // namespace roridud
