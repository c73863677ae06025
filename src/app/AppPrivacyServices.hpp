#pragma once

#include <optional>

#include "durability/TranscriptReviewFlow.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"

namespace roridud {

// What a privacy boundary stops outside fn-key dictation, in this program: the transcript review and the unified
// voice turn. Responses, speech, context, screen context and menus do not exist yet and keep their "none active"
// answers.
// Threading: main executor only. The flow and the turn are set once they are built and unset before they go.
class AppPrivacyServices final : public PrivacyBoundaryServices {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void setUnifiedVoiceTurn(UnifiedVoiceTurnController* turn) { turn_ = turn; }

  void cancelPendingTranscriptReview(const std::string& detail) override {
    if (flow_ != nullptr) flow_->cancelPendingTranscriptReview(true, detail);
  }
  void cancelPendingUnifiedVoiceTurn() override {
    if (turn_ != nullptr) turn_->cancelPendingUnifiedVoiceTurn(std::nullopt);
  }

 private:
  TranscriptReviewFlow* flow_ = nullptr;
  UnifiedVoiceTurnController* turn_ = nullptr;
};

}  // namespace roridud
