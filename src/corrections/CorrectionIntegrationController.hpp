#pragma once

#include <exception>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "corrections/CorrectionRecords.hpp"

namespace roridud {

class AnchoredInsertionLedger;
class CorrectionLearningEngine;

// The controller's request and error types live in their own namespace: the application's grammars and miners
// already name their view of the same door (localgrammar's CorrectionIntegrationController port and its
// requests), and the composition adapts one onto the other.
namespace learning {

// A spoken correction of an earlier turn's output ("不是张三，是章三"), or one spoken inside the utterance itself.
struct ExplicitVoiceCorrectionRequest {
  std::string signalID;
  VoiceTurnID correctionOfTurnID{"-"};
  // Becomes the attribution receipt's identifier.
  std::string semanticReceiptID;
  std::string spokenCommand;
  bool semanticGuardPassed = false;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  Date occurredAt;
};

// The user's edit of text we inserted, after the edit pair miner found the changed words.
struct AnchoredEditCorrectionRequest {
  std::string signalID;
  std::optional<AnchoredInsertionReceipt> receipt;
  AnchoredInsertionAnchor currentAnchor;
  std::string originalInjectedText;
  std::string editedText;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  Date occurredAt;
};

enum class CorrectionIntegrationError { missingOwnedAnchor, factWriterUnavailable, invalidFact, sensitiveFact };

struct CorrectionIntegrationFailure : std::exception {
  explicit CorrectionIntegrationFailure(CorrectionIntegrationError e) : error(e) {}
  [[nodiscard]] const char* what() const noexcept override;
  CorrectionIntegrationError error;
};

// The one door through which corrections reach the learning engine. A spoken correction carries its own proof
// (the private hash of the command, recomputed by the engine's gate); an edit must name an insertion receipt
// the text delivery's ledger still owns and that may be learned from without being spoken. Everything else is
// proven by the engine's gate, whose refusals come back as results.
// Threading: any thread; no lock of its own. The ledger's lock is let go before the engine takes its lock.
class CorrectionIntegrationController {
 public:
  // `engine` and `insertionLedger` must outlive the controller. Confirmed facts are not written here: the
  // engine's gate refuses them, and no fact writer is held.
  CorrectionIntegrationController(CorrectionLearningEngine& engine, AnchoredInsertionLedger& insertionLedger)
      : engine_(engine), insertionLedger_(insertionLedger) {}

  // Throws only the store's error from registration.
  CorrectionRegistrationResult recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request);
  // Throws CorrectionIntegrationFailure(missingOwnedAnchor) when the receipt is absent, expired, differs from
  // the recorded one or was recorded for explicit corrections only; nothing then reaches the engine.
  CorrectionRegistrationResult recordAnchoredEdit(const AnchoredEditCorrectionRequest& request);

  [[nodiscard]] CorrectionLearningEngine& engine() const { return engine_; }

 private:
  CorrectionLearningEngine& engine_;
  AnchoredInsertionLedger& insertionLedger_;
};

}  // namespace learning
}  // namespace roridud
