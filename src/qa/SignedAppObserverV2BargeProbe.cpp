/*
 * Steps one probe from waiting through capturing to retired, each callback's answer deciding the
 * next phase; a note that doesn't fit the current phase is ignored.
 */
#include "qa/SignedAppObserverV2BargeProbe.hpp"

#include <utility>

namespace roridud {

SignedAppObserverV2BargeProbe::SignedAppObserverV2BargeProbe(Callbacks callbacks)
    : callbacks_(std::move(callbacks)) {}

// The state is set before the callback runs, so a call re-entering from `abandon` finds the probe
// retired and cannot abandon twice.
void SignedAppObserverV2BargeProbe::retireWithAbandon(Retirement why) {
  state_ = State::retired(why);
  ++abandonCount_;
  callbacks_.abandon();
}

void SignedAppObserverV2BargeProbe::noteRenderFirstSample() {
  if (state_.phase != Phase::awaitingRender) return;
  ++armCount_;
  if (callbacks_.arm()) {
    // A callback that retired the probe itself is not undone.
    if (state_.phase != Phase::retired) state_ = State::capturing();
  } else if (state_.phase != Phase::retired) {
    retireWithAbandon(Retirement::captureRefused);
  }
}

void SignedAppObserverV2BargeProbe::noteCaptureAudioComplete() {
  if (state_.phase != Phase::capturing) return;
  // Counts attempts, so a refused commit is included; an accepted one retires without calling
  // `abandon`.
  ++commitCount_;
  if (callbacks_.commit()) {
    if (state_.phase != Phase::retired) state_ = State::retired(Retirement::captureClosed);
  } else if (state_.phase != Phase::retired) {
    retireWithAbandon(Retirement::commitRefused);
  }
}

// The phase reached picks the reason, and a late expiry after retirement keeps the first one.
void SignedAppObserverV2BargeProbe::expire() {
  switch (state_.phase) {
    case Phase::retired: return;
    case Phase::awaitingRender: retireWithAbandon(Retirement::renderNeverStarted); return;
    case Phase::capturing: retireWithAbandon(Retirement::windowExpired); return;
  }
}

}  // namespace roridud
