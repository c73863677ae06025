#include "agentloop/model/AgentLoopPlan.hpp"

#include <cmath>
#include <functional>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

[[noreturn]] void refusePlan() { throw AgentLoopProtocolError(agent_loop_error::planInvalid); }

bool hasExactKeys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (object.find(key) == object.end()) return false;
  }
  return true;
}

const json::Value& planMember(const json::Value& object, std::string_view key) { return *object.find(key); }

const std::string& planString(const json::Value& value) {
  if (!value.is_string()) refusePlan();
  return value.get_ref<const std::string&>();
}

template <RawValueEnumeration E>
E planCase(const json::Value& value) {
  const auto decoded = fromRawValue<E>(planString(value));
  if (!decoded) refusePlan();
  return *decoded;
}

AgentLoopRisk readReasons(const json::Value& risk) {
  if (!hasExactKeys(risk, {"level", "reasons"})) refusePlan();
  const json::Value& reasons = planMember(risk, "reasons");
  if (!reasons.is_array() || reasons.size() > AgentLoopRisk::maximumReasons) refusePlan();
  AgentLoopRisk out;
  for (const auto& reason : reasons) {
    const std::string& text = planString(reason);
    if (text.size() > AgentLoopRisk::maximumReasonBytes) refusePlan();
    out.reasons.push_back(text);
  }
  return out;
}

std::optional<AgentLoopSessionTransition> readSessionTransition(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!hasExactKeys(value, {"action", "conversation_id"})) refusePlan();
  AgentLoopSessionTransition transition;
  const json::Value& conversation = planMember(value, "conversation_id");
  if (!conversation.is_null()) {
    const std::string& id = planString(conversation);
    if (id.size() > 64 || !AgentLoopValidation::isUUID(id)) refusePlan();
    std::string lowered = id;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    transition.conversationID = std::move(lowered);
  }
  transition.action = planCase<AgentLoopSessionAction>(planMember(value, "action"));
  return transition;
}

std::optional<HostControlProposal> readHostControlProposal(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!hasExactKeys(value, {"kind", "value"})) refusePlan();
  const std::string& kind = planString(planMember(value, "kind"));
  const json::Value& proposed = planMember(value, "value");
  std::optional<std::string_view> text;
  if (!proposed.is_null()) {
    text = planString(proposed);
    if (text->size() > HostControlProposal::maximumValueBytes) refusePlan();
  }
  return HostControlProposal(kind, text);
}

bool isTerminalTransition(const std::optional<AgentLoopSessionTransition>& transition) {
  return transition && (transition->action == AgentLoopSessionAction::start ||
                        transition->action == AgentLoopSessionAction::end);
}

bool isContinueTransition(const std::optional<AgentLoopSessionTransition>& transition) {
  return transition && transition->action == AgentLoopSessionAction::continueSession;
}

// The rows of the plan matrix, one predicate per next step; the caller has already bounded E and C.
bool fitsPlanMatrixRow(const AgentLoopPlan& plan, std::int64_t round) {
  using Outcome = AgentLoopOutcome;
  const bool noCalls =
      plan.expectedToolCallCount == 0 && plan.toolRequirement == AgentLoopToolRequirement::none;
  const bool noProposal = !plan.hostControlProposal.has_value();
  const bool noTransition = !plan.sessionTransition.has_value();
  switch (plan.next) {
    case AgentLoopNextStep::generatedWriteArtifact:
      if (round != 0) return false;
      [[fallthrough]];
    case AgentLoopNextStep::writeArtifact:
      return plan.outcome == Outcome::write && noCalls && noProposal && noTransition;
    case AgentLoopNextStep::directResponse:
      if (!noCalls || !noProposal) return false;
      return (plan.outcome == Outcome::answer && noTransition) ||
             (plan.outcome == Outcome::converse && isContinueTransition(plan.sessionTransition));
    case AgentLoopNextStep::toolCalls:
      if (plan.expectedToolCallCount < 1 || plan.toolRequirement != AgentLoopToolRequirement::required ||
          !noProposal) {
        return false;
      }
      return ((plan.outcome == Outcome::answer || plan.outcome == Outcome::act) && noTransition) ||
             (plan.outcome == Outcome::converse && isContinueTransition(plan.sessionTransition));
    case AgentLoopNextStep::hostTerminal:
      if (!noCalls) return false;
      if (plan.outcome == Outcome::converse || plan.outcome == Outcome::record) {
        return noProposal && isTerminalTransition(plan.sessionTransition);
      }
      return plan.outcome == Outcome::control && !noProposal && noTransition;
  }
  return false;
}

}  // namespace

HostControlProposal::HostControlProposal(std::string_view kind, std::optional<std::string_view> value)
    : kind_(kind), value_(value ? std::optional<std::string>(std::string(*value)) : std::nullopt) {
  if (!AgentLoopValidation::isSafeName(kind_) || (value_ && value_->size() > maximumValueBytes)) {
    throw AgentLoopProtocolError(agent_loop_error::hostControlInvalid);
  }
}

namespace AgentLoopWireDecoder {

AgentLoopPlan decodePlanValue(const JSONValue& object) {
  const json::Value& plan = object.value();
  if (!hasExactKeys(plan, {"outcome", "next", "requested_surface", "language", "tool_requirement",
                           "expected_tool_call_count", "risk", "confidence", "session_transition",
                           "host_control_proposal"})) {
    refusePlan();
  }
  AgentLoopPlan out;
  const json::Value& risk = planMember(plan, "risk");
  out.risk = readReasons(risk);
  out.sessionTransition = readSessionTransition(planMember(plan, "session_transition"));
  out.hostControlProposal = readHostControlProposal(planMember(plan, "host_control_proposal"));

  const json::Value& confidence = planMember(plan, "confidence");
  if (!confidence.is_number()) refusePlan();
  out.confidence = confidence.get<double>();
  if (!std::isfinite(out.confidence) || out.confidence < 0 || out.confidence > 1) refusePlan();

  out.outcome = planCase<AgentLoopOutcome>(planMember(plan, "outcome"));
  out.next = planCase<AgentLoopNextStep>(planMember(plan, "next"));
  out.requestedSurface = planCase<AgentLoopRequestedSurface>(planMember(plan, "requested_surface"));
  out.language = planString(planMember(plan, "language"));
  if (!AgentLoopValidation::isLanguage(out.language)) refusePlan();
  out.toolRequirement = planCase<AgentLoopToolRequirement>(planMember(plan, "tool_requirement"));
  out.expectedToolCallCount = AgentLoopJSON::integer(object, "expected_tool_call_count", agent_loop_error::planInvalid);
  out.risk.level = planCase<AgentLoopRiskLevel>(planMember(risk, "level"));

  AgentLoopValidation::validatePlanMatrix(out, {}, 0);
  return out;
}

}  // namespace AgentLoopWireDecoder

namespace AgentLoopValidation {

void validatePlanMatrix(const AgentLoopPlan& plan, const std::vector<AgentLoopToolCallProposal>& toolCalls,
                        std::int64_t round) {
  const std::int64_t expected = plan.expectedToolCallCount;
  const auto calls = static_cast<std::int64_t>(toolCalls.size());
  const bool countsFit = expected >= 0 && expected <= 4 && (calls == 0 || calls == expected);
  if (!countsFit || !fitsPlanMatrixRow(plan, round)) {
    throw AgentLoopProtocolError(agent_loop_error::planMatrixInvalid);
  }
}

}  // namespace AgentLoopValidation

}  // namespace roridud

std::size_t std::hash<roridud::HostControlProposal>::operator()(
    const roridud::HostControlProposal& proposal) const noexcept {
  std::size_t seed = std::hash<std::string>{}(proposal.kind());
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(proposal.value().has_value() ? 1 : 0);
  if (proposal.value()) mix(std::hash<std::string>{}(*proposal.value()));
  return seed;
}
