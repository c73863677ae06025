#pragma once

#include "dictation/ReviewSurfaces.hpp"
#include "durability/TranscriptReviewFlow.hpp"

namespace roridud {

// Dictation's review surfaces: of those, only the transcript review exists in this program; prompt review and the
// Memory Card keep their "none shown" answers.
// Threading: main executor only. The flow is set once it is built and unset before it goes.
class AppReviewSurfaces final : public ReviewSurfaces {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }

  void cancelPendingTranscriptReview(bool settle, const std::string& detail) override {
    if (flow_ != nullptr) flow_->cancelPendingTranscriptReview(settle, detail);
  }

 private:
  TranscriptReviewFlow* flow_ = nullptr;
};

}  // namespace roridud
