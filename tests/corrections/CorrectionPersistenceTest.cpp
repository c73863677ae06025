/*
 * Runs the secured correction store on a real encrypted database in a temporary folder and checks
 * what it writes, what it refuses and what a new launch finds. Engines save through
 * SecureCorrectionLearningStore, which keeps a base snapshot plus numbered change records in a
 * backend over SecureLocalStore. Tests put a counting backend in between, or write records
 * straight to the backend to create states that ordinary saves do not produce. Opening another
 * store and engine on the same database plays the part of a launch, and the closing tests kill a
 * child process while it saves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "CorrectionTestSupport.hpp"
#include "base/Bytes.hpp"
#include "base/Sha256Hex.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "support/KilledChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using Code = CorrectionPersistenceErrorCode;

// The key is the same on every call, so each SecureLocalStore opened with a StoreKeys can read
// what another one wrote. The kill loop depends on this: child and parent each make their own
// StoreKeys for one database.
class StoreKeys final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

// Member order matters. Members are initialised from top to bottom, so the folder exists before
// url is built and url and keys exist before the store opens; they are destroyed in reverse, so
// the store closes before its keys and its folder go away.
struct EncryptedStore {
  testing::TemporaryDirectory folder;
  StoreKeys keys;
  std::filesystem::path url = folder.path() / "runtime.sqlite3";
  std::unique_ptr<SecureLocalStore> store = std::make_unique<SecureLocalStore>(url, keys);
};

// Passes only if body throws a CorrectionPersistenceError equal to the given code and number. The
// number carries the detail of some codes, such as the refused schema or the payload size, and is
// 0 for the rest. An exception of another type is not caught here and fails the test through
// GoogleTest.
template <class Body>
void expectPersistenceError(Body&& body, Code code, std::int64_t number = 0) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const CorrectionPersistenceError& error) {
    EXPECT_EQ(error, CorrectionPersistenceError(code, number)) << error.what();
  }
}

TEST(CorrectionPersistence, OneSealedEnvelopePerOwnerKeepsItsFirstCreationTime) {
  EncryptedStore encrypted;
  double clock = 100;
  // The lambda captures clock by reference, so assigning to the local variable moves the store's
  // time between two saves.
  SecureCorrectionLearningStore store(kOwner, *encrypted.store, [&] { return at(clock); });
  // An owner without a record is an ordinary state and gives an empty optional, not an error.
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), std::nullopt);

  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(CorrectionMemory{});
  snapshot.memories[0].ownerID = kOwner;
  snapshot.memories[0].cue = "a/b";
  store.saveCorrectionSnapshot(snapshot);
  clock = 200;
  // The snapshot is unchanged and only the time has moved, so the envelope must show creation at
  // 100 and update at 200.
  store.saveCorrectionSnapshot(snapshot);
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), snapshot);

  const auto id = SecureCorrectionLearningStore::recordID(kOwner);
  // The prefix takes 20 characters and leaves 64, the length of a SHA-256 in hex. The digest of 71
  // characters below is the 7 of "sha256:" plus the same 64.
  EXPECT_EQ(id.rawValue().size(), 84U);
  EXPECT_EQ(id.rawValue().rfind("correction_snapshot_", 0), 0U);
  EXPECT_NE(id, SecureCorrectionLearningStore::recordID(OwnerID("owner-2")));
  const auto envelope = encrypted.store->load<CorrectionRecord>(id.rawValue(), kOwner);
  EXPECT_EQ(envelope.envelopeSchemaVersion, 1);
  EXPECT_EQ(envelope.snapshotDigest.size(), 71U);
  EXPECT_EQ(envelope.createdAt, at(100));
  EXPECT_EQ(envelope.updatedAt, at(200));
  const std::string payload(envelope.snapshotPayload.begin(), envelope.snapshotPayload.end());
  // JSON allows a slash both plain and escaped, but the digest covers the payload's bytes. A
  // serializer that wrote the plain form would produce another digest for the same snapshot.
  EXPECT_NE(payload.find(R"("cue":"a\/b")"), std::string::npos);

  // Another owner's store neither reads nor writes this owner's envelope.
  SecureCorrectionLearningStore other(OwnerID("owner-2"), *encrypted.store);
  // Both stores use one database and one key, so decryption would succeed; it is the comparison of
  // owners that refuses, by the requested owner on load and by the snapshot's owner on save.
  expectPersistenceError([&] { (void)other.loadCorrectionSnapshot(kOwner); }, Code::ownerMismatch);
  expectPersistenceError([&] { other.saveCorrectionSnapshot(snapshot); }, Code::ownerMismatch);
  EXPECT_EQ(other.loadCorrectionSnapshot(OwnerID("owner-2")), std::nullopt);
}

TEST(CorrectionPersistence, SchemaSizeAndDigestAreCheckedBeforeAnythingIsTrusted) {
  EncryptedStore encrypted;
  SecureCorrectionLearningStore store(kOwner, *encrypted.store);
  // An older schema is refused just as a newer one is, so a schema 1 snapshot has to be migrated
  // before it can be saved. The empty load after the loop shows that neither refusal left a
  // record.
  for (const std::int64_t schema : {1, 3}) {
    expectPersistenceError([&] { store.saveCorrectionSnapshot(testing::emptySnapshot(kOwner, schema)); },
                           Code::unsupportedSnapshotSchema, schema);
  }
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), std::nullopt);

  // A payload of exactly the bound is kept; one byte more is refused and leaves the stored one alone.
  auto snapshot = testing::emptySnapshot();
  snapshot.audit.push_back(CorrectionAuditEvent{});
  snapshot.audit[0].ownerID = kOwner;
  // The size is measured before the reason is filled in, and each 'x' then adds exactly one byte
  // because it needs no escaping. The payload therefore ends at the bound of 8,388,608 bytes, and
  // one more 'x' gives the 8,388,609 reported below.
  const auto base = encodeCorrectionSnapshot(snapshot).size();
  snapshot.audit[0].reasonCode = std::string(SecureCorrectionLearningStore::maximumPayloadBytes - base, 'x');
  store.saveCorrectionSnapshot(snapshot);
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), snapshot);
  auto oversized = snapshot;
  oversized.audit[0].reasonCode += "x";
  expectPersistenceError([&] { store.saveCorrectionSnapshot(oversized); }, Code::payloadTooLarge, 8'388'609);
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), snapshot);

  // Envelopes rewritten behind the store's back (sealed again by the store, so only our checks can tell).
  SecureLocalCorrectionRecordBackend backend(*encrypted.store);
  const auto id = SecureCorrectionLearningStore::recordID(kOwner);
  const auto stored = backend.loadCorrectionRecord(id, kOwner);
  // Each rewrite starts from the untouched copy in stored, so the changes do not add up from case
  // to case. That copy's payload is exactly as long as the bound, so a single added byte makes it
  // too large.
  const auto rewrite = [&](const std::function<void(CorrectionRecord&)>& change) {
    auto record = stored;
    change(record);
    backend.saveCorrectionRecord(record);
  };
  // Flipping one bit keeps the length, so schema and size still pass and only the digest can give
  // the change away.
  rewrite([](auto& r) { r.snapshotPayload[10] ^= 1; });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::payloadDigestMismatch);
  // This envelope has a wrong schema, a payload one byte too long and a digest that no longer
  // fits. The schema error is the one reported, so the schema is checked first.
  rewrite([](auto& r) { r.envelopeSchemaVersion = 2; r.snapshotPayload.push_back('x'); });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::unsupportedEnvelopeSchema, 2);
  // Here both size and digest are wrong and the size is reported, so an oversized payload is
  // turned away before its digest is compared.
  rewrite([](auto& r) { r.snapshotPayload.push_back(' '); });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::payloadTooLarge, 8'388'609);
}

// --- Saving changes, and staying below the bound ------------------------------------------------------------

// The encrypted store's backend, counting what the envelope store asks of it.
class CountingBackend final : public CorrectionRecordPersisting {
 public:
  explicit CountingBackend(SecureLocalStore& store) : inner(store) {}
  CorrectionRecord loadCorrectionRecord(const StableRuntimeID<CorrectionRecordIDScope>& id,
                                        const OwnerID& owner) override {
    ++reads;
    return inner.loadCorrectionRecord(id, owner);
  }
  void saveCorrectionRecord(const CorrectionRecord& record) override {
    // Only single-record saves are measured. A whole write carries the full snapshot and would
    // hide the size of the change records, which is what the test limits.
    largestWrite = std::max(largestWrite, record.snapshotPayload.size());
    ++changeWrites;
    inner.saveCorrectionRecord(record);
  }
  void visitCorrectionRecords(const OwnerID& owner, const std::function<void(CorrectionRecord&&)>& visit) override {
    ++reads;
    inner.visitCorrectionRecords(owner, visit);
  }
  void replaceCorrectionRecords(const CorrectionRecord& record,
                                const std::vector<StableRuntimeID<CorrectionRecordIDScope>>& removed) override {
    ++wholeWrites;
    inner.replaceCorrectionRecords(record, removed);
  }
  SecureLocalCorrectionRecordBackend inner;
  // Counts calls, not rows: a visit over many records adds one, just as a single load does.
  int reads = 0;
  int changeWrites = 0;
  // Calls that store one record and remove the listed ones with it, which is how waiting changes
  // are folded into a new base.
  int wholeWrites = 0;
  std::size_t largestWrite = 0;
};

// What a fresh launch reads back.
CorrectionLearningSnapshot reopened(SecureLocalStore& store) {
  return CorrectionLearningEngine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, store))
      .currentSnapshot();
}

// Counts the owner's base record and any change records still waiting, so a result of 1 means that
// nothing waits.
std::size_t storedRows(SecureLocalStore& store) {
  std::size_t rows = 0;
  SecureLocalCorrectionRecordBackend(store).visitCorrectionRecords(kOwner, [&](CorrectionRecord&&) { ++rows; });
  return rows;
}

// A registration writes its change alone, whatever the engine already learned, and never reads back what this
// process wrote; a launch applies the changes and finds exactly what the engine held; once enough changes wait,
// one whole write replaces them.
TEST(CorrectionPersistence, RegistrationsSaveTheirChangeAloneAndALaunchFindsThemAll) {
  EncryptedStore encrypted;
  auto learned = testing::emptySnapshot();
  // The barrier at 5 is what later blocks s5, observed at 4; the other steps lie after it.
  learned.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::personalizationClear, "owner",
                                                  at(5), at(5)));
  // This retraction names a signal that has not been registered yet. When it arrives as the last
  // step, its evidence is already withdrawn.
  learned.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::evidenceRetraction, "retracted", at(6)));
  // The starting snapshot is saved by a store of its own, outside the counting backend, so the
  // counters start at zero and the single read counted below is the engine's launch.
  SecureCorrectionLearningStore(kOwner, *encrypted.store).saveCorrectionSnapshot(learned);
  auto backend = std::make_shared<CountingBackend>(*encrypted.store);
  CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, backend));
  EXPECT_EQ(backend->reads, 1);

  struct Step {
    CorrectionObservation observation;
    std::string outcome;
  };
  // Folds a result into one word so that the table can hold a single expectation: the memory's
  // stage if accepted, the reason if refused. No step expects "other", so an unforeseen kind of
  // result fails.
  const auto outcome = [](const CorrectionRegistrationResult& result) -> std::string {
    if (const auto* memory = testing::accepted(result)) return std::string(rawValue(memory->stage));
    if (const auto reason = testing::rejection(result)) return std::string(rawValue(*reason));
    return std::holds_alternative<CorrectionRegistrationResult::DuplicateEvidence>(result.value) ? "duplicate" : "other";
  };
  auto second = testing::spokenCorrection("s2", "turn-2", "teh", "the", 20);
  auto sameTurn = second;
  sameTurn.signalID = "s2-again";
  auto malformed = testing::spokenCorrection("s6", "turn-6", "teh", "the", 60);
  malformed.cue.clear();
  // s1, s2 and s3 come from three turns and climb from oneShot through candidate to promoted; the
  // repeat of s2 in between does not count. s4 has only one piece of evidence but is a candidate
  // at once, because a contested cue holds its memories at that stage.
  for (const Step& step : std::vector<Step>{
           {testing::spokenCorrection("s1", "turn-1", "teh", "the", 10), "oneShot"},
           {second, "candidate"},
           {sameTurn, "duplicate"},
           {testing::spokenCorrection("s3", "turn-3", "teh", "the", 30), "promoted"},
           // A competing correction of the same cue rewrites both memories of the group.
           {testing::spokenCorrection("s4", "turn-4", "teh", "ten", 40), "candidate"},
           {testing::spokenCorrection("s5", "turn-5", "adn", "and", 4), "blockedByTombstone"},
           {malformed, "emptyOrOversized"},
           // Recorded, but supports nothing: the memory it made is removed again.
           {testing::spokenCorrection("retracted", "turn-7", "recieve", "receive", 70), "noAttributedChange"},
       }) {
    EXPECT_EQ(outcome(engine.registerObservation(step.observation)), step.outcome) << step.observation.signalID;
    // Compared after every step, refusals and the duplicate included, so a change record that left
    // out an audit event or a removed memory would show at the step that caused it.
    EXPECT_EQ(reopened(*encrypted.store), engine.currentSnapshot()) << step.observation.signalID;
  }
  EXPECT_EQ(backend->reads, 1) << "a save read back what this process wrote";
  EXPECT_EQ(backend->wholeWrites, 0);
  EXPECT_LT(backend->largestWrite, 8'192U);

  // The 1,024 changes that may wait, then one whole write that replaces them.
  for (std::size_t i = 0; backend->wholeWrites == 0; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_NE(testing::accepted(engine.registerObservation(
                  testing::spokenCorrection("bulk-" + n, "bulk-turn-" + n, "cue" + n, "value" + n, 100.0 + static_cast<double>(i)))),
              nullptr);
    // Stops the test if the whole write never comes, where the loop would otherwise go on without
    // end.
    ASSERT_LE(i, SecureCorrectionLearningStore::maximumChanges);
  }
  // The replacement has to remove the change records along with writing the new base; any left
  // over would be counted here.
  EXPECT_EQ(storedRows(*encrypted.store), 1U);
  EXPECT_EQ(reopened(*encrypted.store), engine.currentSnapshot());
  EXPECT_EQ(backend->reads, 1);
}

// A change that does not follow the stored snapshot cannot be applied: the launch refuses it as it refuses a
// broken digest, and learning stays off instead of starting from something else.
TEST(CorrectionPersistence, AChangeThatDoesNotFollowTheStoredSnapshotRefusesTheLoad) {
  struct Case {
    std::string name;
    // The number written inside the change's text, as opposed to storedAs, the number its record
    // id is made from.
    std::uint64_t number;
    std::uint64_t storedAs;
    // Whether the change names the digest of the snapshot that is really stored, or one that
    // belongs to no stored snapshot.
    bool sameBase;
  };
  // A change that follows would be number 1, stored as 1, on the same base. The first case names
  // another base, the second is number 2 with no number 1 before it, and the third says 1 in its
  // text while filed under 3.
  for (const Case& c : std::vector<Case>{{"another snapshot's", 1, 1, false},
                                         {"a gap before it", 2, 2, true},
                                         {"under another number", 1, 3, true}}) {
    EncryptedStore encrypted;
    SecureCorrectionLearningStore store(kOwner, *encrypted.store);
    const auto base = testing::emptySnapshot();
    store.saveCorrectionSnapshot(base);
    auto changed = base;
    changed.audit.push_back(CorrectionAuditEvent{});
    changed.audit[0].ownerID = kOwner;
    SecureLocalCorrectionRecordBackend backend(*encrypted.store);
    const auto stored = backend.loadCorrectionRecord(SecureCorrectionLearningStore::recordID(kOwner), kOwner);
    // The base has no evidence or audit events, so 0 marks the added event as the first new one,
    // and the empty memoryIDs says that no memory changed.
    const std::string text = SecureCorrectionLearningStore::encodeChange(
        changed, {.firstNewEvidence = 0, .firstNewAudit = 0, .memoryIDs = {}},
        c.sameBase ? stored.snapshotDigest : "sha256:" + std::string(64, '0'), c.number);
    const Bytes payload(text.begin(), text.end());
    // The digest is computed from the very payload being stored. The expected error is also used
    // for broken digests, so a wrong digest here would make the case pass without the order of
    // changes being looked at.
    backend.saveCorrectionRecord({.id = SecureCorrectionLearningStore::changeRecordID(kOwner, c.storedAs),
                                  .ownerID = kOwner,
                                  .envelopeSchemaVersion = 1,
                                  .snapshotPayload = payload,
                                  .snapshotDigest = "sha256:" + crypto::sha256Hex(ByteView(payload)),
                                  .createdAt = at(1),
                                  .updatedAt = at(1)});
    // Loads through a new store, since the one above has already saved and may know the snapshot
    // without reading the records.
    expectPersistenceError([&] { (void)SecureCorrectionLearningStore(kOwner, *encrypted.store).loadCorrectionSnapshot(kOwner); },
                           Code::payloadDigestMismatch);
    SCOPED_TRACE(c.name);
  }
}

// A memory whose text takes `bytes` of the snapshot's stored text (near enough), learned at `when`.
CorrectionMemory paddedMemory(const std::string& id, CorrectionEvidenceStage stage, double when, std::size_t bytes) {
  CorrectionMemory memory;
  memory.memoryID = id;
  memory.ownerID = kOwner;
  memory.cue = "cue " + id;
  memory.preferredValue = "value " + id;
  memory.stage = stage;
  memory.why = std::string(bytes, 'w');
  memory.receipt.lastEvidenceAt = at(when);
  memory.createdAt = memory.updatedAt = memory.validAt = at(when);
  return memory;
}

// Years of corrections fill the snapshot up to its bound: the next correction is still learned, because what the
// learning rules value least goes first (what supports nothing, then the oldest unconfirmed one-shot memories),
// the log says so, and what is stored stays well below the bound.
TEST(CorrectionPersistence, NearTheBoundTheLeastValuedLearningIsRetiredAndLearningGoesOn) {
  EncryptedStore encrypted;
  // Ten pads are used: one refusal, three memories meant to stay and six one-shots. They take
  // 8,000,000 of the 8,388,608 bytes and leave 388,608 for the other fields and the final filling.
  constexpr std::size_t kPad = 800'000;
  auto full = testing::emptySnapshot();
  // Ties one evidence entry and one audit event to the memory through a shared signal, so that
  // retiring the memory has records to take along. The memory is moved last because both entries
  // read its id and its evidence time.
  const auto learn = [&](CorrectionMemory memory) {
    const std::string signal = "signal-" + memory.memoryID;
    full.evidence.push_back({.signalID = signal,
                             .memoryID = memory.memoryID,
                             .sourceTurnID = VoiceTurnID("turn-" + memory.memoryID),
                             .receiptID = "receipt-" + memory.memoryID,
                             .sourceKind = CorrectionEvidenceSourceKind::explicitPriorTurnCorrection,
                             .evidenceDigest = "sha256:" + std::string(64, 'a'),
                             .occurredAt = memory.receipt.lastEvidenceAt,
                             .retractedAt = std::nullopt});
    full.audit.push_back({.auditID = "audit-" + signal,
                          .ownerID = kOwner,
                          .operationID = signal,
                          .signalID = signal,
                          .sourceTurnID = std::nullopt,
                          .action = CorrectionAuditAction::accepted,
                          .reasonCode = "attributed_correction",
                          .occurredAt = memory.receipt.lastEvidenceAt});
    full.memories.push_back(std::move(memory));
  };
  // A refusal long ago: its audit event supports nothing.
  full.audit.push_back({.auditID = "audit-refused",
                        .ownerID = kOwner,
                        .operationID = "refused",
                        .signalID = "refused",
                        .sourceTurnID = std::nullopt,
                        .action = CorrectionAuditAction::rejected,
                        .reasonCode = std::string(kPad, 'r'),
                        .occurredAt = at(1)});
  learn(paddedMemory("promoted-old", CorrectionEvidenceStage::promoted, 2, kPad));
  // Older than all six plain one-shots and at the same stage, but confirmed by a paired device. It
  // is there to show that such a memory is not taken for an unconfirmed one.
  auto confirmed = paddedMemory("confirmed-old", CorrectionEvidenceStage::oneShot, 3, kPad);
  confirmed.replicatedConfirmation = CorrectionReplicationProvenance{};
  learn(confirmed);
  learn(paddedMemory("candidate-old", CorrectionEvidenceStage::candidate, 4, kPad));
  // The times run from 11 to 16, so one-shot-1 is the oldest and the first of these to go.
  for (int i = 1; i <= 6; ++i) {
    learn(paddedMemory("one-shot-" + std::to_string(i), CorrectionEvidenceStage::oneShot, 10 + i, kPad));
  }
  // Filled to 500 bytes below the bound.
  full.memories.back().why += std::string(
      SecureCorrectionLearningStore::maximumPayloadBytes - 500 - encodeCorrectionSnapshot(full).size(), 'w');
  SecureCorrectionLearningStore(kOwner, *encrypted.store).saveCorrectionSnapshot(full);

  std::vector<std::string> logged;
  CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, *encrypted.store), {},
                                  [&](std::string_view line) { logged.emplace_back(line); });
  const auto result = engine.registerObservation(testing::spokenCorrection("s-new", "turn-new", "teh", "the", 100));
  ASSERT_NE(testing::accepted(result), nullptr);

  const auto kept = engine.currentSnapshot();
  std::vector<std::string> memories;
  for (const auto& memory : kept.memories) memories.push_back(memory.memoryID);
  // The refusal and two one-shots free about 2,400,000 bytes, leaving some 5,990,000, which is
  // within retireTo. Retiring stops there, so one-shot-3 stays; the survivors keep their order and
  // the new memory comes last.
  EXPECT_EQ(memories, (std::vector<std::string>{"promoted-old", "confirmed-old", "candidate-old", "one-shot-3",
                                                "one-shot-4", "one-shot-5", "one-shot-6",
                                                testing::accepted(result)->memoryID}));
  // Signals of evidence and audit are gathered in one set, so a retired signal has to be missing
  // from both.
  std::set<std::string> signals;
  for (const auto& entry : kept.evidence) signals.insert(entry.signalID);
  for (const auto& event : kept.audit) signals.insert(event.signalID.value_or(""));
  for (const std::string gone : {"refused", "signal-one-shot-1", "signal-one-shot-2"}) EXPECT_FALSE(signals.contains(gone)) << gone;
  EXPECT_TRUE(signals.contains("signal-one-shot-3"));
  EXPECT_EQ(kept.tombstones, full.tombstones);
  ASSERT_EQ(logged.size(), 1U);
  // The line gives two counts: 2 retired memories, which are one-shot-1 and one-shot-2, and 1
  // record that no longer supports a memory, which is the old refusal.
  EXPECT_NE(logged[0].find("已退役 2 条"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("和 1 条不再支持任何记忆的记录"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("correction_learning_retired"), std::string::npos) << logged[0];

  const auto stored = reopened(*encrypted.store);
  EXPECT_EQ(stored, kept);
  // Retiring goes down to retireTo, not merely below the bound. That distance is what lets the
  // registration below pass without another round, as the log still at one line confirms.
  EXPECT_LE(encodeCorrectionSnapshot(stored).size(), CorrectionLearningEngine::retireTo);
  // And the next correction is an ordinary change again.
  ASSERT_NE(testing::accepted(engine.registerObservation(testing::spokenCorrection("s-next", "turn-next", "adn", "and", 101))),
            nullptr);
  EXPECT_EQ(logged.size(), 1U);
}

// --- A kill loop on save ------------------------------------------------------------------------------------

constexpr const char* kKillHomeVariable = "RORIDUD_CORRECTION_KILL_HOME";

// Runs only as the child of the kill loop: registers corrections as fast as it can, each reported to the parent
// once registration (and so its save) has returned, until it is killed.
TEST(CorrectionPersistenceKill, DISABLED_ChildRegistersUntilKilled) {
  // The DISABLED_ prefix keeps this endless test out of an ordinary run; if it is started by hand
  // without the variable, it fails here before it opens a database.
  const char* home = std::getenv(kKillHomeVariable);
  ASSERT_NE(home, nullptr);
  StoreKeys keys;
  SecureLocalStore encrypted(std::filesystem::path(home) / "runtime.sqlite3", keys);
  CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, encrypted));
  // Numbering goes on from the evidence already stored, so a child of a later round does not
  // repeat a signal. With 12 entries, signal-0 to signal-11, the next is signal-12.
  for (auto i = engine.currentSnapshot().evidence.size();; ++i) {
    const std::string signal = "signal-" + std::to_string(i);
    // Seven cues take turns, so memories collect evidence as well as being created. They share one
    // value, so no two of them compete over a cue.
    const auto result = engine.registerObservation(testing::spokenCorrection(
        signal, "turn-" + signal, "cue" + std::to_string(i % 7), "value", 10.0 + static_cast<double>(i)));
    ASSERT_NE(testing::accepted(result), nullptr);
    // The report must come after the registration has returned; sent earlier, it would vouch for a
    // save that the kill might still prevent.
    testing::reportToParent(signal);
  }
}

TEST(CorrectionPersistenceKill, EveryAcknowledgedRegistrationSurvivesAKillDuringSaves) {
  testing::TemporaryDirectory folder;
  const auto url = folder.path() / "runtime.sqlite3";
  StoreKeys keys;
  { SecureLocalStore create(url, keys); }
  // Kept across the rounds, so each reopening is also checked for the registrations of earlier
  // rounds.
  std::set<std::string> acknowledged;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = testing::startReportingChild("CorrectionPersistenceKill.DISABLED_ChildRegistersUntilKilled",
                                                     kKillHomeVariable, folder.path().string(), ends[1]);
    ASSERT_GE(child, 0);
    ::close(ends[1]);
    // The parent has closed its own write end by now; otherwise the pipe would not reach its end
    // when the child dies. The limits of 5, 9, 13 and 17 reports let each round's kill fall at a
    // different point.
    const auto acks = testing::readReportsKillingAfter(child, ends[0], 5 + static_cast<std::size_t>(round) * 4);
    ::close(ends[0]);
    // The child is reaped before the database is reopened, so no other process is still writing to
    // it.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by itself, for instance on a failed assertion, was not killed during its
    // saves, so the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    acknowledged.insert(acks.begin(), acks.end());

    SecureLocalStore reopened(url, keys);
    CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, reopened));
    const auto snapshot = engine.currentSnapshot();
    std::set<std::string> recorded;
    for (const auto& entry : snapshot.evidence) recorded.insert(entry.signalID);
    // Checked in one direction only: the kill can fall between a finished save and its report, so
    // the store may hold more than was acknowledged.
    for (const auto& signal : acknowledged) EXPECT_TRUE(recorded.contains(signal)) << signal;
    // An accepted registration adds one evidence entry and one audit event, so unequal counts
    // would mean that half of a save was kept.
    EXPECT_EQ(snapshot.evidence.size(), snapshot.audit.size());
  }
  // The four rounds acknowledge at least five registrations each, and their signals differ because
  // the numbering continues, so the set holds at least 20.
  EXPECT_GE(acknowledged.size(), 4U * 5U);
}

}  // namespace
}  // namespace roridud
