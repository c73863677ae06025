#pragma once

namespace roridud {

// Where a written text comes from: the words as spoken, or text the agent composed. The voice turn's write
// artifact and the record of a delivered turn both carry it.
enum class VoiceTurnWriteMutationSource { fidelityArtifact, generatedArtifact };

}  // namespace roridud
