#pragma once

// The independent oracle (tools/agent-loop-oracle, run with the system's python3) and the values of ours built
// from its JSON, shared by the agent loop's test files.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud::agent_loop_test {

// The oracle computes every canonical text and digest with Python's json and hashlib; nothing here checks our
// digests with our own code. The oracle's output for `arguments` ("" for the fixtures, "streams" for the event streams), read once.
inline json::Value runOracle(const std::string& arguments) {
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_AGENT_LOOP_ORACLE + " " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[65536];
  for (std::size_t read; pipe && (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, read);
  }
  return json::parse(output);
}

inline const json::Value& oracleFixtures() {
  static const json::Value fixtures = runOracle("").at("fixtures");
  return fixtures;
}

inline const json::Value& oracleStreams() {
  static const json::Value streams = runOracle("streams").at("streams");
  return streams;
}

template <class Visit>
inline int forEachFixture(std::string_view kind, Visit visit) {
  int count = 0;
  for (const auto& fixture : oracleFixtures()) {
    if (fixture.at("kind") == kind) {
      visit(fixture);
      ++count;
    }
  }
  return count;
}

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
  const json::Value& receipt = prior.at("input_receipt");
  const AgentLoopIdentity identity = identityFrom(receipt);
  const auto previous = optionalText(receipt.at("previous_receipt_digest"));
  auto inputReceipt = AgentLoopPriorInputReceipt::make(
      identity, receipt.at("transcript_sha256").get<std::string>(), receipt.at("privacy_epoch"),
      receipt.at("capability_digest").get<std::string>(),
      previous ? std::optional<std::string_view>(*previous) : std::nullopt);
  std::vector<AgentLoopToolResult> results;
  for (std::size_t i = 0; i < prior.at("tool_results").size(); ++i) {
    const auto& result = prior.at("tool_results")[i];
    results.push_back(AgentLoopToolResult::make(result.at("request_id").get<std::string>(),
                                                *fromRawValue<AgentLoopToolResultStatus>(result.at("status").get<std::string>()),
                                                JSONValue::from(prior.at("tool_outputs")[i]), std::nullopt));
    EXPECT_EQ(results.back().outputJSON, result.at("output_json").get<std::string>());
  }
  return AgentLoopPriorRound(prior.at("round"), std::move(inputReceipt), prior.at("model_call_id"),
                             prior.at("controller_arguments_json"), std::move(results), prior.at("receipt_digest"),
                             prior.at("model_response_id"), AgentLoopFinalStatus::requiresTool, std::nullopt,
                             std::nullopt, prior.at("evidence_refs").get<std::vector<std::string>>(),
                             sourcesFrom(prior.at("source_availability")), prior.at("response_receipt_digest"));
}

inline AgentLoopRequest requestFrom(const json::Value& fixture) {
  const json::Value& value = fixture.at("value");
  const json::Value& transcript = value.at("authoritative_transcript");
  const json::Value& context = value.at("context");
  std::vector<AgentLoopHistoryEntry> history;
  for (const auto& entry : context.at("conversation_history")) {
    history.push_back(AgentLoopHistoryEntry::make(
        entry.at("role") == "user" ? AgentLoopHistoryEntry::Role::user : AgentLoopHistoryEntry::Role::assistant,
        entry.at("text")));
  }
  std::vector<AgentLoopEvidence> evidence;
  for (const auto& item : context.at("evidence")) evidence.push_back({item.at("citation_id"), item.at("summary")});
  std::vector<AgentLoopPriorRound> priors;
  for (const auto& prior : fixture.at("prior_rounds")) priors.push_back(priorRoundFrom(prior));
  return AgentLoopRequest(
      identityFrom(value.at("identity")), value.at("deadline_ms"),
      AgentLoopAuthoritativeTranscript(transcript.at("text"), transcript.at("language"),
                                       *transcriptSourceFromRaw(transcript.at("source").get<std::string>())),
      AgentLoopContext(context.at("privacy_epoch"), std::move(history), std::move(evidence),
                       optionalText(context.at("target_summary")),
                       *fromRawValue<AgentLoopResponseMode>(context.at("response_mode").get<std::string>()),
                       std::nullopt, sourcesFrom(context.at("source_availability")),
                       context.at("capability_digest"), capabilitiesFrom(context.at("capabilities"))),
      std::move(priors));
}

}  // namespace roridud::agent_loop_test
