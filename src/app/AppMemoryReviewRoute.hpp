#pragma once

#include "app/AppAbsentFeatures.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"

namespace roridud {

// Where dictation's and the privacy boundary's memory calls go: to the memory review once the owner's store has
// opened it, and to the absent feature before (or without) it.
// Threading: main executor only.
class AppMemoryReviewRoute {
 public:
  explicit AppMemoryReviewRoute(AppAbsentFeatures& absent) : absent_(absent) {}

  // Unset before the memory review goes.
  void set(MemoryReviewSurfaces* memory) { memory_ = memory; }

  void cancelActiveMemoryReviewForBoundary() {
    if (memory_ != nullptr) {
      memory_->cancelActiveMemoryReviewForBoundary();
    } else {
      absent_.cancelActiveMemoryReview();
    }
  }
  void reevaluateMemoryReviewSurfaceAfterInteraction() {
    if (memory_ != nullptr) {
      memory_->reevaluateMemoryReviewSurfaceAfterInteraction();
    } else {
      absent_.reevaluateMemoryReviewSurface();
    }
  }
  void suppressMemoryRecoveryAutoPresentation() {
    if (memory_ != nullptr) {
      memory_->suppressAutoPresentation();
    } else {
      absent_.suppressMemoryRecoveryAutoPresentation();
    }
  }

 private:
  AppAbsentFeatures& absent_;
  MemoryReviewSurfaces* memory_ = nullptr;
};

}  // namespace roridud
