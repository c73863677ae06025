#pragma once

#include <optional>

#include "gateway/ASRTranscriptReviewCandidate.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"

namespace roridud {

struct TurnFinalResult;

// What the transcript review asks of a running synthetic voice-turn QA campaign: which reviewed reading matches
// its reference transcript, and the record of the reading that was chosen. The campaign itself (manifest,
// verdict, result file) is qa/SyntheticQACampaign.
// Threading: main executor only.
class SyntheticQATranscriptReviewHooks {
 public:
  SyntheticQATranscriptReviewHooks() = default;
  SyntheticQATranscriptReviewHooks(const SyntheticQATranscriptReviewHooks&) = delete;
  SyntheticQATranscriptReviewHooks& operator=(const SyntheticQATranscriptReviewHooks&) = delete;
  virtual ~SyntheticQATranscriptReviewHooks() = default;

  // The source of the one review candidate of `result` that matches the reference; none when the campaign did
  // not observe this result under review or not exactly one candidate matches.
  [[nodiscard]] virtual std::optional<AgentLoopTranscriptSource> uniqueTranscriptReviewSource(
      const TurnFinalResult& result) = 0;
  // Records the chosen reading; false (a terminal failure of the campaign) unless it is the unique match and
  // nothing was chosen before.
  [[nodiscard]] virtual bool noteTranscriptReviewSelection(const TurnFinalResult& result,
                                                           const ASRTranscriptReviewCandidate& candidate) = 0;
  // The campaign has claimed its finalization: its result is being written and no further choice counts.
  [[nodiscard]] virtual bool isFinalizing() const = 0;
};

}  // namespace roridud
