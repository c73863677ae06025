#pragma once

#include "dictation/ReviewSurfaces.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "app/AppMemoryReviewRoute.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"

namespace roridud {

// Dictation's review surfaces: the transcript review and, once the coding agents' runtime exists, prompt review
// (an aborted turn withdraws its pending prompt work and dismisses its review), and once the owner's store is open
// the Memory Card.
// Threading: main executor only. Each surface is set once it is built and unset before it goes.
class AppReviewSurfaces final : public ReviewSurfaces {
 public:
  void setTranscriptReview(TranscriptReviewFlow* flow) { flow_ = flow; }
  void setPromptReview(PromptReviewCoordinator* review) { review_ = review; }

  void revokePendingPromptWork(const std::optional<TurnReference>& turn, bool dismissVisiblePreview,
                               bool preserveHandoffUntilRuntime) override {
    if (review_ != nullptr) review_->revokePendingPromptWork(turn, dismissVisiblePreview, preserveHandoffUntilRuntime);
  }
  void cancelPendingTranscriptReview(bool settle, const std::string& detail) override {
    if (flow_ != nullptr) flow_->cancelPendingTranscriptReview(settle, detail);
  }
  void suppressMemoryRecoveryAutoPresentation() override { memory_.suppressMemoryRecoveryAutoPresentation(); }
  void cancelActiveMemoryReviewForBoundary() override { memory_.cancelActiveMemoryReviewForBoundary(); }
  void reevaluateMemoryReviewSurfaceAfterInteraction() override {
    memory_.reevaluateMemoryReviewSurfaceAfterInteraction();
  }
  // The memory review, once the owner's store is open; unset before it goes.
  void setMemoryReviews(MemoryReviewSurfaces* memory) { memory_.set(memory); }

 private:
  TranscriptReviewFlow* flow_ = nullptr;
  PromptReviewCoordinator* review_ = nullptr;
  AppMemoryReviewRoute memory_;
};

}  // namespace roridud
