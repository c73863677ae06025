#pragma once

#include <string>

namespace roridud {

// The dictation durability side of the secure-input boundary: its one purge of recovery data and its one
// clean-up of what an earlier voice session left. The durability controller implements it; the defaults stand
// for a process without durable recovery.
// Threading: every method is called on the main executor.
class DictationRecoveryPrivacyParticipant {
 public:
  DictationRecoveryPrivacyParticipant() = default;
  DictationRecoveryPrivacyParticipant(const DictationRecoveryPrivacyParticipant&) = delete;
  DictationRecoveryPrivacyParticipant& operator=(const DictationRecoveryPrivacyParticipant&) = delete;
  virtual ~DictationRecoveryPrivacyParticipant() = default;

  // Recovery holds a checkpoint segment or an external delivery intent.
  [[nodiscard]] virtual bool holdsDurableMaterial() const { return false; }
  // A secure-input purge was started and is not finished.
  [[nodiscard]] virtual bool secureCleanupBlocked() const { return false; }
  // Purges durable dictation recovery (and the emergency audio) behind its marker; true when finished.
  virtual bool purgeDurableDictationRecoveryForSecureInput() { return true; }
  // Owed purges, the durable delivery of the current turn, the emergency audio; true when all are finished.
  virtual bool discardPreviousTurnArtifacts(const std::string& /*reason*/) { return true; }
};

}  // namespace roridud
