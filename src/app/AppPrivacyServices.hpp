#pragma once

#include <functional>
#include <optional>

#include "app/AppOutcomeProjection.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppScreenContext.hpp"
#include "context/ContextHub.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "app/AppSpeechOutput.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "app/AppMemoryReviewRoute.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

namespace roridud {

// What a privacy boundary stops outside fn-key dictation, in this program: the transcript review, the unified
// voice turn, every answer's delivery with the pending sealed write, the kept answers (moved to the new epoch, so
// that none from before the boundary is offered again, even after a restart), the tray's recent results, the
// evidence of the last context search, the local context's decrypted index and the personal MCP servers' search
// authority (observed again as the boundary lifts), and speech: what plays is
// stopped and output stays held until the boundary is lifted, when the delegated agent voice's queue goes on;
// the interruption alarm plays on the speech player; the pending work of prompt review (its draft, enrichment and
// one-shot provider authorization, a Send still in flight) is revoked and its review dismissed from the island;
// screen context closes its retrieval gate, pauses, drops what it read and clears its store, and is cleared again
// before it resumes; the Memory Card once the owner's store has opened it. Whether a synthetic QA campaign runs is
// whether the composition holds one.
// Threading: main executor only. Each feature is set once it is built and unset before it goes.
class AppPrivacyServices final : public PrivacyBoundaryServices {
 public:
  // `syntheticQA`: the synthetic voice-turn QA campaign, null in every other mode.
  explicit AppPrivacyServices(const QACampaignNeighbour* syntheticQA) : syntheticQA_(syntheticQA) {}

  void setPromptReview(PromptReviewCoordinator* review) { review_ = review; }
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void setUnifiedVoiceTurn(UnifiedVoiceTurnController* turn) { turn_ = turn; }
  void setResultSurfaces(AppResultSurfaces* surfaces) { surfaces_ = surfaces; }
  void setOutcome(AppOutcomeProjection* outcome) { outcome_ = outcome; }
  void setContextRetrieval(VoiceTurnContextRetrieval* retrieval) { retrieval_ = retrieval; }
  void setContextHub(ContextHub* hub) { hub_ = hub; }
  void setPersonalMCPSources(AppPersonalMCPSources* sources) { mcp_ = sources; }
  // `prepareIndex` builds the source's index off the main loop.
  void setLocalContextSource(LocalEncryptedContextSource* source, std::function<void()> prepareIndex = {}) {
    localContext_ = source;
    prepareLocalContextIndex_ = std::move(prepareIndex);
  }
  void setSpeech(SpeechCoordinator* speech) { speech_ = speech; }
  void setSpeechOutput(AppSpeechOutput* output) { output_ = output; }
  void setScreenContext(AppScreenContext* screen) { screen_ = screen; }

  void revokeAllResponseDeliveries() override {
    if (surfaces_ != nullptr) surfaces_->delivery().revokeAll();
  }
  void clearPendingSealedWriteInsertion() override {
    if (outcome_ != nullptr) outcome_->writes().pendingSealedWriteInsertion.reset();
  }
  void rotateLastResponseBuffer(const ResponsePrivacyEpoch& epoch) override {
    if (surfaces_ == nullptr) return;
    if (LastResponseBuffer* kept = surfaces_->lastResponses()) kept->rotatePrivacyEpoch(epoch);
  }
  void updateRecentResultMenu() override {
    if (surfaces_ != nullptr) surfaces_->recent().updateRecentResultMenu();
  }

  void cancelPendingTranscriptReview(const std::string& detail) override {
    if (flow_ != nullptr) flow_->cancelPendingTranscriptReview(true, detail);
  }
  void cancelPendingUnifiedVoiceTurn() override {
    if (turn_ != nullptr) turn_->cancelPendingUnifiedVoiceTurn(std::nullopt);
  }
  void cancelAllSpeech() override {
    if (speech_ != nullptr) speech_->cancelAll();
  }
  void suspendSpeechForCapture(std::uint64_t uptimeNanoseconds) override {
    if (speech_ != nullptr) speech_->suspendForCapture(uptimeNanoseconds, {});
  }
  void resumeSpeechAfterCapture() override {
    if (speech_ == nullptr || !speech_->outputSuspendedForCapture()) return;
    speech_->setOutputSuspendedForCapture(false);
    speech_->startNextIfNeeded();
  }

  void revokeActiveContextRetrievals() override {
    if (hub_ != nullptr) hub_->revokeActiveRetrievals();
    if (mcp_ != nullptr) mcp_->revokeForBoundary();
    if (localContext_ != nullptr) localContext_->setDecryptionAllowed(false);
  }
  void resumeContextRetrievals() override {
    if (hub_ != nullptr) hub_->resumeRetrievals();
    if (mcp_ != nullptr) mcp_->checkHealth(nullptr);
    if (localContext_ != nullptr) localContext_->setDecryptionAllowed(true);
    if (prepareLocalContextIndex_) prepareLocalContextIndex_();
  }
  void resumeAgentVoiceMonitor() override {
    if (output_ != nullptr) output_->resumeAgentVoice();
  }
  void playInterruptionAlarm(const std::string& soundName) override {
    if (output_ != nullptr) output_->playSystemSound(soundName);
  }

  void clearLastContextEvidenceSnapshot() override {
    if (retrieval_ != nullptr) retrieval_->clearLastContextEvidenceSnapshot();
  }

  void revokePendingPromptWork() override {
    if (review_ != nullptr) review_->revokePendingPromptWork(std::nullopt, true, false);
  }

  void cancelActiveMemoryReviewForBoundary() override { memory_.cancelActiveMemoryReviewForBoundary(); }
  void reevaluateMemoryReviewSurfaceAfterInteraction() override {
    memory_.reevaluateMemoryReviewSurfaceAfterInteraction();
  }
  // The memory review, once the owner's store is open; unset before it goes.
  void setMemoryReviews(MemoryReviewSurfaces* memory) { memory_.set(memory); }
  [[nodiscard]] bool syntheticQAActive() const override {
    return syntheticQA_ != nullptr && syntheticQA_->syntheticQAActive();
  }

  // Screen context: while it is not composed (before the composition built it, after the quit began) it is off,
  // with nothing to act on.
  [[nodiscard]] ScreenContextState screenContextState() const override {
    return screen_ != nullptr ? screen_->boundaryState() : ScreenContextState::off;
  }
  void closeScreenContextRetrievalGate() override {
    if (screen_ != nullptr) screen_->closeRetrievalGate();
  }
  void openScreenContextRetrievalGate() override {
    if (screen_ != nullptr) screen_->openRetrievalGate();
  }
  void pauseScreenContext() override {
    if (screen_ != nullptr) screen_->pause();
  }
  void resumeScreenContext() override {
    if (screen_ != nullptr) screen_->resume();
  }
  void revokeVisibleScreenCapsule(const std::string& reason) override {
    if (screen_ != nullptr) screen_->revokeVisibleCapsule(reason);
  }
  void cancelPendingPromptScreenCapture() override {
    if (screen_ != nullptr) screen_->cancelPendingPromptCapture();
  }
  void clearScreenContextRepository() override {
    if (screen_ != nullptr) screen_->clearRepository();
  }
  bool prepareScreenContextRetrievalForEnable(const std::string& failureDetail) override {
    return screen_ == nullptr || screen_->prepareRetrievalForEnable(failureDetail);
  }
  void updateScreenContextMenu() override {
    if (screen_ != nullptr) screen_->updateMenu();
  }

 private:
  const QACampaignNeighbour* syntheticQA_;
  AppMemoryReviewRoute memory_;
  PromptReviewCoordinator* review_ = nullptr;
  TranscriptReviewFlow* flow_ = nullptr;
  UnifiedVoiceTurnController* turn_ = nullptr;
  AppResultSurfaces* surfaces_ = nullptr;
  AppOutcomeProjection* outcome_ = nullptr;
  VoiceTurnContextRetrieval* retrieval_ = nullptr;
  ContextHub* hub_ = nullptr;
  AppPersonalMCPSources* mcp_ = nullptr;
  LocalEncryptedContextSource* localContext_ = nullptr;
  std::function<void()> prepareLocalContextIndex_;
  SpeechCoordinator* speech_ = nullptr;
  AppSpeechOutput* output_ = nullptr;
  AppScreenContext* screen_ = nullptr;
};

}  // namespace roridud
