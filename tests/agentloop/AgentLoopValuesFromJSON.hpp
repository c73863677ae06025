/*
 * The readers take JSON apart from the inside out: identities, sources and capabilities go into
 * contexts and prior rounds, and requestFrom puts those together into one request. Keys are read
 * with at(), so a missing key throws instead of yielding a default. Range checks are left to the
 * constructors and make functions being called, whose errors pass through to the caller. Nothing
 * is kept between calls, so the readers can run in any order.
 */
#pragma once

// Values of ours built from the oracle's JSON (tools/agent-loop-oracle): requests, contexts, prior rounds. No
// test framework here, so that the fuzz target can build its request the same way.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud::agent_loop_test {

// JSON null becomes an empty optional, while a value of another type than string throws in get.
// The key itself must be present, because callers fetch it with at().
inline std::optional<std::string> optionalText(const json::Value& value) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

inline AgentLoopIdentity identityFrom(const json::Value& identity) {
  return AgentLoopIdentity(identity.at("conversation_id").get<std::string>(), identity.at("turn_id").get<std::string>(),
                           identity.at("generation").get<std::uint64_t>(), identity.at("round").get<std::int64_t>(),
                           identity.at("attempt_id").get<std::string>());
}

inline std::vector<AgentLoopSourceAvailability> sourcesFrom(const json::Value& entries) {
  std::vector<AgentLoopSourceAvailability> sources;
  for (const auto& entry : entries) sources.push_back(AgentLoopSourceAvailability::fromJSON(entry));
  return sources;
}

// Entries keep their JSON order. The action class has to be one of the known wire strings, since
// the optional from fromRawValue is dereferenced directly.
inline std::vector<AgentLoopCapability> capabilitiesFrom(const json::Value& entries) {
  std::vector<AgentLoopCapability> capabilities;
  for (const auto& entry : entries) {
    capabilities.push_back(AgentLoopCapability::make(
        entry.at("capability_id"), entry.at("name"), entry.at("description"),
        *fromRawValue<AgentLoopActionClass>(entry.at("action_class").get<std::string>())));
  }
  return capabilities;
}

// A prior round built the way the orchestrator builds one: the tool results from the tools' outputs, the input
// receipt from the identity, and the digests as the gateway sent them, which the initializer recomputes.
inline AgentLoopPriorRound priorRoundFrom(const json::Value& prior) {
  // The input receipt carries the identity fields next to its digests, so one JSON object feeds
  // both identityFrom and make.
  const json::Value& receipt = prior.at("input_receipt");
  const AgentLoopIdentity identity = identityFrom(receipt);
  // Kept as a named local because the string_view passed below points into its text.
  const auto previous = optionalText(receipt.at("previous_receipt_digest"));
  auto inputReceipt = AgentLoopPriorInputReceipt::make(
      identity, receipt.at("transcript_sha256").get<std::string>(), receipt.at("privacy_epoch"),
      receipt.at("capability_digest").get<std::string>(),
      previous ? std::optional<std::string_view>(*previous) : std::nullopt);
  std::vector<AgentLoopToolResult> results;
  for (std::size_t i = 0; i < prior.at("tool_results").size(); ++i) {
    // tool_results and tool_outputs are parallel arrays: entry i of one is the result made from
    // entry i of the other.
    const auto& result = prior.at("tool_results")[i];
    results.push_back(AgentLoopToolResult::make(result.at("request_id").get<std::string>(),
                                                *fromRawValue<AgentLoopToolResultStatus>(result.at("status").get<std::string>()),
                                                JSONValue::from(prior.at("tool_outputs")[i]), std::nullopt));
    // Comparing the encodings here makes a difference in JSON bytes show up as itself, before the
    // round's constructor gets to work on digests. It throws because no assertion macros are
    // available in this header.
    if (results.back().outputJSON != result.at("output_json").get<std::string>()) {
      throw std::runtime_error("a tool output encodes to other bytes than the oracle's output_json");
    }
  }
  // The status and the two empty optionals are fixed, not read from the JSON: a prior round built
  // here ended by asking for a tool, with no final text or summary.
  return AgentLoopPriorRound(prior.at("round"), std::move(inputReceipt), prior.at("model_call_id"),
                             prior.at("controller_arguments_json"), std::move(results), prior.at("receipt_digest"),
                             prior.at("model_response_id"), AgentLoopFinalStatus::requiresTool, std::nullopt,
                             std::nullopt, prior.at("evidence_refs").get<std::vector<std::string>>(),
                             sourcesFrom(prior.at("source_availability")), prior.at("response_receipt_digest"));
}

inline AgentLoopContext contextFrom(const json::Value& context) {
  std::vector<AgentLoopHistoryEntry> history;
  for (const auto& entry : context.at("conversation_history")) {
    // A role other than "user" is taken as assistant.
    history.push_back(AgentLoopHistoryEntry::make(
        entry.at("role") == "user" ? AgentLoopHistoryEntry::Role::user : AgentLoopHistoryEntry::Role::assistant,
        entry.at("text")));
  }
  std::vector<AgentLoopEvidence> evidence;
  for (const auto& item : context.at("evidence")) evidence.push_back({item.at("citation_id"), item.at("summary")});
  // The surface override is passed on as an optional, so null and an unknown surface name both
  // give an empty one. The response mode is dereferenced and must be known. The capability digest
  // comes from the fixture, so the constructor can hold it against the capabilities.
  return AgentLoopContext(context.at("privacy_epoch"), std::move(history), std::move(evidence),
                          optionalText(context.at("target_summary")),
                          *fromRawValue<AgentLoopResponseMode>(context.at("response_mode").get<std::string>()),
                          context.at("surface_override").is_null()
                              ? std::nullopt
                              : fromRawValue<AgentLoopRequestedSurface>(context.at("surface_override").get<std::string>()),
                          sourcesFrom(context.at("source_availability")),
                          context.at("capability_digest"), capabilitiesFrom(context.at("capabilities")));
}

// The prior rounds sit beside "value" in the fixture, not inside it, and are built in their JSON
// order before being moved into the request.
inline AgentLoopRequest requestFrom(const json::Value& fixture) {
  const json::Value& value = fixture.at("value");
  const json::Value& transcript = value.at("authoritative_transcript");
  std::vector<AgentLoopPriorRound> priors;
  for (const auto& prior : fixture.at("prior_rounds")) priors.push_back(priorRoundFrom(prior));
  return AgentLoopRequest(
      identityFrom(value.at("identity")), value.at("deadline_ms"),
      AgentLoopAuthoritativeTranscript(transcript.at("text"), transcript.at("language"),
                                       *transcriptSourceFromRaw(transcript.at("source").get<std::string>())),
      contextFrom(value.at("context")), std::move(priors));
}

}  // namespace roridud::agent_loop_test
