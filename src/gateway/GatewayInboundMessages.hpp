#pragma once

#include <optional>

#include "base/JsonFwd.hpp"
#include "gateway/ASRTranscriptReview.hpp"
#include "gateway/AgentLoopNegotiatedFeature.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/TurnSpeculativeTranscript.hpp"

namespace roridud {

// Pure readers of the gateway's inbound Turn Protocol v2 messages. Each takes the decoded message object and
// answers a value or none; what a refusal does to the connection is the stream's business.
struct GatewayInboundMessages {
  // "turn_id" (canonical UUID text, either case), "generation" (1 to 2^32 - 1) and "mode" ("dictate" or
  // "agent"; `defaultMode` when absent or not a string).
  [[nodiscard]] static std::optional<TurnReference> parseTurn(const json::Value& message, TurnMode defaultMode);

  // The welcome's "features": granted only from an array of at most 64 strings of 1 to 96 bytes; any other
  // shape grants nothing. Unknown names are ignored.
  [[nodiscard]] static AgentLoopNegotiatedFeatures parseAgentLoopFeatures(const json::Value* features);

  [[nodiscard]] static std::optional<TurnSpeculativeTranscript> parseSpeculativeTranscript(const json::Value& message);
  [[nodiscard]] static std::optional<TurnFinalResult> parseFinal(const json::Value& message);
  [[nodiscard]] static std::optional<ASRTranscriptReview> parseTranscriptReview(const json::Value& review);
  [[nodiscard]] static bool validStrictRemoteTrace(const json::Value& trace);
};

struct GatewayTranscriptAssuranceWirePolicy {
  // A JSON number (not a Boolean), finite, within 0 to 1; anything else, or absent, gives none.
  [[nodiscard]] static std::optional<double> decode(const json::Value* confidence);
};

}  // namespace roridud
