/*
 * Decides whether a first round prepared ahead of time may stand for the final turn, by comparing
 * what it was requested with against what the turn ended up with; a single difference rules it
 * out.
 */
#include "voiceturn/VoiceTurnPreparedFirstRound.hpp"

#include "base/Text.hpp"

namespace roridud {

bool VoiceTurnPreparedTranscriptBindingPolicy::matches(const AgentLoopSpeculativeTranscript& speculative,
                                                       const AgentLoopAuthoritativeTranscript& authoritative) {
  // An authoritative transcript value is authoritative by construction.
  return authoritative.text() == speculative.text() && authoritative.sha256() == speculative.sha256() &&
         authoritative.language() == speculative.language() && authoritative.source() == speculative.source();
}

bool VoiceTurnPreparedFirstRound::matches(const VoiceTurnOrchestratorInput& input,
                                          const AgentLoopAuthoritativeTranscript& transcript,
                                          const AgentLoopContext& context) const {
  const AgentLoopIdentity& identity = request.identity();
  // Only the input's identifiers are lower-cased, so a request identity with upper-case letters
  // does not match. The deadline may be shorter than the turn's: one of 28000 fits a turn of
  // 30000, but not the reverse. The budget start must be equal to the nanosecond.
  return input.conversationID == input.turnID && context.conversationHistory().empty() &&
         identity.conversationID() == text::lowercased(input.conversationID) &&
         identity.turnID() == text::lowercased(input.turnID) &&
         identity.generation() == input.generation && identity.round() == 0 &&
         VoiceTurnPreparedTranscriptBindingPolicy::matches(request.speculativeTranscript(), transcript) &&
         request.context() == context && input.deadlineMilliseconds >= request.deadlineMilliseconds() &&
         budgetStartedAtNanoseconds == input.budgetStartedAtNanoseconds;
}

}  // namespace roridud
