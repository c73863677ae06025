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
// its receipt digests and the hashes of its texts, but not the texts. A holder binds it to texts by hashing them
// again; a decoded proof means nothing until `isSelfConsistent` says its response receipt digest recomputes.
// Threading: a plain value.
class AgentLoopTerminalReceiptProof {
 public:
  // From a final the accumulator accepted. Throws AgentLoopProtocolError "agent_terminal_receipt_proof_invalid"
  // unless the final completed, each text comes with its own hash, and the response receipt digest recomputes.
  explicit AgentLoopTerminalReceiptProof(const AgentLoopResponseFinalEvent& final);

  [[nodiscard]] const AgentLoopIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] const std::string& planReceiptDigest() const noexcept { return planReceiptDigest_; }
  [[nodiscard]] const std::string& modelCallID() const noexcept { return modelCallID_; }
  [[nodiscard]] const std::string& modelResponseID() const noexcept { return modelResponseID_; }
  [[nodiscard]] AgentLoopFinalStatus status() const noexcept { return status_; }
  [[nodiscard]] const std::optional<std::string>& canonicalTextSHA256() const noexcept { return canonicalTextSHA256_; }
  [[nodiscard]] const std::optional<std::string>& spokenSummarySHA256() const noexcept { return spokenSummarySHA256_; }
  [[nodiscard]] const std::vector<std::string>& evidenceRefs() const noexcept { return evidenceRefs_; }
  [[nodiscard]] const std::vector<AgentLoopSourceAvailability>& sourceAvailability() const noexcept {
    return sourceAvailability_;
  }
  [[nodiscard]] const std::string& responseReceiptDigest() const noexcept { return responseReceiptDigest_; }

  // True when the proof completed, its identifiers and hashes are well formed, its evidence references are
  // distinct, and its stored response receipt digest is the one computed over its own fields. Never throws.
  [[nodiscard]] bool isSelfConsistent() const noexcept;

  // The ten keys; the two text hashes are left out when absent.
  [[nodiscard]] json::Value toJSON() const;
  // The same keys, the two hashes missing or null when absent; throws json::JsonException for a missing key or a
  // wrongly typed value, and checks nothing else.
  [[nodiscard]] static AgentLoopTerminalReceiptProof fromJSON(const json::Value& object);

  friend bool operator==(const AgentLoopTerminalReceiptProof&, const AgentLoopTerminalReceiptProof&) = default;

 private:
  AgentLoopTerminalReceiptProof(AgentLoopIdentity identity, std::string planReceiptDigest, std::string modelCallID,
                                std::string modelResponseID, AgentLoopFinalStatus status,
                                std::optional<std::string> canonicalTextSHA256,
                                std::optional<std::string> spokenSummarySHA256, std::vector<std::string> evidenceRefs,
                                std::vector<AgentLoopSourceAvailability> sourceAvailability,
                                std::string responseReceiptDigest);

  AgentLoopIdentity identity_;
  std::string planReceiptDigest_;
  std::string modelCallID_;
  std::string modelResponseID_;
  AgentLoopFinalStatus status_;
  std::optional<std::string> canonicalTextSHA256_;
  std::optional<std::string> spokenSummarySHA256_;
  std::vector<std::string> evidenceRefs_;
  std::vector<AgentLoopSourceAvailability> sourceAvailability_;
  std::string responseReceiptDigest_;
};

}  // namespace roridud
