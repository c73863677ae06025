/*
 * Checks the digests that bind a destination choice's card and receipt, both against fixtures from
 * an external oracle and by changing single fields. The oracle's JSON is parsed once and turned
 * into cards by cardFrom and candidateFrom; receipts are then built from those cards and compared
 * with the expected digests. Further tests show that a receipt is valid only for its own card and
 * for a candidate on it, and that candidates must be distinguishable to the user.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/RawValueEnum.hpp"
#include "memoryreview/MemoryCardPhase.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::memoryreview_test {
namespace {

// The oracle runs on the first call only; the function-local static keeps the parsed result for
// the later tests.
const nlohmann::json& oracle() {
  static const nlohmann::json fixtures =
      nlohmann::json::parse(testing::oracleOutput(RORIDUD_MEMORY_REVIEW_ORACLE, ""));
  return fixtures;
}

// An unknown raw value makes value() throw, so a fixture that does not match the enums fails its
// test instead of being read as a default.
MemoryDestinationCandidate candidateFrom(const nlohmann::json& c) {
  return MemoryDestinationCandidate{
      MemoryDestination{c["source_id"], c["display_name"], c["namespace"]},
      fromRawValue<MemoryScope>(c["scope"].get<std::string>()).value(),
      fromRawValue<MemoryRemoteEgress>(c["remote_egress"].get<std::string>()).value(), c["grant_id"],
      c["grant_generation"].get<std::uint64_t>()};
}

MemoryDestinationSelectionCard cardFrom(const nlohmann::json& c) {
  MemoryDestinationSelectionCard card;
  card.selectionID = Uuid::parse(c["selection_id"].get<std::string>()).value();
  card.exactContent = c["exact_content"];
  card.namespaceName = c["namespace"];
  card.scope = fromRawValue<MemoryScope>(c["scope"].get<std::string>()).value();
  card.sensitivity = fromRawValue<MemorySensitivity>(c["sensitivity"].get<std::string>()).value();
  card.retention = MemoryRetentionDisclosure{c["retention"]};
  for (const auto& candidate : c["candidates"]) card.candidates.push_back(candidateFrom(candidate));
  const auto& origin = c["origin_turn"];
  card.originTurn.turnID = origin["turn_id"];
  card.originTurn.generation = origin["generation"];
  // A null conversation leaves the optional empty, which is a different binding from one with an
  // ID.
  if (!origin["conversation_id"].is_null()) card.originTurn.conversationID = origin["conversation_id"];
  card.privacyEpoch = c["privacy_epoch"].get<std::uint64_t>();
  card.voiceReviewReceiptDigest = c["voice_review_receipt_digest"];
  // Taken from the fixture, not computed here, so hasValidBinding() really compares the code with
  // the oracle.
  card.bindingDigest = c["binding_digest"];
  return card;
}

// The digests of the card and the receipt against an independent oracle (tools/memory-review-oracle).
TEST(MemoryDestinationSelection, DigestsMatchTheOracle) {
  ASSERT_EQ(oracle()["cards"].size(), 2U);
  std::vector<MemoryDestinationSelectionCard> cards;
  for (const auto& fixture : oracle()["cards"]) {
    cards.push_back(cardFrom(fixture));
    EXPECT_EQ(cards.back().computedBindingDigest(), fixture["binding_digest"]);
    EXPECT_TRUE(cards.back().hasValidBinding());
  }
  ASSERT_EQ(oracle()["receipts"].size(), 3U);
  for (const auto& fixture : oracle()["receipts"]) {
    // The fixture names its card and its candidate by index; at() throws if either is out of
    // range.
    const auto& card = cards.at(fixture["card"].get<std::size_t>());
    MemoryDestinationSelectionDecision decision;
    // A null decision leaves `selected` empty, which is the receipt of a cancelled choice.
    if (!fixture["decision"].is_null()) decision.selected = card.candidates.at(fixture["decision"].get<std::size_t>());
    const auto receipt = MemoryDestinationSelectionReceipt::make(
        card.selectionID, Uuid::parse(fixture["presentation_id"].get<std::string>()).value(), card.bindingDigest,
        decision);
    EXPECT_EQ(receipt.receiptDigest, fixture["receipt_digest"]);
    EXPECT_TRUE(receipt.hasValidBinding(card));
  }
}

TEST(MemoryDestinationSelection, AnyChangeBreaksTheBindingAndReceiptsCheckTheirCard) {
  const MemoryDestinationSelectionCard card = cardFrom(oracle()["cards"][0]);
  // None of these changes recomputes the digest. They include the order of the candidates, a
  // single added space and a removed conversation ID.
  const std::vector<std::function<void(MemoryDestinationSelectionCard&)>> changes{
      [](auto& c) { c.candidates[1].grantGeneration -= 1; },
      [](auto& c) { c.candidates[0].remoteEgress = MemoryRemoteEgress::remoteWrite; },
      [](auto& c) { std::swap(c.candidates[0], c.candidates[1]); },
      [](auto& c) { c.exactContent += " "; },
      [](auto& c) { c.retention.humanReadable = "Forever"; },
      [](auto& c) { c.originTurn.conversationID.reset(); },
      [](auto& c) { c.privacyEpoch = 1; },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    // Each change starts from a fresh copy, so one cannot hide another.
    MemoryDestinationSelectionCard changed = card;
    changes[index](changed);
    EXPECT_FALSE(changed.hasValidBinding()) << "change " << index;
  }
  const Uuid presentation = Uuid::random();
  const auto selected = MemoryDestinationSelectionReceipt::make(card.selectionID, presentation, card.bindingDigest,
                                                                {card.candidates[1]});
  EXPECT_TRUE(selected.hasValidBinding(card));
  MemoryDestinationCandidate stale = card.candidates[1];
  // make() computes a fitting digest for this receipt; it is refused because the card holds no
  // such candidate.
  stale.grantGeneration = 7;
  EXPECT_FALSE(MemoryDestinationSelectionReceipt::make(card.selectionID, presentation, card.bindingDigest, {stale})
                   .hasValidBinding(card));
  MemoryDestinationSelectionReceipt flipped = selected;
  // The receipt digest still covers the selected candidate, so the swapped decision no longer fits
  // it.
  flipped.decision = MemoryDestinationSelectionDecision::cancelled();
  EXPECT_FALSE(flipped.hasValidBinding(card));
  // Only the selection ID is foreign here; the next check repeats the call with the card's own ID
  // and passes.
  EXPECT_FALSE(MemoryDestinationSelectionReceipt::make(Uuid::random(), presentation, card.bindingDigest, {})
                   .hasValidBinding(card));
  EXPECT_TRUE(MemoryDestinationSelectionReceipt::make(card.selectionID, presentation, card.bindingDigest, {})
                  .hasValidBinding(card));
}

TEST(MemoryDestinationSelection, CandidatesMustNotLookAlike) {
  const MemoryDestinationCandidate a{{"a", "Notes", "work"}, MemoryScope::company, MemoryRemoteEgress::none, "g", 1};
  MemoryDestinationCandidate b = a;
  // Same name, namespace and scope: the source ID alone is enough to tell the two apart.
  b.destination.sourceID = "b";
  EXPECT_TRUE(hasUniquePresentationIdentities({}));
  EXPECT_TRUE(hasUniquePresentationIdentities({a, b}));
  EXPECT_FALSE(hasUniquePresentationIdentities({a, a}));
  const std::string discriminator = memoryDestinationDiscriminator("anything");
  EXPECT_EQ(discriminator.size(), 27U);
  // The search starts at index 3, so the first three characters are not checked; the other 24 must
  // be upper-case hex digits or dashes.
  EXPECT_EQ(discriminator.find_first_not_of("0123456789ABCDEF-", 3), std::string::npos);
}

}  // namespace
}  // namespace roridud::memoryreview_test
