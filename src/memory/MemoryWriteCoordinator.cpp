/*
 * Creates memory write and forget proposals, stores them as context records, and checks stored
 * ones before they are relied on. A request passes text rules, then a destination and grant check,
 * and is then bound by a digest over its fields and content, verified and saved as a pending card.
 * Reading goes the other way: the record is loaded, its metadata decoded, and its digest, state
 * and receipt checked against each other. Manifests and grants are read again at several steps
 * because they can change between calls. Further helpers build the mutation handed to a source and
 * the tombstones that mark deleted records.
 */
#include "memory/MemoryWriteCoordinator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "base/async/SystemClock.hpp"
#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/RuntimeNumericSafety.hpp"
#include "memory/MemoryProposalDigests.hpp"

namespace roridud {
namespace {

ContextSourceError failure(ContextSourceErrorCode code) { return ContextSourceError(code); }

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Lengths are counted in bytes, not characters, so an "é" in UTF-8 uses two of the allowance.
// Empty text and text with a NUL byte are refused.
bool validIdentifier(std::string_view text, std::size_t maximumBytes) {
  return !text.empty() && text.size() <= maximumBytes && !hasNul(text);
}

std::string_view trimmed(std::string_view text) { return text::trimmed(text); }

bool writable(const PersonalContextSourceManifest& manifest, ContextWriteCapability capability) {
  return manifest.writeCapabilities.contains(capability);
}

}  // namespace

// Builds the table of sources and throws if one belongs to another owner or repeats an identifier,
// so a constructed coordinator has one source per key. The pointers must not be null, as they are
// dereferenced at once. Without a clock function the system wall clock is used.
MemoryWriteCoordinator::MemoryWriteCoordinator(OwnerID ownerID, SecureLocalStore& store,
                                               const std::vector<std::shared_ptr<PersonalContextSource>>& sources,
                                               std::shared_ptr<ContextTombstoneIndex> tombstoneIndex,
                                               GrantProvider grantProvider, Now now)
    : ownerID_(std::move(ownerID)),
      store_(store),
      grantProvider_(std::move(grantProvider)),
      tombstoneIndex_(std::move(tombstoneIndex)),
      now_(now ? std::move(now) : Now([] { return SystemClock::shared().wallNow(); })) {
  for (const auto& source : sources) {
    if (!(source->ownerID() == ownerID_)) throw failure(ContextSourceErrorCode::ownerMismatch);
    // Copied because the string is moved into the map as its key. The key stays as read here,
    // while later code asks the source for its manifest again and compares.
    std::string sourceID = source->manifest().sourceID;
    if (sources_.contains(sourceID)) throw context_source_error::duplicateSource(sourceID);
    sources_.emplace(std::move(sourceID), source);
  }
}

// --- Text rules ----------------------------------------------------------------------------------------------

bool MemoryWriteCoordinator::validNamespace(std::string_view namespaceName) {
  // Surrounding white space is refused, not removed: " work" fails. Namespaces are later matched
  // by exact text against the grant, so a silently trimmed name would differ from what the request
  // said.
  return trimmed(namespaceName) == namespaceName && validIdentifier(namespaceName, maximumIdentifierBytes);
}

// A missing conversation is fine, but one that is given must meet the same rules as the turn
// identifier; an empty one fails.
bool MemoryWriteCoordinator::validOrigin(const MemoryOriginTurn& origin) {
  return validIdentifier(origin.turnID, maximumIdentifierBytes) &&
         (!origin.conversationID || validIdentifier(*origin.conversationID, maximumIdentifierBytes));
}

bool MemoryWriteCoordinator::validRetention(const MemoryRetentionDisclosure& retention) {
  return !retention.humanReadable.empty() && retention.humanReadable.size() <= maximumRetentionBytes;
}

bool MemoryWriteCoordinator::validContent(std::string_view content) {
  // Trimming serves just the test for blank text. The size limit applies to the content with its
  // white space, and that untrimmed content is what gets hashed and stored.
  return !trimmed(content).empty() && content.size() <= maximumContentBytes;
}

void MemoryWriteCoordinator::validateWriteRequest(const MemoryWriteRequest& request) const {
  // Checked first, so a request without the explicit remember intent is reported as a forbidden
  // automatic write even when its other fields are invalid too.
  if (request.intent != ExplicitMemoryIntent::remember) throw failure(ContextSourceErrorCode::automaticWriteForbidden);
  if (!validContent(request.exactContent) || !validNamespace(request.namespaceName) ||
      !validOrigin(request.originTurn) || !validRetention(request.retention)) {
    throw failure(ContextSourceErrorCode::invalidQuery);
  }
}

MemoryRemoteEgress MemoryWriteCoordinator::remoteEgress(const PersonalContextSource& source) {
  // Any transport other than localEncrypted counts as remote, so a transport added later is
  // disclosed as a remote write unless it is handled here.
  return source.manifest().transport == PersonalContextTransport::localEncrypted ? MemoryRemoteEgress::none
                                                                                 : MemoryRemoteEgress::remoteWrite;
}

double MemoryWriteCoordinator::clampedTTL(double ttl) {
  // NaN needs its own test because its comparisons are false, so std::min and std::max as called
  // below would pass it through into the expiry date. Infinity needs none: it is cut to
  // maximumTTL, and a negative value is raised to minimumTTL.
  if (std::isnan(ttl)) return minimumTTL;
  return std::max(std::min(ttl, maximumTTL), minimumTTL);
}

// --- Grants and destinations ---------------------------------------------------------------------------------

MemoryWriteGrant MemoryWriteCoordinator::exactGrant(
    const PersonalContextSource& source, std::string_view namespaceName, MemoryScope scope, ContextMutationKind effect,
    const std::optional<std::map<std::string, MemoryWriteGrant>>& grants) const {
  // A caller may pass in a set of grants so that several sources are judged against the same one.
  // With nullopt the provider is asked again, so a grant withdrawn since the last check is
  // noticed. The result is returned by value because this map is local.
  const std::map<std::string, MemoryWriteGrant> current = grants ? *grants : grantProvider_();
  const PersonalContextSourceManifest manifest = source.manifest();
  const auto found = current.find(manifest.sourceID);
  // No grant for the source is reported as revoked; a grant that exists but does not cover the
  // request is reported as forbidden scope further down.
  if (found == current.end()) throw failure(ContextSourceErrorCode::memoryGrantRevoked);
  const MemoryWriteGrant& grant = found->second;
  const bool local = manifest.transport == PersonalContextTransport::localEncrypted;
  const bool organization = manifest.trustZone == ContextTrustZone::organization;
  // All conditions must hold together. A source that is not local also needs the effect in
  // remoteWriteEffects, on top of effects. The last comparison ties company scope to organization
  // sources in both directions: company scope on another source fails (true against false), and so
  // does personal scope on an organization source (false against true).
  const bool permitted =
      validIdentifier(grant.grantID, maximumIdentifierBytes) && grant.enabled && grant.sourceID == manifest.sourceID &&
      (grant.namespaces.contains(std::string(namespaceName)) ||
       grant.namespaces.contains(std::string(anyMemoryNamespace))) &&
      grant.scopes.contains(scope) && grant.effects.contains(effect) &&
      (local || grant.remoteWriteEffects.contains(effect)) && ((scope == MemoryScope::company) == organization);
  if (!permitted) throw failure(ContextSourceErrorCode::memoryScopeForbidden);
  return grant;
}

std::vector<MemoryDestinationCandidate> MemoryWriteCoordinator::eligibleWriteDestinations(
    std::string_view namespaceName, MemoryScope scope) const {
  if (!validNamespace(namespaceName)) throw failure(ContextSourceErrorCode::invalidQuery);
  // Fetched once before the loop, so that all candidates in the list reflect the same grants.
  const std::map<std::string, MemoryWriteGrant> grants = grantProvider_();
  std::vector<MemoryDestinationCandidate> candidates;
  for (const auto& [sourceID, source] : sources_) {
    const PersonalContextSourceManifest manifest = source->manifest();
    if (!writable(manifest, ContextWriteCapability::upsertFacts)) continue;
    std::optional<MemoryWriteGrant> grant;
    // A refused grant just drops this source from the list. Other exception types are not caught
    // and end the whole call.
    try {
      grant = exactGrant(*source, namespaceName, scope, ContextMutationKind::upsert, grants);
    } catch (const ContextSourceError&) {
      continue;
    }
    // The grant's identifier and generation travel with the candidate, so that persistProposal can
    // later tell whether the grant is still the one the choice was based on.
    candidates.push_back(MemoryDestinationCandidate{
        MemoryDestination{manifest.sourceID, manifest.displayName, std::string(namespaceName)}, scope,
        remoteEgress(*source), grant->grantID, grant->revocationGeneration});
  }
  // Gives the list a fixed order by source, grant and generation, whatever order the sources are
  // visited in.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.destination.sourceID, a.grantID, a.grantGeneration) <
           std::tie(b.destination.sourceID, b.grantID, b.grantGeneration);
  });
  return candidates;
}

std::shared_ptr<PersonalContextSource> MemoryWriteCoordinator::resolveWriteDestination(
    const std::optional<std::string>& explicitSourceID, std::string_view namespaceName, MemoryScope scope) const {
  // A named source is used or refused, with no fallback to another. An unknown source and one that
  // cannot take facts give the same readOnly error; a grant problem surfaces as the error thrown
  // by exactGrant.
  if (explicitSourceID) {
    const auto found = sources_.find(*explicitSourceID);
    if (found == sources_.end() || !writable(found->second->manifest(), ContextWriteCapability::upsertFacts)) {
      throw context_source_error::readOnly(*explicitSourceID);
    }
    (void)exactGrant(*found->second, namespaceName, scope, ContextMutationKind::upsert, std::nullopt);
    return found->second;
  }
  const auto candidates = eligibleWriteDestinations(namespaceName, scope);
  // A destination is picked without being named only if there is exactly one. With none or several
  // the call ends in destinationAmbiguous, which carries the candidates' identifiers; the list is
  // empty when nothing was eligible.
  if (candidates.size() == 1) {
    const auto found = sources_.find(candidates.front().destination.sourceID);
    if (found != sources_.end()) return found->second;
  }
  std::vector<std::string> sourceIDs;
  for (const auto& candidate : candidates) sourceIDs.push_back(candidate.destination.sourceID);
  throw context_source_error::destinationAmbiguous(std::move(sourceIDs));
}

// --- Proposing -----------------------------------------------------------------------------------------------

MemoryCard MemoryWriteCoordinator::proposeWrite(const MemoryWriteRequest& request, double ttl) {
  // Validation comes before the destination is resolved, so a malformed request does not reach the
  // grant provider.
  validateWriteRequest(request);
  const auto source = resolveWriteDestination(request.destinationSourceID, request.namespaceName, request.scope);
  return persistProposal(MemoryCardMutation::write, *source, request.namespaceName, request.scope, request.sensitivity,
                         request.retention, request.originTurn, std::nullopt, request.exactContent, ttl, std::nullopt);
}

// Takes a destination chosen earlier from a list of candidates and requires that it still
// describes the source and the request. The grant is not examined here; persistProposal compares
// it, because it reads the current grant anyway.
MemoryCard MemoryWriteCoordinator::proposeWrite(const MemoryWriteRequest& request,
                                                const MemoryDestinationCandidate& selectedDestination, double ttl) {
  validateWriteRequest(request);
  const auto mismatch = failure(ContextSourceErrorCode::confirmationMismatch);
  const MemoryDestination& destination = selectedDestination.destination;
  // The request may leave the source open, but if it names one it must be the selected one.
  if (request.destinationSourceID && *request.destinationSourceID != destination.sourceID) throw mismatch;
  if (destination.namespaceName != request.namespaceName || selectedDestination.scope != request.scope) throw mismatch;
  const auto found = sources_.find(destination.sourceID);
  if (found == sources_.end()) throw mismatch;
  const PersonalContextSourceManifest manifest = found->second->manifest();
  // The candidate may be older than the manifest. A changed display name or egress means that the
  // selection no longer describes where the content would go, so the selection is refused instead
  // of being updated.
  if (manifest.sourceID != destination.sourceID || manifest.displayName != destination.displayName ||
      !writable(manifest, ContextWriteCapability::upsertFacts) ||
      remoteEgress(*found->second) != selectedDestination.remoteEgress) {
    throw mismatch;
  }
  return persistProposal(MemoryCardMutation::write, *found->second, request.namespaceName, request.scope,
                         request.sensitivity, request.retention, request.originTurn, std::nullopt,
                         request.exactContent, ttl, selectedDestination);
}

// Proposes the removal of one exact record. The content is required as well as the identifier,
// since the digest binds both. Failures of shape, source or capability share one error; a failing
// grant check throws its own.
MemoryCard MemoryWriteCoordinator::proposeForget(const MemoryForgetRequest& request, double ttl) {
  const auto refused = context_source_error::unsupportedMutation(std::string(forgetShapeRefused));
  if (request.intent != ExplicitMemoryIntent::forget ||
      !validIdentifier(request.exactRecordID, std::numeric_limits<std::size_t>::max()) ||
      request.exactRecordID.size() > maximumRecordIDBytes || !validContent(request.exactContent) ||
      !validNamespace(request.namespaceName) || !validOrigin(request.originTurn) ||
      !validRetention(request.retention)) {
    throw refused;
  }
  const auto found = sources_.find(request.sourceID);
  if (found == sources_.end()) throw refused;
  const PersonalContextSourceManifest manifest = found->second->manifest();
  // Two separate manifest statements must agree: support for deletion in general and the
  // capability to delete records.
  if (!manifest.supportsDelete || !writable(manifest, ContextWriteCapability::deleteRecords)) throw refused;
  (void)exactGrant(*found->second, request.namespaceName, request.scope, ContextMutationKind::forget, std::nullopt);
  return persistProposal(MemoryCardMutation::forget, *found->second, request.namespaceName, request.scope,
                         request.sensitivity, request.retention, request.originTurn, request.exactRecordID,
                         request.exactContent, ttl, std::nullopt);
}

// Common last stage of the three propose methods. Saving is the final action, so an exception from
// any earlier check leaves nothing in the store.
MemoryCard MemoryWriteCoordinator::persistProposal(
    MemoryCardMutation mutation, const PersonalContextSource& source, const std::string& namespaceName,
    MemoryScope scope, MemorySensitivity sensitivity, const MemoryRetentionDisclosure& retention,
    const MemoryOriginTurn& originTurn, const std::optional<std::string>& targetRecordID,
    const std::string& exactContent, double ttl, const std::optional<MemoryDestinationCandidate>& selectedDestination) {
  const ContextMutationKind effect =
      mutation == MemoryCardMutation::forget ? ContextMutationKind::forget : ContextMutationKind::upsert;
  // Read from the provider again although callers may have checked it already. The identifier and
  // generation stored below come from this reading.
  const MemoryWriteGrant grant = exactGrant(source, namespaceName, scope, effect, std::nullopt);

  // The random identifier serves as the record identifier and, through sourceMutation, is handed
  // to the source; a receipt must later return it as its idempotency key.
  const std::string proposalID = Uuid::random().lowercaseString();
  const Date expiresAt = now_().adding(clampedTTL(ttl));
  const MemoryRemoteEgress egress = remoteEgress(source);

  // Manifest differences and grant differences give different errors. For example, a candidate
  // made at generation 4 is refused as memoryGrantRevoked once the current grant stands at 5, even
  // if the grant still permits the write.
  if (selectedDestination) {
    const PersonalContextSourceManifest manifest = source.manifest();
    const MemoryDestination& destination = selectedDestination->destination;
    if (manifest.sourceID != destination.sourceID || manifest.displayName != destination.displayName ||
        namespaceName != destination.namespaceName || scope != selectedDestination->scope ||
        egress != selectedDestination->remoteEgress) {
      throw failure(ContextSourceErrorCode::confirmationMismatch);
    }
    if (grant.grantID != selectedDestination->grantID ||
        grant.revocationGeneration != selectedDestination->grantGeneration) {
      throw failure(ContextSourceErrorCode::memoryGrantRevoked);
    }
  }

  // The fields covered by the digest must be set before it is computed in the block below. One
  // assigned or altered afterwards would make validateDigest fail.
  MemoryProposalMetadata metadata;
  metadata.schemaVersion = MemoryProposalMetadata::currentSchemaVersion;
  metadata.proposalID = proposalID;
  metadata.mutation = mutation;
  metadata.namespaceName = namespaceName;
  metadata.scope = scope;
  metadata.sensitivity = sensitivity;
  metadata.retention = retention;
  metadata.remoteEgress = egress;
  metadata.originTurn = originTurn;
  metadata.targetRecordID = targetRecordID;
  metadata.grantID = grant.grantID;
  metadata.grantGeneration = grant.revocationGeneration;
  metadata.expiresAt = expiresAt;
  metadata.contentDisposition = MemoryProposalContentDisposition::retainedExact;
  metadata.state = MemoryCardState::pendingReview;
  {
    // The digest binds the manifest as read now; the metadata takes it as read again, so that a manifest that
    // moved in between fails the digest check below instead of being stored.
    const PersonalContextSourceManifest bound = source.manifest();
    metadata.targetSourceID = bound.sourceID;
    metadata.destinationDisplayName = bound.displayName;
    metadata.exactDigest = memory_digest::proposalBindingDigest(ownerID_.rawValue(), proposalID, metadata, exactContent);
  }
  const PersonalContextSourceManifest written = source.manifest();
  metadata.targetSourceID = written.sourceID;
  metadata.destinationDisplayName = written.displayName;

  const Date createdAt = now_();
  // Encoding happens here because exactDigest and the destination are now final. The record gets
  // the same expiry as the metadata, which validateDigest demands of a pending proposal.
  ContextRecord record{MemoryProposalID(proposalID), ownerID_, std::string(memory_digest::proposalTag), std::nullopt,
                       metadata.encode(), exactContent, expiresAt, createdAt, createdAt};
  // Runs the same check that a stored proposal must pass, so a proposal that could not be verified
  // later is not saved.
  validateDigest(record, metadata);

  MemoryCard card{record.id,
                  mutation,
                  exactContent,
                  targetRecordID,
                  MemoryDestination{written.sourceID, written.displayName, namespaceName},
                  scope,
                  sensitivity,
                  retention,
                  egress,
                  originTurn,
                  metadata.expiresAt,
                  MemoryCardState::pendingReview};
  // One more manifest reading directly before the save, so that the returned card shows the
  // source's present identifier and name.
  const PersonalContextSourceManifest last = source.manifest();
  if (last.sourceID != card.destination.sourceID || last.displayName != card.destination.displayName ||
      card.originTurn != metadata.originTurn || card.expiresAt != metadata.expiresAt) {
    throw failure(ContextSourceErrorCode::confirmationMismatch);
  }
  store_.save(record);
  return card;
}

// --- Reading and verifying -----------------------------------------------------------------------------------

MemoryProposalSnapshot MemoryWriteCoordinator::loadProposal(const MemoryProposalID& proposalID) {
  // The lambda lets loaded be initialized from inside a try block while its type is still deduced.
  // A missing record becomes proposalNotFound; other store failures pass through unchanged.
  auto loaded = [&] {
    try {
      return store_.loadVersioned<ContextRecord>(proposalID.rawValue(), ownerID_);
    } catch (const LocalStoreFailure& error) {
      if (error.code() == LocalStoreError::recordNotFound) throw failure(ContextSourceErrorCode::proposalNotFound);
      throw;
    }
  }();
  if (!(loaded.record.id == proposalID)) throw failure(ContextSourceErrorCode::confirmationMismatch);
  // Proposals share the ContextRecord type with other records, so the tag is tested before the
  // provenance is read as proposal metadata.
  if (loaded.record.sourceID != memory_digest::proposalTag) {
    throw context_source_error::invalidResponse("Memory proposal source identity mismatch.");
  }
  auto metadata = MemoryProposalMetadata::decode(loaded.record.provenance);
  if (!metadata || metadata->schemaVersion < 1 || metadata->schemaVersion > 3) {
    throw context_source_error::invalidResponse("Memory proposal metadata was invalid.");
  }
  // The identifier is held in both the record and the metadata, and both must equal the requested
  // one. The digest is not computed here; that is the job of validateDigest.
  if (metadata->proposalID != proposalID.rawValue()) throw failure(ContextSourceErrorCode::confirmationMismatch);
  return MemoryProposalSnapshot{std::move(loaded.record), std::move(*metadata), loaded.revision};
}

// A write must not name a target, as it creates a new record. Any other mutation must name one of
// 1 to maximumRecordIDBytes bytes. An empty conversation identifier is refused because the legacy
// digest cannot tell it from an absent one.
void MemoryWriteCoordinator::validateMutationShape(const MemoryProposalMetadata& metadata) {
  const bool shaped =
      metadata.mutation == MemoryCardMutation::write
          ? !metadata.targetRecordID.has_value()
          : metadata.targetRecordID && !metadata.targetRecordID->empty() &&
                metadata.targetRecordID->size() <= maximumRecordIDBytes;
  if (!shaped || (metadata.originTurn.conversationID && metadata.originTurn.conversationID->empty())) {
    throw failure(ContextSourceErrorCode::confirmationMismatch);
  }
}

// Checks that a receipt belongs to this proposal: same proposal, same target source, the proposal
// identifier as idempotency key, and a record that is named.
void MemoryWriteCoordinator::validatePersistedCommitReceipt(const ContextRecord& proposalRecord,
                                                            const MemoryProposalMetadata& metadata,
                                                            const MemoryCommitReceipt& receipt) {
  const ContextMutationReceipt& source = receipt.sourceReceipt;
  if (!(receipt.proposalID == proposalRecord.id) || source.sourceID != metadata.targetSourceID ||
      source.idempotencyKey != metadata.proposalID || source.recordID.empty()) {
    throw context_source_error::invalidResponse("Persisted memory receipt identity mismatch.");
  }
  // For a forget the source must report the very record that was asked for. A write has no target
  // to compare, so any non-empty record identifier is accepted.
  if (metadata.mutation == MemoryCardMutation::forget &&
      (!metadata.targetRecordID || *metadata.targetRecordID != source.recordID)) {
    throw context_source_error::invalidResponse("Persisted memory forget receipt did not bind the exact record.");
  }
  // Grounding is derived again from the source's receipt, so the stored value cannot claim
  // something that the receipt does not yield.
  if (MemoryCommitReceipt::groundingOf(source) != receipt.grounding) {
    throw context_source_error::invalidResponse("Persisted memory receipt grounding mismatch.");
  }
}

// Decides whether a record and its metadata are consistent, in two forms. With retained content,
// the exact digest is recomputed; with scrubbed content, the terminal digest is. State, receipt,
// disposition and expiry rules are tested before the digest that applies.
void MemoryWriteCoordinator::validateDigest(const ContextRecord& record, const MemoryProposalMetadata& metadata) const {
  const auto mismatch = failure(ContextSourceErrorCode::confirmationMismatch);
  if (!(record.ownerID == ownerID_) || record.id.rawValue() != metadata.proposalID ||
      record.sourceID != memory_digest::proposalTag || metadata.schemaVersion < 1 || metadata.schemaVersion > 3) {
    throw mismatch;
  }
  const bool committed = metadata.state == MemoryCardState::committed;
  const bool terminal = committed || metadata.state == MemoryCardState::cancelled;
  // A receipt is present exactly when the state is committed: a pending proposal with one is
  // refused, and so is a committed one without.
  if (metadata.receipt.has_value() != committed) throw mismatch;
  validateMutationShape(metadata);
  // From version 2 on the disposition is required and must match the state: committed and
  // cancelled proposals are scrubbed, others are not. A cancelled version 2 proposal marked
  // retainedExact fails here. Version 1 is exempt and may lack the field.
  if (metadata.schemaVersion >= 2) {
    if (!metadata.contentDisposition) throw mismatch;
    if ((*metadata.contentDisposition == MemoryProposalContentDisposition::scrubbedTerminal) != terminal) throw mismatch;
  }
  const auto disposition = metadata.contentDisposition.value_or(MemoryProposalContentDisposition::retainedExact);
  // The content is gone, so exactDigest can no longer be recomputed and just its form is checked.
  // It is itself covered by the terminal digest, so changing it would fail the comparison below.
  if (disposition == MemoryProposalContentDisposition::scrubbedTerminal) {
    if (!metadata.terminalBindingDigest || !record.content.empty() || !terminal ||
        !memory_digest::isSHA256Hex(metadata.exactDigest) ||
        !memory_digest::isSHA256Hex(*metadata.terminalBindingDigest)) {
      throw mismatch;
    }
    if (metadata.receipt) validatePersistedCommitReceipt(record, metadata, *metadata.receipt);
    if (memory_digest::terminalBindingDigest(ownerID_.rawValue(), record.id.rawValue(), metadata, record.expiresAt) !=
        *metadata.terminalBindingDigest) {
      throw mismatch;
    }
    return;
  }
  if (metadata.terminalBindingDigest || !record.expiresAt) throw mismatch;
  // Committed version 1 records may outlive the proposal's own expiry but not end before it. With
  // a metadata expiry of 100, a record expiry of 160 passes for them, 90 fails, and in every other
  // case it must be exactly 100.
  const bool laterExpiryAllowed = committed && metadata.schemaVersion == 1;
  if (laterExpiryAllowed ? *record.expiresAt < metadata.expiresAt : *record.expiresAt != metadata.expiresAt) {
    throw mismatch;
  }
  // Versions 1 and 2 need the legacy form because their stored digests were made from the joined
  // text; hashing them the version 3 way would give a mismatch.
  const std::string digest =
      metadata.schemaVersion == 3
          ? memory_digest::proposalBindingDigest(ownerID_.rawValue(), record.id.rawValue(), metadata, record.content)
          : memory_digest::legacyProposalBindingDigest(ownerID_.rawValue(), record.id.rawValue(), metadata,
                                                       record.content);
  if (digest != metadata.exactDigest) throw mismatch;
  // Reached with a receipt just for committed version 1 proposals, as later versions are scrubbed
  // on commit and return above.
  if (metadata.receipt) validatePersistedCommitReceipt(record, metadata, *metadata.receipt);
}

// Tells whether two snapshots are the same proposal, possibly at different stages. State,
// disposition, terminal digest, receipt and row revision are not compared, so progress alone does
// not break the match.
void MemoryWriteCoordinator::validateSameProposalBinding(const MemoryProposalSnapshot& current,
                                                         const MemoryProposalSnapshot& expected) const {
  const MemoryProposalMetadata& a = current.metadata;
  const MemoryProposalMetadata& b = expected.metadata;
  const bool same =
      current.record.id == expected.record.id && current.record.ownerID == expected.record.ownerID &&
      current.record.sourceID == expected.record.sourceID && a.schemaVersion == b.schemaVersion &&
      a.proposalID == b.proposalID && a.mutation == b.mutation && a.targetSourceID == b.targetSourceID &&
      a.destinationDisplayName == b.destinationDisplayName && a.namespaceName == b.namespaceName &&
      a.scope == b.scope && a.sensitivity == b.sensitivity && a.retention == b.retention &&
      a.remoteEgress == b.remoteEgress && a.originTurn == b.originTurn && a.targetRecordID == b.targetRecordID &&
      a.exactDigest == b.exactDigest && a.grantID == b.grantID && a.grantGeneration == b.grantGeneration &&
      a.expiresAt == b.expiresAt;
  if (!same) throw failure(ContextSourceErrorCode::confirmationMismatch);
  // Content is not among the compared fields; this check covers it for the current record, through
  // the exact digest while the text is retained.
  validateDigest(current.record, current.metadata);
}

// Derived from the owner and the proposal identifier, not drawn at random, so asking again for the
// same proposal gives the same record identifier.
MemoryProposalID MemoryWriteCoordinator::localRecordID(const MemoryProposalMetadata& metadata) const {
  return MemoryProposalID(memory_digest::shortMemoryID(ownerID_.rawValue(), "|local-memory-write|", metadata.proposalID));
}

// Builds the request for a source from the stored proposal. A write takes its text from the
// record, so call this while the content is still retained. A forget sends no text, just the
// target and the digest that binds the content.
ContextSourceMutation MemoryWriteCoordinator::sourceMutation(const ContextRecord& record,
                                                             const MemoryProposalMetadata& metadata) {
  validateMutationShape(metadata);
  const bool forget = metadata.mutation == MemoryCardMutation::forget;
  return ContextSourceMutation{metadata.proposalID,
                               forget ? ContextMutationKind::forget : ContextMutationKind::upsert,
                               metadata.targetRecordID,
                               forget ? std::nullopt : std::optional<std::string>(record.content),
                               metadata.exactDigest,
                               metadata.namespaceName,
                               std::string(rawValue(metadata.scope)),
                               metadata.retention.humanReadable,
                               std::string(rawValue(metadata.remoteEgress)),
                               metadata.originTurn.turnID};
}

// --- Tombstones ----------------------------------------------------------------------------------------------

TombstoneRecord MemoryWriteCoordinator::makeTombstone(const std::string& sourceID, const std::string& recordID,
                                                      bool localAtomicDelete) const {
  const Date instant = now_();
  // Milliseconds since 1970 with the fraction dropped: 12.3456 seconds become 12345.6 and are
  // stored as 12345.
  const std::uint64_t clock = RuntimeNumericSafety::clampedUInt64(instant.unixSeconds() * 1000, RoundingRule::towardZero,
                                                                  std::numeric_limits<std::uint64_t>::max());
  // The identifier follows from owner, source and record, so a repeated deletion gets the same
  // one, while the times are those of the call. The kind depends on where the record lived: local
  // deletions use the context kind, others a prefix followed by the source identifier.
  return TombstoneRecord{
      StableRuntimeID<TombstoneIDScope>(memory_digest::shortMemoryID(ownerID_.rawValue(), "|memory|", sourceID + "|" + recordID)),
      ownerID_,
      localAtomicDelete ? std::string(ContextTombstoneIndex::contextKind)
                        : std::string(ContextTombstoneIndex::memoryKindPrefix) + sourceID,
      recordID,
      clock,
      instant,
      instant};
}

void MemoryWriteCoordinator::persistTombstone(const std::string& sourceID, const std::string& recordID,
                                              bool localAtomicDelete) {
  const TombstoneRecord tombstone = makeTombstone(sourceID, recordID, localAtomicDelete);
  // For a record held elsewhere there is no local row to remove, so just the tombstone is saved.
  if (!localAtomicDelete) {
    store_.save(tombstone);
  } else if (!tombstoneIndex_->contains(sourceID, recordID)) {
    try {
      // Removal and tombstone go to the store in one call. If the row is already gone, the
      // tombstone is saved by itself, so the deletion is still recorded; other store failures are
      // passed on.
      store_.deleteContext(recordID, ownerID_, tombstone);
    } catch (const LocalStoreFailure& error) {
      if (error.code() != LocalStoreError::recordNotFound) throw;
      store_.save(tombstone);
    }
  }
  // Comes last, so that a failed store operation leaves the index without an entry that the store
  // does not back.
  tombstoneIndex_->insert(sourceID, recordID);
}

// Provides a ready grant for the source "local-personal"; exactGrant finds it if the provider's
// map holds it under that identifier. It covers every namespace and lists company scope too, yet
// exactGrant still refuses that scope unless the source is in the organization zone.
MemoryWriteGrant builtinLocalPersonalMemoryWriteGrant() {
  MemoryWriteGrant grant;
  grant.grantID = "builtin.local-personal.memory.write.v1";
  grant.sourceID = "local-personal";
  grant.namespaces = {std::string(anyMemoryNamespace)};
  grant.scopes = {MemoryScope::personal, MemoryScope::project, MemoryScope::company};
  grant.effects = {ContextMutationKind::upsert, ContextMutationKind::forget};
  grant.permitsRemoteWrite = false;
  // Proposals store this number, and persistProposal compares it with the one in a selected
  // candidate, so changing it turns away candidates made before the change.
  grant.revocationGeneration = 0;
  grant.enabled = true;
  return grant;
}

}  // namespace roridud
