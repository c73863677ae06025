#pragma once

#include "durability/TranscriptReviewFlowHost.hpp"

namespace roridud {

class DictationController;
class InterfaceState;
class PrivacyBoundaryController;
class SecureInputProbe;
class UnifiedVoiceTurnStarting;
class AppSyntheticQA;

// The transcript review flow's view of the application: the dictation's session turn and pending utterance, the
// privacy boundary's fence and blocks, the interface state, the unified voice turn's entry and, in the synthetic
// QA mode, its campaign.
// Threading: main executor only.
class AppTranscriptReviewFlowHost final : public TranscriptReviewFlowHost {
 public:
  struct Dependencies {
    DictationController& dictation;
    const TurnLedger& turnLedger;
    PrivacyBoundaryController& boundary;
    const SecureInputProbe& secureInput;
    InterfaceState& interfaceState;
    UnifiedVoiceTurnStarting& unifiedVoiceTurn;
    // Null outside the synthetic QA mode.
    AppSyntheticQA* syntheticQA = nullptr;
  };

  explicit AppTranscriptReviewFlowHost(Dependencies dependencies) : deps_(dependencies) {}

  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] std::optional<TurnReference> pendingDictationTurn() const override;
  [[nodiscard]] const TurnLedger& turnLedger() const override { return deps_.turnLedger; }
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override;
  [[nodiscard]] PrivacyEffectFence& privacyEffectFence() const override;
  [[nodiscard]] bool secureKeyboardInputEnabled() const override;
  [[nodiscard]] bool systemSleepCaptureBlocked() const override;
  [[nodiscard]] bool screenLockCaptureBlocked() const override;
  [[nodiscard]] bool secureInputCaptureBlocked() const override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override;
  void settleSessionTurnAborted(const TurnReference& expected) override;
  void setIdle(const std::string& detail) override;
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) override;
  void startUnifiedVoiceTurn(const TurnFinalResult& result) override;
  [[nodiscard]] SyntheticQATranscriptReviewHooks* syntheticQA() const override;
  void failSyntheticQA(std::string_view code) override;

 private:
  Dependencies deps_;
};

}  // namespace roridud
