/*
 * Records receipts in a ledger, then asks whether it owns them for a given purpose at a given
 * time. Each call is handed its date, so expiry is tested by arithmetic on one start date, without
 * waiting. Ownership depends on three things tested here in turn: how many receipts came later,
 * how old the receipt is, and whether it matches the recorded one for that purpose.
 */
#include "delivery/AnchoredInsertionLedger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roridud {
namespace {

// Two calls with the same arguments build equal receipts, so a test can ask with a fresh copy
// instead of the object it recorded.
AnchoredInsertionReceipt receiptAt(const std::string& id, Date injectedAt) {
  return AnchoredInsertionReceipt{
      .receiptID = id,
      .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("turn-1"),
      .anchor = {"hmac-sha256:a", "hmac-sha256:w", "hmac-sha256:d", "hmac-sha256:s"},
      .injectedTextHash = "hmac-sha256:t",
      .injectedAt = injectedAt,
  };
}

constexpr Date kStart = Date::fromSinceReference(800'000'000);

TEST(AnchoredInsertionLedgerTest, KeepsTheNewest256) {
  AnchoredInsertionLedger ledger;
  // One receipt more than the ledger keeps: recording r256 pushes out r0. All share one date, so
  // the order of recording decides, not age.
  for (int index = 0; index < 257; ++index) {
    ledger.record(receiptAt("r" + std::to_string(index), kStart), AnchoredInsertionLearningEligibility::automaticCorrection,
                  kStart);
  }
  EXPECT_FALSE(ledger.owns(receiptAt("r0", kStart), AnchoredInsertionReceiptPurpose::explicitCorrection, kStart));
  // The oldest survivor, one in the middle and the newest.
  for (int index : {1, 128, 256}) {
    EXPECT_TRUE(ledger.owns(receiptAt("r" + std::to_string(index), kStart),
                            AnchoredInsertionReceiptPurpose::automaticCorrection, kStart));
  }
}

TEST(AnchoredInsertionLedgerTest, ExpiresAfter1800SecondsAndPrunesOnTheCallThatSeesIt) {
  AnchoredInsertionLedger ledger;
  const auto receipt = receiptAt("r", kStart);
  ledger.record(receipt, AnchoredInsertionLearningEligibility::automaticCorrection, kStart);
  // The limit is inclusive: at exactly 1800 seconds the receipt is still owned, a millisecond
  // later it is not.
  EXPECT_TRUE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart.adding(1800)));
  EXPECT_FALSE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart.adding(1800.001)));
  // Removed by that call: going back in time does not bring it back.
  EXPECT_FALSE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart));
  // A receipt recorded with an already old date is stored, then removed by the next call.
  ledger.record(receiptAt("old", kStart), AnchoredInsertionLearningEligibility::explicitOnly, kStart.adding(5000));
  EXPECT_FALSE(ledger.owns(receiptAt("old", kStart), AnchoredInsertionReceiptPurpose::explicitCorrection,
                           kStart.adding(5000)));
}

TEST(AnchoredInsertionLedgerTest, OwnsOnlyTheExactReceiptForItsPurpose) {
  AnchoredInsertionLedger ledger;
  const auto receipt = receiptAt("r", kStart);
  ledger.record(receipt, AnchoredInsertionLearningEligibility::explicitOnly, kStart);
  EXPECT_TRUE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart));
  EXPECT_FALSE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, kStart));

  // Each copy keeps the ID "r" and changes one other field, so a match by ID alone would fail
  // here.
  auto otherDate = receipt;
  otherDate.injectedAt = kStart.adding(0.5);
  auto otherAnchor = receipt;
  otherAnchor.anchor.documentFingerprint = "hmac-sha256:other";
  auto otherTurn = receipt;
  otherTurn.sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("turn-2");
  for (const auto& altered : {otherDate, otherAnchor, otherTurn}) {
    EXPECT_FALSE(ledger.owns(altered, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart));
  }

  // Recording again replaces the eligibility and keeps the place in the order.
  ledger.record(receiptAt("second", kStart), AnchoredInsertionLearningEligibility::automaticCorrection, kStart);
  ledger.record(receipt, AnchoredInsertionLearningEligibility::automaticCorrection, kStart);
  EXPECT_TRUE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, kStart));
  // With "r" and "second" already stored, n0 to n253 fill the 256 places and n254 pushes out the
  // oldest. Had the second recording moved "r" to the end, "second" would be gone instead.
  for (int index = 0; index < 255; ++index) {
    ledger.record(receiptAt("n" + std::to_string(index), kStart), AnchoredInsertionLearningEligibility::explicitOnly,
                  kStart);
  }
  EXPECT_FALSE(ledger.owns(receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, kStart))
      << "the replaced entry kept its first place and was evicted first";
  EXPECT_TRUE(ledger.owns(receiptAt("second", kStart), AnchoredInsertionReceiptPurpose::explicitCorrection, kStart));
}

}  // namespace
}  // namespace roridud
