#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SyncTestSupport.hpp"
#include "corrections/CorrectionLearningStore.hpp"
#include "corrections/CorrectionTestSupport.hpp"
#include "foundation/KeychainRuntimeIdentityProvider.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "support/KeyringSessionScript.hpp"
#include "sync/FolderSyncTransport.hpp"
#include "sync/SyncRuntimeController.hpp"

namespace roridud::sync::controller_test {
namespace {

namespace fs = std::filesystem;
using sync_test::kOwner;
using RuntimeCase = SyncRuntimeError::Case;
using Store = KeychainSyncFolderBookmarkStore;

template <class Body>
void expectRuntimeError(Body&& body, const SyncRuntimeError& want) {
  try {
    body();
    ADD_FAILURE() << "no error; wanted " << want.what();
  } catch (const SyncRuntimeError& error) {
    EXPECT_EQ(error, want) << error.what();
  }
}

struct Machine {
  sync_test::Mac mac;
  SimulatedSecretStore secrets;
  KeychainSyncFolderBookmarkStore bookmarks{secrets};
  KeychainSyncRootKeyProvider rootKey{secrets};
  SyncRuntimeController controller{kOwner, "mac-one", mac.store, bookmarks, rootKey, nullptr};
  testing::TemporaryDirectory folder;
  bool stateWritten() { return !mac.store.list<SyncStateSnapshotRecord>(kOwner, 100, 0).empty(); }
};

TEST(SyncRuntimeController, APassNeedsAChosenFolderThatIsStillTheSame) {
  Machine m;
  EXPECT_EQ(m.controller.configuration(), SyncFolderConfiguration::notConfigured);
  expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::notConfigured));
  // A keyring that cannot be read is not a proof that nothing was chosen.
  m.secrets.failNext(SimulatedSecretStore::Operation::read, secret_status::interactionNotAllowed);
  EXPECT_EQ(m.controller.configuration(), SyncFolderConfiguration::unknown);
  m.secrets.failNext(SimulatedSecretStore::Operation::read, secret_status::interactionNotAllowed);
  EXPECT_FALSE(m.controller.isConfigured());
  m.secrets.failNext(SimulatedSecretStore::Operation::read, secret_status::interactionNotAllowed);
  expectRuntimeError([&] { (void)m.controller.synchronize(); },
                     SyncRuntimeError::keychain(secret_status::interactionNotAllowed));
  EXPECT_FALSE(m.stateWritten());

  expectRuntimeError([&] { m.controller.chooseFolder("relative"); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  fs::permissions(m.folder.path(), fs::perms(0777));
  expectRuntimeError([&] { m.controller.chooseFolder(m.folder.path()); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  fs::permissions(m.folder.path(), fs::perms(0700));
  m.controller.chooseFolder(m.folder.path());
  EXPECT_TRUE(m.controller.isConfigured());
  EXPECT_EQ(m.controller.synchronize(), SyncReport{});  // no correction learning: the engine's report alone
  EXPECT_TRUE(m.stateWritten());

  const fs::path sync = m.folder.path() / "Roridud E2EE Sync";
  fs::permissions(sync, fs::perms(0755));
  expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  fs::permissions(sync, fs::perms(0700));

  // Deleted, then replaced by a file: unavailable. Made again at the same path: another folder, stale, and the
  // bookmark stays until the user chooses again.
  const Bytes bookmark = *m.bookmarks.load();
  fs::remove_all(m.folder.path());
  expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  std::ofstream(m.folder.path()) << "x";
  expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  fs::remove(m.folder.path());
  fs::create_directory(m.folder.path().string() + "-holder");  // likely takes the freed inode number, if reused
  fs::create_directory(m.folder.path());
  fs::permissions(m.folder.path(), fs::perms(0700));
  expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::staleBookmark));
  EXPECT_EQ(m.bookmarks.load(), bookmark);
  m.controller.chooseFolder(m.folder.path());
  EXPECT_EQ(m.controller.synchronize().pushed, 0);

  fs::remove(m.folder.path().string() + "-holder");

  for (const Bytes& garbage : {Bytes{'x'}, Bytes(bookmark.begin(), bookmark.end() - 1)}) {
    m.bookmarks.save(garbage);
    expectRuntimeError([&] { (void)m.controller.synchronize(); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  }
}

TEST(SyncRuntimeController, TheBookmarkItemAndPairing) {
  SimulatedSecretStore secrets;
  Store store(secrets);
  store.clear();  // nothing stored: success
  expectRuntimeError([&] { store.save(Bytes{}); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  store.save(Bytes{1});
  expectRuntimeError([&] { store.save(Bytes(Store::maximumBookmarkBytes + 1, 2)); }, SyncRuntimeError(RuntimeCase::invalidFolder));
  EXPECT_EQ(store.load(), Bytes{1});
  store.save(Bytes(Store::maximumBookmarkBytes, 3));
  const auto item = secrets.item(Store::kService, Store::kAccount);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data.size(), Store::maximumBookmarkBytes);
  EXPECT_FALSE(item->attributes.synchronizable);
  // A choice the keyring refuses to keep leaves the folder chosen before.
  secrets.failNext(SimulatedSecretStore::Operation::add, secret_status::notAvailable);
  expectRuntimeError([&] { store.save(Bytes{4}); }, SyncRuntimeError::keychain(secret_status::notAvailable));
  EXPECT_EQ(store.load(), Bytes(Store::maximumBookmarkBytes, 3));
  secrets.nextReadWithoutData();
  expectRuntimeError([&] { (void)store.load(); }, SyncRuntimeError::keychain(0));
  secrets.failNext(SimulatedSecretStore::Operation::remove, secret_status::notAvailable);
  expectRuntimeError([&] { store.clear(); }, SyncRuntimeError::keychain(secret_status::notAvailable));
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(SyncRuntimeError::keychain(-5).what(), std::string("The sync-folder keyring reference failed with status -5."));

  // Pairing needs a provider that can pair; one that only provides keys is refused before the keychain.
  sync_test::Mac mac;
  sync_test::FixedRootKey fixed(Bytes(32, 1));
  SyncRuntimeController controller(kOwner, "mac-one", mac.store, store, fixed, nullptr);
  const int reads = secrets.count(SimulatedSecretStore::Operation::read);
  expectRuntimeError([&] { controller.importPairingCode("AAAA"); }, SyncRuntimeError(RuntimeCase::pairingUnavailable));
  EXPECT_EQ(secrets.count(SimulatedSecretStore::Operation::read), reads);
}

TEST(SyncRuntimeController, PassesStartedTogetherTakeTurns) {
  Machine m;
  m.controller.chooseFolder(m.folder.path());
  auto engine = m.mac.engine();
  for (int i = 0; i < 20; ++i) engine->enqueue(sync_test::lexicon("Roridud"), "lexicon:" + std::to_string(i));
  engine.reset();
  std::vector<SyncReport> reports(4);
  std::vector<std::thread> threads;
  for (auto& report : reports) threads.emplace_back([&] { report = m.controller.synchronize(); });
  for (auto& thread : threads) thread.join();
  std::int64_t pushed = 0;
  for (const auto& report : reports) {
    pushed += report.pushed;
    EXPECT_EQ(report.transportFailures, 0);
  }
  EXPECT_EQ(pushed, 20);  // each row pushed once, by whichever pass came first
}

// --- Two machines, two keyrings, one folder -------------------------------------------------------------------

constexpr const char* kInsideSession = "RORIDUD_SYNC_TWO_MACHINES_SESSION";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One machine as the program composes it: its runtime identity, store key, folder bookmark and root key in its own
// real keyring, its encrypted store where the program keeps it, correction learning sealed in that store, and the
// hot-words every dictation request would carry. The two machines share nothing but the folder and the code.
struct RealMachine {
  fs::path home = std::getenv("HOME");
  LibsecretSecretStore secrets{LibsecretSecretStore::defaultLockFile()};
  RuntimeIdentity identity = KeychainRuntimeIdentityProvider(secrets).loadOrCreate();
  KeychainStoreKeyProvider storeKey{secrets, KeychainStoreKeyProvider::kStoreService,
                                    KeychainStoreKeyProvider::kStoreAccount};
  SecureLocalStore store{storeKey};
  KeychainSyncFolderBookmarkStore bookmarks{secrets};
  KeychainSyncRootKeyProvider rootKey{secrets};
  std::shared_ptr<CorrectionLearningStore> correctionStore =
      std::make_shared<SecureCorrectionLearningStore>(identity.ownerID, store);
  CorrectionLearningEngine corrections{identity.ownerID, correctionStore};
  SyncRuntimeController controller{identity.ownerID, identity.deviceID, store, bookmarks, rootKey, &corrections};
  fs::path shared = readText(home / "shared");

  std::vector<std::string> hotwords() {
    return corrections.promotedLexiconHotwords(CorrectionLearningEngine::promotedHotwordLimit);
  }
};

void learnThreeTimes(CorrectionLearningEngine& engine) {
  const double now = Date::fromUnixSeconds(static_cast<double>(::time(nullptr))).sinceReference;
  for (int i = 0; i < 3; ++i) {
    const std::string signal = "signal-" + std::to_string(i);
    ASSERT_NE(testing::accepted(engine.registerObservation(
                  testing::spokenCorrection(signal, "turn-" + signal, "rori dud", "Roridud", now - 60 + i))),
              nullptr);
  }
}

// A user who learned for a while before choosing a folder: the outbox already holds the most envelopes it may
// (sealed by an earlier install of this device) and one more correction is promoted. The pass must not refuse the
// export, and with it the push, for good: what waits goes out first and the correction follows in the same pass.
TEST(SyncRuntimeController, AFullOutboxIsPublishedByOnePassThenTheCorrectionsFollow) {
  Machine m;
  auto correctionStore = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine corrections{kOwner, correctionStore};
  SyncRuntimeController controller{kOwner, "mac-one", m.mac.store, m.bookmarks, m.rootKey, &corrections};
  controller.chooseFolder(m.folder.path());
  learnThreeTimes(corrections);

  const SyncKeys keys(m.rootKey.loadOrCreateRootKey().bytes());
  std::vector<OutboxRecord> rows;
  for (std::size_t i = 0; i < maximumPendingEnvelopes; ++i) {
    const SyncOperation operation{SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:" + std::to_string(i)},
                                                      "mac-old", i + 1, sync_test::lexicon("Roridud"), 1}};
    const std::string sealed = encodeEnvelope(keys.seal(operation, "mac-old", Date::fromUnixSeconds(1'765'000'000)));
    rows.push_back({StableRuntimeID<OutboxRecordIDScope>("row-" + std::to_string(i)), kOwner,
                    std::string(outboxRecordKind), Bytes(sealed.begin(), sealed.end()), 0, std::nullopt, Date{}, Date{}});
  }
  m.mac.store.saveAtomically(rows);

  const SyncReport report = controller.synchronize();
  EXPECT_EQ(report.pushed, static_cast<std::int64_t>(maximumPendingEnvelopes) + 1);
  EXPECT_EQ(report.pendingOutbox, 0);
  EXPECT_EQ(report.waitingToPublish, 0);
  EXPECT_EQ(report.transportFailures, 0);
  EXPECT_TRUE(m.mac.outbox().empty());
  const fs::path objects = m.folder.path() / FolderSyncTransport::syncDirectoryName / FolderSyncTransport::objectsDirectoryName;
  const auto files = std::distance(fs::directory_iterator(objects), fs::directory_iterator());
  EXPECT_EQ(files, static_cast<std::ptrdiff_t>(maximumPendingEnvelopes) + 1);
}

// A year of learning before a folder was chosen: the first pass publishes every correction, but the merged state
// (the whole record of every entry) is saved once per outbox-full, not once per correction, which made the first
// pass after a backlog of 2,000 take minutes.
TEST(SyncRuntimeController, ABacklogIsPublishedWithOneSaveOfTheStatePerOutboxFull) {
  Machine m;
  auto correctionStore = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine corrections{kOwner, correctionStore};
  SyncRuntimeController controller{kOwner, "mac-one", m.mac.store, m.bookmarks, m.rootKey, &corrections};
  const double now = Date::fromUnixSeconds(static_cast<double>(::time(nullptr))).sinceReference;
  constexpr int kBacklog = 150;
  for (int i = 0; i < kBacklog; ++i) {
    const std::string word{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)};
    for (int k = 0; k < 3; ++k) {
      const std::string signal = "signal-" + std::to_string(i) + "-" + std::to_string(k);
      ASSERT_NE(testing::accepted(corrections.registerObservation(
                    testing::spokenCorrection(signal, "turn-" + signal, "rori " + word, "Rori" + word, now - 60 + k))),
                nullptr);
    }
  }
  controller.chooseFolder(m.folder.path());
  const SyncReport report = controller.synchronize();
  EXPECT_EQ(report.pushed, kBacklog);
  EXPECT_EQ(report.waitingToPublish, 0);
  const auto states = m.mac.store.list<SyncStateSnapshotRecord>(kOwner, 100, 0);
  ASSERT_EQ(states.size(), 1u);
  const auto stored = m.mac.store.loadVersioned<SyncStateSnapshotRecord>(states.front().storageID, kOwner);
  EXPECT_EQ(stored.record.entries.size(), static_cast<std::size_t>(kBacklog));
  // Made, one export, and at most a save after the exchange and one after the import.
  EXPECT_LE(stored.revision, 4) << "the state was saved once per published correction";
}

// What the hostile files below do to every pass that meets them: two objects refused at opening (remembered, not
// read again) and three strays skipped at listing (reported at every pass: they stay in the folder).
constexpr std::int64_t kStrays = 3;
const std::vector<SyncRejectionCode> kRefusedOnce = {SyncRejectionCode::malformed, SyncRejectionCode::wrongOwner};

void expectHostileFilesMet(const SyncReport& report, bool firstTime) {
  std::vector<SyncRejectionCode> rejected = report.rejected;
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, firstTime ? kRefusedOnce : std::vector<SyncRejectionCode>{});
  EXPECT_EQ(report.strayObjects, kStrays);
  EXPECT_EQ(report.transportFailures, 0);
}

// The steps of the road, each run in its machine's own keyring session.
void runStep(const std::string& step) {
  RealMachine machine;
  const std::vector<std::string> hotword = {"Roridud"};
  if (step == "first-learns") {
    machine.controller.chooseFolder(machine.shared);
    std::ofstream(machine.shared.parent_path() / "pairing-code") << machine.rootKey.exportPairingCode().view();
    std::ofstream(machine.shared.parent_path() / "first-owner") << machine.identity.ownerID.rawValue();
    learnThreeTimes(machine.corrections);
    EXPECT_EQ(machine.controller.synchronize().pushed, 1);
  } else if (step == "second-pairs-hears-and-forgets") {
    EXPECT_NE(machine.identity.ownerID.rawValue(), readText(machine.shared.parent_path() / "first-owner"));
    machine.controller.importPairingCode(readText(machine.shared.parent_path() / "pairing-code"));
    EXPECT_EQ(machine.controller.configuration(), SyncFolderConfiguration::notConfigured);
    machine.controller.chooseFolder(machine.shared);
    EXPECT_TRUE(machine.hotwords().empty());
    SyncReport report = machine.controller.synchronize();
    EXPECT_EQ(report.applied, 1);
    expectHostileFilesMet(report, true);
    EXPECT_EQ(machine.hotwords(), hotword);
    const std::string memoryID = machine.corrections.viewMemories().at(0).memoryID;
    ASSERT_EQ(machine.corrections.forget(memoryID, "forget-on-second"), CorrectionLearningEngine::ForgetResult::forgotten);
    EXPECT_TRUE(machine.hotwords().empty());
    report = machine.controller.synchronize();
    EXPECT_EQ(report.pushed, 1);
    expectHostileFilesMet(report, false);
  } else if (step == "first-still-hears") {
    EXPECT_EQ(machine.hotwords(), hotword);  // kept in its sealed store
    const SyncReport report = machine.controller.synchronize();
    EXPECT_EQ(report.applied, 1);
    expectHostileFilesMet(report, true);
    EXPECT_TRUE(machine.hotwords().empty());
  } else if (step == "first-restarts-forgotten") {
    EXPECT_TRUE(machine.hotwords().empty());
    const SyncReport report = machine.controller.synchronize();
    EXPECT_EQ(report.applied, 0);
    EXPECT_EQ(report.received, 0);
    expectHostileFilesMet(report, false);
  } else {
    ADD_FAILURE() << "unknown step " << step;
  }
}

// Whatever a user's sync tool or another person may leave in the shared folder: a file readable by others, a link,
// a name that is no identifier, garbage under a valid name, and an envelope sealed for another sync space.
void dropHostileFiles(const fs::path& shared) {
  const fs::path objects = shared / FolderSyncTransport::syncDirectoryName / FolderSyncTransport::objectsDirectoryName;
  const auto write = [&](const std::string& name, const std::string& bytes, fs::perms mode) {
    std::ofstream(objects / name, std::ios::binary) << bytes;
    fs::permissions(objects / name, mode);
  };
  write("env_0000readable.vlmsync", "{}", fs::perms(0644));
  fs::create_symlink("/etc/hostname", objects / "env_0000symlink.vlmsync");
  write("env 0000 bad name.vlmsync", "{}", fs::perms(0600));
  write("env_0000garbage.vlmsync", std::string(200, '\xff'), fs::perms(0600));
  const SyncKeys otherSpace(Bytes(32, 0x44));
  const SyncOperation operation{
      SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:1"}, "device_other", 1, sync_test::lexicon("Roridud"), 1}};
  const std::string sealed = encodeEnvelope(otherSpace.seal(operation, "device_other", Date::fromUnixSeconds(1'765'000'000)));
  const SyncEncryptedEnvelope envelope = decodeEnvelope(sealed);
  write(envelope.header.envelopeID + ".vlmsync", sealed, fs::perms(0600));
}

// The road: two machines, each in its own home with its own keyring daemon, store and identity, paired by one code
// and sharing one folder into which hostile files were dropped. What one learns the other hears as a hot-word after
// a pass; what the other forgets the first drops; the hostile files never stop either.
TEST(SyncRuntimeController, TwoMachinesWithTheirOwnKeyringsShareCorrectionsThroughOneFolder) {
  if (std::getenv(kInsideSession) != nullptr) {
    runStep(readText(fs::path(std::getenv("HOME")) / "step"));
    return;
  }
  testing::TemporaryDirectory root;
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0700));
  const auto makeHome = [&](const std::string& name) {
    const fs::path home = root.path() / name;
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all);
    std::ofstream(home / "shared") << shared.string();
    return home;
  };
  const fs::path first = makeHome("mac-first");
  const fs::path second = makeHome("mac-second");
  for (const auto& [home, step] : std::vector<std::pair<fs::path, std::string>>{
           {first, "first-learns"},
           {second, "second-pairs-hears-and-forgets"},
           {first, "first-still-hears"},
           {first, "first-restarts-forgotten"}}) {
    SCOPED_TRACE(step);
    std::ofstream(home / "step") << step;
    RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(
        home, "SyncRuntimeController.TwoMachinesWithTheirOwnKeyringsShareCorrectionsThroughOneFolder", kInsideSession);
    if (::testing::Test::HasFailure()) return;
    if (step == "first-learns") dropHostileFiles(shared);
  }
}

}  // namespace
}  // namespace roridud::sync::controller_test
