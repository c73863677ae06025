/*
 * Computes and checks the digests that tie a destination choice to the card it was made on. The
 * card's digest covers its fields and candidates; the receipt's digest covers the card's digest,
 * the presentation and the decision, so a change to the card breaks the receipt as well. Both are
 * SHA-256 over JSON written by digestOf, and a check recomputes the digest and compares it with
 * the stored one. Key names, value forms and schema texts are therefore part of the result:
 * altering one makes digests stored earlier fail.
 */
#include "memoryreview/MemoryDestinationSelection.hpp"

#include <set>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"
#include "memoryreview/MemoryCardPhase.hpp"

namespace roridud {

namespace {

// Shared by the card's and the receipt's digest, so a field added here changes both. The
// generation goes in as decimal text, which keeps the digest independent of how a JSON number is
// written.
json::Value candidateMaterial(const MemoryDestinationCandidate& candidate) {
  return json::Value{{"source_id", candidate.destination.sourceID},
                     {"display_name", candidate.destination.displayName},
                     {"namespace", candidate.destination.namespaceName},
                     {"scope", std::string(rawValue(candidate.scope))},
                     {"remote_egress", std::string(rawValue(candidate.remoteEgress))},
                     {"grant_id", candidate.grantID},
                     {"grant_generation", std::to_string(candidate.grantGeneration)}};
}

// A failure to encode becomes the empty text instead of an exception; both hasValidBinding checks
// treat that as invalid.
std::string digestOf(const json::Value& material) {
  try {
    return crypto::sha256Hex(json::write(material, {.escapeSlashes = false}));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Leaves out bindingDigest itself, which could not cover its own value. Candidates go in as a
// list, so their order counts: the same ones rearranged give another digest. A missing
// conversation is written as null and stays distinct from an empty id.
std::string MemoryDestinationSelectionCard::computedBindingDigest() const {
  json::Value candidateList = json::Value::array();
  for (const auto& candidate : candidates) candidateList.push_back(candidateMaterial(candidate));
  const json::Value origin{{"turn_id", originTurn.turnID},
                           {"generation", std::to_string(originTurn.generation)},
                           {"conversation_id", originTurn.conversationID ? json::Value(*originTurn.conversationID)
                                                                         : json::Value(nullptr)}};
  const json::Value material{{"schema", "roridud.memory.destination-selection-card.v1"},
                             {"selection_id", selectionID.lowercaseString()},
                             {"exact_content_sha256", crypto::sha256Hex(exactContent)},
                             {"namespace", namespaceName},
                             {"scope", std::string(rawValue(scope))},
                             {"sensitivity", std::string(rawValue(sensitivity))},
                             {"retention", retention.humanReadable},
                             {"retention_enforcement", "informational"},
                             {"origin_turn", origin},
                             {"privacy_epoch", std::to_string(privacyEpoch)},
                             {"voice_review_receipt_digest", voiceReviewReceiptDigest},
                             {"candidates", candidateList}};
  return digestOf(material);
}

bool MemoryDestinationSelectionCard::hasValidBinding() const {
  const std::string computed = computedBindingDigest();
  // Without the empty check, a card that cannot be encoded and whose bindingDigest was never set
  // would compare equal, empty to empty, and pass.
  return !computed.empty() && computed == bindingDigest;
}

std::string MemoryDestinationSelectionReceipt::digest(const Uuid& selectionID, const Uuid& presentationID,
                                                      const std::string& cardBindingDigest,
                                                      const MemoryDestinationSelectionDecision& decision) {
  // A cancelled decision holds its kind alone; a selected one is replaced by the whole candidate
  // and then marked, so the two never produce the same material.
  json::Value decided{{"kind", "cancelled"}};
  if (decision.selected) {
    decided = candidateMaterial(*decision.selected);
    decided["kind"] = "selected";
  }
  const json::Value material{{"schema", "roridud.memory.destination-selection-receipt.v1"},
                             {"selection_id", selectionID.lowercaseString()},
                             {"presentation_id", presentationID.lowercaseString()},
                             {"card_binding_digest", cardBindingDigest},
                             {"decision", decided}};
  return digestOf(material);
}

MemoryDestinationSelectionReceipt MemoryDestinationSelectionReceipt::make(const Uuid& selectionID,
                                                                          const Uuid& presentationID,
                                                                          std::string cardBindingDigest,
                                                                          MemoryDestinationSelectionDecision decision) {
  // Has to run before the next line, which moves the card digest and the decision away. Nothing is
  // checked against a card here, and a failed encoding leaves an empty receiptDigest that
  // hasValidBinding later refuses.
  std::string receiptDigest = digest(selectionID, presentationID, cardBindingDigest, decision);
  return {selectionID, presentationID, std::move(cardBindingDigest), std::move(decision), std::move(receiptDigest)};
}

bool MemoryDestinationSelectionReceipt::hasValidBinding(const MemoryDestinationSelectionCard& card) const {
  // The card is checked first, so the candidates searched below are known to match its digest.
  if (!card.hasValidBinding() || selectionID != card.selectionID || cardBindingDigest != card.bindingDigest) {
    return false;
  }
  // A cancelled decision names no candidate and skips this search. A selected one must equal an
  // entry of the card, so a candidate with the right source but another grant generation is
  // refused.
  if (decision.selected && std::ranges::find(card.candidates, *decision.selected) == card.candidates.end()) {
    return false;
  }
  const std::string recomputed = digest(selectionID, presentationID, cardBindingDigest, decision);
  return !recomputed.empty() && recomputed == receiptDigest;
}

// Stops at the first repeat. Two candidates of one source are refused even when their names or
// namespaces differ, because the discriminator comes from the source id alone. An empty list or a
// single candidate passes; a minimum count is for the caller to require.
bool hasUniquePresentationIdentities(const std::vector<MemoryDestinationCandidate>& candidates) {
  std::set<std::string> discriminators;
  std::set<std::string> labels;
  for (const auto& candidate : candidates) {
    const std::string discriminator = memoryDestinationDiscriminator(candidate.destination.sourceID);
    const std::string label = discriminator + " \u00b7 " + candidate.destination.displayName + " \u00b7 " +
                              candidate.destination.namespaceName + " \u00b7 " +
                              std::string(rawValue(candidate.remoteEgress));
    if (!discriminators.insert(discriminator).second || !labels.insert(label).second) return false;
  }
  return true;
}

}  // namespace roridud
