#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

class PrivacyEffectFence;
class SyntheticQATranscriptReviewHooks;
class TurnLedger;
struct TurnFinalResult;

// The coordinator's state and services that the transcript review flow reads and calls: the session turn and
// pending dictation of fn-key dictation, the turn ledger, the privacy permit, fence and capture blocks, turn
// settlement, the interface state, the unified voice turn and the synthetic QA campaign. The application
// delegate implements it; tests use a scriptable double. Members that other durability hosts also declare keep
// the same signatures, so that one coordinator object can implement them all.
// Threading: main executor only.
class TranscriptReviewFlowHost {
 public:
  TranscriptReviewFlowHost() = default;
  TranscriptReviewFlowHost(const TranscriptReviewFlowHost&) = delete;
  TranscriptReviewFlowHost& operator=(const TranscriptReviewFlowHost&) = delete;
  virtual ~TranscriptReviewFlowHost() = default;

  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // The turn of the committed utterance awaiting its transcript, if any.
  [[nodiscard]] virtual std::optional<TurnReference> pendingDictationTurn() const = 0;
  [[nodiscard]] virtual const TurnLedger& turnLedger() const = 0;
  [[nodiscard]] virtual std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const = 0;
  [[nodiscard]] virtual PrivacyEffectFence& privacyEffectFence() const = 0;
  [[nodiscard]] virtual bool secureKeyboardInputEnabled() const = 0;
  [[nodiscard]] virtual bool systemSleepCaptureBlocked() const = 0;
  [[nodiscard]] virtual bool screenLockCaptureBlocked() const = 0;
  [[nodiscard]] virtual bool secureInputCaptureBlocked() const = 0;
  // Under the fence's lock the fence is open at the permit's epoch, no capture block is set, secure keyboard
  // input is off, and `turn` is absent or the active session turn.
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;

  // Settles `expected` once as aborted, tells the session arbiter and keeps no capture buffer; ignored (with a
  // log line) unless it is the active, unsettled session turn.
  virtual void settleSessionTurnAborted(const TurnReference& expected) = 0;
  // The interface state set to idle with a status line.
  virtual void setIdle(const std::string& detail) = 0;
  // Drops the speculative first-round preparation of `expected`.
  virtual void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) = 0;
  virtual void startUnifiedVoiceTurn(const TurnFinalResult& result) = 0;

  // The running synthetic QA campaign; none outside that process mode.
  [[nodiscard]] virtual SyntheticQATranscriptReviewHooks* syntheticQA() const = 0;
  // Ends the running campaign with `code`.
  virtual void failSyntheticQA(std::string_view code) = 0;
};

}  // namespace roridud
