// Admission through the real delivery ledger over an encrypted store.
#include <gtest/gtest.h>

#include "SpeechOutputTestSupport.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/SpeechDeliveryLedger.hpp"

namespace roridud {
namespace {

class SpeechDeliveryLedgerAdmissionTest : public ::testing::Test {
 protected:
  SpeechDeliveryRecord stored(const std::string& id) {
    return store.load<SpeechDeliveryRecord>(id, OwnerID("owner_a"));
  }

  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock storeClock{Date{800'000'000.0}};
  SecureLocalStore store{location.url, keys, storeClock};
  SpeechDeliveryLedger ledger{store};
  testing::CoordinatorHarness harness{&ledger};
};

TEST_F(SpeechDeliveryLedgerAdmissionTest, ASpokenDeliveryIsReceiptedInTheStore) {
  auto announcement = testing::CoordinatorHarness::announcement("a");
  announcement.delivery = testing::deliveryRecord("d1");
  harness.coordinator->enqueueInternal(announcement);
  EXPECT_EQ(stored("d1").state, SpeechDeliveryState::rendering);
  harness.speakActive();
  EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  const auto record = stored("d1");
  EXPECT_EQ(record.state, SpeechDeliveryState::spoken);
  ASSERT_EQ(record.attempts.size(), 1u);
  EXPECT_EQ(record.attempts[0].routeDescription, "system-default-output");
  EXPECT_EQ(record.attempts[0].firstPlayedSampleHostTimeNanos, 1'000u);
}

// The ledger never replaces a stored delivery (a spoken one could otherwise be queued again): an announcement
// whose record differs from the stored one fails at admission, is not spoken, and the row stays as it was.
TEST_F(SpeechDeliveryLedgerAdmissionTest, AConflictingRecordFailsAndLeavesTheRowUnchanged) {
  ledger.enqueue(testing::deliveryRecord("d2", "The deploy started."));
  const auto before = stored("d2");
  auto announcement = testing::CoordinatorHarness::announcement("a");
  announcement.delivery = testing::deliveryRecord("d2", "The build finished.");
  harness.coordinator->enqueueInternal(announcement);
  EXPECT_EQ(harness.outcomeOf("a"), Said::failed);
  EXPECT_TRUE(harness.renderer.renderings.empty());
  EXPECT_TRUE(harness.player.played.empty());
  EXPECT_EQ(stored("d2"), before);
}

}  // namespace
}  // namespace roridud
