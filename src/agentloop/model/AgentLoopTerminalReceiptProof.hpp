#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

struct AgentLoopResponseFinalEvent;

// The storable evidence that an answer's texts are exactly those of one completed round: the round's identity,
// its receipt digests and the hashes of its texts, never the texts. Whoever holds a proof binds it to texts by
// hashing them again; a proof read from a document is judged by `isSelfConsistent` and by nothing else.
// Threading: a plain value.
struct AgentLoopTerminalReceiptProof {
  AgentLoopIdentity identity;
  std::string planReceiptDigest;
  std::string modelCallID;
  std::string modelResponseID;
  AgentLoopFinalStatus status = AgentLoopFinalStatus::completed;
  std::optional<std::string> canonicalTextSHA256;
  std::optional<std::string> spokenSummarySHA256;
  std::vector<std::string> evidenceRefs;
  std::vector<AgentLoopSourceAvailability> sourceAvailability;
  std::string responseReceiptDigest;

  // The proof of a final the accumulator accepted. Throws AgentLoopProtocolError
  // "agent_terminal_receipt_proof_invalid" unless the final completed, each text comes with its own hash (and no
  // hash without its text), and the response receipt digest recomputes over the final's fields.
  [[nodiscard]] static AgentLoopTerminalReceiptProof make(const AgentLoopResponseFinalEvent& final);

  // Completed, well-formed digests and identifiers, a text hash, distinct evidence references, and a stored
  // response receipt digest that recomputes from the proof's own fields. Never throws.
  [[nodiscard]] bool isSelfConsistent() const noexcept;

  // The ten keys; an absent text hash is left out, not written as null.
  [[nodiscard]] json::Value toJSON() const;
  // Ordinary JSON errors only (missing or mistyped keys, unknown raw values); the two hashes may be missing or
  // null. The identity is read without its initializer's rules.
  [[nodiscard]] static AgentLoopTerminalReceiptProof fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopTerminalReceiptProof&, const AgentLoopTerminalReceiptProof&) = default;
};

}  // namespace roridud
