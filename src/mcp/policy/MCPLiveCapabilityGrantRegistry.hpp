#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "context/ContextMutation.hpp"
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/policy/MemoryWriteGrant.hpp"

namespace roridud {

// The one place that remembers, while the process runs, which connections were last observed ready, with one
// authority epoch per connection that moves forward (wrapping) at every record and every revocation. Each
// one-shot authorization captures its connection's epoch and stored observation at issue and is current only
// while, under the registry's lock, the epoch is unchanged and the stored observation still yields the same
// ready grant: a new observation, even an identical one, ends every earlier authorization of its connection.
// Nothing is kept on disk; every connection starts unknown (epoch 0, no observation) at launch.
// Threading: any thread. `mutex_` (plain, never recursive) guards both maps and is held while an
// authorization's admitted or finalized body runs, so a record or revocation happens entirely before an
// admission or entirely after its body; an authorization's own flag lock is taken only inside it. Evaluation
// for `record` and `readyMemoryWriteGrants` runs outside the lock.
class MCPLiveCapabilityGrantRegistry : public std::enable_shared_from_this<MCPLiveCapabilityGrantRegistry> {
 public:
  [[nodiscard]] static std::shared_ptr<MCPLiveCapabilityGrantRegistry> make(
      std::shared_ptr<const MCPConnectionManager> manager);

  [[nodiscard]] const MCPConnectionManager& manager() const { return *manager_; }

  // Evaluates the observation, advances its connection's epoch, keeps it when ready and drops any earlier one
  // otherwise; returns the evaluation.
  MCPConnectionEvaluation record(const MCPConnectionObservation& observation);
  // Advances the connection's epoch and drops its observation; also for a connection never configured.
  void revoke(const std::string& connectionID);
  // The memory write grants of the connections ready now, by source ID, each with live issuers that hold this
  // registry weakly (they answer nothing once it is gone).
  [[nodiscard]] std::map<std::string, MemoryWriteGrant> readyMemoryWriteGrants();

  // The one-shot issuers; nothing when the source has no connection, no ready grant of the role now, or (for
  // memory) the mutation is not one the grant may carry: an idempotency key of 1 to 256 bytes, an exact digest
  // of 64 lower-case hexadecimal digits, a record ID for a forget, a tool of the mutation's kind that may
  // receive personal data, and (reconcile) a reconcile tool.
  [[nodiscard]] std::shared_ptr<ContextSearchEffectAuthorization> contextSearchAuthorization(
      const std::string& sourceID);
  [[nodiscard]] std::shared_ptr<MemoryWriteEffectAuthorization> memoryWriteAuthorization(
      const std::string& sourceID, const ContextSourceMutation& mutation);
  [[nodiscard]] std::shared_ptr<MemoryReconcileAuthorization> memoryReconcileAuthorization(
      const std::string& sourceID, const ContextSourceMutation& mutation);

  // The connection's authority epoch now (0 when it has none).
  [[nodiscard]] std::uint64_t authorityEpoch(const std::string& connectionID);

 private:
  friend struct MCPLiveCapabilityGrantRegistryTestAccess;  // sets an epoch near 2^64, which no test could reach
  explicit MCPLiveCapabilityGrantRegistry(std::shared_ptr<const MCPConnectionManager> manager)
      : manager_(std::move(manager)) {}

  struct Captured {
    std::uint64_t epoch = 0;
    std::shared_ptr<const MCPConnectionObservation> observation;
  };
  // Under the lock: the connection's epoch (0 when absent) and its stored observation (none when not ready).
  [[nodiscard]] Captured capturedLocked(const std::string& connectionID) const;
  void advanceLocked(const std::string& connectionID);
  // The issuer lent to an authorization of `connectionID` issued under `captured`.
  [[nodiscard]] MCPEffectAuthorityIssuer issuerFor(std::string connectionID, Captured captured);

  const std::shared_ptr<const MCPConnectionManager> manager_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const MCPConnectionObservation>> observations_;
  std::map<std::string, std::uint64_t> authorityEpochs_;
};

}  // namespace roridud
