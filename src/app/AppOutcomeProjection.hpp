#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "durability/RecentDeliveryLog.hpp"
#include "outcome/AuthorizedWriteDelivery.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "outcome/ResponseProjectionPorts.hpp"
#include "outcome/SealedWriteArtifactProjection.hpp"
#include "outcome/UnifiedResultSlipProjection.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

class AccessibilityBackend;
class AppResultSurfaces;
class CodeIdentityInspector;
class DictationController;
class DictationPrivacyBinding;
class DictationRecoveryCoordinator;
class InterfaceState;
class Pasteboard;
class PrivacyBoundaryController;
class SecureInputPrivacyBoundary;
class TextDeliveryControlLane;

// The application as a finished turn's projection reads and drives it: the dictation controller's turn, its
// settlement and its captured target, the privacy boundary, the ledger, the status line, the durable delivery
// bracket of the recovery coordinator (bound once it exists) and the turn timing.
// Threading: main executor only.
class AppOutcomeProjectionHost final : public OutcomeProjectionHost {
 public:
  struct Dependencies {
    DictationController& dictation;
    PrivacyBoundaryController& privacy;
    DictationPrivacyBinding& alarms;
    TurnLedger& turnLedger;
    InterfaceState& interfaceState;
    const PrivacyEffectFence& fence;
    AccessibilityBackend& accessibility;
    const CodeIdentityInspector& codeIdentity;
    // Where the focused target is read (a thread that may wait on the accessibility bus), and main.
    Executor& targetReads;
    Executor& main;
    const Clock& clock;
  };
  explicit AppOutcomeProjectionHost(Dependencies dependencies) : d_(dependencies) {}
  void setRecovery(DictationRecoveryCoordinator* recovery) { recovery_ = recovery; }

  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] std::optional<SealedWritePendingDictation> pendingDictation() const override;
  void clearPendingDictation() override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override;
  bool settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) override;
  TurnLedger& turnLedger() override { return d_.turnLedger; }
  [[nodiscard]] std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(
      const TurnReference& turn, const std::optional<TargetFingerprint>& target, PrivacyEffectPermit permit) override;
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override;
  [[nodiscard]] std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const override;
  void captureTarget(std::function<void(TargetReading)> done) override;
  [[nodiscard]] bool permitsGeneratedText(const TargetFingerprint& captured) override;
  void setState(AppState state, std::optional<std::string> detail) override;
  void scheduleIdle(std::chrono::nanoseconds delay) override;
  void soundRecordingInterruptionAlarm() override;
  void prepareDurableDictationTextDelivery(const TurnFinalResult& result, VoiceTurnWriteMutationSource mutationSource,
                                           std::function<void(DurableDeliveryPreparation)> done) override;
  bool discardDurableDeliveryAfterCurrentTurn(const std::string& reason) override;
  [[nodiscard]] bool clearDurableDictationRecoveryAfterExternalDelivery() override;
  bool purgeDurableDictationRecoveryForSecureInput() override;
  void markDelivered(const TurnReference& turn, std::string_view outcome) override;
  void learnFromFidelityWrite(const TurnFinalResult& result, const SealedWritePendingDictation& pending) override {
    if (onFidelityWrite) onFidelityWrite(result, pending);
  }

  // A verbatim dictation landed in its target (the turn journal's "dictation" entry, and correction learning's
  // self-corrections and read-back).
  std::function<void(const TurnFinalResult&, const SealedWritePendingDictation&)> onFidelityWrite;

 private:
  Dependencies d_;
  DictationRecoveryCoordinator* recovery_ = nullptr;
};

// Where a finished turn goes, as this program composes it: the outcome projection over the sealed write, the
// result slip of the application's result surfaces and the write delivery through the application's lane, and
// the delivery ports of those surfaces filled with the insertion port and the other answer ports.
// Threading: main executor only.
class AppOutcomeProjection final : public UnifiedVoiceTurnResponseAuthorities {
 public:
  struct Dependencies {
    AppOutcomeProjectionHost::Dependencies host;
    std::shared_ptr<PrivacyEffectFence> fence;
    AppResultSurfaces& surfaces;
    TextDeliveryControlLane& lane;
    Pasteboard& pasteboard;
    ResponseModeStore& modes;
    SecureInputPrivacyBoundary& secureInputBoundary;
    // The lock, secure input and output route facts answers are planned under.
    std::function<ResponseEnvironment()> environment;
    Executor& main;
    const Clock& clock;
    std::function<void(std::string_view)> log;
    // The synthetic QA campaign; null outside that process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // Its render-only projections; null outside that process mode.
    SyntheticQAProjections* syntheticQAProjections = nullptr;
    // The observer's product events (the earcon request) and its text receipts (every lane outcome of a sealed
    // write and of a paste from the slip); empty and unset outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    std::function<void(const TextDeliveryLaneOutcome&)> textOutcome = {};
  };

  explicit AppOutcomeProjection(Dependencies dependencies);
  ~AppOutcomeProjection() override;
  AppOutcomeProjection(const AppOutcomeProjection&) = delete;
  AppOutcomeProjection& operator=(const AppOutcomeProjection&) = delete;

  // The owner's kept answers exist now: the retention port keeps answers there.
  void ownerOpened();

  [[nodiscard]] AppOutcomeProjectionHost& host() { return host_; }
  [[nodiscard]] TurnOutcomeProjecting& resultSlip() { return slip_; }
  [[nodiscard]] VoiceTurnOutcomeProjection& projection() { return projection_; }
  [[nodiscard]] AuthorizedWriteDelivery& writes() { return writes_; }
  [[nodiscard]] SealedWriteArtifactProjection& sealedWrites() { return sealed_; }
  [[nodiscard]] const RecentDeliveryLog& recentDeliveries() const { return recentDeliveries_; }
  [[nodiscard]] RecentDeliveryLog& recentDeliveries() { return recentDeliveries_; }

  // The voice turn's cancellation withdraws the answer projection still waiting.
  void cancelSemanticResponseProjectionTask() override { projection_.cancelResponseProjectionTask(); }
  void deactivateHostControlMutationAuthority() override {
    if (deactivateHostControlMutation) deactivateHostControlMutation();
  }
  void cancelHostControlSpeechObservation() override {
    if (cancelHostControlSpeech) cancelHostControlSpeech();
  }
  // The host controls' permit of a copy or paste in flight and the observation of a repeated answer; bound by the
  // composition once they exist.
  std::function<void()> deactivateHostControlMutation;
  std::function<void()> cancelHostControlSpeech;

 private:
  void buildPorts();

  Dependencies d_;
  std::shared_ptr<ResponseModeStore> modes_;
  AppOutcomeProjectionHost host_;
  RecentDeliveryLog recentDeliveries_;
  UnifiedResultSlipProjection slip_;
  AuthorizedWriteDelivery writes_;
  SealedWriteArtifactProjection sealed_;
  VoiceTurnOutcomeProjection projection_;
  std::unique_ptr<ResponseProjectionPorts> ports_;
};

}  // namespace roridud
