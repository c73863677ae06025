/*
 * Carries a transcript between three forms: the final result of a turn, the stored checkpoint
 * struct and its JSON object. Taking from a result and copying into one are plain member copies,
 * while reading JSON also checks the source and the confidence and works out anew whether
 * confirmation is needed. A stored transcript can therefore come back stricter than it was
 * written, but not more lenient.
 */
#include "durability/DictationCheckpointTranscript.hpp"

#include <cmath>

#include "base/CanonicalEquality.hpp"
#include "base/Json.hpp"

namespace roridud {

json::Value DictationCheckpointTranscript::toJson() const {
  json::Value object{{"rawText", rawText},   {"finalText", finalText}, {"degraded", degraded},
                     {"requiresConfirmation", requiresConfirmation}, {"reason", reason},
                     {"riskFlags", riskFlags}};
  if (transcriptSource) object["transcriptSource"] = std::string(rawValue(*transcriptSource));
  if (transcriptConfidence) object["transcriptConfidence"] = *transcriptConfidence;
  if (transcriptReview) object["transcriptReview"] = transcriptReview->toJson();
  return object;
}

DictationCheckpointTranscript DictationCheckpointTranscript::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationCheckpointTranscript transcript;
  transcript.rawText = json::get<std::string>(value, "rawText");
  transcript.finalText = json::get<std::string>(value, "finalText");
  transcript.degraded = json::get<bool>(value, "degraded");
  transcript.reason = json::get<std::string>(value, "reason");
  for (const auto& flag : json::getArray(value, "riskFlags")) transcript.riskFlags.push_back(json::as<std::string>(flag));
  if (auto source = json::getOptional<std::string>(value, "transcriptSource")) {
    transcript.transcriptSource = transcriptSourceFromRaw(*source);
    // An unknown source name is refused instead of being dropped, because an empty source would
    // look the same as one that was not stored.
    if (!transcript.transcriptSource) {
      throw json::JsonException(json::JsonError::invalidValue,
                                "Cannot initialize AgentLoopTranscriptSource from invalid String value " + *source);
    }
  }
  transcript.transcriptConfidence = json::getOptional<double>(value, "transcriptConfidence");
  if (transcript.transcriptConfidence) {
    const double confidence = *transcript.transcriptConfidence;
    // NaN compares false against both bounds, so the range tests alone would let it through. The
    // bounds 0.0 and 1.0 themselves are accepted.
    if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) {
      throw json::JsonException(json::JsonError::invalidValue, "invalid transcript confidence");
    }
  }
  if (const json::Value* review = json::optionalMember(value, "transcriptReview")) {
    transcript.transcriptReview = ASRTranscriptReview::fromJson(json::asObject(*review));
  }
  const std::optional<bool> stored = json::getOptional<bool>(value, "requiresConfirmation");
  // This comes last because it depends on the source, confidence and review read above. A stored
  // false with a source, confidence 0.93 and no review stays false; the same object without the
  // confidence yields true. Writing false without a source and reading it back thus gives a
  // transcript that is not equal to the first.
  transcript.requiresConfirmation = !stored || *stored || !transcript.transcriptSource ||
                                    !transcript.transcriptConfidence || transcript.transcriptReview.has_value();
  return transcript;
}

bool operator==(const DictationCheckpointTranscript& a, const DictationCheckpointTranscript& b) {
  return sameText(a.rawText, b.rawText) && sameText(a.finalText, b.finalText) && a.degraded == b.degraded &&
         a.requiresConfirmation == b.requiresConfirmation && sameText(a.reason, b.reason) &&
         sameText(a.riskFlags, b.riskFlags) && a.transcriptSource == b.transcriptSource &&
         a.transcriptConfidence == b.transcriptConfidence && a.transcriptReview == b.transcriptReview;
}

// The initializer is positional, so it must follow the order in which the struct declares its
// members. Swapping two neighbours of one type, such as rawText and finalText, would still compile
// and silently exchange them.
DictationCheckpointTranscript DictationCheckpointTranscript::of(const TurnFinalResult& result) {
  return DictationCheckpointTranscript{result.rawText,          result.finalText,
                                       result.degraded,         result.requiresConfirmation,
                                       result.reason,           result.riskFlags,
                                       result.transcriptSource, result.transcriptConfidence,
                                       result.transcriptReview};
}

// Overwrites these members even when they are empty here, so an absent source, confidence or
// review clears the one in the result. The turn id and generation are left as they were.
void DictationCheckpointTranscript::copyInto(TurnFinalResult& result) const {
  result.rawText = rawText;
  result.finalText = finalText;
  result.degraded = degraded;
  result.requiresConfirmation = requiresConfirmation;
  result.reason = reason;
  result.riskFlags = riskFlags;
  result.transcriptSource = transcriptSource;
  result.transcriptConfidence = transcriptConfidence;
  result.transcriptReview = transcriptReview;
}

}  // namespace roridud
