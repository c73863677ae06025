#pragma once

namespace roridud {

// Where a written text comes from: the words as spoken, or text the agent composed. One definition for the voice
// turn that makes a write and the durable side that keeps it.
enum class VoiceTurnWriteMutationSource { fidelityArtifact, generatedArtifact };

}  // namespace roridud
