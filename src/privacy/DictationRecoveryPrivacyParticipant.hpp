#pragma once

#include <string>

namespace roridud {

// The dictation durability side of the secure-input boundary: its one purge of recovery data and its one
// clean-up of what an earlier voice session left. The application's recovery binding implements it.
// Threading: every method is called on the main executor.
class DictationRecoveryPrivacyParticipant {
 public:
  DictationRecoveryPrivacyParticipant() = default;
  DictationRecoveryPrivacyParticipant(const DictationRecoveryPrivacyParticipant&) = delete;
  DictationRecoveryPrivacyParticipant& operator=(const DictationRecoveryPrivacyParticipant&) = delete;
  virtual ~DictationRecoveryPrivacyParticipant() = default;

  // Recovery holds a checkpoint segment or an external delivery intent.
  [[nodiscard]] virtual bool holdsDurableMaterial() const = 0;
  // A secure-input purge was started and is not finished.
  [[nodiscard]] virtual bool secureCleanupBlocked() const = 0;
  // Purges durable dictation recovery (and the emergency audio) behind its marker; true when finished.
  virtual bool purgeDurableDictationRecoveryForSecureInput() = 0;
  // Owed purges, the durable delivery of the current turn, the emergency audio; true when all are finished.
  virtual bool discardPreviousTurnArtifacts(const std::string& reason) = 0;
};

}  // namespace roridud
