/*
 * Checks how a freshness store turns separately saved states into one answer: loads merge the
 * stored items, while saves refuse a state that contradicts what is already known. The fixture
 * runs the store over an in-memory secret store that tests can also write to directly, which lets
 * them plant items that a save would not produce. Later tests put a second writer into the middle
 * of a save, then run two real processes against libsecret with a shared lock file. Failures are
 * compared by error code, so each case has to break just one rule.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/Sha256Hex.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/catalog/VoiceCatalogRuntimeTrustError.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using E = VoiceCatalogRuntimeTrustError;
namespace fs = std::filesystem;

// The payload digest covers the seed followed by the revision, so stateAt(8) hashes "p8" and
// stateAt(8, "other") hashes "other8": same revision, different payload, which is a conflict.
// Equal arguments give equal states, so a test can rebuild the expected value instead of keeping
// it.
VoiceCatalogFreshnessState stateAt(std::uint64_t revision, std::string payloadSeed = "p", std::int64_t lastSeen = 1000,
                                   std::uint64_t profileRevision = 3, std::string binding = "A") {
  VoiceCatalogFreshnessState state;
  state.highestCatalogRevision = revision;
  state.payloadSHA256AtHighestRevision = crypto::sha256Hex(payloadSeed + std::to_string(revision));
  state.lastSeenWallClockUnixMilliseconds = lastSeen;
  state.profiles[VoiceProfileID::malePrimary] = {profileRevision, crypto::sha256Hex(binding)};
  return state;
}

// Returns nullopt when the body finishes normally, so a missing failure shows up as a mismatch
// with the expected code. Other exception types pass through and fail the test.
std::optional<E> freshnessStoreFailureOf(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const VoiceCatalogRuntimeTrustFailure& failure) {
    return failure.code();
  }
}

// Member order matters: the store's initializer uses secrets, which must be built first. Assigning
// a new secrets later does not redirect the store, so tests that want an empty keychain replace
// both.
struct VoiceCatalogFreshnessStoreTest : ::testing::Test {
  std::shared_ptr<SimulatedSecretStore> secrets = std::make_shared<SimulatedSecretStore>();
  KeychainVoiceCatalogFreshnessStore store{std::string(KeychainVoiceCatalogFreshnessStore::productionService),
                                           std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets)};
  [[nodiscard]] std::size_t itemCount() { return secrets->list(store.itemService()).accounts.size(); }
  // Skips the store's save but names the item by the digest of its own bytes, so a refusal on load
  // comes from the content and not from the account name.
  void putRaw(const std::string& data) {
    secrets->put(store.itemService(), KeychainVoiceCatalogFreshnessStore::accountFor(asBytes(data)), toBytes(data));
  }
};

TEST_F(VoiceCatalogFreshnessStoreTest, SavesMergeMonotonically) {
  EXPECT_EQ(store.loadVoiceCatalogFreshnessState(), std::nullopt);
  store.saveVoiceCatalogFreshnessState(stateAt(7, "p", 5000));
  EXPECT_EQ(store.loadVoiceCatalogFreshnessState(), stateAt(7, "p", 5000));
  EXPECT_EQ(itemCount(), 1u);
  store.saveVoiceCatalogFreshnessState(stateAt(7, "p", 5000));
  EXPECT_EQ(itemCount(), 1u) << "the same state adds no item";

  // An older revision with a later time: each field merges by itself, so the revision and its
  // payload stay at 7 while the time moves from 5000 to 9000.
  store.saveVoiceCatalogFreshnessState(stateAt(5, "p", 9000));
  auto loaded = store.loadVoiceCatalogFreshnessState();
  EXPECT_EQ(loaded->highestCatalogRevision, 7u);
  EXPECT_EQ(loaded->payloadSHA256AtHighestRevision, stateAt(7).payloadSHA256AtHighestRevision);
  EXPECT_EQ(loaded->lastSeenWallClockUnixMilliseconds, 9000);
  // The reverse case: revision 8 is newer and is taken, but its time of 100 must not pull the
  // clock back from 9000.
  store.saveVoiceCatalogFreshnessState(stateAt(8, "p", 100));
  EXPECT_EQ(store.loadVoiceCatalogFreshnessState()->lastSeenWallClockUnixMilliseconds, 9000);

  // A refused save must leave nothing behind, since a stored conflicting item would be merged by
  // later loads.
  const std::size_t before = itemCount();
  EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(stateAt(8, "other")); }), E::freshnessConflict);
  // Catalog revision 9 is new, yet the profile is still at revision 3 and its binding changes from
  // "A" to "B". One profile revision may stand for one binding only.
  EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(stateAt(9, "p", 1, 3, "B")); }),
            E::freshnessConflict);
  EXPECT_EQ(itemCount(), before);
  // The same binding change is accepted once the profile revision rises from 3 to 4.
  store.saveVoiceCatalogFreshnessState(stateAt(9, "p", 1, 4, "B"));
  EXPECT_EQ(store.loadVoiceCatalogFreshnessState()->profiles.at(VoiceProfileID::malePrimary).rendererBindingSHA256,
            crypto::sha256Hex("B"));
}

TEST_F(VoiceCatalogFreshnessStoreTest, RefusesInvalidStatesAndItems) {
  auto state = stateAt(1);
  // The rest of the state is valid, so the time alone causes the refusal, here at zero and next at
  // a value past the upper end. Catalog revision 0 is refused as well.
  state.lastSeenWallClockUnixMilliseconds = 0;
  EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(state); }), E::invalidFreshnessState);
  state.lastSeenWallClockUnixMilliseconds = 253'402'300'800'000;
  EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(state); }), E::invalidFreshnessState);
  EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(stateAt(0)); }), E::invalidFreshnessState);

  const std::string canonical = KeychainVoiceCatalogFreshnessStore::encode(stateAt(2));
  // The cases below edit this text by searching it, so the test stops here if the encoding does
  // not start with the expected key.
  ASSERT_EQ(canonical.find(R"({"account_sha256":")"), 0u);
  // Works on a copy, so each case differs from the canonical text by one edit. If the pattern is
  // absent, std::string::replace throws out_of_range, and a case cannot silently become a valid
  // item.
  auto replaced = [&](std::string from, std::string to) {
    std::string text = canonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto both = stateAt(2);
  both.profiles[VoiceProfileID::femaleOriginal] = {1, crypto::sha256Hex("F")};
  std::string bothText = KeychainVoiceCatalogFreshnessStore::encode(both);
  // The revisions 1 and 3 tell the two profile entries apart. The second pattern includes the
  // comma between them, so the first entry ends just before it.
  const auto female = bothText.find(R"({"highest_revision":1)");
  const auto male = bothText.find(R"(,{"highest_revision":3)");
  const std::string femaleEntry = bothText.substr(female, male - female);
  // Skips the comma and stops before the bracket: with the comma at 10 and the bracket at 20, it
  // takes the 9 characters from 11 to 19.
  const std::string maleEntry = bothText.substr(male + 1, bothText.find(']') - male - 1);
  const std::string swapped = bothText.substr(0, female) + maleEntry + "," + femaleEntry + bothText.substr(bothText.find(']'));
  // In order: an extra space, another schema version, an unknown key, the schema version moved to
  // the front, and the two profiles swapped. The space and the two reorderings keep the same JSON
  // meaning, so a reader that only parsed the values would accept them.
  const std::string cases[] = {
      replaced("\"highest_catalog_revision\":", "\"highest_catalog_revision\": "),
      replaced(R"("schema_version":2)", R"("schema_version":1)"),
      replaced(R"("profiles":[)", R"("extra":1,"profiles":[)"),
      "{\"schema_version\":2," + canonical.substr(1, canonical.find(",\"schema_version\"") - 1) + "}",
      swapped,
  };
  // Each case starts from an empty keychain; otherwise the bad item of an earlier case could cause
  // the expected failure.
  for (const auto& item : cases) {
    secrets = std::make_shared<SimulatedSecretStore>();
    store = KeychainVoiceCatalogFreshnessStore(std::string(KeychainVoiceCatalogFreshnessStore::productionService),
                                               std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets));
    putRaw(item);
    EXPECT_EQ(freshnessStoreFailureOf([&] { (void)store.loadVoiceCatalogFreshnessState(); }), E::invalidFreshnessState) << item;
  }
  // A state whose account is not the digest of its data.
  secrets = std::make_shared<SimulatedSecretStore>();
  store = KeychainVoiceCatalogFreshnessStore(std::string(KeychainVoiceCatalogFreshnessStore::productionService),
                                             std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets));
  // The data is canonical and the prefix is the usual one, so only the mismatch between name and
  // content is left to refuse.
  secrets->put(store.itemService(), "freshness.v2." + crypto::sha256Hex("x"), toBytes(canonical));
  EXPECT_EQ(freshnessStoreFailureOf([&] { (void)store.loadVoiceCatalogFreshnessState(); }), E::invalidFreshnessState);
  // An escaped slash is not canonical either (the digests never hold one, so a profile id does).
  EXPECT_EQ(canonical.find("\\/"), std::string::npos);
}

TEST_F(VoiceCatalogFreshnessStoreTest, KeychainStatusesAndMalformedResults) {
  secrets->failNext(SimulatedSecretStore::Operation::list, secret_status::interactionNotAllowed);
  // Caught by hand because freshnessStoreFailureOf keeps only the code, and the keychain's status
  // has to reach the caller too.
  try {
    (void)store.loadVoiceCatalogFreshnessState();
    ADD_FAILURE();
  } catch (const VoiceCatalogRuntimeTrustFailure& failure) {
    EXPECT_EQ(failure.code(), E::keychain);
    EXPECT_EQ(failure.status(), secret_status::interactionNotAllowed);
  }
  // The next check needs a stored item: with an empty keychain there would be no read that could
  // come back without data.
  store.saveVoiceCatalogFreshnessState(stateAt(1));
  secrets->nextReadWithoutData();
  EXPECT_EQ(freshnessStoreFailureOf([&] { (void)store.loadVoiceCatalogFreshnessState(); }), E::malformedKeychainResult);
  SecretStoreVoiceCatalogFreshnessKeychain accessor(secrets);
  // Calls the accessor directly with its second argument true, the one Interleaving below names
  // sync; this accessor refuses it rather than ignoring it.
  EXPECT_EQ(freshnessStoreFailureOf([&] { (void)accessor.readGenericPasswords(store.itemService(), true); }), E::keychain);
}

TEST_F(VoiceCatalogFreshnessStoreTest, CompactsAt128AndRefusesAbove1024) {
  // Written directly so that no save runs, and possibly compacts, before the count is in place.
  for (std::uint64_t revision = 1; revision <= 126; ++revision) putRaw(KeychainVoiceCatalogFreshnessStore::encode(stateAt(revision)));
  store.saveVoiceCatalogFreshnessState(stateAt(127));
  EXPECT_EQ(itemCount(), 127u) << "127 items after the save: no compaction";
  // The 128th item triggers the compaction, which leaves one item holding the merged state.
  store.saveVoiceCatalogFreshnessState(stateAt(128));
  EXPECT_EQ(itemCount(), 1u);
  EXPECT_EQ(store.loadVoiceCatalogFreshnessState(), stateAt(128));

  // Adds 1,025 items to the one left by the compaction, 1,026 in all. Starting at 200 keeps each
  // state, and so each account name, distinct from the remaining item.
  for (std::uint64_t revision = 200; revision < 200 + 1'025; ++revision) {
    putRaw(KeychainVoiceCatalogFreshnessStore::encode(stateAt(revision)));
  }
  EXPECT_EQ(freshnessStoreFailureOf([&] { (void)store.loadVoiceCatalogFreshnessState(); }), E::freshnessStateTooLarge);
}

// Another process adds a conflicting item between this save's write and its read-back.
TEST_F(VoiceCatalogFreshnessStoreTest, AConflictingConcurrentWriterFailsTheSave) {
  // Forwards to the real accessor and, right after an add, plants the foreign state as another
  // process would. A check made before the write cannot see it, so only the read-back can.
  class Interleaving final : public VoiceCatalogFreshnessKeychainAccessing {
   public:
    // The copy of s must come before the move. Members initialize in declaration order, so inner_
    // has to stay declared ahead of secrets_.
    explicit Interleaving(std::shared_ptr<SimulatedSecretStore> s) : inner_(s), secrets_(std::move(s)) {}
    std::vector<VoiceCatalogFreshnessKeychainItem> readGenericPasswords(std::string_view service, bool sync) override {
      return inner_.readGenericPasswords(service, sync);
    }
    void addGenericPassword(std::string_view service, std::string_view account, ByteView data) override {
      inner_.addGenericPassword(service, account, data);
      if (foreign) {
        const std::string other = KeychainVoiceCatalogFreshnessStore::encode(*foreign);
        secrets_->put(std::string(service), KeychainVoiceCatalogFreshnessStore::accountFor(asBytes(other)),
                      toBytes(other));
        // Fires once per arming, so later adds go through undisturbed.
        foreign.reset();
      }
    }
    void deleteGenericPassword(std::string_view service, std::string_view account) override {
      inner_.deleteGenericPassword(service, account);
    }
    std::optional<VoiceCatalogFreshnessState> foreign;

   private:
    SecretStoreVoiceCatalogFreshnessKeychain inner_;
    std::shared_ptr<SimulatedSecretStore> secrets_;
  };
  auto keychain = std::make_shared<Interleaving>(secrets);
  KeychainVoiceCatalogFreshnessStore racing(std::string(KeychainVoiceCatalogFreshnessStore::productionService), keychain);
  // Revision 9 agrees with the saved revision 5 in its profile, so the two merge and the save
  // succeeds.
  keychain->foreign = stateAt(9);
  racing.saveVoiceCatalogFreshnessState(stateAt(5));
  EXPECT_EQ(racing.loadVoiceCatalogFreshnessState()->highestCatalogRevision, 9u) << "folded into the read-back";
  // Both sides claim revision 10 with different payloads. Nothing stored before the write is at
  // 10, so the save fails only after its own item was added.
  keychain->foreign = stateAt(10, "theirs");
  EXPECT_EQ(freshnessStoreFailureOf([&] { racing.saveVoiceCatalogFreshnessState(stateAt(10, "mine")); }), E::freshnessConflict);
}

// --- The libsecret path, and two processes saving at once --------------------------------------------------

constexpr const char* freshnessSessionVariable = "RORIDUD_FRESHNESS_SECRET_SESSION";

KeychainVoiceCatalogFreshnessStore libsecretFreshnessStore(const fs::path& lockFile) {
  return KeychainVoiceCatalogFreshnessStore("com.internal.roridud.test-freshness",
                                            std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(
                                                std::make_shared<LibsecretSecretStore>(lockFile)));
}

TEST(KeychainVoiceCatalogFreshnessStoreLibsecret, TwoProcessesSaveAtOnce) {
  // The test has two roles: with the variable set it does the work, otherwise it hands its own
  // name to the keyring session at the end.
  if (std::getenv(freshnessSessionVariable) != nullptr) {
    const fs::path lockFile = fs::path(std::getenv("HOME")) / "secret-store.lock";
    // Both writers fork before this process opens a D-Bus connection; each saves its own revisions, 1 to 40
    // between them, with later and later times.
    std::array<pid_t, 2> writers{};
    for (int w = 0; w < 2; ++w) {
      writers[static_cast<std::size_t>(w)] = ::fork();
      if (writers[static_cast<std::size_t>(w)] == 0) {
        // Opened after the fork, so each writer has its own connection; the lock file's path is
        // what they share.
        auto store = libsecretFreshnessStore(lockFile);
        int failures = 0;
        // Writer 0 saves 1, 3, up to 39 and writer 1 saves 2, 4, up to 40, so they never claim the
        // same revision.
        for (std::uint64_t revision = 1 + static_cast<std::uint64_t>(w); revision <= 40; revision += 2) {
          try {
            store.saveVoiceCatalogFreshnessState(stateAt(revision, "p", static_cast<std::int64_t>(revision) * 10));
          } catch (const VoiceCatalogRuntimeTrustFailure&) {
            ++failures;
          }
        }
        ::_exit(failures == 0 ? 0 : 1);
      }
    }
    for (pid_t writer : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(writer, &status, 0), writer);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = libsecretFreshnessStore(lockFile);
    const auto loaded = store.loadVoiceCatalogFreshnessState();
    ASSERT_TRUE(loaded.has_value());
    // Revision 40 has time 40 * 10 = 400, the highest of both. The result is the same whichever
    // writer finished last.
    EXPECT_EQ(*loaded, stateAt(40, "p", 400));
    // Two writers at the same revision with different payloads: the second sees the conflict.
    EXPECT_EQ(freshnessStoreFailureOf([&] { store.saveVoiceCatalogFreshnessState(stateAt(40, "other", 500)); }),
              E::freshnessConflict);
    return;
  }
  testing::TemporaryDirectory home;
  // The name is a plain string and must follow any renaming of this test.
  RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "KeychainVoiceCatalogFreshnessStoreLibsecret.TwoProcessesSaveAtOnce", freshnessSessionVariable);
}

}  // namespace
}  // namespace roridud
