#pragma once

#include "memoryreview/app/MemoryReviewSurfaces.hpp"

namespace roridud {

// Where dictation's, the privacy boundary's and the bounded sessions' memory calls go: to the memory review once
// the owner's store has opened it. Before (or without) it no review can be on screen, deferred, concealed or
// queued for recovery, so there is nothing to cancel, offer or hold back, and the calls do nothing.
// Threading: main executor only.
class AppMemoryReviewRoute {
 public:
  // Unset before the memory review goes.
  void set(MemoryReviewSurfaces* memory) { memory_ = memory; }

  void cancelActiveMemoryReviewForBoundary() {
    if (memory_ != nullptr) memory_->cancelActiveMemoryReviewForBoundary();
  }
  void reevaluateMemoryReviewSurfaceAfterInteraction() {
    if (memory_ != nullptr) memory_->reevaluateMemoryReviewSurfaceAfterInteraction();
  }
  void suppressMemoryRecoveryAutoPresentation() {
    if (memory_ != nullptr) memory_->suppressAutoPresentation();
  }

 private:
  MemoryReviewSurfaces* memory_ = nullptr;
};

}  // namespace roridud
