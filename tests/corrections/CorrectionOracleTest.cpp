/*
 * Compares identifiers, digests and canonical text made by the correction code with those printed
 * by an oracle. The oracle's output is parsed once into JSON that the tests share read-only; each
 * test takes the sections it needs, rebuilds the inputs from them and expects equal strings. Some
 * tests call the static functions directly, while others drive a CorrectionLearningEngine over an
 * in-memory store and read its snapshot. In those the order of the engine calls matters, because
 * audit events are picked out by their position.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorrectionTestSupport.hpp"
#include "foundation/LocalStoreError.hpp"
#include "support/OracleOutput.hpp"

namespace roridud {
namespace {

using testing::at;

// The local static is initialised on first use, so the oracle's output is fetched once per process
// and references into the JSON stay valid between tests. The JSON is const, so operator[] cannot
// add a missing key: every key a test names has to exist in the output.
const nlohmann::json& fixtures() {
  static const nlohmann::json parsed = nlohmann::json::parse(testing::oracleOutput(RORIDUD_CORRECTION_ORACLE, ""));
  return parsed;
}

// The optional from fromRawValue is dereferenced at once, so the fixture's scopeKind must be a raw
// value the enum knows.
CorrectionScope scopeOf(const nlohmann::json& f) {
  return {*fromRawValue<CorrectionScopeKind>(f["scopeKind"].get<std::string>()), f["scopeID"].get<std::string>()};
}

// Records the envelope the store writes, and gives it back.
class CapturingBackend final : public CorrectionRecordPersisting {
 public:
  CorrectionRecord loadCorrectionRecord(const StableRuntimeID<CorrectionRecordIDScope>&, const OwnerID&) override {
    // The interface returns a record by value, so a missing one can only be reported by throwing;
    // the visit below reports the same state by making no call.
    if (!stored) throw LocalStoreFailure(LocalStoreError::recordNotFound);
    return *stored;
  }
  void saveCorrectionRecord(const CorrectionRecord& record) override { stored = record; }
  void visitCorrectionRecords(const OwnerID&, const std::function<void(CorrectionRecord&&)>& visit) override {
    // The visitor takes an rvalue and may move from it, so it is handed a copy and stored stays
    // whole for the test to inspect.
    if (stored) visit(CorrectionRecord(*stored));
  }
  void replaceCorrectionRecords(const CorrectionRecord& record,
                                const std::vector<StableRuntimeID<CorrectionRecordIDScope>>&) override {
    // With room for one record, overwriting it is the whole replacement, and the list of removed
    // ids has nothing to act on.
    stored = record;
  }
  std::optional<CorrectionRecord> stored;
};

TEST(CorrectionOracle, DigestsAndIdentifiersMatch) {
  for (const auto& f : fixtures()["digests"]) {
    const auto owned = f["parts"].get<std::vector<std::string>>();
    EXPECT_EQ(CorrectionDigest::parts({owned.begin(), owned.end()}), f["digest"].get<std::string>()) << f.dump();
  }
  for (const auto& f : fixtures()["memories"]) {
    const auto kind = *fromRawValue<CorrectionMemoryKind>(f["kind"].get<std::string>());
    const auto cue = f["cue"].get<std::string>();
    const auto value = f["value"].get<std::string>();
    // The normalised forms are checked on their own, but syncMemoryID below is given the raw cue
    // and value, so it has to reach the oracle's id from text that was not normalised first.
    EXPECT_EQ(CorrectionLearningEngine::normalizedForMigration(cue), f["normalizedCue"].get<std::string>());
    EXPECT_EQ(CorrectionLearningEngine::normalizedForMigration(value), f["normalizedValue"].get<std::string>());
    EXPECT_EQ(CorrectionLearningEngine::syncMemoryID(kind, scopeOf(f), cue, value),
              f["syncMemoryID"].get<std::string>());
  }
  for (const auto& f : fixtures()["receipts"]) {
    std::vector<CorrectionProvenance> evidence;
    for (const auto& digest : f["evidence"]) {
      CorrectionProvenance entry;
      // Only the digest is filled in, so the expected receipt id can rest on nothing but the
      // memory id and the evidence digests, taken in fixture order.
      entry.evidenceDigest = digest.get<std::string>();
      evidence.push_back(entry);
    }
    EXPECT_EQ(CorrectionLearningEngine::memoryReceiptID(f["memoryID"].get<std::string>(), evidence),
              f["receiptID"].get<std::string>());
  }
  for (const auto& f : fixtures()["record_ids"]) {
    EXPECT_EQ(SecureCorrectionLearningStore::recordID(OwnerID(f["owner"].get<std::string>())).rawValue(),
              f["recordID"].get<std::string>());
  }
}

// Registration's own identifiers: the memory id (with the owner), the evidence digest and the audit ids of an
// accepted, a duplicate and a refused outcome.
TEST(CorrectionOracle, RegistrationWritesTheOraclesIdentifiers) {
  const auto& e = fixtures()["evidence"];
  const auto& m = fixtures()["memories"][0];
  const OwnerID owner(e["owner"].get<std::string>());
  CorrectionLearningEngine engine(owner, std::make_shared<InMemoryCorrectionLearningStore>());
  auto first = testing::spokenCorrection(e["operation"].get<std::string>(), "turn-1", e["cue"].get<std::string>(),
                                         e["value"].get<std::string>(), 10, e["receipt"].get<std::string>());
  ASSERT_NE(testing::accepted(engine.registerObservation(first)), nullptr);
  // Turn, cue, value and receipt stay the same and only the signal is new, yet the outcome is
  // DuplicateEvidence: a fresh signal id does not make the same evidence count twice.
  auto again = first;
  again.signalID = "signal-2";
  ASSERT_TRUE(std::holds_alternative<CorrectionRegistrationResult::DuplicateEvidence>(
      engine.registerObservation(again).value));
  const auto snapshot = engine.currentSnapshot();
  // The duplicate added no evidence entry, though it does add an audit event, as the count of
  // three further down shows.
  ASSERT_EQ(snapshot.evidence.size(), 1U);
  EXPECT_EQ(snapshot.evidence[0].evidenceDigest, e["digest"].get<std::string>());
  auto refused = first;
  refused.signalID = "signal-3";
  // A value in the form of a mail address is refused as sensitiveData. The refusal leaves its own
  // audit event, whose id is compared below.
  refused.preferredValue = "anna@example.org";
  ASSERT_EQ(testing::rejection(engine.registerObservation(refused)), CorrectionRejection::sensitiveData);
  ASSERT_EQ(engine.currentSnapshot().audit.size(), 3U);
  // Events stand in call order, so indexes 0, 1 and 2 belong to the accepted, the duplicate and
  // the refused registration.
  const auto audit = engine.currentSnapshot().audit;
  EXPECT_EQ(audit[0].auditID, e["audit"]["accepted"].get<std::string>());
  EXPECT_EQ(audit[1].auditID, e["audit"]["duplicate"].get<std::string>());
  EXPECT_EQ(audit[2].auditID, e["audit"]["rejected"].get<std::string>());

  // The memory id of the first fixture: same owner, and a cue and value that differ from it in spacing only.
  CorrectionLearningEngine other(OwnerID(m["owner"].get<std::string>()),
                                 std::make_shared<InMemoryCorrectionLearningStore>());
  auto observation = testing::spokenCorrection("signal-9", "turn-9", m["cue"].get<std::string>(),
                                               m["value"].get<std::string>(), 10);
  // The result is held in a local so that the memory reached through the pointer below outlives
  // this statement.
  const auto result = other.registerObservation(observation);
  const auto* memory = testing::accepted(result);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->memoryID, m["memoryID"].get<std::string>());
  EXPECT_EQ(memory->cue, m["normalizedCue"].get<std::string>());
  // This overload works from the stored memory, whose cue is already normalised, and must give the
  // id that the four-argument form gives for the same fixture from raw text.
  EXPECT_EQ(CorrectionLearningEngine::syncMemoryID(*memory), m["syncMemoryID"].get<std::string>());

}

// Migrating a schema 1 snapshot keeps its forget tombstone at index 0 and appends a barrier
// tombstone at index 1, together with one audit event. Both get derived identifiers, which is why
// they can be compared with the oracle's.
TEST(CorrectionOracle, MigrationBarrierIdentifiers) {
  const auto& f = fixtures()["migration"];
  const OwnerID owner(f["owner"].get<std::string>());
  auto legacy = testing::emptySnapshot(owner, 1);
  legacy.tombstones.push_back(testing::tombstone(owner, CorrectionTombstoneKind::memoryForget, "gone", at(5)));
  const auto migrated = CorrectionLearningEngine::migrateToCurrentSchema(legacy, owner);
  ASSERT_EQ(migrated.tombstones.size(), 2U);
  EXPECT_EQ(migrated.tombstones[1].tombstoneID, f["tombstoneID"].get<std::string>());
  EXPECT_EQ(migrated.tombstones[1].targetID, f["target"].get<std::string>());
  ASSERT_EQ(migrated.audit.size(), 1U);
  EXPECT_EQ(migrated.audit[0].auditID, f["auditID"].get<std::string>());
}

// The snapshot read from a loose text and written back through the store's envelope is the oracle's canonical
// text, byte for byte, under the oracle's digest; and it reads back equal.
TEST(CorrectionOracle, SnapshotCanonicalTextAndEnvelopeDigest) {
  const auto& f = fixtures()["snapshot"];
  const auto snapshot = decodeCorrectionSnapshot(f["input"].get<std::string>());
  const auto canonical = f["canonical"].get<std::string>();
  EXPECT_EQ(encodeCorrectionSnapshot(snapshot), canonical);

  auto backend = std::make_shared<CapturingBackend>();
  // The clock is fixed at 42. Payload and digest must still equal texts that the oracle derived
  // from the snapshot, so the time of saving may not find its way into either.
  SecureCorrectionLearningStore store(snapshot.ownerID, backend, [] { return at(42); });
  store.saveCorrectionSnapshot(snapshot);
  // Both ways of writing fill stored, so the test holds whether the store's first save goes
  // through saveCorrectionRecord or replaceCorrectionRecords.
  ASSERT_TRUE(backend->stored);
  EXPECT_EQ(std::string(backend->stored->snapshotPayload.begin(), backend->stored->snapshotPayload.end()), canonical);
  EXPECT_EQ(backend->stored->snapshotDigest, f["digest"].get<std::string>());
  EXPECT_EQ(store.loadCorrectionSnapshot(snapshot.ownerID), snapshot);
}

// What the merges of a paired device's sends write: the audit of a merged tombstone, and the local memory and audit
// of a received correction (its clock the largest, written in decimal).
TEST(CorrectionOracle, ReplicationIdentifiers) {
  const auto& f = fixtures()["replication"];
  const OwnerID owner(f["owner"].get<std::string>());
  // The engine's clock, 100,000, lies after the tombstone at 50,000 and the confirmation at
  // 90,000, so neither appears to come from the future.
  CorrectionLearningEngine engine(owner, std::make_shared<InMemoryCorrectionLearningStore>(), [] { return at(100'000); });
  auto tombstone = testing::tombstone(owner, CorrectionTombstoneKind::evidenceRetraction, "t1", at(50'000));
  // The tombstone's own id is settled first; if it differed, the comparison of the merge audit id
  // below would say nothing about the merge.
  ASSERT_EQ(tombstone.tombstoneID, f["tombstoneID"].get<std::string>());
  engine.mergeTombstones({tombstone});
  ASSERT_EQ(engine.currentSnapshot().audit.size(), 1U);
  EXPECT_EQ(engine.currentSnapshot().audit[0].auditID, f["mergeAuditID"].get<std::string>());

  ReplicatedConfirmedCorrection c;
  c.kind = CorrectionMemoryKind::lexicon;
  c.cue = f["cue"].get<std::string>();
  c.preferredValue = f["value"].get<std::string>();
  c.syncMemoryID = f["syncMemoryID"].get<std::string>();
  c.confidence = 0.95;
  // The logical clock is read as an unsigned 64-bit integer, because its largest value would
  // overflow a signed one and lose digits in a double.
  c.provenance = {.syncRecordID = f["syncRecordID"].get<std::string>(),
                  .sourceDeviceID = f["sourceDeviceID"].get<std::string>(),
                  .syncLogicalClock = f["syncLogicalClock"].get<std::uint64_t>(),
                  .sourceVersion = 1,
                  .confirmationReceiptID = f["confirmationReceiptID"].get<std::string>(),
                  .independentEvidenceCount = 3,
                  .distinctTurnCount = 3,
                  .distinctAttributionReceiptCount = 3,
                  .confirmedAt = at(90'000),
                  .sourceUpdatedAt = at(90'000),
                  .receivedAt = at(1)};
  ASSERT_EQ(engine.mergeReplicatedConfirmedCorrections({c}), 1U);
  const auto snapshot = engine.currentSnapshot();
  ASSERT_EQ(snapshot.memories.size(), 1U);
  EXPECT_EQ(snapshot.memories[0].memoryID, f["memoryID"].get<std::string>());
  // Index 0 is still the event of the tombstone merge, so the received correction's event is at
  // index 1.
  ASSERT_EQ(snapshot.audit.size(), 2U);
  EXPECT_EQ(snapshot.audit[1].operationID, f["operationID"].get<std::string>());
  EXPECT_EQ(snapshot.audit[1].auditID, f["auditID"].get<std::string>());
}

}  // namespace
}  // namespace roridud
