#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Hex.hpp"
#include "base/RandomSource.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {
namespace {

// 128 random bits after the prefix: opaque to the gateway, never derived from the record.
std::string opaqueID(std::string_view prefix) {
  return std::string(prefix) + hex::encode(crypto::systemRandomSource().bytes(16));
}

[[noreturn]] void throwCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

// What the agent loop is told of each source: its line's state as the raw value, and the count.
std::vector<ContextEvidenceGatewayProjection::SourceAvailability> gatewayAvailability(
    const std::vector<ContextSourceAvailability>& sources) {
  std::vector<ContextEvidenceGatewayProjection::SourceAvailability> projected;
  for (const ContextSourceAvailability& source : sources) {
    projected.push_back({source.sourceID, std::string(rawValue(source.state)), source.resultCount});
  }
  return projected;
}

}  // namespace

ContextEvidenceSnapshot ContextEvidenceSnapshot::seal(
    std::string ownerID, std::uint64_t privacyEpoch, std::vector<ContextHit> hits,
    std::vector<ContextEvidenceGatewayProjection::SourceAvailability> sourceAvailability) {
  if (ownerID.empty()) throw std::invalid_argument("context_evidence_owner_missing");
  ContextEvidenceSnapshot snapshot;
  snapshot.snapshotID_ = opaqueID("ctxsnap_");
  snapshot.ownerID_ = std::move(ownerID);
  snapshot.privacyEpoch_ = privacyEpoch;
  std::map<std::string, std::string> opaqueSources;
  const auto opaqueSource = [&](const std::string& sourceID) -> const std::string& {
    auto [found, added] = opaqueSources.try_emplace(sourceID);
    if (added) found->second = opaqueID("ctxsrc_");
    return found->second;
  };
  for (auto& row : sourceAvailability) row.sourceID = opaqueSource(row.sourceID);
  snapshot.sourceAvailability_ = std::move(sourceAvailability);
  for (ContextHit& hit : hits) {
    if (hit.sourceID.empty() || hit.untrustedText.empty()) throw std::invalid_argument("context_evidence_hit_invalid");
    std::string source = opaqueSource(hit.sourceID);
    snapshot.evidence_.push_back(Evidence{opaqueID("ctxev_"), std::move(source), std::move(hit)});
  }
  return snapshot;
}

ContextEvidenceGatewayProjection ContextEvidenceSnapshot::gatewayProjection(std::string_view ownerID,
                                                                            std::uint64_t privacyEpoch) const {
  if (ownerID != ownerID_ || privacyEpoch != privacyEpoch_) {
    throw std::invalid_argument("context_evidence_binding_mismatch");
  }
  ContextEvidenceGatewayProjection projection;
  projection.snapshotID = snapshotID_;
  for (const Evidence& item : evidence_) {
    projection.evidence.push_back({item.evidenceID, item.opaqueSourceID, item.hit.untrustedText});
  }
  projection.sourceAvailability = sourceAvailability_;
  return projection;
}

Task<ContextEvidenceGatewayProjection> VoiceTurnContextRetrieval::retrieveUnifiedVoiceContext(
    std::string query, TurnReference expected, PrivacyEffectPermit permit, CancellationToken cancellation) {
  return retrieve(weak_from_this(), std::move(query), expected, permit, std::move(cancellation)).on(deps_.main);
}

std::optional<PersonalContextEnvironment> VoiceTurnContextRetrieval::authorizedEnvironment(
    PrivacyEffectPermit permit, const TurnReference& turn) const {
  if (!deps_.egressAllowed || !deps_.egressAllowed()) return std::nullopt;
  std::optional<PersonalContextEnvironment> environment = deps_.environment ? deps_.environment() : std::nullopt;
  if (!environment || !stillAccepts(permit, turn)) return std::nullopt;
  return environment;
}

bool VoiceTurnContextRetrieval::authorizesContextEvidence(const TurnReference& turn, std::string_view snapshotID,
                                                          const std::vector<std::string>& references) const {
  const std::optional<PrivacyEffectPermit> permit = deps_.fence.currentPermit();
  if (!last_ || !permit || !(last_->turn == turn) || last_->snapshot.snapshotID() != snapshotID) return false;
  try {
    (void)last_->snapshot.gatewayProjection(last_->ownerID, permit->epoch);
  } catch (const std::invalid_argument&) {
    return false;
  }
  const auto& evidence = last_->snapshot.evidence();
  return std::ranges::all_of(references, [&](const std::string& reference) {
    return std::ranges::any_of(evidence, [&](const auto& item) { return item.evidenceID == reference; });
  });
}

bool VoiceTurnContextRetrieval::stillAccepts(PrivacyEffectPermit permit, const TurnReference& turn) const {
  return deps_.acceptsPrivacyEffect(permit, turn) && deps_.fence.acceptedEpoch(permit).has_value();
}

Task<ContextEvidenceGatewayProjection> VoiceTurnContextRetrieval::retrieve(std::weak_ptr<VoiceTurnContextRetrieval> weak,
                                                                           std::string query, TurnReference expected,
                                                                           PrivacyEffectPermit permit,
                                                                           CancellationToken cancellation) {
  std::optional<PersonalContextEnvironment> environment;
  if (auto self = weak.lock()) environment = self->authorizedEnvironment(permit, expected);
  if (!environment) throw AgentLoopProtocolError("context_search_not_authorized");

  // No active hub finds nothing: the turn still gets a sealed (empty) snapshot of its search.
  ContextBundle bundle;
  if (std::shared_ptr<ContextRetrieving> hub = environment->hub) {
    ContextQuery request{std::move(query), static_cast<std::int64_t>(kTopK),
                         {"fact", "preference", "lexicon", "correction", "style"}, {}};
    bundle = co_await hub->retrieve(std::move(request), cancellation);
  }
  // The privacy state may have moved while the hub searched.
  const auto proven = [&]() -> std::shared_ptr<VoiceTurnContextRetrieval> {
    auto self = weak.lock();
    if (!self || cancellation.isCancelled() || !self->stillAccepts(permit, expected)) throwCancelled();
    return self;
  };
  (void)proven();

  std::vector<ContextHit> kept;
  const std::size_t considered = std::min(bundle.hits.size(), kTopK);
  for (std::size_t i = 0; i < considered; ++i) {
    const ContextHit& hit = bundle.hits[i];
    if (!hit.policy.isCanonical() || !environment->exportOutbound) continue;
    std::optional<std::string> exported =
        environment->exportOutbound(hit.untrustedText, kMaximumExportedCharacters, false);
    if (!exported || exported->empty()) continue;
    ContextHit copy = hit;
    copy.untrustedText = std::move(*exported);
    copy.policy = UntrustedContextPolicy{false, false, false, false, hit.policy.placement};
    kept.push_back(std::move(copy));
  }

  ContextEvidenceSnapshot snapshot =
      ContextEvidenceSnapshot::seal(environment->ownerID, permit.epoch, std::move(kept), gatewayAvailability(bundle.sources));
  std::shared_ptr<VoiceTurnContextRetrieval> self = proven();
  ContextEvidenceGatewayProjection projection = snapshot.gatewayProjection(environment->ownerID, permit.epoch);
  self->last_ = LastSnapshot{expected, environment->ownerID, std::move(snapshot)};
  co_return projection;
}

}  // namespace roridud
