#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Date.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/model/ResponseContentShape.hpp"

namespace roridud {

// What a voice turn's answer brings to the planner.
struct QuestionAnswerResponseInput {
  std::string question;
  std::string canonicalAnswer;
  std::optional<std::string> gatewaySpokenSummary;
  std::vector<std::string> evidenceRefs;
  std::string turnID;
  std::uint64_t generation = 0;
  bool containsPersonalContext = false;
  std::optional<std::string> languageOverride;
  std::optional<std::string> contextSnapshotID;
  std::vector<ResponseSourceAvailability> sourceAvailability;
  ResponseDeliveryHint deliveryHint = ResponseDeliveryHint::automatic;
  ResponseOutcome responseOutcome = ResponseOutcome::answer;
  // The canonical bytes are bound elsewhere (a receipt proof always binds them): no line-end or trim repair.
  bool preserveCanonicalBytes = false;
  std::optional<AgentLoopTerminalReceiptProof> agentReceiptProof;
  Date sealedAt;
};

struct PlannedQuestionAnswerResponse {
  ResponseEnvelope envelope;
  // `shortText` or `longOrStructured`.
  ResponseContentShape contentShape;

  friend bool operator==(const PlannedQuestionAnswerResponse&, const PlannedQuestionAnswerResponse&) = default;
};

// Seals the answer of a voice turn: chooses its language, repairs line ends when nothing binds the bytes, and
// picks a spoken summary that is grounded in the answer (the gateway's, else the answer's first sentence); with
// a receipt proof only the gateway's summary, unchanged, may be used. Stateless.
struct QuestionAnswerResponsePlanner {
  // Throws `Error<ResponseEnvelopeValidationError>`, ResponseCompilerError or AgentLoopProtocolError. An
  // `artifact` outcome is refused (an answer is never written into another application from here).
  [[nodiscard]] static PlannedQuestionAnswerResponse plan(QuestionAnswerResponseInput input);

  // "ja" for kana, "ko" for Hangul, "zh-Hans" for Han, else "en"; the fallback's tag when the text is empty.
  // Kana and Hangul come first so that Japanese written with kanji is not taken for Chinese.
  [[nodiscard]] static std::string languageTag(std::string_view text, std::string_view fallback);
};

}  // namespace roridud
