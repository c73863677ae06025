/*
 * Carries a verified voice review to a pending memory card. Each public step first ties the review
 * to the expected turn and the current privacy epoch, or at least to its own receipt digest,
 * before it uses the review's fields. A write may go through a destination choice: the catalog is
 * fetched, a selection card is built from it, and the user's receipt leads back into the plain
 * composition. The card that the writer returns is then compared with the review. Apart from the
 * writer held by reference, no state is kept between calls, so each call proves everything again.
 */
#include "memoryreview/voice/MemoryVoiceTurnReviewComposer.hpp"

#include <set>

namespace roridud {

namespace {

using CompositionError = MemoryVoiceTurnReviewCompositionError;

// The thrown type is a plain struct without a standard exception base, so a handler for
// `std::exception` does not catch it. Because this never returns, callers may dereference an
// optional right after a guard that refuses.
[[noreturn]] void refuse(CompositionError error) { throw MemoryVoiceTurnReviewCompositionFailure{error}; }

// The empty check is needed because the shared field check lets empty text pass. The limit counts
// bytes, not characters: 85 Chinese characters of three UTF-8 bytes make 255 and pass, 86 make 258
// and fail.
bool isSafeSingleLine(std::string_view text) {
  return !text.empty() && text.size() <= 256 && isValidSingleLineReviewField(text);
}

MemoryOriginTurn originOf(const MemoryVoiceTurnReview& review) {
  const AgentLoopIdentity& identity = review.review.identity;
  return MemoryOriginTurn{identity.turnID(), identity.generation(), identity.conversationID()};
}

// The conversation is optional in an origin but required here: one with the right turn and
// generation but no conversation does not match.
bool hasReviewOrigin(const MemoryOriginTurn& origin, const MemoryVoiceTurnReview& review) {
  const AgentLoopIdentity& identity = review.review.identity;
  return origin.turnID == identity.turnID() && origin.generation == identity.generation() &&
         origin.conversationID && *origin.conversationID == identity.conversationID();
}

// The first failing check decides the error, so a review of an older turn is reported as a stale
// turn even when its epoch is outdated too. Callers run this before they reach the writer, so a
// stale review causes no proposal.
void validate(const MemoryVoiceTurnReview& review, const TurnReference& expected, std::uint64_t privacyEpoch) {
  const AgentLoopIdentity& identity = review.review.identity;
  if (identity.turnID() != expected.idString() || identity.generation() != expected.generation) {
    refuse(CompositionError::staleTurnIdentity);
  }
  if (privacyEpoch != review.review.privacyEpoch) refuse(CompositionError::stalePrivacyEpoch);
  if (!review.hasValidReceiptBinding()) refuse(CompositionError::invalidReceiptBinding);
}

// Both write paths build their request here, so a chosen destination changes nothing else in what
// the writer receives.
MemoryWriteRequest writeRequest(const MemoryVoiceTurnReview& review) {
  // The review's own destination is never passed for a write: it comes from the chosen candidate or from the
  // writer's resolution of the one eligible destination.
  return MemoryWriteRequest{review.exactContent, std::nullopt,       review.namespaceName,
                            review.scope,        review.sensitivity, review.retention,
                            originOf(review),    ExplicitMemoryIntent::remember};
}

// The writer's card is believed only where it repeats the review (and the chosen destination) exactly.
void verifyProjection(const MemoryCard& card, const MemoryVoiceTurnReview& review,
                      const std::optional<std::string>& expectedSourceID,
                      const std::optional<MemoryDestinationCandidate>& selected) {
  // A write without a chosen destination has no expected source, so any source passes, though the
  // namespace must still match. Remote egress is compared only with a chosen candidate, since the
  // review holds no value for it. Retention is compared by its readable text, the wording put
  // before the user.
  const bool matches =
      card.state == MemoryCardState::pendingReview && card.mutation == review.mutation &&
      card.exactContent == review.exactContent && card.exactRecordID == review.exactRecordID &&
      card.destination.namespaceName == review.namespaceName &&
      (!expectedSourceID || card.destination.sourceID == *expectedSourceID) && card.scope == review.scope &&
      card.sensitivity == review.sensitivity && card.retention.humanReadable == review.retention.humanReadable &&
      hasReviewOrigin(card.originTurn, review) &&
      (!selected || (card.destination == selected->destination && card.scope == selected->scope &&
                     card.remoteEgress == selected->remoteEgress));
  if (!matches) refuse(CompositionError::invalidBrokerProjection);
}

}  // namespace

std::optional<MemoryDestinationSelectionCard> memoryDestinationSelectionCard(
    const MemoryVoiceTurnReview& review, const std::vector<MemoryDestinationCandidate>& candidates,
    const Uuid& selectionID) {
  // Unfit input gives none here instead of a thrown refusal. The turn is not compared, because
  // this function is handed no expected turn; `compose` does that when the choice comes back.
  if (review.mutation != MemoryCardMutation::write || review.exactRecordID || !review.hasValidReceiptBinding()) {
    return std::nullopt;
  }
  if (candidates.empty() || !hasUniquePresentationIdentities(candidates)) return std::nullopt;
  // Distinct presentation is not enough: two candidates that look different but share source "a"
  // fail at the second insert, so one source cannot be offered twice.
  std::set<std::string> sources;
  for (const MemoryDestinationCandidate& candidate : candidates) {
    if (!sources.insert(candidate.destination.sourceID).second) return std::nullopt;
    if (candidate.destination.namespaceName != review.namespaceName || candidate.scope != review.scope) {
      return std::nullopt;
    }
    for (const std::string& text : {candidate.destination.sourceID, candidate.destination.displayName,
                                    candidate.destination.namespaceName, candidate.grantID}) {
      if (!isSafeSingleLine(text)) return std::nullopt;
    }
  }
  MemoryDestinationSelectionCard card;
  card.selectionID = selectionID;
  card.exactContent = review.exactContent;
  card.namespaceName = review.namespaceName;
  card.scope = review.scope;
  card.sensitivity = review.sensitivity;
  card.retention = review.retention;
  card.candidates = candidates;
  card.originTurn = originOf(review);
  card.privacyEpoch = review.review.privacyEpoch;
  card.voiceReviewReceiptDigest = review.receiptDigest;
  // Computed last, once every field above is set; a field assigned after this would not be
  // reflected in the digest.
  card.bindingDigest = card.computedBindingDigest();
  if (card.bindingDigest.empty()) return std::nullopt;
  return card;
}

std::vector<MemoryDestinationCandidate> MemoryVoiceTurnReviewComposer::destinationCandidates(
    const MemoryVoiceTurnReview& review, const TurnReference& expected, std::uint64_t privacyEpoch) const {
  validate(review, expected, privacyEpoch);
  if (review.mutation != MemoryCardMutation::write) refuse(CompositionError::destinationSelectionOnlyForWrite);
  std::vector<MemoryDestinationCandidate> candidates =
      writer_.eligibleWriteDestinations(review.namespaceName, review.scope);
  std::set<std::string> sources;
  // An empty catalog is refused as well, since the loop alone would accept it. Once a candidate
  // fails, `valid` stays false.
  bool valid = !candidates.empty() && hasUniquePresentationIdentities(candidates);
  for (const MemoryDestinationCandidate& candidate : candidates) {
    valid = valid && sources.insert(candidate.destination.sourceID).second &&
            candidate.destination.namespaceName == review.namespaceName && candidate.scope == review.scope;
  }
  if (!valid) refuse(CompositionError::invalidDestinationCatalog);
  return candidates;
}

MemoryCard MemoryVoiceTurnReviewComposer::compose(const MemoryVoiceTurnReview& review, const TurnReference& expected,
                                                  std::uint64_t privacyEpoch,
                                                  const std::optional<MemoryDestinationCandidate>& selectedDestination,
                                                  double ttl) const {
  validate(review, expected, privacyEpoch);
  MemoryCard card;
  // Stays empty only for a write without a chosen destination, which tells `verifyProjection` to
  // accept the source the writer resolved.
  std::optional<std::string> expectedSourceID;
  if (selectedDestination) {
    if (review.mutation != MemoryCardMutation::write) refuse(CompositionError::destinationSelectionOnlyForWrite);
    if (review.exactRecordID) refuse(CompositionError::invalidBrokerProjection);
    expectedSourceID = selectedDestination->destination.sourceID;
    card = writer_.proposeWrite(writeRequest(review), *selectedDestination, ttl);
  } else if (review.mutation == MemoryCardMutation::forget) {
    // Both identities are dereferenced just below, so their presence is settled first; a forget
    // must name one exact record in one source.
    if (!review.destinationSourceID || !review.exactRecordID) refuse(CompositionError::invalidForgetIdentity);
    expectedSourceID = review.destinationSourceID;
    card = writer_.proposeForget(MemoryForgetRequest{*review.destinationSourceID, review.namespaceName,
                                                     *review.exactRecordID, review.exactContent, review.scope,
                                                     review.sensitivity, review.retention, originOf(review),
                                                     ExplicitMemoryIntent::forget},
                                 ttl);
  } else {
    if (review.exactRecordID) refuse(CompositionError::invalidBrokerProjection);
    card = writer_.proposeWrite(writeRequest(review), ttl);
  }
  // A card that fails here stays stored: its expiry and the proposal maintenance put it away.
  verifyProjection(card, review, expectedSourceID, selectedDestination);
  return card;
}

MemoryCard MemoryVoiceTurnReviewComposer::compose(const MemoryVoiceTurnReview& review, const TurnReference& expected,
                                                  std::uint64_t privacyEpoch,
                                                  const MemoryDestinationSelectionCard& selectionCard,
                                                  const MemoryDestinationSelectionReceipt& receipt, double ttl) const {
  validate(review, expected, privacyEpoch);
  // The receipt is checked against this very card, so a receipt given for another card does not
  // carry over.
  if (!selectionCard.hasValidBinding() || !receipt.hasValidBinding(selectionCard)) {
    refuse(CompositionError::invalidDestinationSelectionReceipt);
  }
  // A valid binding shows only that card and receipt belong together, not that they belong to this
  // review. A sound pair from generation 3 is refused for a review of generation 4 by the origin
  // comparison.
  const bool describesReview =
      selectionCard.exactContent == review.exactContent && selectionCard.namespaceName == review.namespaceName &&
      selectionCard.scope == review.scope && selectionCard.sensitivity == review.sensitivity &&
      selectionCard.retention.humanReadable == review.retention.humanReadable &&
      hasReviewOrigin(selectionCard.originTurn, review) && selectionCard.privacyEpoch == privacyEpoch &&
      selectionCard.voiceReviewReceiptDigest == review.receiptDigest;
  if (!describesReview) refuse(CompositionError::invalidDestinationSelectionReceipt);
  // Asked only after the receipt is proven to belong here, so a foreign receipt is reported as
  // invalid and not as the user's cancellation.
  if (receipt.decision.isCancelled()) refuse(CompositionError::destinationSelectionCancelled);
  return compose(review, expected, privacyEpoch, receipt.decision.selected, ttl);
}

}  // namespace roridud
