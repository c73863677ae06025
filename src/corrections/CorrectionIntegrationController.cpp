#include "corrections/CorrectionIntegrationController.hpp"

#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud::learning {

const char* CorrectionIntegrationFailure::what() const noexcept {
  switch (error) {
    case CorrectionIntegrationError::missingOwnedAnchor:
      return "The correction is not bound to a live Roridud insertion receipt.";
    case CorrectionIntegrationError::factWriterUnavailable:
      return "Confirmed fact storage is not configured.";
    case CorrectionIntegrationError::invalidFact:
      return "The confirmed fact is empty, oversized, or has an invalid key.";
    case CorrectionIntegrationError::sensitiveFact:
      return "Passwords, credentials, payment data, and sensitive PII are not learned.";
  }
  return "";
}

CorrectionRegistrationResult CorrectionIntegrationController::recordExplicitVoiceCorrection(
    const ExplicitVoiceCorrectionRequest& request) {
  ExplicitCorrectionReceipt receipt{
      .receiptID = request.semanticReceiptID,
      .correctionOfTurnID = request.correctionOfTurnID,
      .commandHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, request.spokenCommand}),
      .semanticGuardPassed = request.semanticGuardPassed,
      .recordedAt = request.occurredAt};
  const CorrectionObservation observation{
      .signalID = request.signalID,
      .sourceTurnID = request.correctionOfTurnID,
      .kind = request.kind,
      .scope = request.scope,
      .cue = request.cue,
      .preferredValue = request.preferredValue,
      .attribution = ExplicitPriorTurnAttribution{std::move(receipt), request.spokenCommand},
      .occurredAt = request.occurredAt};
  return engine_.registerObservation(observation);
}

CorrectionRegistrationResult CorrectionIntegrationController::recordAnchoredEdit(
    const AnchoredEditCorrectionRequest& request) {
  if (!request.receipt ||
      !insertionLedger_.owns(*request.receipt, AnchoredInsertionReceiptPurpose::automaticCorrection,
                             request.occurredAt)) {
    throw CorrectionIntegrationFailure(CorrectionIntegrationError::missingOwnedAnchor);
  }
  const CorrectionObservation observation{
      .signalID = request.signalID,
      .sourceTurnID = request.receipt->sourceTurnID,
      .kind = request.kind,
      .scope = request.scope,
      .cue = request.cue,
      .preferredValue = request.preferredValue,
      .attribution = AnchoredEditAttribution{*request.receipt, request.currentAnchor, request.originalInjectedText,
                                             request.editedText},
      .occurredAt = request.occurredAt};
  return engine_.registerObservation(observation);
}

}  // namespace roridud::learning
