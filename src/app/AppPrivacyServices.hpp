#pragma once

#include <optional>

#include "app/AppOutcomeProjection.hpp"
#include "app/AppResultSurfaces.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

namespace roridud {

// What a privacy boundary stops outside fn-key dictation, in this program: the transcript review, the unified
// voice turn, every answer's delivery with the pending sealed write, the tray's recent results and the evidence of
// the last context search. Speech and screen context keep their "none active" answers here.
// Threading: main executor only. The flow and the turn are set once they are built and unset before they go.
class AppPrivacyServices final : public PrivacyBoundaryServices {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void setUnifiedVoiceTurn(UnifiedVoiceTurnController* turn) { turn_ = turn; }
  void setResultSurfaces(AppResultSurfaces* surfaces) { surfaces_ = surfaces; }
  void setOutcome(AppOutcomeProjection* outcome) { outcome_ = outcome; }
  void setContextRetrieval(VoiceTurnContextRetrieval* retrieval) { retrieval_ = retrieval; }

  void revokeAllResponseDeliveries() override {
    if (surfaces_ != nullptr) surfaces_->delivery().revokeAll();
  }
  void clearPendingSealedWriteInsertion() override {
    if (outcome_ != nullptr) outcome_->writes().pendingSealedWriteInsertion.reset();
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
  void clearLastContextEvidenceSnapshot() override {
    if (retrieval_ != nullptr) retrieval_->clearLastContextEvidenceSnapshot();
  }

 private:
  TranscriptReviewFlow* flow_ = nullptr;
  UnifiedVoiceTurnController* turn_ = nullptr;
  AppResultSurfaces* surfaces_ = nullptr;
  AppOutcomeProjection* outcome_ = nullptr;
  VoiceTurnContextRetrieval* retrieval_ = nullptr;
};

}  // namespace roridud
