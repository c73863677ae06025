#pragma once

#include <functional>
#include <optional>

#include "app/AppOutcomeProjection.hpp"
#include "app/AppResultSurfaces.hpp"
#include "context/ContextHub.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "app/AppSpeechOutput.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

namespace roridud {

// What a privacy boundary stops outside fn-key dictation, in this program: the transcript review, the unified
// voice turn, every answer's delivery with the pending sealed write, the kept answers (moved to the new epoch, so
// that none from before the boundary is offered again, even after a restart), the tray's recent results, the
// evidence of the last context search and the local context's decrypted index, and speech: what plays is
// stopped and output stays held until the boundary is lifted, when the delegated agent voice's queue goes on;
// the interruption alarm plays on the speech player.
// Screen context keeps its "none active" answers here.
// Threading: main executor only. The flow and the turn are set once they are built and unset before they go.
class AppPrivacyServices final : public PrivacyBoundaryServices {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void setUnifiedVoiceTurn(UnifiedVoiceTurnController* turn) { turn_ = turn; }
  void setResultSurfaces(AppResultSurfaces* surfaces) { surfaces_ = surfaces; }
  void setOutcome(AppOutcomeProjection* outcome) { outcome_ = outcome; }
  void setContextRetrieval(VoiceTurnContextRetrieval* retrieval) { retrieval_ = retrieval; }
  void setContextHub(ContextHub* hub) { hub_ = hub; }
  // `prepareIndex` builds the source's index off the main loop.
  void setLocalContextSource(LocalEncryptedContextSource* source, std::function<void()> prepareIndex = {}) {
    localContext_ = source;
    prepareLocalContextIndex_ = std::move(prepareIndex);
  }
  void setSpeech(SpeechCoordinator* speech) { speech_ = speech; }
  void setSpeechOutput(AppSpeechOutput* output) { output_ = output; }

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
    if (localContext_ != nullptr) localContext_->wipeIndex();
  }
  void resumeContextRetrievals() override {
    if (hub_ != nullptr) hub_->resumeRetrievals();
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

 private:
  TranscriptReviewFlow* flow_ = nullptr;
  UnifiedVoiceTurnController* turn_ = nullptr;
  AppResultSurfaces* surfaces_ = nullptr;
  AppOutcomeProjection* outcome_ = nullptr;
  VoiceTurnContextRetrieval* retrieval_ = nullptr;
  ContextHub* hub_ = nullptr;
  LocalEncryptedContextSource* localContext_ = nullptr;
  std::function<void()> prepareLocalContextIndex_;
  SpeechCoordinator* speech_ = nullptr;
  AppSpeechOutput* output_ = nullptr;
};

}  // namespace roridud
