#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "base/JSONValue.hpp"

namespace roridud {

// A host control command: proposed by a plan, or parsed from speech by the voice turn.
// Threading: a plain value.
class HostControlProposal {
 public:
  static constexpr std::size_t maximumValueBytes = 256;

  // `kind` must be a safe name and `value` at most 256 bytes; both are kept as given. Throws
  // AgentLoopProtocolError "agent_host_control_invalid".
  HostControlProposal(std::string_view kind, std::optional<std::string_view> value);

  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<std::string>& value() const noexcept { return value_; }

  friend bool operator==(const HostControlProposal&, const HostControlProposal&) = default;

 private:
  std::string kind_;
  std::optional<std::string> value_;
};

struct AgentLoopRisk {
  static constexpr std::size_t maximumReasons = 8;
  static constexpr std::size_t maximumReasonBytes = 256;

  AgentLoopRiskLevel level = AgentLoopRiskLevel::low;
  std::vector<std::string> reasons;

  friend bool operator==(const AgentLoopRisk&, const AgentLoopRisk&) = default;
};

struct AgentLoopSessionTransition {
  AgentLoopSessionAction action = AgentLoopSessionAction::continueSession;
  // A lower-case UUID.
  std::optional<std::string> conversationID;

  friend bool operator==(const AgentLoopSessionTransition&, const AgentLoopSessionTransition&) = default;
};

// What a round will do, as its "turn.plan" announces it. Only the plan reader builds checked ones.
// Threading: a plain value.
struct AgentLoopPlan {
  AgentLoopOutcome outcome = AgentLoopOutcome::write;
  AgentLoopNextStep next = AgentLoopNextStep::writeArtifact;
  AgentLoopRequestedSurface requestedSurface = AgentLoopRequestedSurface::automatic;
  std::string language;
  AgentLoopToolRequirement toolRequirement = AgentLoopToolRequirement::none;
  std::int64_t expectedToolCallCount = 0;
  AgentLoopRisk risk;
  // Compared as a double: 0.5 and 0.50000001 are different plans.
  double confidence = 0;
  std::optional<AgentLoopSessionTransition> sessionTransition;
  std::optional<HostControlProposal> hostControlProposal;

  friend bool operator==(const AgentLoopPlan&, const AgentLoopPlan&) = default;
};

// A tool call the gateway proposed, after its event was checked.
// Threading: a plain value.
struct AgentLoopToolCallProposal {
  // "tool_" and 64 lower-case hexadecimal digits.
  std::string requestID;
  std::int64_t index = 0;
  std::int64_t count = 0;
  std::string capabilityID;
  std::string name;
  // An object holding no authority key.
  JSONValue arguments;
  AgentLoopActionClass actionClass = AgentLoopActionClass::read;

  friend bool operator==(const AgentLoopToolCallProposal&, const AgentLoopToolCallProposal&) = default;
};

namespace AgentLoopWireDecoder {

// The strict reader of a plan object: exact key sets, closed vocabularies, bounds, and the plan matrix with no
// tool calls in round 0. Throws AgentLoopProtocolError "agent_plan_invalid", "agent_host_control_invalid" or
// "agent_plan_matrix_invalid"; the first failing check decides.
[[nodiscard]] AgentLoopPlan decodePlanValue(const JSONValue& object);

}  // namespace AgentLoopWireDecoder

namespace AgentLoopValidation {

// Whether the plan, with these accepted tool calls (none yet, or exactly as many as announced) in this round, is
// one of the legal combinations of next step, outcome, call count, tool requirement, host control proposal and
// session transition. Throws AgentLoopProtocolError "agent_plan_matrix_invalid".
void validatePlanMatrix(const AgentLoopPlan& plan, const std::vector<AgentLoopToolCallProposal>& toolCalls,
                        std::int64_t round);

}  // namespace AgentLoopValidation

}  // namespace roridud

template <>
struct std::hash<roridud::HostControlProposal> {
  std::size_t operator()(const roridud::HostControlProposal& proposal) const noexcept;
};
