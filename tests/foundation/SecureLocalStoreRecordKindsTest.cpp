/*
 * Checks the store against the real record kinds instead of the small test records. The static
 * assertions tie each kind to its table while compiling, so a wrong mapping stops the build. The
 * tests then write several records in one call, through saveAtomically for the journal and
 * commitSyncState for the sync state, and compare what is read back with the original values.
 */
#include <gtest/gtest.h>

#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/CorrectionRecord.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/ProviderCreateAttemptRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/SyncStateSnapshotRecord.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "foundation/TurnJournalRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace roridud {
namespace {

using Table = SecureLocalStoreTable;

// Every kind the store keeps is a sealed-row record of its own table; pending interactions alone pass the
// identity gate.
static_assert(secureStoreTable<VoiceConversationRecord> == Table::conversation);
static_assert(secureStoreTable<VoiceTurnRecord> == Table::turn);
static_assert(secureStoreTable<AgentTaskRecord> == Table::task);
static_assert(secureStoreTable<SessionBindingRecord> == Table::binding);
static_assert(secureStoreTable<AgentRunRecord> == Table::run);
static_assert(secureStoreTable<ProviderCreateAttemptRecord> == Table::providerCreateAttempt);
static_assert(secureStoreTable<PendingInteractionRecord> == Table::pendingInteraction);
static_assert(secureStoreTable<SpeechDeliveryRecord> == Table::speechDelivery);
static_assert(secureStoreTable<ContextRecord> == Table::context);
static_assert(secureStoreTable<CorrectionRecord> == Table::correction);
static_assert(secureStoreTable<OutboxRecord> == Table::outbox);
static_assert(secureStoreTable<TombstoneRecord> == Table::tombstone);
static_assert(secureStoreTable<SyncStateSnapshotRecord> == Table::syncState);
static_assert(secureStoreTable<TurnJournalRecord> == Table::journal);
// The gate is chosen by the record's type at compile time. The negative check beside it guards
// against a condition so wide that an ordinary kind such as context would fall under it.
static_assert(IdentityGatedRecord<PendingInteractionRecord>);
static_assert(!IdentityGatedRecord<ContextRecord>);

const OwnerID kindsOwner{"owner_a"};
// The fraction is one eighth, which a double holds exactly and which is a whole 125 milliseconds,
// so the dates can be compared for equality after a round trip.
const Date kindsT0{700'000'000.125};

// Saves a page and its meta record in one batch, then loads each by its own identifier to show
// that both were stored under the right one.
TEST(SecureLocalStoreRecordKinds, JournalPagesAndMetaAreWrittenTogether) {
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store(location.url, keys);
  const TurnJournalRecord page{"journal_page_0", kindsOwner, toBytes(R"({"entries":[],"startIndex":0})"), kindsT0, kindsT0};
  // The payload is not valid text. Its 24 bits split into the six-bit values 62, 63, 63 and 62,
  // which are precisely the two non-alphanumeric Base64 characters.
  const TurnJournalRecord meta{"journal_meta", kindsOwner, Bytes{0xfb, 0xff, 0xfe}, kindsT0, kindsT0};
  store.saveAtomically(std::vector<TurnJournalRecord>{page, meta});
  EXPECT_EQ(store.load<TurnJournalRecord>("journal_page_0", kindsOwner), page);
  // Its Base64 ("+//+") is written with escaped slashes in the sealed JSON and reads back as the same bytes.
  EXPECT_EQ(store.load<TurnJournalRecord>("journal_meta", kindsOwner), meta);
}

// Fills the record fields by name, commits three kinds in one call, and reads each back from its
// own table.
TEST(SecureLocalStoreRecordKinds, SyncStateCommitsWithItsOutboxAndTombstones) {
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store(location.url, keys);
  // The entries hold nested JSON objects, so the comparison below also covers structure inside the
  // record and not just flat fields.
  const SyncStateSnapshotRecord state{
      .storageID = "sync-state-5c1e0a4e-8f8e-4c55-9a1d-2b8e6f1f0c11",
      .ownerID = kindsOwner,
      .deviceID = "mac-1",
      .entries = {json::Value{{"key", {{"kind", "context"}, {"id", "c1"}}}, {"tombstone", {{"logicalClock", 3}}}}},
      .seenEnvelopeIDs = {"env_b", "env_a"},
      .logicalClock = 3,
      .createdAt = kindsT0,
      .updatedAt = kindsT0,
      .refusedEnvelopeIDs = {"env_c"}};
  // The raw string keeps the backslash in the envelope, and since these are bytes they must come
  // back with it. The missing next attempt has to come back as missing, too.
  const OutboxRecord outbox{.id = StableRuntimeID<OutboxRecordIDScope>("o1"),
                            .ownerID = kindsOwner,
                            .recordKind = "e2ee-folder-envelope-v1",
                            .encryptedSyncEnvelope = toBytes(R"({"ciphertext":"a\/b","header":{}})"),
                            .attemptCount = 0,
                            .nextAttemptAt = std::nullopt,
                            .createdAt = kindsT0,
                            .updatedAt = kindsT0};
  const TombstoneRecord tombstone{StableRuntimeID<TombstoneIDScope>("t1"), kindsOwner, "context", "c1", 3, kindsT0, kindsT0};
  store.commitSyncState(state, std::optional<OutboxRecord>{outbox}, std::vector<TombstoneRecord>{tombstone});
  // Comparing with a one-element vector checks content and count at once: a second row of the kind
  // would fail it as surely as a changed field.
  EXPECT_EQ(store.list<SyncStateSnapshotRecord>(kindsOwner, 10, 0), std::vector<SyncStateSnapshotRecord>{state});
  EXPECT_EQ(store.list<OutboxRecord>(kindsOwner, 10, 0), std::vector<OutboxRecord>{outbox});
  EXPECT_EQ(store.list<TombstoneRecord>(kindsOwner, 10, 0), std::vector<TombstoneRecord>{tombstone});
}

}  // namespace
}  // namespace roridud
