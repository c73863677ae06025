#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"

namespace roridud {

// The events the gateway streams in answer to one "agent.request". The system only reads them: the wire decoder
// builds them from one frame each, and the event accumulator decides whether they belong to the round. Each
// carries the round's identity and its position in the round (`sequence`, counted from 0).
// Threading: plain values, all of this header.

// "turn.plan": what the round will do, echoing the receipt of what it was asked.
struct AgentLoopTurnPlanEvent {
  AgentLoopIdentity identity;
  std::int64_t sequence = 0;
  std::string modelCallID;
  std::string transcriptSHA256;
  std::string capabilityDigest;
  AgentLoopPriorInputReceipt inputReceipt;
  std::string controllerArgumentsSHA256;
  // The round receipt digest.
  std::string receiptDigest;
  std::vector<AgentLoopSourceAvailability> sourceAvailability;
  AgentLoopPlan plan;

  friend bool operator==(const AgentLoopTurnPlanEvent&, const AgentLoopTurnPlanEvent&) = default;
};

// "tool.call": one call the plan announced.
struct AgentLoopToolCallEvent {
  AgentLoopIdentity identity;
  std::int64_t sequence = 0;
  std::string modelCallID;
  AgentLoopToolCallProposal proposal;

  friend bool operator==(const AgentLoopToolCallEvent&, const AgentLoopToolCallEvent&) = default;
};

// "response.delta": one piece of the canonical text, at most 2,048 bytes, possibly empty.
struct AgentLoopResponseDeltaEvent {
  static constexpr std::size_t maximumDeltaBytes = 2'048;

  AgentLoopIdentity identity;
  std::int64_t sequence = 0;
  std::string modelCallID;
  std::int64_t index = 0;
  std::string delta;

  friend bool operator==(const AgentLoopResponseDeltaEvent&, const AgentLoopResponseDeltaEvent&) = default;
};

// Token counts as the gateway reports them; not checked against each other.
struct AgentLoopUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t totalTokens = 0;

  friend bool operator==(const AgentLoopUsage&, const AgentLoopUsage&) = default;
};

// "response.final": the round's end, with its texts, their hashes and both receipt digests.
struct AgentLoopResponseFinalEvent {
  static constexpr std::size_t maximumCanonicalTextBytes = 262'144;
  static constexpr std::size_t maximumSpokenSummaryBytes = 16'384;
  static constexpr std::size_t maximumControllerArgumentsBytes = 262'144;
  static constexpr std::size_t maximumEvidenceRefs = 256;

  AgentLoopIdentity identity;
  std::int64_t sequence = 0;
  std::string modelCallID;
  std::string modelResponseID;
  AgentLoopFinalStatus status = AgentLoopFinalStatus::completed;
  std::optional<std::string> canonicalText;
  std::optional<std::string> canonicalTextSHA256;
  std::optional<std::string> spokenSummary;
  std::optional<std::string> spokenSummarySHA256;
  std::optional<AgentLoopUsage> usage;
  // The controller arguments as the gateway wrote them: hashed byte for byte, then parsed.
  std::string controllerArgumentsJSON;
  std::string receiptDigest;
  std::string responseReceiptDigest;
  std::vector<std::string> evidenceRefs;
  std::vector<AgentLoopSourceAvailability> sourceAvailability;

  friend bool operator==(const AgentLoopResponseFinalEvent&, const AgentLoopResponseFinalEvent&) = default;
};

// "agent.error": the gateway ended the round with its own code.
struct AgentLoopErrorEvent {
  AgentLoopIdentity identity;
  std::int64_t sequence = 0;
  std::string code;
  bool retryable = false;

  friend bool operator==(const AgentLoopErrorEvent&, const AgentLoopErrorEvent&) = default;
};

// One decoded event; the alternatives stand for the cases plan, toolCall, responseDelta, responseFinal, error.
using AgentLoopEvent = std::variant<AgentLoopTurnPlanEvent, AgentLoopToolCallEvent, AgentLoopResponseDeltaEvent,
                                    AgentLoopResponseFinalEvent, AgentLoopErrorEvent>;

// The identity and sequence every event carries.
[[nodiscard]] const AgentLoopIdentity& identityOf(const AgentLoopEvent& event) noexcept;
[[nodiscard]] std::int64_t sequenceOf(const AgentLoopEvent& event) noexcept;

namespace AgentLoopWireDecoder {

// The largest frame (one NDJSON line or one WebSocket text frame) that is parsed at all.
inline constexpr std::size_t maximumFrameBytes = 1'048'576;

// One event from the bytes of one frame: exact key sets, one JSON type per value, bounds, nothing defaulted or
// trimmed. Repeated keys at any depth are refused (the strict reader), so a frame has one meaning only. Keeps
// no state; callable from any thread. Throws AgentLoopProtocolError; the first failing check decides the code.
[[nodiscard]] AgentLoopEvent decode(std::string_view frame);

}  // namespace AgentLoopWireDecoder

}  // namespace roridud
