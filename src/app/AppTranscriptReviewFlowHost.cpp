/*
 * Forwards each question and action of the review flow to the object that owns the state, caching
 * nothing, so two reads in a row may differ. The host owns none of these objects: deps_ holds
 * references and one raw pointer, and all of them must outlive it.
 */
#include "app/AppTranscriptReviewFlowHost.hpp"

#include "app/AppSyntheticQA.hpp"

#include "dictation/DictationController.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

std::optional<TurnReference> AppTranscriptReviewFlowHost::activeSessionTurn() const {
  return deps_.dictation.activeSessionTurn();
}

// Hands on only the turn of the pending utterance, or nullopt when none is pending.
std::optional<TurnReference> AppTranscriptReviewFlowHost::pendingDictationTurn() const {
  const auto& pending = deps_.dictation.pendingDictation;
  if (!pending) return std::nullopt;
  return pending->turn;
}

std::optional<PrivacyEffectPermit> AppTranscriptReviewFlowHost::activeVoiceTurnPrivacyPermit() const {
  return deps_.dictation.activeVoiceTurnPrivacyPermit();
}

PrivacyEffectFence& AppTranscriptReviewFlowHost::privacyEffectFence() const {
  return deps_.boundary.privacyEffectFence();
}

// Asks the probe directly, whereas secureInputCaptureBlocked() reports the boundary's own block,
// so the two can disagree.
bool AppTranscriptReviewFlowHost::secureKeyboardInputEnabled() const {
  return deps_.secureInput.isSecureEventInputEnabled();
}

bool AppTranscriptReviewFlowHost::systemSleepCaptureBlocked() const {
  return deps_.boundary.systemSleepCaptureBlocked();
}

bool AppTranscriptReviewFlowHost::screenLockCaptureBlocked() const {
  return deps_.boundary.screenLockCaptureBlocked();
}

bool AppTranscriptReviewFlowHost::secureInputCaptureBlocked() const {
  return deps_.boundary.secureInputCaptureBlocked();
}

bool AppTranscriptReviewFlowHost::acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                       const std::optional<TurnReference>& turn) const {
  return deps_.boundary.acceptsPrivacyEffect(permit, turn);
}

// The outcome is fixed to aborted and the call's result is dropped, so the caller does not learn
// whether the turn was settled.
void AppTranscriptReviewFlowHost::settleSessionTurnAborted(const TurnReference& expected) {
  (void)deps_.dictation.settleSessionTurn(expected, DictationController::Outcome::aborted, true, std::nullopt);
}

void AppTranscriptReviewFlowHost::setIdle(const std::string& detail) {
  deps_.interfaceState.set(AppState::idle, detail);
}

void AppTranscriptReviewFlowHost::cancelPendingUnifiedVoiceTurnPreparation(
    const std::optional<TurnReference>& expected) {
  deps_.unifiedVoiceTurn.cancelPendingUnifiedVoiceTurnPreparation(expected);
}

// The conversion to the hooks pointer needs the full AppSyntheticQA type, which the header only
// forward-declares. Null stays null.
SyntheticQATranscriptReviewHooks* AppTranscriptReviewFlowHost::syntheticQA() const { return deps_.syntheticQA; }

// Without a campaign the code is silently ignored, so callers need no null check.
void AppTranscriptReviewFlowHost::failSyntheticQA(std::string_view code) {
  if (deps_.syntheticQA != nullptr) deps_.syntheticQA->fail(code);
}

void AppTranscriptReviewFlowHost::startUnifiedVoiceTurn(const TurnFinalResult& result) {
  deps_.unifiedVoiceTurn.startUnifiedVoiceTurn(result);
}

}  // namespace roridud
