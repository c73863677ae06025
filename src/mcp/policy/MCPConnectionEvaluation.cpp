// The connection manager's judgements of live facts against the review: a live observation, the grants ready
// under it, and the preflight of a stdio launch.
#include "mcp/policy/MCPConnectionEvaluation.hpp"

#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPStdioLaunchAdmissionFactory.hpp"

namespace roridud {

namespace {

using Disposition = MCPConnectionDisposition;

// A refusal always carries an empty grant set, so no grant ID can be read from it as ready.
MCPConnectionEvaluation refusal(const std::string& connectionID, Disposition disposition, std::string_view reason) {
  return {connectionID, disposition, std::string(reason), {}};
}

// A user's own server that changed is asked about again; an organization's is quarantined.
MCPConnectionEvaluation digestDrift(const std::string& connectionID, const MCPConnectionRecord& record) {
  // In evaluateRecord this is the only mismatch whose disposition depends on the trust basis; the
  // others give the same one for both.
  return record.trustBasis == MCPConnectionTrustBasis::userInstalled
             ? refusal(connectionID, Disposition::needsReview, "user_executable_digest_drift")
             : refusal(connectionID, Disposition::quarantined, "managed_executable_digest_drift");
}

// The first reason one reviewed capability differs from what the server offers under its name, or none.
std::optional<std::string_view> capabilityDrift(const MCPConnectionObservation& observation, const std::string& name,
                                                const std::string& inputSchemaDigest,
                                                const std::string& outputSchemaDigest, MCPEffectClass effectClass,
                                                bool permitsRemoteEgress) {
  // The lookup starts from the reviewed name, so capabilities the server offers beyond the
  // reviewed ones are not looked at.
  const auto observed = observation.capabilities.find(name);
  if (observed == observation.capabilities.end()) return "capability_missing";
  // The order of the checks picks the reason: if both a schema and the effect class changed,
  // "schema_digest_drift" is reported.
  if (observed->second.inputSchemaDigest != inputSchemaDigest ||
      observed->second.outputSchemaDigest != outputSchemaDigest) {
    return "schema_digest_drift";
  }
  if (observed->second.effectClass != effectClass) return "effect_class_drift";
  // A difference either way is drift, so a capability that no longer permits egress is refused as
  // well.
  if (observed->second.permitsRemoteEgress != permitsRemoteEgress) return "egress_drift";
  return std::nullopt;
}

// The same over a grant's capability list: its own capability, then its companions in order.
std::optional<std::string_view> capabilityDrift(const MCPConnectionGrant& grant,
                                                const MCPConnectionObservation& observation) {
  if (auto drift = capabilityDrift(observation, grant.capabilityName, grant.inputSchemaDigest,
                                   grant.outputSchemaDigest, grant.effectClass, grant.permitsRemoteEgress)) {
    return drift;
  }
  // An absent companion list leaves only the grant's own capability to check, and that has just
  // passed.
  if (!grant.companionCapabilities) return std::nullopt;
  for (const auto& companion : *grant.companionCapabilities) {
    if (auto drift = capabilityDrift(observation, companion.capabilityName, companion.inputSchemaDigest,
                                     companion.outputSchemaDigest, companion.effectClass,
                                     companion.permitsRemoteEgress)) {
      return drift;
    }
  }
  return std::nullopt;
}

// The evaluation; the ready grant IDs are collected only when asked for (the registry's checks under its lock
// need the disposition alone).
MCPConnectionEvaluation evaluateRecord(const std::string& connectionID, const MCPConnectionRecord* record,
                                       const MCPConnectionObservation* observation, bool collectGrantIDs = true) {
  // The record's own state comes before the observation: a disabled connection is revoked whether
  // or not it was observed, and only an enabled one can be told that it needs an observation.
  if (record == nullptr) return refusal(connectionID, Disposition::quarantined, "connection_not_configured");
  if (!record->enabled) return refusal(connectionID, Disposition::revoked, "connection_disabled");
  if (observation == nullptr) return refusal(connectionID, Disposition::needsObservation, "live_observation_required");
  const MCPConnectionObservation& live = *observation;
  // An observation taken for another connection is refused here even if all its other fields would
  // agree.
  if (live.connectionID != connectionID || live.transport != record->transport) {
    return refusal(connectionID, Disposition::quarantined, "protocol_adapter_drift");
  }
  if (live.serverIdentity != record->serverIdentity) {
    return refusal(connectionID, Disposition::quarantined, "server_identity_drift");
  }
  // Where the connection leads is compared before what is found there. A changed path or argument
  // is therefore quarantined for either trust basis, and digestDrift is reached only when the same
  // coordinates now yield other digests.
  if (live.endpoint != record->endpoint || live.authReference != record->authReference ||
      live.executablePath != record->executablePath || live.launchArguments != record->launchArguments ||
      live.launchCWD != record->launchCWD) {
    return refusal(connectionID, Disposition::quarantined, "transport_sink_drift");
  }
  // Over HTTP only the sink digest is compared, and a mismatch is quarantined for either trust
  // basis. The executable, argument and folder digests count only for the other transport, where a
  // mismatch goes through digestDrift.
  if (record->transport == PersonalContextTransport::streamableHTTP) {
    if (live.sinkIdentityDigest != record->sinkIdentityDigest) {
      return refusal(connectionID, Disposition::quarantined, "http_sink_identity_drift");
    }
  } else if (live.executableDigest != record->executableDigest ||
             live.executableIdentityDigest != record->executableIdentityDigest ||
             live.launchArgumentDigests != record->launchArgumentDigests ||
             live.launchArgumentIdentityDigests != record->launchArgumentIdentityDigests ||
             live.launchCWDIdentityDigest != record->launchCWDIdentityDigest ||
             live.sinkIdentityDigest != record->sinkIdentityDigest) {
    return digestDrift(connectionID, *record);
  }
  // Built as ready and dropped if any grant below fails. A record without grants stays ready with
  // an empty set.
  MCPConnectionEvaluation ready{connectionID, Disposition::ready, "exact_binding_verified", {}};
  for (const auto& grant : record->grants) {
    // The comparison is for equality, not order: with the record at 5, a grant at 4 is refused and
    // so is one at 6.
    if (grant.revocationGeneration != record->revocationGeneration) {
      return refusal(connectionID, Disposition::revoked, "grant_revocation_generation_mismatch");
    }
    // This generation comes from the observation, unlike the revocation generation, which both
    // record and grant hold.
    if (grant.serverGeneration != live.serverGeneration) {
      return refusal(connectionID, Disposition::quarantined, "server_generation_drift");
    }
    // One drifted capability refuses the whole connection, including grants already found in
    // order.
    if (const auto drift = capabilityDrift(grant, live)) return refusal(connectionID, Disposition::quarantined, *drift);
    if (collectGrantIDs) ready.readyGrantIDs.insert(grant.grantID);
  }
  return ready;
}

// Returns a pointer into the caller's map, valid while that entry stays. A null result makes
// evaluateRecord ask for an observation.
const MCPConnectionObservation* observationOf(const std::map<std::string, MCPConnectionObservation>& observations,
                                              const std::string& connectionID) {
  const auto found = observations.find(connectionID);
  return found == observations.end() ? nullptr : &found->second;
}

}  // namespace

// Gives nothing both for an unknown source and for one that several records share.
std::optional<std::string> MCPConnectionManager::connectionID(std::string_view sourceID) const {
  const MCPConnectionRecord* record = recordForSource(sourceID);
  return record == nullptr ? std::nullopt : std::optional<std::string>(record->connectionID);
}

// Records are keyed by connection ID, so finding a source means scanning them all. The result
// points into recordsByID_ and must not outlive that entry.
const MCPConnectionRecord* MCPConnectionManager::recordForSource(std::string_view sourceID) const {
  const MCPConnectionRecord* found = nullptr;
  for (const auto& [connectionID, record] : recordsByID_) {
    if (record.sourceID != sourceID) continue;
    // Two records with one source ID are ambiguous, and neither is chosen.
    if (found != nullptr) return nullptr;
    found = &record;
  }
  return found;
}

// An unknown ID is not an error for the caller: the null record turns into a quarantined
// evaluation.
MCPConnectionEvaluation MCPConnectionManager::evaluate(const std::string& connectionID,
                                                       const MCPConnectionObservation* observation) const {
  const auto record = recordsByID_.find(connectionID);
  return evaluateRecord(connectionID, record == recordsByID_.end() ? nullptr : &record->second, observation);
}

// Judges the record it is handed without a lookup, so "connection_not_configured" cannot come from
// this overload.
MCPConnectionEvaluation MCPConnectionManager::evaluate(const MCPConnectionRecord& record,
                                                       const MCPConnectionObservation* observation) {
  return evaluateRecord(record.connectionID, &record, observation);
}

// Returns the one grant of the role, or null if the connection is not ready, no grant has the role
// or more than one has. The pointer leads into the record passed in, so that record must outlive
// its use.
const MCPConnectionGrant* MCPConnectionManager::readyGrant(const MCPConnectionRecord& record,
                                                           const MCPConnectionObservation* observation,
                                                           MCPFrozenRole role) {
  // Ready means every grant of the record is: the one of the role is then ready too.
  if (evaluateRecord(record.connectionID, &record, observation, false).disposition != Disposition::ready) {
    return nullptr;
  }
  const MCPConnectionGrant* found = nullptr;
  for (const auto& grant : record.grants) {
    if (grant.role != role) continue;
    // With two grants of the same role there is no rule for choosing, so neither is returned.
    if (found != nullptr) return nullptr;
    found = &grant;
  }
  return found;
}

std::optional<MCPContextSearchGrant> MCPConnectionManager::readyContextSearchGrant(
    const MCPConnectionRecord& record, const MCPConnectionObservation* observation) const {
  const MCPConnectionGrant* grant = readyGrant(record, observation, MCPFrozenRole::contextSearchV1);
  if (grant == nullptr) return std::nullopt;
  // The values are matched to members by position, so their order here must follow the order in
  // which MCPContextSearchGrant declares them.
  return MCPContextSearchGrant{grant->grantID,          record.sourceID,     grant->capabilityName,
                              grant->namespaces,       grant->scopes,       grant->permitsRemoteEgress,
                              grant->revocationGeneration, grant->serverGeneration};
}

// Turns the role's grant into a binding in two steps: its capabilities are sorted by effect class,
// then the grant part is filled in from the mutations that may leave the machine. Callers get
// nothing when no mutation permits remote egress, even if the connection is ready.
std::optional<MCPMemoryWriteBinding> MCPConnectionManager::readyMemoryWriteBinding(
    const MCPConnectionRecord& record, const MCPConnectionObservation* observation) const {
  const MCPConnectionGrant* grant = readyGrant(record, observation, MCPFrozenRole::memoryWriteV1);
  if (grant == nullptr) return std::nullopt;
  MCPMemoryWriteBinding binding;
  for (const auto& capability : grant->capabilities()) {
    // Each effect class has one slot, so a later capability of the same class replaces an earlier
    // one.
    switch (capability.effectClass) {
      case MCPEffectClass::write: binding.mutationCapabilities[ContextMutationKind::upsert] = capability; break;
      case MCPEffectClass::remove: binding.mutationCapabilities[ContextMutationKind::forget] = capability; break;
      case MCPEffectClass::read: binding.reconcileCapability = capability; break;
    }
  }
  // If upsert permits remote egress and forget does not, this set holds only upsert, while
  // mutationCapabilities keeps both.
  std::set<ContextMutationKind> remoteWriteEffects;
  for (const auto& [kind, capability] : binding.mutationCapabilities) {
    if (capability.permitsRemoteEgress) remoteWriteEffects.insert(kind);
  }
  if (remoteWriteEffects.empty()) return std::nullopt;
  binding.grant.grantID = grant->grantID;
  binding.grant.sourceID = record.sourceID;
  binding.grant.namespaces = grant->namespaces;
  binding.grant.scopes = grant->scopes;
  // Copied here and moved from two lines below; with the order reversed, this field would be
  // filled from a moved-from set.
  binding.grant.effects = remoteWriteEffects;
  // True by construction, since an empty set of remote effects has already returned.
  binding.grant.permitsRemoteWrite = true;
  binding.grant.remoteWriteEffects = std::move(remoteWriteEffects);
  binding.grant.revocationGeneration = grant->revocationGeneration;
  // Holds because readyGrant gives null for a disabled record.
  binding.grant.enabled = true;
  binding.serverGeneration = grant->serverGeneration;
  return binding;
}

// Observations are looked up by connection ID, but the result is keyed by source ID. A connection
// without an observation is not ready and so is simply missing from the result.
std::map<std::string, MCPContextSearchGrant> MCPConnectionManager::readyContextSearchGrants(
    const std::map<std::string, MCPConnectionObservation>& observations) const {
  std::map<std::string, MCPContextSearchGrant> grants;
  for (const auto& [connectionID, record] : recordsByID_) {
    if (auto grant = readyContextSearchGrant(record, observationOf(observations, connectionID))) {
      // emplace does not overwrite: if two records shared a source ID, the first one met would
      // stay.
      grants.emplace(record.sourceID, std::move(*grant));
    }
  }
  return grants;
}

// Works like readyContextSearchGrants, but a ready connection can be missing here too, when none
// of its mutations permits remote egress.
std::map<std::string, MCPMemoryWriteBinding> MCPConnectionManager::readyMemoryWriteBindings(
    const std::map<std::string, MCPConnectionObservation>& observations) const {
  std::map<std::string, MCPMemoryWriteBinding> bindings;
  for (const auto& [connectionID, record] : recordsByID_) {
    if (auto binding = readyMemoryWriteBinding(record, observationOf(observations, connectionID))) {
      bindings.emplace(record.sourceID, std::move(*binding));
    }
  }
  return bindings;
}

// Measures the launch files on disk and compares them with the record, so it needs no observation.
// The cheap comparisons of the record's fields come first; files are opened and hashed only once
// the coordinates agree exactly.
MCPConnectionEvaluation MCPConnectionManager::evaluateStdioLaunchPreflight(
    const std::string& sourceID, const MCPStdioLaunchCoordinates& coordinates) const {
  const MCPConnectionRecord* record = recordForSource(sourceID);
  // With no single record there is no connection ID to report, so the source ID takes its place in
  // the evaluation.
  if (record == nullptr) return refusal(sourceID, Disposition::quarantined, "connection_not_configured");
  const std::string& connectionID = record->connectionID;
  if (!record->enabled) return refusal(connectionID, Disposition::revoked, "connection_disabled");
  if (record->transport != PersonalContextTransport::stdio || record->executablePath != coordinates.executable ||
      record->launchArguments != coordinates.arguments || record->launchCWD != coordinates.cwd) {
    return refusal(connectionID, Disposition::quarantined, "transport_sink_drift");
  }

  // Both digests stay empty if the executable cannot be opened exactly; the comparison at the end
  // then fails wherever the record holds a digest.
  std::optional<std::string> executableDigest;
  std::optional<std::string> executableIdentityDigest;
  if (const auto file = MCPExactLaunchPath::open(coordinates.executable, false); file.valid()) {
    executableDigest = MCPConnectionSinkIdentity::regularFileSHA256(file.get());
  }
  // A second exact open: the durable identity is measured from the file's start on a descriptor of its own.
  if (const auto file = MCPExactLaunchPath::open(coordinates.executable, false); file.valid()) {
    executableIdentityDigest = MCPConnectionSinkIdentity::durableRegularFileIdentitySHA256(file.get());
  }
  const auto argumentDigests = MCPConnectionSinkIdentity::launchArgumentDigests(
      coordinates.arguments, coordinates.cwd, record->launchArgumentIdentityDigests);
  const auto argumentIdentityDigests = MCPConnectionSinkIdentity::launchArgumentIdentityDigests(
      coordinates.arguments, coordinates.cwd, record->launchArgumentIdentityDigests);
  const auto cwdIdentityDigest = MCPConnectionSinkIdentity::directoryIdentitySHA256(coordinates.cwd);

  // Left empty unless each argument has an entry in both lists, and an empty sink digest can never
  // be exact. Three arguments with no digest list compare 3 with 0 and skip the block; with no
  // arguments, an absent list counts as 0 and passes.
  std::optional<std::string> sinkIdentityDigest;
  const std::size_t count = coordinates.arguments.size();
  if (count == (argumentDigests ? argumentDigests->size() : 0) &&
      count == (argumentIdentityDigests ? argumentIdentityDigests->size() : 0)) {
    MCPSinkBinding live;
    live.transport = PersonalContextTransport::stdio;
    // There is no observation to take the server identity from, so the record's own is used; a
    // difference in the sink digest therefore comes from the other fields.
    live.serverIdentity = record->serverIdentity;
    live.executablePath = coordinates.executable;
    live.executableDigest = executableDigest;
    live.executableIdentityDigest = executableIdentityDigest;
    live.launchArguments = coordinates.arguments;
    live.launchArgumentDigests = argumentDigests;
    live.launchArgumentIdentityDigests = argumentIdentityDigests;
    live.launchCWD = coordinates.cwd;
    live.launchCWDIdentityDigest = cwdIdentityDigest;
    sinkIdentityDigest = MCPConnectionSinkIdentity::sinkIdentityDigest(live);
  }

  // Each pair equal when present and equal or absent on both sides.
  const bool exact = executableDigest == record->executableDigest &&
                     executableIdentityDigest == record->executableIdentityDigest &&
                     argumentDigests == record->launchArgumentDigests &&
                     argumentIdentityDigests == record->launchArgumentIdentityDigests &&
                     cwdIdentityDigest == record->launchCWDIdentityDigest && sinkIdentityDigest &&
                     *sinkIdentityDigest == record->sinkIdentityDigest;
  // The reason does not tell which digest differed, only whose server it is.
  if (!exact) return digestDrift(connectionID, *record);
  // Only the launch identity was judged, not the grants, so the set of ready grant IDs is left
  // empty.
  return {connectionID, Disposition::ready, "stdio_launch_identity_ready", {}};
}

// Runs the preflight and, only when it is ready, asks the factory for an admission. The caller
// receives either a ready evaluation with an admission or a refusal with a null one, never a ready
// evaluation without an admission.
MCPStdioLaunchAdmissionIssue MCPConnectionManager::issueStdioLaunchAdmission(
    const std::string& sourceID, const MCPStdioLaunchCoordinates& coordinates) const {
  MCPConnectionEvaluation preflight = evaluateStdioLaunchPreflight(sourceID, coordinates);
  if (preflight.disposition != Disposition::ready) return {std::move(preflight), nullptr};
  // The preflight returns an evaluation and not the record, so the record is fetched again by
  // connection ID and must still name the requested source.
  const auto record = recordsByID_.find(preflight.connectionID);
  const bool served = record != recordsByID_.end() && record->second.sourceID == sourceID;
  if (served) {
    // The factory can return null although the preflight was ready; control then falls through to
    // the refusal below.
    if (auto admission =
            MCPStdioLaunchAdmissionFactory::make(record->second, coordinates, stdioLaunchRevocationAuthority_)) {
      return {std::move(preflight), std::move(admission)};
    }
  }
  // The test of served must come first: when it is false the iterator may be the end of the map,
  // and the short circuit keeps it from being dereferenced.
  const bool quarantine =
      !served || record->second.trustBasis == MCPConnectionTrustBasis::organizationManaged;
  // The preflight's ready result is replaced, keeping only its connection ID. A record that does
  // not serve the source, or an organization's, is quarantined; any other goes back for review.
  return {refusal(preflight.connectionID, quarantine ? Disposition::quarantined : Disposition::needsReview,
                  "stdio_launch_runtime_identity_unproven"),
          nullptr};
}

}  // namespace roridud
