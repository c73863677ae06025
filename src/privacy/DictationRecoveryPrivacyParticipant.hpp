#pragma once

#include <string>

namespace roridud {

// The dictation durability state a secure-input purge resets, and the durable delivery discard it hands over
// to. The durability controller implements it; the defaults stand for a process without durable recovery.
// Threading: every method is called on the main executor.
class DictationRecoveryPrivacyParticipant {
 public:
  DictationRecoveryPrivacyParticipant() = default;
  DictationRecoveryPrivacyParticipant(const DictationRecoveryPrivacyParticipant&) = delete;
  DictationRecoveryPrivacyParticipant& operator=(const DictationRecoveryPrivacyParticipant&) = delete;
  virtual ~DictationRecoveryPrivacyParticipant() = default;

  // Advances the recovery epoch (wrapping), so no recovery attempt started before it acts; forgets the network
  // attempt in flight, the retry timer, the durable final delivery result and the claimed delivery session. The
  // durability controller does it with its own secure-input purge, which also removes the emergency audio.
  virtual void abandonRecoveryAttempts() {}
  // Empties the transcripts of the finished segments.
  virtual void clearDictationSegments() {}
  [[nodiscard]] virtual bool currentTurnDeliveryDiscardPending() const { return false; }
  virtual void discardDurableDeliveryAfterCurrentTurn(const std::string& /*reason*/) {}
};

}  // namespace roridud
