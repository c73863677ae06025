#pragma once

#include "durability/TranscriptReviewFlow.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"

namespace roridud {

// What a privacy boundary stops outside fn-key dictation, in this program: the transcript review. Responses,
// speech, context, screen context and menus do not exist yet and keep their "none active" answers.
// Threading: main executor only. The flow is set once it is built and unset before it goes.
class AppPrivacyServices final : public PrivacyBoundaryServices {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void cancelPendingTranscriptReview(const std::string& detail) override {
    if (flow_ != nullptr) flow_->cancelPendingTranscriptReview(true, detail);
  }

 private:
  TranscriptReviewFlow* flow_ = nullptr;
};

}  // namespace roridud
