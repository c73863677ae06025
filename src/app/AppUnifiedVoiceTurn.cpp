/*
 * Connects dictation and the unified voice turn in both directions through two thin adapters. The
 * host answers the voice turn's questions from dictation, the turn ledger, the privacy boundaries
 * and the configuration, and passes its effects back to them; the neighbour carries dictation's
 * requests to the voice turn controller, the host controls and the delivered answers. Neither
 * keeps a copy of an answer: a query goes to its owner on each call. Collaborators bound by
 * setters are plain pointers that are not owned, so an unbound one makes the call do nothing or
 * return false or nullopt, and a bound one must be unset before its object is destroyed.
 */
#include "app/AppUnifiedVoiceTurn.hpp"

#include "dictation/DictationController.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "durability/DictationDelivery.hpp"
#include "durability/TranscriptReviewPresenting.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "gateway/TurnLedger.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"

namespace roridud {

// ---- AppUnifiedVoiceTurnHost ----

const std::optional<PendingDictation>& AppUnifiedVoiceTurnHost::pendingDictation() const {
  // A reference to the controller's own optional, not a copy: it changes or empties as dictation
  // moves on, so a caller must copy what it needs for longer.
  return deps_.dictation.pendingDictation;
}

bool AppUnifiedVoiceTurnHost::pendingDictationHasTarget() const {
  // A target alone is not enough: with no dictation pending this is false even if a target was
  // recorded at the start.
  return deps_.dictation.pendingDictation && deps_.dictation.targetAtStart().has_value();
}

std::optional<TurnReference> AppUnifiedVoiceTurnHost::activeSessionTurn() const {
  return deps_.dictation.activeSessionTurn();
}

bool AppUnifiedVoiceTurnHost::turnLedgerIsCurrent(const TurnReference& turn) const {
  return deps_.turnLedger.isCurrent(turn.id, turn.generation);
}

bool AppUnifiedVoiceTurnHost::turnLedgerCanFallback(const TurnReference& turn) const {
  return deps_.turnLedger.canFallback(turn);
}

bool AppUnifiedVoiceTurnHost::dictationContinuationArmed() const { return deps_.dictation.dictationContinuationArmed(); }

bool AppUnifiedVoiceTurnHost::captureBlocked() const { return deps_.captureBlocks.anyCaptureBlocked(); }

std::optional<PrivacyEffectPermit> AppUnifiedVoiceTurnHost::activeVoiceTurnPrivacyPermit() const {
  return deps_.dictation.activeVoiceTurnPrivacyPermit();
}

std::optional<VoiceTurnWriteAuthorityToken> AppUnifiedVoiceTurnHost::activeVoiceTurnWriteAuthority() const {
  return deps_.dictation.activeVoiceTurnWriteAuthority();
}

bool AppUnifiedVoiceTurnHost::acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                   const std::optional<TurnReference>& turn) const {
  return deps_.privacy.acceptsPrivacyEffect(permit, turn);
}

bool AppUnifiedVoiceTurnHost::secureInputActive() const { return deps_.secureInput.isSecureEventInputEnabled(); }

// Built afresh on each call, so a reloaded configuration or a changed response mode shows in the
// next one. An unset provider counts as absent rather than being called.
UnifiedVoiceTurnScopeState AppUnifiedVoiceTurnHost::requestScopeState() const {
  UnifiedVoiceTurnScopeState state;
  const AppConfig* config = deps_.config();
  // Only an explicit true allows egress; a missing configuration, an unset option and an explicit
  // false all give false.
  state.personalContextEgressAllowed =
      config != nullptr && config->allowRemotePersonalContextEgress == std::optional<bool>(true);
  // The runtime environment is the owner identity without a context hub, so a context search finds nothing.
  state.runtimeEnvironmentPresent = deps_.runtimeEnvironmentPresent && deps_.runtimeEnvironmentPresent();
  state.memoryCardControllerPresent = deps_.memoryCardControllerPresent && deps_.memoryCardControllerPresent();
  state.responseMode = deps_.responseModes.snapshot().mode;
  // Runs last because it receives the state by reference: it can read the fields filled above, and
  // whatever it writes is what the caller gets.
  if (deps_.boundedConversation) deps_.boundedConversation(state);
  return state;
}

void AppUnifiedVoiceTurnHost::abortDictationDelivery(const TurnReference& expected, std::string_view reason,
                                                     std::string_view userVisible) {
  // Without a bound delivery the abort is dropped and the session turn is not settled here
  // instead.
  if (delivery_ != nullptr) delivery_->abortDictationDelivery(expected, reason, std::string(userVisible));
}

void AppUnifiedVoiceTurnHost::settleSessionTurnDelivered(const TurnReference& expected) {
  (void)deps_.dictation.settleSessionTurn(expected, DictationController::Outcome::delivered, true, std::nullopt);
}

void AppUnifiedVoiceTurnHost::activateSecureInputPrivacyBoundary() {
  deps_.secureInputBoundary.activateSecureInputPrivacyBoundary();
}

// The start notice is what hands the session turn from dictation to the agent; this adapter
// records nothing itself.
void AppUnifiedVoiceTurnHost::unifiedVoiceTurnStarted(const TurnReference& turn) {
  deps_.dictation.handSessionTurnToAgent(turn);
}

void AppUnifiedVoiceTurnHost::showProcessing(std::string_view detail) {
  deps_.interfaceState.set(AppState::processing, std::string(detail));
}

void AppUnifiedVoiceTurnHost::log(std::string_view line) {
  // Calling an empty std::function throws, so the check lets the host run without a log sink.
  if (deps_.log) deps_.log(line);
}

bool AppUnifiedVoiceTurnHost::presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) {
  // False means either that no review surface is bound or that the bound one returned false; the
  // caller cannot tell these apart.
  return review_ != nullptr && review_->presentTranscriptReview(result, expected);
}

void AppUnifiedVoiceTurnHost::projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                                       const TurnReference& expected, const std::string& detail) {
  // The result slip is a required dependency held by reference, so unlike the review it needs no
  // null check.
  deps_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
}

// ---- AppVoiceTurnNeighbour ----

void AppVoiceTurnNeighbour::cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& expected) {
  if (controller_ != nullptr) controller_->cancelPendingUnifiedVoiceTurn(expected);
}

bool AppVoiceTurnNeighbour::keepPendingUnifiedVoiceTurnOnResultSlip() {
  // The text goes to the controller along with the request. Without a controller nothing can have
  // been kept, hence false.
  return controller_ != nullptr &&
         controller_->keepPendingUnifiedVoiceTurnOnResultSlip("新的一轮已开始；上一问已保留到“最近结果”");
}

void AppVoiceTurnNeighbour::cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) {
  if (controller_ != nullptr) controller_->cancelPendingUnifiedVoiceTurnPreparation(expected);
}

void AppVoiceTurnNeighbour::beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& transcript) {
  if (controller_ != nullptr) controller_->beginUnifiedVoiceTurnPreparation(transcript);
}

std::optional<TurnReference> AppVoiceTurnNeighbour::pendingUnifiedVoiceTurn() const {
  // Hands out a copy of the turn reference alone, so dictation holds nothing that points into the
  // controller's pending turn.
  if (controller_ == nullptr || !controller_->pendingUnifiedVoiceTurn()) return std::nullopt;
  return controller_->pendingUnifiedVoiceTurn()->turn;
}

void AppVoiceTurnNeighbour::clearVoiceTurnProfileOverride(const TurnReference& turn) {
  if (controller_ != nullptr) controller_->clearVoiceTurnProfileOverride(turn);
}

std::optional<VoiceTurnWriteAuthorityToken> AppVoiceTurnNeighbour::makeVoiceTurnWriteAuthority(
    const TurnReference& turn, const std::optional<TargetFingerprint>& target, PrivacyEffectPermit permit) {
  // Needs no controller: the token is made from the arguments and the fence given at construction,
  // which must therefore outlive this object. A nullopt from make() reaches the caller unchanged.
  return VoiceTurnWriteAuthority::make(turn, target, permit, fence_);
}

void AppVoiceTurnNeighbour::deactivateHostControlMutationAuthority() {
  if (hostControls_ != nullptr) hostControls_->deactivateMutationAuthority();
}

void AppVoiceTurnNeighbour::revokeResponseProjections() {
  // Covers the projections only; the speech permits, bound by the same setter, are revoked
  // separately by deactivateResponseSpeechPermits().
  if (deliveries_ != nullptr) deliveries_->revokeAll();
}

void AppVoiceTurnNeighbour::deactivateResponseSpeechPermits() {
  if (voices_ != nullptr) voices_->revokeAll();
}

void AppVoiceTurnNeighbour::cancelHostControlSpeechObservation() {
  if (hostControls_ != nullptr) hostControls_->cancelSpeechObservation();
}

void AppVoiceTurnNeighbour::maybeIdleAfterSpeech() {
  // The callback is optional; until one is set, the end of speech changes nothing here.
  if (idleAfterSpeech_) idleAfterSpeech_();
}

}  // namespace roridud
