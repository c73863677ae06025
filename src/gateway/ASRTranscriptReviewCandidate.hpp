#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonFwd.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"

namespace roridud {

// One transcript offered for review: trimmed, never empty, at most 65,536 UTF-8 bytes, with a confidence
// within 0 to 1 when present.
struct ASRTranscriptReviewCandidate {
  AgentLoopTranscriptSource source = AgentLoopTranscriptSource::streaming;
  std::string text;
  std::optional<double> confidence;

  // The bound on `text`, in UTF-8 bytes, wherever a candidate is read.
  static constexpr std::size_t maximumTextBytes = 65'536;

  // The validating constructor: trims the text, refuses it when empty or over 65,536 bytes, and refuses a
  // confidence that is not finite or lies outside 0 to 1.
  [[nodiscard]] static std::optional<ASRTranscriptReviewCandidate> make(AgentLoopTranscriptSource source,
                                                                        std::string_view text,
                                                                        std::optional<double> confidence);

  // Member-wise coding for the dictation checkpoints: "source", "text", and "confidence" only when present.
  // Decoding checks the field types and does not validate again.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ASRTranscriptReviewCandidate fromJson(const json::Value& value);

  // Texts compare by canonical equivalence, as the user reads them.
  friend bool operator==(const ASRTranscriptReviewCandidate& a, const ASRTranscriptReviewCandidate& b);
};

}  // namespace roridud
