#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "response/envelope/model/ResponseEnvelopeEnumerations.hpp"
#include "response/envelope/model/ResponseSourceAvailability.hpp"
#include "response/model/ResponseSensitivity.hpp"
#include "response/model/ResponseTextMutationSource.hpp"

namespace roridud {

class ResponseCompiler;

// The unsealed header of an answer: everything but its texts and seal time. Creating one checks the header
// rules and throws the first violation (`Error<ResponseEnvelopeValidationError>`, or AgentLoopProtocolError
// "agent_context_invalid" from the source conversion). The compiler checks the same rules again when it seals.
// Threading: a plain value.
class ResponseEnvelopeOpen {
 public:
  static constexpr std::size_t maximumEvidenceRefs = 64;
  static constexpr std::size_t maximumSourceAvailability = 32;

  ResponseEnvelopeOpen(std::string responseID, std::string turnID, std::uint64_t generation, std::string language,
                       ResponseSensitivity sensitivity, ResponseOutcome outcome, std::vector<std::string> evidenceRefs,
                       std::optional<std::string> contextSnapshotID,
                       std::vector<ResponseSourceAvailability> sourceAvailability, bool requiredReceipt,
                       ResponseDeliveryHint deliveryHint, ResponseTextMutationSource textMutationSource,
                       std::optional<AgentLoopTerminalReceiptProof> agentReceiptProof);

  [[nodiscard]] const std::string& responseID() const noexcept { return responseID_; }
  [[nodiscard]] const std::string& turnID() const noexcept { return turnID_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }
  [[nodiscard]] ResponseSensitivity sensitivity() const noexcept { return sensitivity_; }
  [[nodiscard]] ResponseOutcome outcome() const noexcept { return outcome_; }
  [[nodiscard]] const std::vector<std::string>& evidenceRefs() const noexcept { return evidenceRefs_; }
  [[nodiscard]] const std::optional<std::string>& contextSnapshotID() const noexcept { return contextSnapshotID_; }
  [[nodiscard]] const std::vector<ResponseSourceAvailability>& sourceAvailability() const noexcept {
    return sourceAvailability_;
  }
  [[nodiscard]] bool requiredReceipt() const noexcept { return requiredReceipt_; }
  [[nodiscard]] ResponseDeliveryHint deliveryHint() const noexcept { return deliveryHint_; }
  [[nodiscard]] ResponseTextMutationSource textMutationSource() const noexcept { return textMutationSource_; }
  [[nodiscard]] const std::optional<AgentLoopTerminalReceiptProof>& agentReceiptProof() const noexcept {
    return agentReceiptProof_;
  }

  // The header rules in their order; the first violation is thrown.
  void validate() const;
  // The rules on the texts and seal time that follow the header rules: the canonical text, the spoken summary
  // with its grounding (exact span when there is a receipt proof), a finite seal time, and the proof bound to
  // the texts' SHA-256.
  void validateSeal(std::string_view canonicalText, const std::optional<std::string>& spokenSummary,
                    Date sealedAt) const;

  friend bool operator==(const ResponseEnvelopeOpen&, const ResponseEnvelopeOpen&) = default;

 private:
  std::string responseID_;
  std::string turnID_;
  std::uint64_t generation_;
  std::string language_;
  ResponseSensitivity sensitivity_;
  ResponseOutcome outcome_;
  std::vector<std::string> evidenceRefs_;
  std::optional<std::string> contextSnapshotID_;
  std::vector<ResponseSourceAvailability> sourceAvailability_;
  bool requiredReceipt_;
  ResponseDeliveryHint deliveryHint_;
  ResponseTextMutationSource textMutationSource_;
  std::optional<AgentLoopTerminalReceiptProof> agentReceiptProof_;
};

// The sealed record of one answer, which every delivery path works from alone. Only the response compiler seals
// one, and decoding checks the header and seal rules again; an envelope is never changed afterwards.
// Threading: a plain value.
class ResponseEnvelope {
 public:
  static constexpr std::size_t maximumCanonicalTextBytes = 262'144;
  static constexpr std::size_t maximumSpokenSummaryBytes = 8'192;

  [[nodiscard]] const ResponseEnvelopeOpen& header() const noexcept { return header_; }
  [[nodiscard]] const std::string& responseID() const noexcept { return header_.responseID(); }
  [[nodiscard]] const std::string& turnID() const noexcept { return header_.turnID(); }
  [[nodiscard]] std::uint64_t generation() const noexcept { return header_.generation(); }
  [[nodiscard]] const std::string& canonicalText() const noexcept { return canonicalText_; }
  [[nodiscard]] const std::optional<std::string>& spokenSummary() const noexcept { return spokenSummary_; }
  [[nodiscard]] const std::string& language() const noexcept { return header_.language(); }
  [[nodiscard]] ResponseSensitivity sensitivity() const noexcept { return header_.sensitivity(); }
  [[nodiscard]] ResponseOutcome outcome() const noexcept { return header_.outcome(); }
  [[nodiscard]] const std::vector<std::string>& evidenceRefs() const noexcept { return header_.evidenceRefs(); }
  [[nodiscard]] const std::optional<std::string>& contextSnapshotID() const noexcept {
    return header_.contextSnapshotID();
  }
  [[nodiscard]] const std::vector<ResponseSourceAvailability>& sourceAvailability() const noexcept {
    return header_.sourceAvailability();
  }
  [[nodiscard]] bool requiredReceipt() const noexcept { return header_.requiredReceipt(); }
  [[nodiscard]] ResponseDeliveryHint deliveryHint() const noexcept { return header_.deliveryHint(); }
  [[nodiscard]] ResponseTextMutationSource textMutationSource() const noexcept {
    return header_.textMutationSource();
  }
  [[nodiscard]] const std::optional<AgentLoopTerminalReceiptProof>& agentReceiptProof() const noexcept {
    return header_.agentReceiptProof();
  }
  [[nodiscard]] Date sealedAt() const noexcept { return sealedAt_; }

  // SHA-256 (64 lower-case hexadecimal digits) of the whole envelope's JSON with sorted keys, "/" unescaped and
  // the seal time as milliseconds since 1970: what an authority or lease recognises its envelope by. Recomputed
  // on every call; nothing when the envelope has no JSON form, and such an envelope matches nothing.
  [[nodiscard]] std::optional<std::string> projectionBindingDigest() const;

  // The sixteen keys in field order; absent optionals are left out. "sealed_at" is seconds since 2001-01-01,
  // the form of the documents that carry an envelope.
  [[nodiscard]] json::Value toJSON() const;
  // Missing, null or mistyped required values fail as the JSON reader reports them; a value that breaks a
  // header or seal rule is an invalidValue error "invalid response envelope". Unknown keys are ignored.
  [[nodiscard]] static ResponseEnvelope fromJSON(const json::Value& object);

  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;

 private:
  friend class ResponseCompiler;
  ResponseEnvelope(ResponseEnvelopeOpen header, std::string canonicalText, std::optional<std::string> spokenSummary,
                   Date sealedAt)
      : header_(std::move(header)),
        canonicalText_(std::move(canonicalText)),
        spokenSummary_(std::move(spokenSummary)),
        sealedAt_(sealedAt) {}

  json::Value encode(bool forBinding) const;

  ResponseEnvelopeOpen header_;
  std::string canonicalText_;
  std::optional<std::string> spokenSummary_;
  Date sealedAt_;
};

}  // namespace roridud
