/*
 * Seals a turn's text as an artifact envelope: the proof's source entries are translated into
 * response states, the envelope is opened with the turn's identity and metadata, and the compiler
 * seals the text into it.
 */
#include "outcome/ArtifactEnvelope.hpp"

#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {

namespace {

// Keeps the proof's order and returns an empty list without a proof. A status that is neither
// available nor degraded is passed on as unavailable.
std::vector<ResponseSourceAvailability> sourcesOf(const std::optional<AgentLoopTerminalReceiptProof>& proof) {
  std::vector<ResponseSourceAvailability> sources;
  if (!proof) return sources;
  for (const AgentLoopSourceAvailability& entry : proof->sourceAvailability) {
    const ResponseSourceState state = entry.status == AgentLoopSourceStatus::available  ? ResponseSourceState::available
                                      : entry.status == AgentLoopSourceStatus::degraded ? ResponseSourceState::degraded
                                                                                        : ResponseSourceState::unavailable;
    sources.push_back({entry.sourceID, entry.requirement == AgentLoopSourceRequirement::required, state});
  }
  return sources;
}

}  // namespace

ResponseEnvelope sealTurnArtifact(const std::string& text, const TurnFinalResult& sourceResult,
                                  const TurnReference& expected, ResponseTextMutationSource source,
                                  const std::optional<AgentLoopTerminalReceiptProof>& proof, Date sealedAt) {
  const std::string turnID = expected.idString();
  // The identifier depends only on turn and generation, so sealing the same turn again yields the
  // same one: turn T in generation 2 gives "artifact-T-2". Language and sensitivity are derived
  // from the text itself on each call.
  ResponseCompiler compiler(ResponseEnvelopeOpen(
      "artifact-" + turnID + "-" + std::to_string(expected.generation), turnID, expected.generation,
      QuestionAnswerResponsePlanner::languageTag(text, sourceResult.rawText),
      ArtifactResponseSensitivityPolicy::classify(text), ResponseOutcome::artifact,
      proof ? proof->evidenceRefs : std::vector<std::string>{}, std::nullopt, sourcesOf(proof), false,
      ResponseDeliveryHint::text, source, proof));
  return compiler.seal(text, std::nullopt, sealedAt);
}

}  // namespace roridud
