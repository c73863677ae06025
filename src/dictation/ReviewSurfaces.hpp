#pragma once

#include <optional>
#include <string>

#include "gateway/TurnReference.hpp"

namespace roridud {

// What dictation uses of the review surfaces: agent prompt review, the Memory Card and the transcript review.
// The defaults answer "none shown".
// Threading: main executor.
class ReviewSurfaces {
 public:
  virtual ~ReviewSurfaces() = default;

  // Nothing: the work of any turn.
  virtual void revokePendingPromptWork(const std::optional<TurnReference>& /*turn*/, bool /*dismissVisiblePreview*/,
                                       bool /*preserveHandoffUntilRuntime*/) {}
  virtual void suppressMemoryRecoveryAutoPresentation() {}
  virtual void cancelActiveMemoryReviewForBoundary() {}
  virtual void reevaluateMemoryReviewSurfaceAfterInteraction() {}
  virtual void cancelPendingTranscriptReview(bool /*settle*/, const std::string& /*detail*/) {}
};

}  // namespace roridud
