#pragma once

// Shared by the tool gate, tool execution and voice turn run tests: a task driven to its end on a manual
// executor, the round identity and context the tool records are bound to, and proposals built from JSON.

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/OracleOutput.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Task.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"

namespace roridud::voice_turn_test {

// The outcome of `task` once the executor has nothing left to run; nothing when it is still waiting.
template <class T>
std::optional<Outcome<T>> drive(ManualExecutor& executor, Task<T> task) {
  auto outcome = std::make_shared<std::optional<Outcome<T>>>();
  spawn<T>(executor, std::move(task), [outcome](Outcome<T> done) { outcome->emplace(std::move(done)); });
  executor.runUntilIdle();
  return std::move(*outcome);
}

// The value of `task` once the executor has nothing left to run; throws when it failed or still waits.
template <class T>
T driveValue(ManualExecutor& executor, Task<T> task) {
  std::optional<Outcome<T>> outcome = drive(executor, std::move(task));
  if (!outcome) throw std::runtime_error("the task is still waiting");
  return std::move(*outcome).value();
}

inline const std::string kConversation = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline const std::string kTurn = "0d9c8b7a-6f5e-4d3c-8b2a-190817263544";
inline const std::string kAttempt = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

inline AgentLoopIdentity roundIdentity(std::int64_t round = 0, const std::string& attempt = kAttempt) {
  return AgentLoopIdentity(kConversation, kTurn, 3, round, attempt);
}

inline std::vector<AgentLoopCapability> allProductionCapabilities() {
  return ProductionVoiceTurnCapabilityContract::availableCapabilities(true, true);
}

inline ToolAuthorizationContext authoritativeContext(const std::vector<AgentLoopCapability>& offered,
                                                     std::int64_t round = 0) {
  return {roundIdentity(round), 11, *AgentLoopValidation::capabilityDigest(offered), true, 0.9, 0.9, false};
}

inline std::string requestID(char digit) { return "tool_" + std::string(64, digit); }

inline AgentLoopToolCallProposal proposal(const AgentLoopCapability& capability, std::string_view arguments,
                                          std::string request, std::int64_t index = 0, std::int64_t count = 1) {
  return {std::move(request), index, count, capability.capabilityID, capability.name, JSONValue::parse(arguments),
          capability.actionClass};
}

inline AgentLoopToolCallProposal searchProposal(std::string_view query = "notes", char digit = '1',
                                                std::int64_t index = 0, std::int64_t count = 1) {
  return proposal(ProductionVoiceTurnCapabilityContract::contextSearch(),
                  json::write(json::Value{{"query", std::string(query)}}), requestID(digit), index, count);
}

inline AgentLoopToolCallProposal taskProposal(char digit = '2', std::int64_t index = 0, std::int64_t count = 1) {
  return proposal(ProductionVoiceTurnCapabilityContract::taskProposal(),
                  R"({"draft":"Write the report","requested_target":null})", requestID(digit), index, count);
}

// The independent oracle's voice turn records (tools/agent-loop-oracle, run with the system's python3).
inline const json::Value& oracleVoiceTurnTools() {
  static const json::Value document = json::parse(testing::oracleOutput(RORIDUD_AGENT_LOOP_ORACLE, "voiceturn"));
  return document;
}

}  // namespace roridud::voice_turn_test
