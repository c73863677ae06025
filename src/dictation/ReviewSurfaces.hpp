#pragma once

#include <optional>
#include <string>

#include "gateway/TurnReference.hpp"

namespace roridud {

// What dictation uses of the review surfaces: agent prompt review, the Memory Card and the transcript review.
// Every surface is the implementer's to answer: one not built yet is answered "none shown" by a named absent
// object of the composition, never by a default here.
// Threading: main executor.
class ReviewSurfaces {
 public:
  virtual ~ReviewSurfaces() = default;

  // Nothing: the work of any turn.
  virtual void revokePendingPromptWork(const std::optional<TurnReference>& turn, bool dismissVisiblePreview,
                                       bool preserveHandoffUntilRuntime) = 0;
  virtual void suppressMemoryRecoveryAutoPresentation() = 0;
  virtual void cancelActiveMemoryReviewForBoundary() = 0;
  virtual void reevaluateMemoryReviewSurfaceAfterInteraction() = 0;
  virtual void cancelPendingTranscriptReview(bool settle, const std::string& detail) = 0;
};

}  // namespace roridud
