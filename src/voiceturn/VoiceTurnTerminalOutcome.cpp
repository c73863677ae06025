/*
 * Turns a terminal outcome into a short one-line label by visiting its variant. The label holds
 * kinds, a count or a failure code, and leaves out the response and artifact text.
 */
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

#include <type_traits>

#include "agentloop/model/AgentLoopRawValues.hpp"

namespace roridud::VoiceTurnTerminalOutcomeLabel {

std::string of(const VoiceTurnTerminalOutcome& outcome) {
  return std::visit(
      [](const auto& payload) -> std::string {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, VoiceTurnWriteArtifact>) {
          // A surface with a token reads as "validated_target", one without as "result_slip".
          return std::string("write_artifact surface=") +
                 (payload.surface.token() ? "validated_target" : "result_slip") + " source=" +
                 (payload.mutationSource == VoiceTurnWriteMutationSource::fidelityArtifact ? "fidelity" : "generated");
        } else if constexpr (std::is_same_v<P, VoiceTurnResponse>) {
          return "response_delivery";
        } else if constexpr (std::is_same_v<P, VoiceTurnTaskReview>) {
          // Two proposals give "task_review proposals=2".
          return "task_review proposals=" + std::to_string(payload.proposals.size());
        } else if constexpr (std::is_same_v<P, VoiceTurnTerminalOutcome::MemoryReview>) {
          return "memory_review";
        } else if constexpr (std::is_same_v<P, VoiceTurnSessionTransition>) {
          // The transition may be absent, which is labelled "none".
          return "session_transition action=" +
                 (payload.transition ? std::string(rawValue(payload.transition->action)) : std::string("none"));
        } else if constexpr (std::is_same_v<P, VoiceTurnTerminalOutcome::ControlApplied>) {
          return "control_applied";
        } else if constexpr (std::is_same_v<P, VoiceTurnTerminalOutcome::ControlUncertain>) {
          return "control_uncertain";
        } else if constexpr (std::is_same_v<P, VoiceTurnTerminalOutcome::Failed>) {
          return "failed code=" + payload.code;
        } else {
          // Takes every alternative not named above, so a new payload type needs its own branch or
          // it will read as "cancelled".
          return "cancelled";
        }
      },
      outcome.value);
}

}  // namespace roridud::VoiceTurnTerminalOutcomeLabel
