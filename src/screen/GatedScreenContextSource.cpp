/*
 * Puts a gate in front of a local encrypted source, so that screen context is given out only while
 * the gate is open. Retrieval and the health probe read the gate first and afterwards check that
 * it is still open under the same epoch; otherwise they answer as if it had been closed from the
 * start. Writing is refused whatever the gate says.
 */
#include "screen/GatedScreenContextSource.hpp"

#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "context/ContextSourceError.hpp"
#include "screen/ScreenContextRepository.hpp"

namespace roridud {

namespace {

bool stopped(const CancellationToken& cancellation, const ContextRetrievalAuthorization& authorization) {
  return cancellation.isCancelled() || authorization.isRevoked();
}

}  // namespace

PersonalContextSourceManifest GatedScreenContextSource::screenManifest(Date now) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = std::string(ScreenContextRepository::kSourceID);
  manifest.displayName = "Recent Screen Context";
  manifest.transport = PersonalContextTransport::localEncrypted;
  manifest.readCapabilities = {ContextReadCapability::keywordSearch, ContextReadCapability::records};
  manifest.trustZone = ContextTrustZone::ephemeral;
  manifest.dataClasses = {std::string(ScreenContextRepository::kDataClass)};
  // Derived from the write capabilities, so that the two statements cannot disagree.
  manifest.supportsDelete = manifest.writeCapabilities.contains(ContextWriteCapability::deleteRecords);
  manifest.supportsCitations = true;
  manifest.timeoutMilliseconds = 150;
  manifest.retentionPolicy = "encrypted_ttl_max_30m";
  // The given time is that of construction, and probeHealth later hands out this stored health
  // without measuring it anew.
  manifest.health = ContextSourceHealth{ContextSourceHealthState::healthy, now, ""};
  return manifest;
}

std::shared_ptr<GatedScreenContextSource> GatedScreenContextSource::make(
    OwnerID ownerID, SecureLocalStore& store, Clock& clock, std::shared_ptr<ScreenContextRetrievalGate> gate) {
  return std::make_shared<GatedScreenContextSource>(std::move(ownerID), store, clock, std::move(gate));
}

// Members are initialized in declaration order, so ownerID_ and manifest_ must be declared before
// source_, which moves the parameter away and reads the manifest.
GatedScreenContextSource::GatedScreenContextSource(OwnerID ownerID, SecureLocalStore& store, Clock& clock,
                                                   std::shared_ptr<ScreenContextRetrievalGate> gate)
    : ownerID_(ownerID),
      manifest_(screenManifest(clock.wallNow())),
      clock_(clock),
      source_(std::make_shared<LocalEncryptedContextSource>(std::move(ownerID), manifest_, store, clock)),
      gate_(std::move(gate)) {}

Task<ContextSourceHealth> GatedScreenContextSource::probeHealth() {
  const ScreenContextRetrievalGate::Reading before = gate_->read();
  if (before.enabled) {
    ContextSourceHealth health = source_->manifest().health;
    if (gate_->isOpenUnder(before.epoch)) co_return health;
  }
  co_return ContextSourceHealth{ContextSourceHealthState::unavailable, clock_.wallNow(), "disabled"};
}

Task<std::vector<ContextHit>> GatedScreenContextSource::retrieve(
    ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization, CancellationToken cancellation) {
  // A stopped request throws, while a closed gate gives an empty list, so callers can tell the two
  // apart. The authorization is dereferenced at once and must not be null.
  if (stopped(cancellation, *authorization)) throw Error<AsyncError>(AsyncError::cancelled);
  const ScreenContextRetrievalGate::Reading before = gate_->read();
  if (!before.enabled) co_return std::vector<ContextHit>{};
  std::vector<ContextHit> hits = co_await source_->retrieve(std::move(query), authorization, cancellation);
  // Both conditions may have changed during the await, so they are checked again in the same
  // order, and hits already found are dropped whole.
  if (stopped(cancellation, *authorization)) throw Error<AsyncError>(AsyncError::cancelled);
  if (!gate_->isOpenUnder(before.epoch)) co_return std::vector<ContextHit>{};
  co_return hits;
}

Task<ContextMutationReceipt> GatedScreenContextSource::commit(ContextSourceMutation /*mutation*/) {
  throw context_source_error::readOnly(manifest_.sourceID);
  // Never reached, but it makes this function a coroutine, so the exception arrives through the
  // task instead of at the call.
  co_return ContextMutationReceipt{};
}

Task<std::optional<ContextMutationReceipt>> GatedScreenContextSource::reconcile(ContextSourceMutation /*mutation*/) {
  // Since commit accepts nothing, there is no receipt to find for an earlier mutation.
  co_return std::nullopt;
}

}  // namespace roridud
