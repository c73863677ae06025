#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/JsonFwd.hpp"
#include "gateway/ASRTranscriptReview.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"
#include "gateway/TurnFinalResult.hpp"

namespace roridud {

// The transcription of one checkpoint segment, and also the assembled transcript of a whole dictation.
struct DictationCheckpointTranscript {
  std::string rawText;
  std::string finalText;
  bool degraded = false;
  bool requiresConfirmation = false;
  std::string reason;
  std::vector<std::string> riskFlags;
  std::optional<AgentLoopTranscriptSource> transcriptSource;
  std::optional<double> transcriptConfidence;
  std::optional<ASRTranscriptReview> transcriptReview;

  // The members of the same names, taken from a final result, or given to one.
  [[nodiscard]] static DictationCheckpointTranscript of(const TurnFinalResult& result);
  void copyInto(TurnFinalResult& result) const;

  // The optional members only when present.
  [[nodiscard]] json::Value toJson() const;
  // Refuses a confidence that is not finite within 0 to 1 ("invalid transcript confidence"), and keeps
  // "requires confirmation" unless the object says false and carries a source and a confidence and no review:
  // a transcript whose provenance cannot be shown is never inserted unconfirmed.
  [[nodiscard]] static DictationCheckpointTranscript fromJson(const json::Value& value);

  friend bool operator==(const DictationCheckpointTranscript& a, const DictationCheckpointTranscript& b);
};

}  // namespace roridud
