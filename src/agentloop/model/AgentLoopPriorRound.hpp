#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

class JSONValue;

// What a round was asked on. The gateway echoes it in the round's plan, and the next round's receipt chains onto
// the response receipt digest named here as the previous one.
// Threading: a plain value.
struct AgentLoopPriorInputReceipt {
  std::string conversationID;
  std::string turnID;
  std::uint64_t generation = 0;
  std::int64_t round = 0;
  std::string attemptID;
  std::string transcriptSHA256;
  std::uint64_t privacyEpoch = 0;
  std::string capabilityDigest;
  std::optional<std::string> previousReceiptDigest;

  // Throws AgentLoopProtocolError "agent_prior_round_invalid".
  [[nodiscard]] static AgentLoopPriorInputReceipt make(const AgentLoopIdentity& identity,
                                                       std::string_view transcriptSHA256, std::uint64_t privacyEpoch,
                                                       std::string_view capabilityDigest,
                                                       std::optional<std::string_view> previousReceiptDigest);

  [[nodiscard]] json::Value toJSON() const;
  // Reads the keys as they stand, without the rules of `make`.
  [[nodiscard]] static AgentLoopPriorInputReceipt fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopPriorInputReceipt&, const AgentLoopPriorInputReceipt&) = default;
};

// The outcome of one executed tool call, bound to the call's request identifier ("tool_" and 64 lower-case
// hexadecimal digits).
// Threading: a plain value.
struct AgentLoopToolResult {
  static constexpr std::size_t maximumOutputBytes = 65'536;

  std::string requestID;
  AgentLoopToolResultStatus status = AgentLoopToolResultStatus::ok;
  // The output as canonical JSON text.
  std::string outputJSON;
  std::optional<std::string> receiptDigest;

  // Throws AgentLoopProtocolError "agent_prior_round_invalid", or json::JsonException when the output has no
  // JSON form.
  [[nodiscard]] static AgentLoopToolResult make(std::string_view requestID, AgentLoopToolResultStatus status,
                                                const JSONValue& output,
                                                std::optional<std::string_view> receiptDigest);

  [[nodiscard]] json::Value toJSON() const;
  [[nodiscard]] static AgentLoopToolResult fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopToolResult&, const AgentLoopToolResult&) = default;
};

// One finished round carried into the next request. It always stopped to ask for tools and produced no text,
// and its two receipt digests recompute from its own fields, so one whose covered fields changed cannot be built.
// Threading: a plain value.
class AgentLoopPriorRound {
 public:
  static constexpr std::size_t maximumControllerArgumentsBytes = 262'144;
  static constexpr std::size_t maximumToolResults = 4;

  // The thirteen fields in wire order. Throws AgentLoopProtocolError "agent_prior_round_invalid", or
  // "agent_identity_invalid" when the round's identity cannot be formed.
  AgentLoopPriorRound(std::int64_t round, AgentLoopPriorInputReceipt inputReceipt, std::string modelCallID,
                      std::string controllerArgumentsJSON, std::vector<AgentLoopToolResult> toolResults,
                      std::string receiptDigest, std::string modelResponseID, AgentLoopFinalStatus status,
                      std::optional<std::string> canonicalTextSHA256, std::optional<std::string> spokenSummarySHA256,
                      std::vector<std::string> evidenceRefs,
                      std::vector<AgentLoopSourceAvailability> sourceAvailability, std::string responseReceiptDigest);

  [[nodiscard]] std::int64_t round() const noexcept { return round_; }
  [[nodiscard]] const AgentLoopPriorInputReceipt& inputReceipt() const noexcept { return inputReceipt_; }
  [[nodiscard]] const std::string& modelCallID() const noexcept { return modelCallID_; }
  [[nodiscard]] const std::string& controllerArgumentsJSON() const noexcept { return controllerArgumentsJSON_; }
  [[nodiscard]] const std::vector<AgentLoopToolResult>& toolResults() const noexcept { return toolResults_; }
  [[nodiscard]] const std::string& receiptDigest() const noexcept { return receiptDigest_; }
  [[nodiscard]] const std::string& modelResponseID() const noexcept { return modelResponseID_; }
  [[nodiscard]] AgentLoopFinalStatus status() const noexcept { return AgentLoopFinalStatus::requiresTool; }
  [[nodiscard]] const std::vector<std::string>& evidenceRefs() const noexcept { return evidenceRefs_; }
  [[nodiscard]] const std::vector<AgentLoopSourceAvailability>& sourceAvailability() const noexcept {
    return sourceAvailability_;
  }
  [[nodiscard]] const std::string& responseReceiptDigest() const noexcept { return responseReceiptDigest_; }

  [[nodiscard]] json::Value toJSON() const;

  friend bool operator==(const AgentLoopPriorRound&, const AgentLoopPriorRound&) = default;

 private:
  std::int64_t round_;
  AgentLoopPriorInputReceipt inputReceipt_;
  std::string modelCallID_;
  std::string controllerArgumentsJSON_;
  std::vector<AgentLoopToolResult> toolResults_;
  std::string receiptDigest_;
  std::string modelResponseID_;
  std::vector<std::string> evidenceRefs_;
  std::vector<AgentLoopSourceAvailability> sourceAvailability_;
  std::string responseReceiptDigest_;
};

namespace AgentLoopValidation {

// The round receipt digest over the input receipt, the model call and the controller arguments hash, all as
// given; nullopt when the canonical receipt cannot be encoded.
[[nodiscard]] std::optional<std::string> planReceiptDigest(const AgentLoopPriorInputReceipt& inputReceipt,
                                                           std::string_view modelCallID,
                                                           std::string_view controllerArgumentsSHA256);

// The response receipt digest of a round, or nullopt when its guard fails (a malformed hash or identifier, a
// text hash that does not fit the status, more than 64 or repeated or ill-sized evidence references, more than
// 64 source entries) or the receipt cannot be encoded.
[[nodiscard]] std::optional<std::string> responseReceiptDigest(
    const AgentLoopIdentity& identity, std::string_view planReceiptDigest, std::string_view modelCallID,
    std::string_view modelResponseID, AgentLoopFinalStatus status,
    const std::optional<std::string>& canonicalTextSHA256, const std::optional<std::string>& spokenSummarySHA256,
    const std::vector<std::string>& evidenceRefs, const std::vector<AgentLoopSourceAvailability>& sourceAvailability);

// A proposed tool call's request identifier: "tool_" and the digest of its canonical tool request (which holds
// no attempt identifier); nullopt when it cannot be encoded.
[[nodiscard]] std::optional<std::string> toolRequestID(const AgentLoopPriorInputReceipt& inputReceipt,
                                                       std::string_view modelCallID, std::int64_t index,
                                                       std::string_view capabilityID, std::string_view name,
                                                       std::string_view argumentsJSON);

}  // namespace AgentLoopValidation

}  // namespace roridud
