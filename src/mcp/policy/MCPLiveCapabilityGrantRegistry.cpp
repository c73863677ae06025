/*
 * Keeps a counter and the last ready observation for each connection, and issues one-shot
 * authorizations tied to that pair. Recording and revoking move the counter and replace or drop
 * the observation. The issuing methods capture the pair, derive the ready grant from it and hand
 * over an issuer that compares the captured pair with the present one at each use. Both sides take
 * the same mutex, so a use sees the state either before or after a change, not halfway through it.
 */
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"

#include <algorithm>

#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"

namespace roridud {

namespace {

constexpr std::size_t kMaximumIdempotencyKeyBytes = 256;

bool isLowercaseSHA256(const std::string& digest) {
  // Upper-case digits are refused rather than folded, so a digest has one spelling and can be
  // compared as plain text.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What every memory issuer asks of a mutation before it takes any lock.
bool mutationIssuable(const ContextSourceMutation& mutation) {
  // The key's length counts bytes, not characters: 256 pass, 257 do not. A mutation other than a
  // forget may come without a record ID.
  return !mutation.idempotencyKey.empty() && mutation.idempotencyKey.size() <= kMaximumIdempotencyKeyBytes &&
         isLowercaseSHA256(mutation.exactDigest) &&
         (mutation.kind != ContextMutationKind::forget || (mutation.recordID && !mutation.recordID->empty()));
}

// The binding's tool for the mutation's kind, when it may receive personal data and the grant lets the kind
// leave the machine.
const MCPConnectionCompanionCapability* remoteToolFor(const MCPMemoryWriteBinding& binding, ContextMutationKind kind) {
  // Two separate permissions must agree: the tool's own egress flag and the grant's set of remote
  // kinds. The returned pointer leads into `binding`, so it may be used only while the caller
  // keeps that binding alive.
  const auto tool = binding.mutationCapabilities.find(kind);
  if (tool == binding.mutationCapabilities.end() || !tool->second.permitsRemoteEgress ||
      !binding.grant.remoteWriteEffects.contains(kind)) {
    return nullptr;
  }
  return &tool->second;
}

}  // namespace

std::shared_ptr<MCPLiveCapabilityGrantRegistry> MCPLiveCapabilityGrantRegistry::make(
    std::shared_ptr<const MCPConnectionManager> manager) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because the issuers are built from weak_from_this(), which would be empty
  // otherwise and make them refuse everything.
  return std::shared_ptr<MCPLiveCapabilityGrantRegistry>(new MCPLiveCapabilityGrantRegistry(std::move(manager)));
}

void MCPLiveCapabilityGrantRegistry::advanceLocked(const std::string& connectionID) {
  // operator[] starts an absent entry at 0, so the first record or revocation gives epoch 1.
  // Entries are not erased on revocation: record, revoke, record counts 1, 2, 3 instead of
  // starting over.
  ++authorityEpochs_[connectionID];  // unsigned: wraps at 2^64 rather than stopping the process
}

MCPLiveCapabilityGrantRegistry::Captured MCPLiveCapabilityGrantRegistry::capturedLocked(
    const std::string& connectionID) const {
  // Looks up with find, so asking about an unknown connection adds no entry. Copying the shared
  // pointer keeps the observation alive for the caller after the lock is released, even if the
  // stored one is replaced meanwhile.
  Captured captured;
  if (const auto epoch = authorityEpochs_.find(connectionID); epoch != authorityEpochs_.end()) {
    captured.epoch = epoch->second;
  }
  if (const auto stored = observations_.find(connectionID); stored != observations_.end()) {
    captured.observation = stored->second;
  }
  return captured;
}

MCPConnectionEvaluation MCPLiveCapabilityGrantRegistry::record(const MCPConnectionObservation& observation) {
  const auto evaluation = manager_->evaluate(observation.connectionID, &observation);
  // A ready observation gets its own new allocation at each call. issuerFor compares addresses, so
  // even an observation equal to the stored one counts as a different one.
  auto kept = evaluation.disposition == MCPConnectionDisposition::ready
                  ? std::make_shared<const MCPConnectionObservation>(observation)
                  : nullptr;
  std::lock_guard lock(mutex_);
  // Advanced whatever the evaluation said, so a failed observation ends earlier authorizations
  // just as a ready one does.
  advanceLocked(observation.connectionID);
  if (kept) {
    observations_[observation.connectionID] = std::move(kept);
  } else {
    observations_.erase(observation.connectionID);
  }
  return evaluation;
}

void MCPLiveCapabilityGrantRegistry::revoke(const std::string& connectionID) {
  std::lock_guard lock(mutex_);
  // The epoch moves even when no observation is stored, so the revocation still shows in
  // authorityEpoch().
  advanceLocked(connectionID);
  observations_.erase(connectionID);
}

std::uint64_t MCPLiveCapabilityGrantRegistry::authorityEpoch(const std::string& connectionID) {
  std::lock_guard lock(mutex_);
  return capturedLocked(connectionID).epoch;
}

std::map<std::string, MemoryWriteGrant> MCPLiveCapabilityGrantRegistry::readyMemoryWriteGrants() {
  std::map<std::string, std::shared_ptr<const MCPConnectionObservation>> observations;
  {
    std::lock_guard lock(mutex_);
    // Copies pointers, not observations, and keeps each of them alive while the grants are worked
    // out without the lock. A revocation in between can still leave a grant in the result, but its
    // issuers consult the registry's state again when they are called and then find no
    // observation.
    observations = observations_;
  }
  std::map<std::string, MemoryWriteGrant> grants;
  const std::weak_ptr<MCPLiveCapabilityGrantRegistry> weak = weak_from_this();
  for (const auto& [connectionID, observation] : observations) {
    const auto record = manager_->recordsByID().find(connectionID);
    // An observation of a connection that is not configured is passed over, as there is no record
    // to derive a grant from.
    if (record == manager_->recordsByID().end()) continue;
    auto binding = manager_->readyMemoryWriteBinding(record->second, observation.get());
    if (!binding) continue;
    MemoryWriteGrant grant = std::move(binding->grant);
    grant.effectAuthorizationIssuer = [weak, sourceID = grant.sourceID](const ContextSourceMutation& mutation) {
      const auto registry = weak.lock();
      return registry ? registry->memoryWriteAuthorization(sourceID, mutation) : nullptr;
    };
    grant.reconcileAuthorizationIssuer = [weak, sourceID = grant.sourceID](const ContextSourceMutation& mutation) {
      const auto registry = weak.lock();
      return registry ? registry->memoryReconcileAuthorization(sourceID, mutation) : nullptr;
    };
    // The pair builds its key before its value, so the source ID is copied before the grant is
    // moved from. If two connections gave the same source ID, emplace would keep the one whose
    // connection ID sorts first.
    grants.emplace(grant.sourceID, std::move(grant));
  }
  return grants;
}

MCPEffectAuthorityIssuer MCPLiveCapabilityGrantRegistry::issuerFor(std::string connectionID, Captured captured) {
  // Current while the epoch is the captured one and the stored observation is still the very one the grant was
  // found ready under (held here, so it cannot be another object at the same address). The configuration is
  // immutable, so the ready grant recomputed from that observation would be the issued one, field for field.
  return {[weak = weak_from_this(), connectionID = std::move(connectionID),
           captured = std::move(captured)](const std::function<void(bool)>& body) {
    // The strong pointer keeps the registry, and with it the mutex, alive until the body has
    // returned. It is declared before the lock guard, so the mutex is unlocked before the registry
    // could be destroyed.
    const auto registry = weak.lock();
    if (!registry) return false;
    std::lock_guard lock(registry->mutex_);
    const Captured now = registry->capturedLocked(connectionID);
    // The body runs in either case and is told the result. Captured at epoch 4, an authorization
    // sees true until a record or revocation makes it 5. The null test is needed because two empty
    // pointers compare equal.
    body(now.epoch == captured.epoch && now.observation && now.observation == captured.observation);
    return true;
  }};
}

std::shared_ptr<ContextSearchEffectAuthorization> MCPLiveCapabilityGrantRegistry::contextSearchAuthorization(
    const std::string& sourceID) {
  const MCPConnectionRecord* record = manager_->recordForSource(sourceID);
  if (record == nullptr) return nullptr;
  Captured captured;
  {
    std::lock_guard lock(mutex_);
    captured = capturedLocked(record->connectionID);
  }
  if (!captured.observation) return nullptr;
  // Judged after the lock was released, from the captured observation alone. A record or
  // revocation that comes in between does not stop the issue, but the authorization then carries
  // the old epoch and is refused when it is used.
  const MCPConnectionGrant* grant =
      MCPConnectionManager::readyGrant(*record, captured.observation.get(), MCPFrozenRole::contextSearchV1);
  if (grant == nullptr) return nullptr;
  return ContextSearchEffectAuthorization::issue(
      {sourceID, grant->capabilityName, grant->grantID, grant->permitsRemoteEgress, grant->serverGeneration},
      issuerFor(record->connectionID, std::move(captured)));
}

std::shared_ptr<MemoryWriteEffectAuthorization> MCPLiveCapabilityGrantRegistry::memoryWriteAuthorization(
    const std::string& sourceID, const ContextSourceMutation& mutation) {
  const MCPConnectionRecord* record = manager_->recordForSource(sourceID);
  if (record == nullptr || !mutationIssuable(mutation)) return nullptr;
  // Depends on the mutation alone, so it is done before the lock is taken and the hashing holds up
  // no other thread.
  auto wireArgumentsDigest =
      MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation));
  if (!wireArgumentsDigest) return nullptr;

  // Held from the capture to the issue, so the epoch in the fields, the grant they are taken from
  // and the pair inside the issuer all describe one state.
  std::lock_guard lock(mutex_);
  const Captured captured = capturedLocked(record->connectionID);
  if (!captured.observation) return nullptr;
  const auto binding = manager_->readyMemoryWriteBinding(*record, captured.observation.get());
  if (!binding) return nullptr;
  const MCPConnectionCompanionCapability* tool = remoteToolFor(*binding, mutation.kind);
  if (tool == nullptr) return nullptr;

  MemoryWriteEffectAuthorization::Fields fields{sourceID,
                                                tool->capabilityName,
                                                binding->grant.grantID,
                                                tool->inputSchemaDigest,
                                                tool->outputSchemaDigest,
                                                binding->grant.revocationGeneration,
                                                binding->serverGeneration,
                                                captured.epoch,
                                                mutation.kind,
                                                mutation.idempotencyKey,
                                                mutation.exactDigest,
                                                mutation.recordID,
                                                std::move(*wireArgumentsDigest)};
  // issuerFor only builds the closure and does not lock, which is why it can be called while
  // `mutex_` is held. Here `captured` is copied, not moved.
  return MemoryWriteEffectAuthorization::issue(std::move(fields), issuerFor(record->connectionID, captured));
}

std::shared_ptr<MemoryReconcileAuthorization> MCPLiveCapabilityGrantRegistry::memoryReconcileAuthorization(
    const std::string& sourceID, const ContextSourceMutation& mutation) {
  const MCPConnectionRecord* record = manager_->recordForSource(sourceID);
  // No arguments digest is computed for a reconcile, so a mutation whose arguments have no digest
  // is not refused for that reason here.
  if (record == nullptr || !mutationIssuable(mutation)) return nullptr;

  std::lock_guard lock(mutex_);
  const Captured captured = capturedLocked(record->connectionID);
  if (!captured.observation) return nullptr;
  const auto binding = manager_->readyMemoryWriteBinding(*record, captured.observation.get());
  if (!binding || !binding->reconcileCapability) return nullptr;
  // The tool for the mutation's kind must pass the same egress checks as for a write, although a
  // reconcile tool is named beside it: the fields carry both.
  const MCPConnectionCompanionCapability* target = remoteToolFor(*binding, mutation.kind);
  if (target == nullptr) return nullptr;
  const MCPConnectionCompanionCapability& reconcile = *binding->reconcileCapability;

  // Filled by position, with many neighbouring strings: exchanging two of them, such as an input
  // and an output digest, would still compile. Keep the order in step with the declaration of
  // Fields.
  MemoryReconcileAuthorization::Fields fields{sourceID,
                                              binding->grant.grantID,
                                              binding->grant.revocationGeneration,
                                              binding->serverGeneration,
                                              captured.epoch,
                                              mutation.kind,
                                              target->capabilityName,
                                              target->inputSchemaDigest,
                                              target->outputSchemaDigest,
                                              reconcile.capabilityName,
                                              reconcile.inputSchemaDigest,
                                              reconcile.outputSchemaDigest,
                                              mutation.idempotencyKey,
                                              mutation.exactDigest,
                                              mutation.recordID};
  return MemoryReconcileAuthorization::issue(std::move(fields), issuerFor(record->connectionID, captured));
}

}  // namespace roridud
