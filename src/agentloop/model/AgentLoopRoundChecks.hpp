#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"

namespace roridud {

struct AgentLoopPriorInputReceipt;
class AgentLoopRequest;
class JSONValue;

// What one context search tool output says: its snapshot (only when the tool succeeded), the evidence it cites
// and the sources it consulted, all in the output's order.
// Threading: a plain value.
struct AgentLoopContextSearchMetadata {
  static constexpr std::size_t maximumEvidence = 20;
  static constexpr std::size_t maximumSources = 4;
  static constexpr std::size_t maximumEvidencePerSource = 4;
  static constexpr std::int64_t maximumResultCount = 50;
  static constexpr std::size_t maximumEvidenceTextBytes = 65'536;

  std::optional<std::string> snapshotID;
  std::vector<std::string> evidenceRefs;
  // Each `optional`: `available` when the source answered, else `unavailable`.
  std::vector<AgentLoopSourceAvailability> sourceAvailability;

  friend bool operator==(const AgentLoopContextSearchMetadata&, const AgentLoopContextSearchMetadata&) = default;
};

// How a round is judged against what its request implies. Pure functions that never throw; a refusal is no result
// or false, and the caller raises the code of its own context.
// Threading: stateless, callable from any thread.
namespace AgentLoopValidation {

// The reading of a context search tool's output text for the tool result's status; nullopt when it is not a
// valid context search output for that status.
[[nodiscard]] std::optional<AgentLoopContextSearchMetadata> contextSearchMetadata(std::string_view outputJSON,
                                                                                  AgentLoopToolResultStatus status);
[[nodiscard]] bool isValidContextSearchOutput(const JSONValue& output, AgentLoopToolResultStatus status);

// The evidence references a round of `request` must echo: the context's citations, then those of every context
// search output among the prior rounds' tool results, each once, in order of first occurrence.
[[nodiscard]] std::vector<std::string> expectedEvidenceRefs(const AgentLoopRequest& request);
// The source entries a round of `request` must echo: the context's, then per prior tool result the new sources
// of its context search output and the tool call itself as a required source, each source identifier once.
[[nodiscard]] std::vector<AgentLoopSourceAvailability> expectedSourceAvailability(const AgentLoopRequest& request);

// Whether a final's controller arguments describe exactly this plan and these accepted calls: the plan decodes to
// an equal plan, and every call's capability, name and argument object match, with a request identifier computed
// over its argument text exactly as received.
[[nodiscard]] bool controllerArgumentsMatch(const JSONValue& arguments, const AgentLoopPlan& plan,
                                            const std::vector<AgentLoopToolCallProposal>& toolCalls,
                                            const AgentLoopPriorInputReceipt& inputReceipt,
                                            std::string_view modelCallID);

}  // namespace AgentLoopValidation

}  // namespace roridud
