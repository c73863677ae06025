/*
 * Turns requests from the application into observations for the learning engine, and the engine's
 * answers into the simpler outcome that callers read. A spoken correction goes straight to the
 * engine with a receipt built here, while an edit must first be recognised by the insertion
 * ledger. Both paths end in registerObservation, whose result is handed back unchanged;
 * CorrectionLearningOutcome::of does the translation separately.
 */
#include "corrections/CorrectionIntegrationController.hpp"

#include "base/RawValueEnum.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

// A scope kind the engine does not know cannot be proven; the engine's gate refuses the empty identifier.
CorrectionScope scopeOf(const std::string& kind, const std::string& identifier) {
  const auto parsed = fromRawValue<CorrectionScopeKind>(kind);
  // The given identifier is dropped together with the unknown kind; keeping it could turn an
  // unprovable scope into a valid global one.
  return parsed ? CorrectionScope{*parsed, identifier} : CorrectionScope{CorrectionScopeKind::global, ""};
}

// Translates stage by name, so the two enums may order their values differently. The return after
// the switch covers a value outside the enumerators and gives the lowest stage.
CorrectionMemoryStage stageOf(CorrectionEvidenceStage stage) {
  switch (stage) {
    case CorrectionEvidenceStage::oneShot: return CorrectionMemoryStage::oneShot;
    case CorrectionEvidenceStage::candidate: return CorrectionMemoryStage::candidate;
    case CorrectionEvidenceStage::promoted: return CorrectionMemoryStage::promoted;
  }
  return CorrectionMemoryStage::oneShot;
}

}  // namespace

CorrectionLearningOutcome CorrectionLearningOutcome::of(const CorrectionRegistrationResult& result) {
  using Result = CorrectionRegistrationResult;
  if (const auto* accepted = std::get_if<Result::Accepted>(&result.value)) {
    // accepted() leaves the memory identifier empty, so it is filled in here.
    CorrectionLearningOutcome outcome = CorrectionLearningOutcome::accepted(stageOf(accepted->memory.stage));
    outcome.memoryID = accepted->memory.memoryID;
    return outcome;
  }
  // The identifier can be empty here: the engine knows a signal from its audit trail, which may
  // have no evidence entry beside it.
  if (const auto* duplicate = std::get_if<Result::DuplicateSignal>(&result.value)) {
    return CorrectionLearningOutcome::duplicate(Kind::duplicateSignal, duplicate->memoryID);
  }
  if (const auto* duplicate = std::get_if<Result::DuplicateEvidence>(&result.value)) {
    return CorrectionLearningOutcome::duplicate(Kind::duplicateEvidence, duplicate->memoryID);
  }
  // Expects the rejected alternative once the three others are ruled out; std::get throws
  // std::bad_variant_access for anything else.
  return CorrectionLearningOutcome::rejected(std::get<Result::Rejected>(result.value).reason);
}

// Returns string literals, so nothing is allocated and the text outlives the exception.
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

CorrectionRegistrationResult EngineCorrectionIntegrationController::recordExplicitVoiceCorrection(
    const ExplicitVoiceCorrectionRequest& request) {
  const VoiceTurnID turn(request.correctionOfTurnID);
  // The hash and the attribution below must be made from the same spokenCommand, because the
  // engine's gate recomputes the one from the other.
  ExplicitCorrectionReceipt receipt{
      .receiptID = request.semanticReceiptID,
      .correctionOfTurnID = turn,
      .commandHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, request.spokenCommand}),
      .semanticGuardPassed = request.semanticGuardPassed,
      .recordedAt = request.occurredAt};
  const CorrectionObservation observation{
      .signalID = request.signalID,
      .sourceTurnID = turn,
      .kind = request.kind,
      .scope = scopeOf(request.scopeKind, request.scopeIdentifier),
      .cue = request.cue,
      .preferredValue = request.preferredValue,
      .attribution = ExplicitPriorTurnAttribution{std::move(receipt), request.spokenCommand},
      .occurredAt = request.occurredAt};
  return engine_.registerObservation(observation);
}

CorrectionRegistrationResult EngineCorrectionIntegrationController::recordAnchoredEdit(
    const AnchoredEditCorrectionRequest& request) {
  // The ledger is asked with the time of the edit, not the current time, so a delay before this
  // call does not change the question.
  if (!insertionLedger_.owns(request.receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, request.occurredAt)) {
    throw CorrectionIntegrationFailure(CorrectionIntegrationError::missingOwnedAnchor);
  }
  // The source turn is taken from the receipt the ledger has just recognised; the request has no
  // separate turn that could disagree with it.
  const CorrectionObservation observation{
      .signalID = request.signalID,
      .sourceTurnID = request.receipt.sourceTurnID,
      .kind = request.kind,
      .scope = scopeOf(request.scopeKind, request.scopeIdentifier),
      .cue = request.cue,
      .preferredValue = request.preferredValue,
      .attribution = AnchoredEditAttribution{request.receipt, request.currentAnchor, request.originalInjectedText,
                                             request.editedText},
      .occurredAt = request.occurredAt};
  return engine_.registerObservation(observation);
}

}  // namespace roridud
