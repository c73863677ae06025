/*
 * Matches a runtime output against the prompt that was sent by binding, origin time and kind, and
 * for an interaction also by run and interaction id.
 */
#include "island/AgentIslandPromptHandoffAuthority.hpp"

namespace roridud {

bool AgentIslandPromptHandoffAuthority::accepts(const RuntimeOutput& output) const {
  if (const auto* run = std::get_if<NewRun>(&value)) {
    // The cutoff is inclusive: with a cutoff of 500, an origin of 500 is accepted and 499 is not.
    return output.bindingID == run->bindingID &&
           output.semanticOriginNanoseconds >= run->semanticOriginCutoffNanoseconds &&
           output.kind == RuntimeOutputKind::confirming;
  }
  const auto& interaction = std::get<Interaction>(value);
  return output.bindingID == interaction.bindingID && output.runID == interaction.runID &&
         output.interactionAuthority && output.interactionAuthority->interactionID == interaction.interactionID &&
         output.semanticOriginNanoseconds >= interaction.semanticOriginCutoffNanoseconds &&
         (output.kind == RuntimeOutputKind::interactionResolved || output.kind == RuntimeOutputKind::interactionUncertain);
}

}  // namespace roridud
