#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/CanonicalEquality.hpp"
#include "base/Uuid.hpp"
#include "gateway/ASRTranscriptReview.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"

namespace roridud {

// The final transcript of one turn, as the stream reader or the whole-utterance upload built it after their
// own validation. Built here only as a value: whether it is usable is decided by VoiceTurnResultIdentity and
// the risk gate.
struct TurnFinalResult {
  // What a final result may carry, wherever it arrives (stream, upload, ledger): a result identifier of 1 to
  // this many UTF-8 bytes, and at most this many risk flags of at most this many bytes each.
  static constexpr std::size_t maximumResultIDBytes = 256;
  static constexpr std::size_t maximumRiskFlags = 32;
  static constexpr std::size_t maximumRiskFlagBytes = 128;

  Uuid turnID{Uuid::ByteArray{}};
  std::uint32_t generation = 0;
  std::string resultID;
  std::string rawText;
  std::string finalText;
  bool authoritative = false;
  bool complete = false;
  bool degraded = false;
  bool requiresConfirmation = false;
  bool retryable = false;
  std::string reason;
  std::vector<std::string> riskFlags;
  std::optional<AgentLoopTranscriptSource> transcriptSource;
  std::optional<double> transcriptConfidence;
  std::optional<ASRTranscriptReview> transcriptReview;

  // Texts and identifiers are equal when canonically equivalent.
  friend bool operator==(const TurnFinalResult& a, const TurnFinalResult& b) {
    return a.turnID == b.turnID && a.generation == b.generation && sameText(a.resultID, b.resultID) &&
           sameText(a.rawText, b.rawText) && sameText(a.finalText, b.finalText) &&
           a.authoritative == b.authoritative && a.complete == b.complete && a.degraded == b.degraded &&
           a.requiresConfirmation == b.requiresConfirmation && a.retryable == b.retryable &&
           sameText(a.reason, b.reason) && sameText(a.riskFlags, b.riskFlags) &&
           a.transcriptSource == b.transcriptSource && a.transcriptConfidence == b.transcriptConfidence &&
           a.transcriptReview == b.transcriptReview;
  }
};

}  // namespace roridud
