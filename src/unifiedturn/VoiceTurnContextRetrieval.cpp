/*
 * Runs a context search for a voice turn and seals what it finds into an evidence snapshot.
 * Authorization is checked before the search, after it and once more before the snapshot is
 * stored, since the privacy state can change in between. The latest snapshot is kept in last_,
 * against which authorizesContextEvidence later checks the references of an answer. The search
 * holds the object only weakly while it is suspended.
 */
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

#include <algorithm>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {
namespace {

[[noreturn]] void throwCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

}  // namespace

Task<ContextEvidenceGatewayProjection> VoiceTurnContextRetrieval::retrieveUnifiedVoiceContext(
    std::string query, TurnReference expected, PrivacyEffectPermit permit, CancellationToken cancellation) {
  // The coroutine gets a weak pointer and runs on the main executor. An object not owned by a
  // shared_ptr yields an empty one, and the search is then refused as not authorized.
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
  // Only the latest search counts: once a second search of the same turn has stored its snapshot,
  // the first one's identifier no longer authorizes anything.
  if (!last_ || !permit || !(last_->turn == turn) || last_->snapshot.snapshotID() != snapshotID) return false;
  std::vector<ContextEvidenceLocalItem> evidence;
  try {
    // Read under the epoch that is current now, not the one the snapshot was sealed with; a
    // snapshot error counts as a refusal.
    evidence = last_->snapshot.localItems(last_->ownerID, permit->epoch);
  } catch (const ContextEvidenceSnapshotError&) {
    return false;
  }
  // Every reference must name an item of the snapshot. An empty list passes, once the snapshot
  // itself has matched.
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
  // The strong pointer ends with this statement, so the search below does not keep the object
  // alive; the environment is a copy of its own.
  if (auto self = weak.lock()) environment = self->authorizedEnvironment(permit, expected);
  if (!environment) throw AgentLoopProtocolError("context_search_not_authorized");

  // No active hub finds nothing: the turn still gets a sealed (empty) snapshot of its search.
  ContextBundle bundle;
  if (std::shared_ptr<ContextRetrieving> hub = environment->hub) {
    // With the recent screen text, which its source offers only while screen context's retrieval is open.
    ContextQuery request{std::move(query), static_cast<std::int64_t>(kTopK),
                         {"fact", "preference", "lexicon", "correction", "style", "screen_ocr"}, {}};
    bundle = co_await hub->retrieve(std::move(request), cancellation);
  }
  if (auto self = weak.lock(); self && self->deps_.log) {
    for (const ContextSourceAvailability& source : bundle.sources) {
      if (source.state != ContextSourceAvailabilityState::timedOut) continue;
      self->deps_.log("上下文来源 " + source.sourceID + " 未在检索时限内回答：本次回答没有用到它的内容");
    }
  }
  // The privacy state may have moved while the hub searched.
  const auto proven = [&]() -> std::shared_ptr<VoiceTurnContextRetrieval> {
    auto self = weak.lock();
    // A vanished object, a cancelled token and a withdrawn permit all end the search in the same
    // way, as cancelled.
    if (!self || cancellation.isCancelled() || !self->stillAccepts(permit, expected)) throwCancelled();
    return self;
  };
  (void)proven();

  std::vector<ContextHit> kept;
  // The limit counts hits examined, not hits kept: one dropped below is not replaced by a hit
  // beyond kTopK.
  const std::size_t considered = std::min(bundle.hits.size(), kTopK);
  for (std::size_t i = 0; i < considered; ++i) {
    const ContextHit& hit = bundle.hits[i];
    // Without an export function every hit is dropped, so no text goes out unprocessed.
    if (!hit.policy.isCanonical() || !environment->exportOutbound) continue;
    std::optional<std::string> exported =
        environment->exportOutbound(hit.untrustedText, kMaximumExportedCharacters, false);
    if (!exported || exported->empty()) continue;
    // The sealed copy carries the exported text instead of the original and has its four policy
    // flags set to false; only the placement is taken over.
    ContextHit copy = hit;
    copy.untrustedText = std::move(*exported);
    copy.policy = UntrustedContextPolicy{false, false, false, false, hit.policy.placement};
    kept.push_back(std::move(copy));
  }

  ContextEvidenceSnapshot snapshot =
      ContextEvidenceSnapshot::seal(environment->ownerID, permit.epoch, std::move(kept), std::move(bundle.sources),
                                    ContextEvidenceOpaqueIDSource::hostRandom());
  // Besides checking again, this supplies the strong pointer needed to write last_; if it throws,
  // the previous snapshot stays in place.
  std::shared_ptr<VoiceTurnContextRetrieval> self = proven();
  // Taken before the snapshot is moved into last_ on the next line.
  ContextEvidenceGatewayProjection projection = snapshot.gatewayProjection(environment->ownerID, permit.epoch);
  self->last_ = LastSnapshot{expected, environment->ownerID, std::move(snapshot)};
  co_return projection;
}

}  // namespace roridud
