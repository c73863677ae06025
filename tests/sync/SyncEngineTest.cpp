#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "support/OracleOutput.hpp"
#include "support/ScopedEnvironment.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncRootKey.hpp"
#include "SyncTestSupport.hpp"

namespace roridud::sync::engine_test {
namespace {

using sync_test::FixedRootKey;
using sync_test::kOwner;
using sync_test::Mac;

template <class Body>
void expectSyncError(Body&& body, const SyncError& want) {
  try {
    body();
    ADD_FAILURE() << "no error; wanted " << want.description();
  } catch (const SyncError& error) {
    EXPECT_EQ(error, want) << error.description();
  }
}

const SyncError capacity(SyncError::Case::capacityExceeded);

using sync_test::lexicon;

SyncCorrectionTombstoneMetadata correctionTombstone(std::string id, std::uint64_t clock) {
  return {std::move(id), "operation_1", CorrectionTombstoneKind::memoryForget, "memory_1", std::nullopt, clock,
          std::nullopt, 1000};
}

TEST(SyncEngine, ConstructionChecksTheDeviceThenAdoptsItsOneStoredState) {
  Mac mac;
  for (const std::string& bad : {std::string("ab"), std::string(65, 'a'), std::string("mac/one"),
                                 std::string("mac:one"), std::string("mac one")}) {
    expectSyncError([&] { (void)mac.engine(bad); }, SyncError(SyncError::Case::invalidDeviceID));
  }
  EXPECT_TRUE(mac.store.list<SyncStateSnapshotRecord>(kOwner, 100, 0).empty());
  {
    class FailingKey final : public SyncRootKeyProviding {
      crypto::SymmetricKey loadOrCreateRootKey() override { throw local_store_key_error::keychainRead(-25293); }
    } failing;
    EXPECT_THROW(SyncEngine(kOwner, "mac-one", mac.store, failing), LocalStoreKeyFailure);
  }

  const std::string longest = std::string(60, 'M') + "-._9";
  const SyncMergedState fresh = mac.engine(longest)->snapshot();
  EXPECT_EQ(fresh.logicalClock, 0U);
  EXPECT_TRUE(fresh.entries.empty());
  EXPECT_EQ(fresh.storageID.size(), 47U);
  EXPECT_EQ(mac.engine(longest)->snapshot(), fresh);

  // Another device's state of the same owner is not this one's; two states of this device are a collision.
  const auto other = mac.engine("mac-two");
  EXPECT_NE(other->snapshot().storageID, fresh.storageID);
  auto twin = toRecord(fresh);
  twin.storageID = "sync-state-twin";
  mac.store.commitSyncState(twin, std::optional<OutboxRecord>{}, std::vector<TombstoneRecord>{});
  try {
    (void)mac.engine(longest);
    ADD_FAILURE() << "adopted one of two states";
  } catch (const LocalStoreFailure& error) {
    EXPECT_EQ(error.code(), LocalStoreError::identityCollision);
  }

  // The sync space belongs to the root key, not to the device.
  EXPECT_EQ(mac.engine("mac-three", 9)->ownerScope(), other->ownerScope());
  EXPECT_NE(mac.engine("mac-four", 10)->ownerScope(), other->ownerScope());
}

// A stored state is the engine's own writing, but read back it is checked like any input: one key twice would be
// found once by the merge and published and imported twice by the bridge.
TEST(SyncEngine, AStoredStateHoldingOneKeyTwiceIsRefused) {
  Mac mac;
  (void)mac.engine()->enqueue(lexicon("Roridud"), "lexicon-1");
  auto stored = mac.store.list<SyncStateSnapshotRecord>(kOwner, 100, 0).at(0);
  ASSERT_EQ(stored.entries.size(), 1U);
  stored.entries.push_back(stored.entries.front());
  mac.store.commitSyncState(stored, std::optional<OutboxRecord>{}, std::vector<TombstoneRecord>{});
  try {
    (void)mac.engine();
    ADD_FAILURE() << "adopted a state holding one key twice";
  } catch (const json::JsonException& error) {
    EXPECT_EQ(error.code(), json::JsonError::duplicateKey);
  }
}

TEST(SyncEngine, AnEnqueueCommitsTheStateWithOneSealedOutboxRow) {
  Mac mac;
  auto engine = mac.engine();
  const SyncRecordKey key = engine->enqueue(lexicon("Roridud"), "lexicon:1");
  EXPECT_EQ(key, (SyncRecordKey{SyncRecordKind::lexicon, "lexicon:1"}));

  const auto rows = mac.outbox();
  ASSERT_EQ(rows.size(), 1U);
  const OutboxRecord& row = rows[0];
  EXPECT_EQ(row.recordKind, "e2ee-folder-envelope-v1");
  EXPECT_EQ(row.id.rawValue().size(), 36U);
  EXPECT_EQ(row.attemptCount, 0);
  EXPECT_FALSE(row.nextAttemptAt);
  EXPECT_EQ(row.createdAt, row.updatedAt);
  const std::string text(row.encryptedSyncEnvelope.begin(), row.encryptedSyncEnvelope.end());
  const SyncEncryptedEnvelope envelope = decodeEnvelope(text);
  EXPECT_EQ(encodeEnvelope(envelope), text);
  EXPECT_EQ(envelope.header.sourceSequence, 1U);
  EXPECT_EQ(envelope.header.sourceDeviceID, "mac-one");
  EXPECT_EQ(envelope.header.createdAtMillis, millisecondsSince1970(row.createdAt));
  const SyncOperation opened = engine->keys().open(envelope);
  ASSERT_TRUE(opened.isUpsert());
  EXPECT_EQ(std::get<SyncVersionedRecord>(opened.value).payload, lexicon("Roridud"));
  EXPECT_EQ(std::get<SyncVersionedRecord>(opened.value).createdAtMillis, envelope.header.createdAtMillis);

  const SyncMergedState state = engine->snapshot();
  EXPECT_EQ(state.logicalClock, 1U);
  EXPECT_TRUE(state.seenEnvelopeIDs.contains(envelope.header.envelopeID));
  EXPECT_EQ(state.updatedAt, row.createdAt);
  ASSERT_EQ(engine->currentEntries().size(), 1U);
  EXPECT_EQ(engine->currentEntries()[0].record, std::get<SyncVersionedRecord>(opened.value));
  // What was committed is what a later engine adopts.
  EXPECT_EQ(mac.engine()->snapshot(), state);

  engine->enqueue(lexicon("RoriDud"), "lexicon:1");
  EXPECT_EQ(engine->snapshot().logicalClock, 2U);
  EXPECT_EQ(engine->currentEntries()[0].record->logicalClock, 2U);
  EXPECT_EQ(mac.outbox().size(), 2U);
}

// The rows the engine leaves for the folder, opened by the independent oracle under its root key: the envelope and
// the operation inside are their canonical texts, byte for byte.
TEST(SyncEngine, TheOracleOpensWhatTheEngineQueues) {
  Mac mac;
  auto engine = mac.engineWithKey("mac-one.local_1", *hex::decode(nlohmann::json::parse(
                                                         testing::oracleOutput(RORIDUD_SYNC_ORACLE, ""))["root_key"]
                                                         .get<std::string>()));
  engine->enqueue(lexicon("Rori/dud \u00e9"), "lexicon:1");
  engine->deleteRecord(SyncRecordKind::correction, "correction-tombstone:tomb_1", correctionTombstone("tomb_1", 3));
  const auto rows = mac.outbox();
  const auto entries = engine->currentEntries();  // the correction entry sorts first
  ASSERT_EQ(rows.size(), 2U);
  ASSERT_EQ(entries.size(), 2U);
  const std::vector<std::string> expected = {encodeOperation({*entries[1].record}),
                                             encodeOperation({*entries[0].tombstone})};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string text(rows[i].encryptedSyncEnvelope.begin(), rows[i].encryptedSyncEnvelope.end());
    EXPECT_EQ(testing::oracleOutput(RORIDUD_SYNC_ORACLE, "open " + base64::encode(asBytes(text))), expected[i]);
  }
}

TEST(SyncEngine, RefusalsAndFailedCommitsChangeNothing) {
  Mac mac;
  auto engine = mac.engine();
  expectSyncError([&] { engine->enqueue(lexicon("Roridud"), "lexicon/1"); }, SyncError(SyncError::Case::invalidRecordID));
  expectSyncError([&] { engine->enqueue(lexicon("see /Users/me/notes"), "lexicon:1"); },
                  SyncError(SyncError::Case::prohibitedContent));

  const SyncEventPayload event{SyncEventType::completed, "done", 5};
  engine->enqueue({event}, "event:1");
  expectSyncError([&] { engine->enqueue({event}, "event:1"); }, SyncError(SyncError::Case::appendOnlyConflict));

  engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:gone", std::nullopt);
  expectSyncError([&] { engine->enqueue(lexicon("Roridud"), "lexicon:gone"); },
                  SyncError(SyncError::Case::tombstonedRecord));
  // Received from another device, an upsert of the deleted key merges without a change.
  SyncMergedState state = engine->snapshot();
  const SyncVersionedRecord late{{SyncRecordKind::lexicon, "lexicon:gone"}, "mac-two", 99, lexicon("x"), 1};
  EXPECT_FALSE(SyncEngine::merge({late}, state));
  EXPECT_EQ(state, engine->snapshot());

  const SyncMergedState before = engine->snapshot();
  const std::size_t rowsBefore = mac.outbox().size();
  mac.refuseWritesTo("Outbox");
  EXPECT_THROW(engine->enqueue(lexicon("Roridud"), "lexicon:2"), LocalStoreFailure);
  mac.refuseWritesTo("Tombstone");
  EXPECT_THROW(engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:3", std::nullopt), LocalStoreFailure);
  EXPECT_EQ(engine->snapshot(), before);
  EXPECT_FALSE(engine->isTombstoned(SyncRecordKind::lexicon, "lexicon:3"));
  EXPECT_EQ(mac.outbox().size(), rowsBefore);
  EXPECT_EQ(mac.engine()->snapshot(), before);  // the state row was rolled back with the rest
}

// Operations of one engine never overlap: callers on several threads each get a clock of their own, and every
// operation's state, row and clock are kept.
TEST(SyncEngine, OperationsFromSeveralThreadsTakeTurns) {
  Mac mac;
  auto engine = mac.engine();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&engine, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string id = "lexicon:" + std::to_string(t) + "-" + std::to_string(i);
        if (i == 3) {
          engine->deleteRecord(SyncRecordKind::lexicon, id, std::nullopt);
        } else {
          engine->enqueue(lexicon("Roridud"), id);
        }
        (void)engine->currentEntries();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const SyncMergedState state = engine->snapshot();
  EXPECT_EQ(state.logicalClock, 12U);
  EXPECT_EQ(state.entries.size(), 12U);
  EXPECT_EQ(state.seenEnvelopeIDs.size(), 12U);
  std::set<std::uint64_t> clocks;
  for (const auto& entry : state.entries) clocks.insert(entry.record ? entry.record->logicalClock : entry.tombstone->logicalClock);
  EXPECT_EQ(clocks.size(), 12U);
  EXPECT_EQ(mac.outbox().size(), 12U);
  EXPECT_EQ(mac.engine()->snapshot(), state);
}

TEST(SyncEngine, AThousandPendingEnvelopesStopLocalOperations) {
  Mac mac;
  auto engine = mac.engine();
  std::vector<OutboxRecord> rows;
  for (int i = 0; i < 1'004; ++i) {
    // Rows of other kinds belong to other parts of the program and do not count.
    rows.push_back({StableRuntimeID<OutboxRecordIDScope>("row-" + std::to_string(i)), kOwner,
                    i < 999 ? "e2ee-folder-envelope-v1" : "memory-proposal", Bytes{1}, 0, std::nullopt, Date{}, Date{}});
  }
  mac.store.saveAtomically(rows);
  engine->enqueue(lexicon("Roridud"), "lexicon:1");
  const SyncMergedState full = engine->snapshot();
  expectSyncError([&] { engine->enqueue(lexicon("Roridud"), "lexicon:2"); }, capacity);
  expectSyncError([&] { engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:1", std::nullopt); }, capacity);
  EXPECT_EQ(engine->snapshot(), full);
  EXPECT_EQ(mac.outbox().size(), 1'005U);
}

TEST(SyncEngine, DeletionsAreCheckedInOrder) {
  Mac mac;
  auto engine = mac.engine();
  const auto metadata = correctionTombstone("tomb_1", 3);
  const SyncError badID(SyncError::Case::invalidRecordID);
  struct Case {
    SyncRecordKind kind;
    std::string recordID;
    std::optional<SyncCorrectionTombstoneMetadata> metadata;
    SyncError want;
  };
  const std::vector<Case> cases = {
      {SyncRecordKind::correction, "", std::nullopt, badID},
      {SyncRecordKind::event, std::string(129, 'e'), std::nullopt, badID},
      {SyncRecordKind::event, "event:1", std::nullopt, SyncError(SyncError::Case::appendOnlyConflict)},
      {SyncRecordKind::fact, "fact:AKIAIOSFODNN7EXAMPLE", std::nullopt, SyncError(SyncError::Case::prohibitedContent)},
      {SyncRecordKind::correction, "correction-tombstone:tomb_1", std::nullopt,
       SyncError::invalidPayload("correction deletion requires metadata")},
      {SyncRecordKind::correction, "correction-tombstone:tomb_1", correctionTombstone("tomb_1", 0),
       SyncError::invalidPayload("invalid correction tombstone")},
      {SyncRecordKind::correction, "correction-tombstone:tomb_2", metadata,
       SyncError::invalidPayload("correction tombstone identity mismatch")},
      {SyncRecordKind::fact, "fact:1", metadata, SyncError::invalidPayload("unexpected correction tombstone metadata")},
  };
  for (const auto& c : cases) {
    expectSyncError([&] { engine->deleteRecord(c.kind, c.recordID, c.metadata); }, c.want);
  }
  EXPECT_TRUE(engine->currentEntries().empty());
  EXPECT_TRUE(mac.outbox().empty());
  engine->deleteRecord(SyncRecordKind::correction, "correction-tombstone:tomb_1", metadata);
  EXPECT_TRUE(engine->isTombstoned(SyncRecordKind::correction, "correction-tombstone:tomb_1"));
}

TEST(SyncEngine, ADeletionLeavesOneTombstoneEntryAndOneDurableRowPerKey) {
  Mac mac;
  auto engine = mac.engine();
  engine->enqueue(lexicon("Roridud"), "lexicon:kept");
  engine->enqueue(lexicon("Roridud"), "lexicon:1");
  engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:1", std::nullopt);
  engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:1", std::nullopt);
  EXPECT_TRUE(engine->isTombstoned(SyncRecordKind::lexicon, "lexicon:1"));
  EXPECT_FALSE(engine->isTombstoned(SyncRecordKind::lexicon, "lexicon:kept"));
  EXPECT_FALSE(engine->isTombstoned(SyncRecordKind::lexicon, "lexicon:never"));
  EXPECT_FALSE(engine->isTombstoned(SyncRecordKind::fact, "lexicon:1"));

  const auto entries = engine->currentEntries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_FALSE(entries[0].record);
  EXPECT_EQ(entries[0].tombstone->logicalClock, 4U);
  EXPECT_EQ(mac.outbox().size(), 4U);

  const SyncRecordKey key{SyncRecordKind::lexicon, "lexicon:1"};
  const std::string id = engine->tombstoneID(key);
  EXPECT_EQ(id.size(), 37U);
  EXPECT_EQ(id.rfind("sync-", 0), 0U);
  EXPECT_EQ(mac.engine("mac-two")->tombstoneID(key), id);
  EXPECT_NE(mac.engine("mac-three", 10)->tombstoneID(key), id);
  const auto rows = mac.store.list<TombstoneRecord>(kOwner, 100, 0);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].id.rawValue(), id);
  EXPECT_EQ(rows[0].deletedRecordKind, "lexicon");
  EXPECT_EQ(rows[0].deletedRecordID, "lexicon:1");
  EXPECT_EQ(rows[0].logicalClock, 4U);
  EXPECT_EQ(rows[0].createdAt, engine->snapshot().updatedAt);
}

TEST(SyncEngine, CorrectionTombstonesComeByClockThenIdentifier) {
  Mac mac;
  auto engine = mac.engine();
  for (const auto& [id, clock] : {std::pair{"b", 5}, std::pair{"a", 3}, std::pair{"a2", 5}}) {
    engine->deleteRecord(SyncRecordKind::correction, std::string("correction-tombstone:") + id,
                         correctionTombstone(id, clock));
  }
  engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:1", std::nullopt);
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& t : engine->correctionTombstones()) order.emplace_back(t.correctionLogicalClock, t.tombstoneID);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "a"}, {5, "a2"}, {5, "b"}}));
}

// Two devices of one root key publish upserts and deletions of a few shared keys, their clocks colliding as they
// do between devices that have not yet met. Each device then takes in every envelope of both, in many random
// orders (its own come back as well, and change nothing): every order on either device ends in the same entries.
TEST(SyncEngine, TwoDevicesFedTheSameEnvelopesInAnyOrderMergeAlike) {
  std::mt19937_64 choose(17);
  for (int round = 0; round < 8; ++round) {
    Mac one;
    Mac two;
    std::vector<std::unique_ptr<SyncEngine>> engines;
    engines.push_back(one.engine("mac-one"));
    engines.push_back(two.engine("mac-two"));
    for (int i = 0; i < 16; ++i) {
      SyncEngine& engine = *engines[choose() % 2];
      const std::string id = "lexicon:" + std::to_string(choose() % 4);
      try {
        if (choose() % 5 == 0) {
          engine.deleteRecord(SyncRecordKind::lexicon, id, std::nullopt);
        } else {
          engine.enqueue(lexicon("v" + std::to_string(choose() % 3)), id);
        }
      } catch (const SyncError& error) {
        ASSERT_EQ(error, SyncError(SyncError::Case::tombstonedRecord));
      }
    }
    std::vector<std::string> envelopes;
    for (Mac* mac : {&one, &two}) {
      for (const auto& row : mac->outbox()) {
        envelopes.emplace_back(row.encryptedSyncEnvelope.begin(), row.encryptedSyncEnvelope.end());
      }
    }
    std::optional<std::vector<SyncMergedEntry>> agreed;
    for (int order = 0; order < 10; ++order) {
      for (const auto& engine : engines) {
        std::shuffle(envelopes.begin(), envelopes.end(), choose);
        SyncMergedState state = engine->snapshot();
        for (const auto& text : envelopes) (void)SyncEngine::merge(engine->keys().open(decodeEnvelope(text)), state);
        for (const auto& entry : state.entries) EXPECT_NE(entry.record.has_value(), entry.tombstone.has_value());
        if (!agreed) agreed = state.entries;
        EXPECT_EQ(state.entries, *agreed) << "round " << round << ", order " << order;
      }
    }
  }
}

}  // namespace
}  // namespace roridud::sync::engine_test
