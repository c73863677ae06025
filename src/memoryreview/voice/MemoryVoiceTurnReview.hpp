#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/JSONValue.hpp"
#include "memory/MemoryModel.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"

namespace roridud {

// The explicit remember or forget command of a transcript, in Chinese or English; none when it is negated, asked
// about, or not said. Pure; any thread.
namespace ExplicitMemoryVoiceRequest {
[[nodiscard]] std::optional<ExplicitMemoryIntent> classify(std::string_view transcript);
}  // namespace ExplicitMemoryVoiceRequest

// The verified record of one spoken remember or forget request: the agent's memory tool call, accepted only when
// the transcript asks for exactly this, bound by its receipt digest to the round, the privacy epoch and the exact
// transcript. Only `make` builds one; a holder re-checks a copy it was handed with `hasValidReceiptBinding`.
// A plain value; any thread.
class MemoryVoiceTurnReview {
 public:
  // The tool's arguments, trimmed.
  struct Arguments {
    ExplicitMemoryIntent intent = ExplicitMemoryIntent::remember;
    std::string exactContent;
    std::optional<std::string> destinationSourceID;
    std::string namespaceName;
    MemoryScope scope = MemoryScope::personal;
    MemorySensitivity sensitivity = MemorySensitivity::ordinary;
    std::string retention;
    std::optional<std::string> exactRecordID;
    friend bool operator==(const Arguments&, const Arguments&) = default;
  };

  AgentToolReviewProposal review;
  MemoryCardMutation mutation = MemoryCardMutation::write;
  std::string exactContent;
  std::optional<std::string> destinationSourceID;  // always present for a forget
  std::string namespaceName;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  std::optional<std::string> exactRecordID;  // absent for a write, 8 bytes or more for a forget
  std::string authoritativeTranscript;       // exactly as handed in
  std::string receiptDigest;                 // 64 lower-case hexadecimal digits

  // Exactly the eight keys within their bounds; none otherwise.
  [[nodiscard]] static std::optional<Arguments> arguments(const JSONValue& value);
  // None unless the call is the memory tool's proposal and the transcript explicitly asks for it.
  [[nodiscard]] static std::optional<MemoryVoiceTurnReview> make(const AgentToolReviewProposal& review,
                                                                 std::string authoritativeTranscript);
  // The receipt digest recomputed from the record's own fields matches.
  [[nodiscard]] bool hasValidReceiptBinding() const;

  friend bool operator==(const MemoryVoiceTurnReview&, const MemoryVoiceTurnReview&) = default;
};

// Every scalar of `text` may stand in one line shown for review: no control or format character, no line break,
// no bidirectional formatting character. The empty text passes.
[[nodiscard]] bool isValidSingleLineReviewField(std::string_view text);

// Whether `needle` occurs in `transcript` (both compatibility-normalized, case- and diacritic-folded) as a whole
// token: touching no letter, mark, digit or one of "_-.:/" on either side.
[[nodiscard]] bool transcriptExplicitlyContains(std::string_view transcript, std::string_view needle);

// The orchestrator's way to the review: the argument check of its tool policy and the review itself.
class MemoryVoiceTurnReviewer final : public MemoryVoiceTurnReviewing {
 public:
  [[nodiscard]] bool acceptsArguments(const JSONValue& arguments) const override;
  [[nodiscard]] std::shared_ptr<const MemoryVoiceTurnReview> review(
      const AgentToolReviewProposal& review, std::string_view authoritativeTranscript) const override;
};

}  // namespace roridud
