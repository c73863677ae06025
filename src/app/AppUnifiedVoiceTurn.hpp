#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/VoiceTurnNeighbour.hpp"
#include "outcome/AuthorizedWriteDelivery.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

struct AppConfig;
class DictationController;
class DictationDelivery;
class DictationPrivacyBoundary;
class InterfaceState;
class PrivacyBoundaryController;
class PendingResponseVoices;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;
class SecureInputPrivacyBoundary;
class SecureInputProbe;
class TranscriptReviewPresenting;
class TurnLedger;
class TurnOutcomeProjecting;
class UnifiedHostControlApplication;
class UnifiedVoiceTurnController;

// The application as the unified voice turn reads and drives it: the dictation controller's turn, the ledger,
// the privacy boundaries and fence, the interface state, and the review surfaces.
// Threading: main executor only.
class AppUnifiedVoiceTurnHost final : public UnifiedVoiceTurnHost, public UnifiedVoiceTurnReviewSurfaces {
 public:
  struct Dependencies {
    DictationController& dictation;
    TurnLedger& turnLedger;
    const DictationPrivacyBoundary& captureBlocks;
    PrivacyBoundaryController& privacy;
    SecureInputPrivacyBoundary& secureInputBoundary;
    SecureInputProbe& secureInput;
    InterfaceState& interfaceState;
    TurnOutcomeProjecting& resultSlip;
    // The configuration now in force (a reload replaces it); null without one.
    std::function<const AppConfig*()> config;
    std::function<void(std::string_view)> log;
    // The owner's response mode, which every request of a turn carries.
    const ResponseModeStore& responseModes;
    // The owner identity is known: a context search has an owner to seal its evidence for.
    std::function<bool()> runtimeEnvironmentPresent;
    // The Memory Card can take a review now; unset: no memory tool is offered.
    std::function<bool()> memoryCardControllerPresent;
    // The bounded conversation's current turn and the history fetched for it; unset: no conversation runs.
    std::function<void(UnifiedVoiceTurnScopeState&)> boundedConversation = {};
  };
  explicit AppUnifiedVoiceTurnHost(Dependencies dependencies) : deps_(std::move(dependencies)) {}

  // The durable delivery's abort and the transcript review exist after the host; the composition binds them.
  void setDelivery(DictationDelivery* delivery) { delivery_ = delivery; }
  void setTranscriptReview(TranscriptReviewPresenting* review) { review_ = review; }

  [[nodiscard]] const std::optional<PendingDictation>& pendingDictation() const override;
  [[nodiscard]] bool pendingDictationHasTarget() const override;
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] bool turnLedgerIsCurrent(const TurnReference& turn) const override;
  [[nodiscard]] bool turnLedgerCanFallback(const TurnReference& turn) const override;
  [[nodiscard]] bool dictationContinuationArmed() const override;
  [[nodiscard]] bool captureBlocked() const override;
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override;
  [[nodiscard]] std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override;
  [[nodiscard]] bool secureInputActive() const override;
  [[nodiscard]] UnifiedVoiceTurnScopeState requestScopeState() const override;
  void abortDictationDelivery(const TurnReference& expected, std::string_view reason,
                              std::string_view userVisible) override;
  void settleSessionTurnDelivered(const TurnReference& expected) override;
  void activateSecureInputPrivacyBoundary() override;
  void unifiedVoiceTurnStarted(const TurnReference& turn) override;
  void showProcessing(std::string_view detail) override;
  void log(std::string_view line) override;

  bool presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) override;
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                const TurnReference& expected, const std::string& detail) override;

 private:
  Dependencies deps_;
  DictationDelivery* delivery_ = nullptr;
  TranscriptReviewPresenting* review_ = nullptr;
};

// Dictation's neighbour on the voice-agent side, answered by the unified voice turn: its cancellation, its pending
// turn, the write authority of a capture and the turn's voice override. The rest keeps the "none active" answers.
// Threading: main executor only.
class AppVoiceTurnNeighbour final : public VoiceTurnNeighbour {
 public:
  explicit AppVoiceTurnNeighbour(const PrivacyEffectFence& fence) : fence_(fence) {}
  // The sealed write a fresh press or a settled dictation forgets, and the prompt review whose visible turn the
  // session waits on: set once built, unset before they go.
  void setSealedWrites(AuthorizedWriteDelivery* writes) { writes_ = writes; }
  void setPromptReview(const PromptReviewCoordinator* review) { review_ = review; }
  void setController(UnifiedVoiceTurnController* controller) { controller_ = controller; }
  void setHostControls(UnifiedHostControlApplication* controls) { hostControls_ = controls; }
  void setIdleAfterSpeech(std::function<void()> idle) { idleAfterSpeech_ = std::move(idle); }
  // What a fresh press withdraws of the answers already delivered: their projection authorities (the result slip
  // with them) and the audio permits of their voices.
  void setResponseDeliveries(ResponseDeliveryCoordinator* deliveries, PendingResponseVoices* voices) {
    deliveries_ = deliveries;
    voices_ = voices;
  }

  void cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& expected) override;
  bool keepPendingUnifiedVoiceTurnOnResultSlip() override;
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) override;
  void beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& transcript) override;
  [[nodiscard]] std::optional<TurnReference> pendingUnifiedVoiceTurn() const override;
  void clearVoiceTurnProfileOverride(const TurnReference& turn) override;
  // A fresh fn boundary withdraws the copy or paste permit and the observation of a repeated answer.
  void deactivateHostControlMutationAuthority() override;
  void cancelHostControlSpeechObservation() override;
  void revokeResponseProjections() override;
  void deactivateResponseSpeechPermits() override;
  void maybeIdleAfterSpeech() override;
  [[nodiscard]] std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(
      const TurnReference& turn, const std::optional<TargetFingerprint>& target, PrivacyEffectPermit permit) override;
  [[nodiscard]] bool hasVisiblePromptTurn() const override {
    return review_ != nullptr && review_->visiblePromptTurn().has_value();
  }
  void forgetPendingSealedWriteInsertion() override {
    if (writes_ != nullptr) writes_->pendingSealedWriteInsertion.reset();
  }
  // Correction learning's read-back of the latest dictation, at a press; nothing while none is composed.
  void readBackLatestDeliveredSpan() override {
    if (readBackLatestSpan) readBackLatestSpan();
  }
  std::function<void()> readBackLatestSpan;

 private:
  const PrivacyEffectFence& fence_;
  AuthorizedWriteDelivery* writes_ = nullptr;
  const PromptReviewCoordinator* review_ = nullptr;
  UnifiedVoiceTurnController* controller_ = nullptr;
  UnifiedHostControlApplication* hostControls_ = nullptr;
  ResponseDeliveryCoordinator* deliveries_ = nullptr;
  PendingResponseVoices* voices_ = nullptr;
  std::function<void()> idleAfterSpeech_;
};

}  // namespace roridud
