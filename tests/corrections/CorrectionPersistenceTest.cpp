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
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "support/KilledChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using Code = CorrectionPersistenceErrorCode;

class StoreKeys final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

struct EncryptedStore {
  testing::TemporaryDirectory folder;
  StoreKeys keys;
  std::filesystem::path url = folder.path() / "runtime.sqlite3";
  std::unique_ptr<SecureLocalStore> store = std::make_unique<SecureLocalStore>(url, keys);
};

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
  SecureCorrectionLearningStore store(kOwner, *encrypted.store, [&] { return at(clock); });
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), std::nullopt);

  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(CorrectionMemory{});
  snapshot.memories[0].ownerID = kOwner;
  snapshot.memories[0].cue = "a/b";
  store.saveCorrectionSnapshot(snapshot);
  clock = 200;
  store.saveCorrectionSnapshot(snapshot);
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), snapshot);

  const auto id = SecureCorrectionLearningStore::recordID(kOwner);
  EXPECT_EQ(id.rawValue().size(), 84U);
  EXPECT_EQ(id.rawValue().rfind("correction_snapshot_", 0), 0U);
  EXPECT_NE(id, SecureCorrectionLearningStore::recordID(OwnerID("owner-2")));
  const auto envelope = encrypted.store->load<CorrectionRecord>(id.rawValue(), kOwner);
  EXPECT_EQ(envelope.envelopeSchemaVersion, 1);
  EXPECT_EQ(envelope.snapshotDigest.size(), 71U);
  EXPECT_EQ(envelope.createdAt, at(100));
  EXPECT_EQ(envelope.updatedAt, at(200));
  const std::string payload(envelope.snapshotPayload.begin(), envelope.snapshotPayload.end());
  EXPECT_NE(payload.find(R"("cue":"a\/b")"), std::string::npos);

  // Another owner's store neither reads nor writes this owner's envelope.
  SecureCorrectionLearningStore other(OwnerID("owner-2"), *encrypted.store);
  expectPersistenceError([&] { (void)other.loadCorrectionSnapshot(kOwner); }, Code::ownerMismatch);
  expectPersistenceError([&] { other.saveCorrectionSnapshot(snapshot); }, Code::ownerMismatch);
  EXPECT_EQ(other.loadCorrectionSnapshot(OwnerID("owner-2")), std::nullopt);
}

TEST(CorrectionPersistence, SchemaSizeAndDigestAreCheckedBeforeAnythingIsTrusted) {
  EncryptedStore encrypted;
  SecureCorrectionLearningStore store(kOwner, *encrypted.store);
  for (const std::int64_t schema : {1, 3}) {
    expectPersistenceError([&] { store.saveCorrectionSnapshot(testing::emptySnapshot(kOwner, schema)); },
                           Code::unsupportedSnapshotSchema, schema);
  }
  EXPECT_EQ(store.loadCorrectionSnapshot(kOwner), std::nullopt);

  // A payload of exactly the bound is kept; one byte more is refused and leaves the stored one alone.
  auto snapshot = testing::emptySnapshot();
  snapshot.audit.push_back(CorrectionAuditEvent{});
  snapshot.audit[0].ownerID = kOwner;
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
  const auto rewrite = [&](const std::function<void(CorrectionRecord&)>& change) {
    auto record = stored;
    change(record);
    backend.saveCorrectionRecord(record);
  };
  rewrite([](auto& r) { r.snapshotPayload[10] ^= 1; });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::payloadDigestMismatch);
  rewrite([](auto& r) { r.envelopeSchemaVersion = 2; r.snapshotPayload.push_back('x'); });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::unsupportedEnvelopeSchema, 2);
  rewrite([](auto& r) { r.snapshotPayload.push_back(' '); });
  expectPersistenceError([&] { (void)store.loadCorrectionSnapshot(kOwner); }, Code::payloadTooLarge, 8'388'609);
}

// --- A kill loop on save ------------------------------------------------------------------------------------

constexpr const char* kKillHomeVariable = "RORIDUD_CORRECTION_KILL_HOME";

// Runs only as the child of the kill loop: registers corrections as fast as it can, each reported to the parent
// once registration (and so its save) has returned, until it is killed.
TEST(CorrectionPersistenceKill, DISABLED_ChildRegistersUntilKilled) {
  const char* home = std::getenv(kKillHomeVariable);
  ASSERT_NE(home, nullptr);
  StoreKeys keys;
  SecureLocalStore encrypted(std::filesystem::path(home) / "runtime.sqlite3", keys);
  CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, encrypted));
  for (auto i = engine.currentSnapshot().evidence.size();; ++i) {
    const std::string signal = "signal-" + std::to_string(i);
    const auto result = engine.registerObservation(testing::spokenCorrection(
        signal, "turn-" + signal, "cue" + std::to_string(i % 7), "value", 10.0 + static_cast<double>(i)));
    ASSERT_NE(testing::accepted(result), nullptr);
    testing::reportToParent(signal);
  }
}

TEST(CorrectionPersistenceKill, EveryAcknowledgedRegistrationSurvivesAKillDuringSaves) {
  testing::TemporaryDirectory folder;
  const auto url = folder.path() / "runtime.sqlite3";
  StoreKeys keys;
  { SecureLocalStore create(url, keys); }
  std::set<std::string> acknowledged;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = testing::startReportingChild("CorrectionPersistenceKill.DISABLED_ChildRegistersUntilKilled",
                                                     kKillHomeVariable, folder.path().string(), ends[1]);
    ASSERT_GE(child, 0);
    ::close(ends[1]);
    const auto acks = testing::readReportsKillingAfter(child, ends[0], 5 + static_cast<std::size_t>(round) * 4);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    acknowledged.insert(acks.begin(), acks.end());

    SecureLocalStore reopened(url, keys);
    CorrectionLearningEngine engine(kOwner, std::make_shared<SecureCorrectionLearningStore>(kOwner, reopened));
    const auto snapshot = engine.currentSnapshot();
    std::set<std::string> recorded;
    for (const auto& entry : snapshot.evidence) recorded.insert(entry.signalID);
    for (const auto& signal : acknowledged) EXPECT_TRUE(recorded.contains(signal)) << signal;
    EXPECT_EQ(snapshot.evidence.size(), snapshot.audit.size());
  }
  EXPECT_GE(acknowledged.size(), 4U * 5U);
}

}  // namespace
}  // namespace roridud
