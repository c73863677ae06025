#pragma once

#include <exception>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "corrections/CorrectionRecords.hpp"

namespace roridud {

class AnchoredInsertionLedger;
class CorrectionLearningEngine;

// The one door through which the application hands corrections to correction learning: its requests, what the
// callers read of the engine's answer, and the port the grammars and miners call.

enum class CorrectionMemoryStage { oneShot, candidate, promoted };

// A spoken correction of an earlier turn's output ("不是张三，是章三"), or one spoken inside the utterance itself.
struct ExplicitVoiceCorrectionRequest {
  std::string signalID;
  std::string correctionOfTurnID;
  // Becomes the attribution receipt's identifier.
  std::string semanticReceiptID;
  std::string spokenCommand;
  bool semanticGuardPassed = true;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  std::string scopeKind = "global";
  std::string scopeIdentifier = "global";
  std::string cue;
  std::string preferredValue;
  Date occurredAt;
};

// An edit of an inserted span, after the edit pair miner found the changed words.
struct AnchoredEditCorrectionRequest {
  std::string signalID;
  AnchoredInsertionReceipt receipt;
  AnchoredInsertionAnchor currentAnchor;
  std::string originalInjectedText;
  std::string editedText;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  std::string scopeKind = "global";
  std::string scopeIdentifier = "global";
  std::string cue;
  std::string preferredValue;
  Date occurredAt;
};

// What correction learning made of one correction, as the grammars and the miners read it.
struct CorrectionLearningOutcome {
  enum class Kind { accepted, duplicateSignal, duplicateEvidence, rejected };
  Kind kind = Kind::rejected;
  CorrectionMemoryStage stage = CorrectionMemoryStage::oneShot;  // of the accepted memory
  std::optional<std::string> memoryID;
  CorrectionRejection rejection = CorrectionRejection::invalidIdentifier;  // when rejected

  [[nodiscard]] static CorrectionLearningOutcome accepted(CorrectionMemoryStage stage) {
    return {Kind::accepted, stage, std::nullopt, CorrectionRejection::invalidIdentifier};
  }
  [[nodiscard]] static CorrectionLearningOutcome duplicate(Kind kind, std::optional<std::string> memoryID) {
    return {kind, CorrectionMemoryStage::oneShot, std::move(memoryID), CorrectionRejection::invalidIdentifier};
  }
  [[nodiscard]] static CorrectionLearningOutcome rejected(CorrectionRejection rejection) {
    return {Kind::rejected, CorrectionMemoryStage::oneShot, std::nullopt, rejection};
  }
  // The engine's answer as the callers read it.
  [[nodiscard]] static CorrectionLearningOutcome of(const CorrectionRegistrationResult& result);
};

// Correction learning's entry for one explicit spoken correction; throws when attribution or privacy checks
// cannot be completed. Threading: main executor.
class CorrectionIntegrationController {
 public:
  virtual ~CorrectionIntegrationController() = default;
  virtual CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request) = 0;
};

enum class CorrectionIntegrationError { missingOwnedAnchor, factWriterUnavailable, invalidFact, sensitiveFact };

struct CorrectionIntegrationFailure : std::exception {
  explicit CorrectionIntegrationFailure(CorrectionIntegrationError e) : error(e) {}
  [[nodiscard]] const char* what() const noexcept override;
  CorrectionIntegrationError error;
};

// The door over the learning engine. A spoken correction carries its own proof (the private hash of the
// command, recomputed by the engine's gate); an edit must name an insertion receipt the text delivery's ledger
// still owns and that may be learned from without being spoken. Everything else is proven by the engine's gate,
// whose refusals come back as results; confirmed facts are refused there too, so no fact writer is held.
// Threading: any thread; no lock of its own. The ledger's lock is let go before the engine takes its lock.
class EngineCorrectionIntegrationController {
 public:
  // `engine` and `insertionLedger` must outlive the controller.
  EngineCorrectionIntegrationController(CorrectionLearningEngine& engine, AnchoredInsertionLedger& insertionLedger)
      : engine_(engine), insertionLedger_(insertionLedger) {}

  // The engine's answer, unchanged. Throws only the store's error from registration.
  CorrectionRegistrationResult recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request);
  // Throws CorrectionIntegrationFailure(missingOwnedAnchor) when the receipt has expired, differs from the
  // recorded one or was recorded for explicit corrections only; nothing then reaches the engine.
  CorrectionRegistrationResult recordAnchoredEdit(const AnchoredEditCorrectionRequest& request);

  [[nodiscard]] CorrectionLearningEngine& engine() const { return engine_; }

 private:
  CorrectionLearningEngine& engine_;
  AnchoredInsertionLedger& insertionLedger_;
};

}  // namespace roridud
