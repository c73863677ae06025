/*
 * Moves one spoken journey through a small state machine: idle, then capturing and settling for
 * each turn, then retired. The start claims the whole journey's turns and arms the first capture;
 * after that the application reports fed audio, finished turns, a visible surface or the end of
 * the window. An event that arrives in a phase it does not belong to is dropped, so late or
 * repeated reports change nothing once the probe is retired.
 */
#include "qa/SignedAppObserverV2DriverProbe.hpp"

#include <algorithm>
#include <utility>

namespace roridud {

bool SignedAppObserverV2DriverTurnBudget::claim() {
  if (limit_ - claimed_ < 1) return false;
  ++claimed_;
  return true;
}

SignedAppObserverV2DriverProbe::SignedAppObserverV2DriverProbe(
    SignedAppObserverV2DriverJourneyPlan plan, std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget,
    Callbacks callbacks)
    : plan_(std::move(plan)), budget_(std::move(budget)), callbacks_(std::move(callbacks)) {}

bool SignedAppObserverV2DriverProbe::closesThroughCallback(SignedAppObserverV2DriverTerminalContract contract) {
  using C = SignedAppObserverV2DriverTerminalContract;
  return contract == C::agentIslandReviewCancelled || contract == C::boundedConversationTurns ||
         contract == C::boundedRecordingDurable || contract == C::hostControlSessionOverride;
}

// The state is retired before `abandon` runs, so a report the callback sends back finds a retired
// probe and is ignored.
void SignedAppObserverV2DriverProbe::retireWithAbandon(Retirement why) {
  state_ = State::retired(why);
  ++abandonCount_;
  callbacks_.abandon();
}

void SignedAppObserverV2DriverProbe::retireUnlessRetired(Retirement why) {
  if (state_.phase == Phase::retired) return;
  retireWithAbandon(why);
}

void SignedAppObserverV2DriverProbe::start() {
  if (state_.phase != Phase::idle) return;
  const int turns = observer::turnsOf(plan_.contract);
  // Checked before any claim, so a plan with, say, 3 captures for a 4-turn conversation spends no
  // budget.
  if (static_cast<int>(plan_.captures.size()) != turns) {
    retireWithAbandon(Retirement::terminalRefused);
    return;
  }
  // With 3 turns left and 4 needed, three claims succeed, the fourth retires the probe, and the
  // three stay spent.
  for (int claimed = 0; claimed < turns; ++claimed) {
    if (!budget_->claim()) {
      retireWithAbandon(Retirement::budgetRefused);
      return;
    }
  }
  if (plan_.captures.size() > 1) {
    const std::vector<SignedAppObserverV2DriverCaptureFixture> followUps(plan_.captures.begin() + 1,
                                                                         plan_.captures.end());
    if (!callbacks_.stageFollowUps(followUps)) {
      retireUnlessRetired(Retirement::stagingRefused);
      return;
    }
  }
  ++armedTurns_;
  if (callbacks_.arm(plan_.captures.front(), 1)) {
    if (state_.phase != Phase::retired) state_ = State::capturing(1);
  } else {
    retireUnlessRetired(Retirement::captureRefused);
  }
}

void SignedAppObserverV2DriverProbe::noteCaptureAudioComplete() {
  if (state_.phase != Phase::capturing) return;
  // Copied first, because the callback may replace the state.
  const int turn = state_.turn;
  ++committedTurns_;
  if (callbacks_.commit()) {
    if (state_.phase != Phase::retired) state_ = State::settling(turn);
  } else {
    retireUnlessRetired(Retirement::commitRefused);
  }
}

void SignedAppObserverV2DriverProbe::noteTurnCompleted() {
  if (state_.phase != Phase::settling) return;
  const int turn = state_.turn;
  completedTurns_ = std::max(completedTurns_, turn);
  if (turn < observer::turnsOf(plan_.contract)) {
    // The next capture was staged at the start; the application feeds it to the next turn itself.
    ++armedTurns_;
    // No `arm` call here: when turn 1 of 4 completes, the state goes straight to capturing turn 2.
    state_ = State::capturing(turn + 1);
    return;
  }
  using C = SignedAppObserverV2DriverTerminalContract;
  // A review ends when its surface is on screen, a recording at its window's end.
  if (plan_.contract == C::agentIslandReviewCancelled || plan_.contract == C::boundedRecordingDurable) return;
  finish();
}

void SignedAppObserverV2DriverProbe::noteTerminalSurfaceReady() {
  if (state_.phase != Phase::settling ||
      plan_.contract != SignedAppObserverV2DriverTerminalContract::agentIslandReviewCancelled || state_.turn < 1) {
    return;
  }
  // Counts the turn even when the surface appears before its completion was reported.
  completedTurns_ = std::max(completedTurns_, state_.turn);
  finish();
}

// For a recording whose turn has completed, the end of the window is the normal close; in other
// unfinished cases it abandons the journey.
void SignedAppObserverV2DriverProbe::expire() {
  switch (state_.phase) {
    case Phase::retired: return;
    case Phase::settling:
      if (plan_.contract == SignedAppObserverV2DriverTerminalContract::boundedRecordingDurable && state_.turn >= 1 &&
          completedTurns_ >= 1) {
        finish();
        return;
      }
      [[fallthrough]];
    case Phase::idle:
    case Phase::capturing: retireWithAbandon(Retirement::windowExpired); return;
  }
}

// Contracts without a closing callback retire as closed at once, with neither `close` nor
// `abandon` called.
void SignedAppObserverV2DriverProbe::finish() {
  if (!closesThroughCallback(plan_.contract)) {
    state_ = State::retired(Retirement::terminalClosed);
    return;
  }
  ++closeCount_;
  if (callbacks_.close()) {
    if (state_.phase != Phase::retired) state_ = State::retired(Retirement::terminalClosed);
  } else {
    retireUnlessRetired(Retirement::terminalRefused);
  }
}

}  // namespace roridud
