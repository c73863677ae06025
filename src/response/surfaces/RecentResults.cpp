/*
 * Decides which kept responses may be seen, reopened or copied, and tells the menu the outcome.
 * Showing, copying and refreshing the menu each pass the visibility check first; a refusal
 * publishes a snapshot without envelopes. Past it, showing and copying pick a candidate and hand
 * the coordinator a plan stamped with the current mode generation, or refresh the menu when
 * nothing is eligible. The two menu paths share one flag that remembers whether anything was ever
 * kept.
 */
#include "response/surfaces/RecentResults.hpp"

#include <variant>

#include "foundation/PrivacyEffectFence.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

// Not a pure query despite being const: finding secure input raises the boundary before false is
// returned. The probe is read once, so the raise and the refusal rest on the same answer.
bool RecentResults::admitVisibilityBoundary() const {
  const bool secureInput = d_.secureInputActive && d_.secureInputActive();
  if (secureInput && d_.activateSecureInputPrivacyBoundary) d_.activateSecureInputPrivacyBoundary();
  if (secureInput || (d_.captureBlocked && d_.captureBlocked())) return false;
  return !d_.fence->isBlocked();
}

void RecentResults::showExpired() {
  using State = StatusMenuRecentResultSnapshot::State;
  // The flag latches, so the buffer and slot are asked only until something has been found. If the
  // first menu comes while blocked, one buffered answer yields expired, while an empty buffer and
  // slot yield entries with an empty list.
  if (!keptSomething_) {
    keptSomething_ = (d_.buffer != nullptr && !d_.buffer->recent().empty()) ||
                     (d_.sensitiveSlot != nullptr && d_.sensitiveSlot->current(d_.fence->responsePrivacyEpoch()));
  }
  if (d_.updateMenu) {
    d_.updateMenu(StatusMenuRecentResultSnapshot{keptSomething_ ? State::expired : State::entries, {}, {}});
  }
}

void RecentResults::showRecentResult(const std::optional<std::string>& responseID) {
  if (!admitVisibilityBoundary()) return showExpired();
  // Read once, so the slot is queried and later consumed under the same epoch even if the fence
  // moves on in between.
  const ResponsePrivacyEpoch epoch = d_.fence->responsePrivacyEpoch();
  std::optional<ResponseEnvelope> candidate;
  bool fromSensitiveSlot = false;
  // A response id is looked up in the buffer alone; the sensitive slot is reached only by asking
  // without one, and then it wins over the latest kept answer.
  if (responseID) {
    if (d_.buffer != nullptr) candidate = d_.buffer->response(*responseID);
  } else {
    if (d_.sensitiveSlot != nullptr) candidate = d_.sensitiveSlot->current(epoch);
    fromSensitiveSlot = candidate.has_value();
    if (!candidate && d_.buffer != nullptr) {
      std::vector<ResponseEnvelope> recent = d_.buffer->recent();
      if (!recent.empty()) candidate = std::move(recent.front());
    }
  }
  // The policy filters buffered answers only. Applying it to the slot's result as well would tie
  // reopening a sensitive result to a rule meant for the kept ones.
  if (!candidate || (!fromSensitiveSlot && !ArtifactResponseSensitivityPolicy::permitsRecentResult(*candidate)) ||
      d_.coordinator == nullptr || d_.modeStore == nullptr) {
    return updateRecentResultMenu();
  }

  const ResponseDeliveryPlan plan{.speech = ResponseSpeechProjection::none,
                                  .text = ResponseTextProjection::resultSlip(),
                                  .earcon = ResponseEarconProjection::none,
                                  .retention = ResponseRetentionPlan::ephemeral,
                                  .modeGeneration = d_.modeStore->snapshot().generation};
  const ResponseDeliveryDispatchResult result =
      d_.coordinator->deliver(*candidate, plan, ResponseDeliveryInvocation::explicitReprojection);
  // Only a returned handle uses up the slot. With any other dispatch result nothing is consumed
  // here, so the user can ask again. The menu is refreshed after consuming, so that it no longer
  // offers the spent result.
  if (fromSensitiveSlot && std::holds_alternative<ResponseDeliveryHandle>(result)) {
    // A sensitive result is shown once: reopening consumes it.
    (void)d_.sensitiveSlot->consume(candidate->responseID(), epoch);
    updateRecentResultMenu();
  }
}

void RecentResults::copyRecentResult(const std::optional<std::string>& responseID) {
  if (!admitVisibilityBoundary()) return showExpired();
  std::optional<ResponseEnvelope> candidate;
  // The slot is never consulted here, so while the menu reports a sensitive result, a copy without
  // an id still takes the newest buffered answer.
  if (d_.buffer != nullptr) {
    if (responseID) {
      candidate = d_.buffer->response(*responseID);
    } else if (std::vector<ResponseEnvelope> recent = d_.buffer->recent(); !recent.empty()) {
      candidate = std::move(recent.front());
    }
  }
  if (!candidate || !ArtifactResponseSensitivityPolicy::permitsRecentResult(*candidate) || d_.coordinator == nullptr ||
      d_.modeStore == nullptr) {
    return updateRecentResultMenu();
  }
  const ResponseDeliveryPlan plan{.speech = ResponseSpeechProjection::none,
                                  .text = ResponseTextProjection::explicitClipboard(),
                                  .earcon = ResponseEarconProjection::none,
                                  .retention = ResponseRetentionPlan::ephemeral,
                                  .modeGeneration = d_.modeStore->snapshot().generation};
  (void)d_.coordinator->deliver(*candidate, plan, ResponseDeliveryInvocation::explicitReprojection);
}

void RecentResults::updateRecentResultMenu() {
  if (!admitVisibilityBoundary()) return showExpired();
  // A sensitive result takes precedence over the entries: the buffer is not read and the snapshot
  // carries no envelopes, only the state.
  if (d_.sensitiveSlot != nullptr && d_.sensitiveSlot->current(d_.fence->responsePrivacyEpoch())) {
    keptSomething_ = true;
    if (d_.updateMenu) {
      d_.updateMenu(StatusMenuRecentResultSnapshot{StatusMenuRecentResultSnapshot::State::sensitive, {}, {}});
    }
    return;
  }
  StatusMenuRecentResultSnapshot snapshot{StatusMenuRecentResultSnapshot::State::entries, {}, {}};
  if (d_.buffer != nullptr) {
    snapshot.envelopes = d_.buffer->recent();
    snapshot.inMemoryOnly = d_.buffer->inMemoryOnly();
  }
  keptSomething_ = keptSomething_ || !snapshot.envelopes.empty();
  if (d_.updateMenu) d_.updateMenu(snapshot);
}

}  // namespace roridud
