#pragma once

#include <optional>
#include <string>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Date.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

// A turn's text sealed as its one artifact answer: "artifact-<lower-case turn UUID>-<generation>", outcome
// `artifact`, text delivery, the language of the text (the source result's raw text when the text is empty), the
// artifact sensitivity of the text, and the evidence and sources of the agent round's proof when there is one.
// The text is sealed exactly as given. Throws whatever the envelope's rules or the compiler throw (a generation
// of 0, a proof not bound to this turn or text, a generated artifact without a proof, ...).
// Threading: a pure function.
[[nodiscard]] ResponseEnvelope sealTurnArtifact(const std::string& text, const TurnFinalResult& sourceResult,
                                                const TurnReference& expected, ResponseTextMutationSource source,
                                                const std::optional<AgentLoopTerminalReceiptProof>& proof,
                                                Date sealedAt);

}  // namespace roridud
