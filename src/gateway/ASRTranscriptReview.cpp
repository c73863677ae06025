#include "gateway/ASRTranscriptReview.hpp"

#include <cmath>

#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {

std::optional<ASRTranscriptReviewCandidate> ASRTranscriptReviewCandidate::make(AgentLoopTranscriptSource source,
                                                                               std::string_view text,
                                                                               std::optional<double> confidence) {
  std::string trimmed(text::trimmed(text));
  if (trimmed.empty() || trimmed.size() > ASRTranscriptReviewCandidate::maximumTextBytes) return std::nullopt;
  if (confidence && (!std::isfinite(*confidence) || *confidence < 0.0 || *confidence > 1.0)) return std::nullopt;
  return ASRTranscriptReviewCandidate{source, std::move(trimmed), confidence};
}

bool operator==(const ASRTranscriptReviewCandidate& a, const ASRTranscriptReviewCandidate& b) {
  return a.source == b.source && text::canonicallyEqual(a.text, b.text) && a.confidence == b.confidence;
}

std::optional<ASRTranscriptReview> ASRTranscriptReview::make(std::string_view schema, std::string_view reason,
                                                             std::optional<AgentLoopTranscriptSource> selectedSource,
                                                             std::vector<ASRTranscriptReviewCandidate> candidates) {
  if (schema != schemaV1 || reason != dangerousAtomConflict) return std::nullopt;
  if (selectedSource) return std::nullopt;
  if (candidates.size() != 2) return std::nullopt;
  if (candidates[0].source == candidates[1].source) return std::nullopt;
  if (text::canonicallyEqual(candidates[0].text, candidates[1].text)) return std::nullopt;
  return ASRTranscriptReview{std::string(reason), std::move(candidates)};
}

json::Value ASRTranscriptReviewCandidate::toJson() const {
  json::Value value{{"source", std::string(rawValue(source))}, {"text", text}};
  if (confidence) value["confidence"] = *confidence;
  return value;
}

ASRTranscriptReviewCandidate ASRTranscriptReviewCandidate::fromJson(const json::Value& value) {
  const auto source = transcriptSourceFromRaw(json::get<std::string>(value, "source"));
  if (!source) throw json::JsonException(json::JsonError::wrongType, "unknown transcript source");
  return ASRTranscriptReviewCandidate{*source, json::get<std::string>(value, "text"),
                                      json::getOptional<double>(value, "confidence")};
}

json::Value ASRTranscriptReview::toJson() const {
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(c.toJson());
  return json::Value{{"reason", reason}, {"candidates", std::move(list)}};
}

ASRTranscriptReview ASRTranscriptReview::fromJson(const json::Value& value) {
  ASRTranscriptReview review{json::get<std::string>(value, "reason"), {}};
  for (const auto& c : json::getArray(value, "candidates")) {
    review.candidates.push_back(ASRTranscriptReviewCandidate::fromJson(c));
  }
  return review;
}

const ASRTranscriptReviewCandidate* ASRTranscriptReview::candidate(AgentLoopTranscriptSource source) const {
  for (const auto& c : candidates) {
    if (c.source == source) return &c;
  }
  return nullptr;
}

}  // namespace roridud
