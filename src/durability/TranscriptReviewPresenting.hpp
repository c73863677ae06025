#pragma once

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// Opens the two-candidate transcript review for a held result; false when it cannot be shown (no candidates,
// admission or privacy), in which case the caller keeps the turn.
// Threading: main executor.
class TranscriptReviewPresenting {
 public:
  virtual ~TranscriptReviewPresenting() = default;
  virtual bool presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) = 0;
};

}  // namespace roridud
