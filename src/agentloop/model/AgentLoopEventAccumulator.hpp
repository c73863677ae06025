#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"

namespace roridud {

// What a finished round hands over: its plan, the calls it asked for, the pieces of its text, and its final.
// Threading: a plain value.
struct AgentLoopRoundResult {
  AgentLoopTurnPlanEvent planEvent;
  std::vector<AgentLoopToolCallProposal> toolCalls;
  std::vector<std::string> canonicalDeltas;
  AgentLoopResponseFinalEvent final;

  friend bool operator==(const AgentLoopRoundResult&, const AgentLoopRoundResult&) = default;
};

// The state machine of one primary round: it admits decoded events one at a time for the request it was made
// from, and refuses every event that does not bind to that request, comes out of order, or breaks a receipt.
// One plan first; then tool calls or text pieces; then one final, or an error at any point; at most 256 events.
// Nothing is retried, repaired or skipped. A copy is an independent accumulator.
// Threading: a plain value, used by one task at a time.
class AgentLoopEventAccumulator {
 public:
  static constexpr std::int64_t maximumEvents = 256;
  static constexpr std::int64_t turnToolCallBudget = 4;

  // `request` passed its own validation, so the receipt the plan must echo can always be formed: a failure here
  // is a broken invariant of the caller and throws the receipt's AgentLoopProtocolError.
  explicit AgentLoopEventAccumulator(const AgentLoopRequest& request);

  // Throws AgentLoopProtocolError. A refused event changes nothing but the expected sequence, which it used up.
  void accept(AgentLoopEvent event);
  // The round, or AgentLoopProtocolError: the gateway's own code after an "agent.error",
  // "agent_stream_incomplete" without a plan and a final. Changes nothing; may be called at any time.
  [[nodiscard]] AgentLoopRoundResult finish() const;

  [[nodiscard]] std::int64_t nextSequence() const noexcept { return nextSequence_; }

 private:
  void acceptPlan(AgentLoopTurnPlanEvent event);
  void acceptToolCall(AgentLoopToolCallEvent event);
  void acceptDelta(AgentLoopResponseDeltaEvent event);
  void acceptFinal(AgentLoopResponseFinalEvent event);
  void checkFinalStatus(const AgentLoopResponseFinalEvent& event) const;
  [[nodiscard]] std::vector<AgentLoopToolCallProposal> proposals() const;
  [[nodiscard]] bool deltasSpell(const std::string& text) const;

  AgentLoopIdentity expectedIdentity_;
  std::string transcriptSHA256_;
  std::string capabilityDigest_;
  AgentLoopPriorInputReceipt expectedInputReceipt_;
  std::vector<std::string> expectedEvidenceRefs_;
  std::vector<AgentLoopSourceAvailability> expectedSourceAvailability_;
  std::map<std::string, AgentLoopCapability, std::less<>> capabilitiesByID_;
  std::int64_t remainingToolCallBudget_ = 0;
  std::int64_t nextSequence_ = 0;
  std::optional<AgentLoopTurnPlanEvent> planEvent_;
  std::vector<AgentLoopToolCallEvent> toolEvents_;
  std::vector<AgentLoopResponseDeltaEvent> deltas_;
  std::optional<AgentLoopResponseFinalEvent> finalEvent_;
  std::optional<AgentLoopErrorEvent> terminalError_;
};

}  // namespace roridud
