/*
 * Checks how the sync root key is pasted in, stored and handed out as a base64 pairing code. Two
 * tests run the provider over a simulated secret store, where a read or add can be made to fail or
 * another writer can get in first; they look at both the error raised and the item left behind.
 * The last test repeats the round trip against a real keyring, by starting itself again inside a
 * private session, and then checks that an engine built on that key lands in the same sync space
 * as the code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "base/Base64.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/ScopedEnvironment.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncEnvelope.hpp"
#include "sync/SyncRootKey.hpp"

namespace roridud::sync {
namespace {

using Provider = KeychainSyncRootKeyProvider;
using PairingCase = SyncPairingKeyError::Case;

// Sizes 31, 32 and 33 all encode to 44 characters and differ only in padding ("==", "=", none), so
// a wrong key size shows only after decoding.
std::string codeOf(std::uint8_t fill, std::size_t size = 32) { return base64::encode(Bytes(size, fill)); }

// Compares the whole error, status included, and requires that its message never repeats the
// pasted text, which may be a real key.
void expectPairingError(SyncRootKeyManaging& provider, const std::string& pasted, const SyncPairingKeyError& want) {
  try {
    provider.importPairingCode(pasted);
    ADD_FAILURE() << "accepted a code that must be refused";
  } catch (const SyncPairingKeyError& error) {
    EXPECT_EQ(error, want) << error.description();
    // An empty string is found at position 0 of any message, so the leak check would fail for it.
    if (!pasted.empty()) {
      EXPECT_EQ(std::string(error.what()).find(pasted), std::string::npos);
    }
  }
}

TEST(SyncRootKey, ImportAcceptsOnlyOneTrimmedThirtyTwoByteCode) {
  SimulatedSecretStore secrets;
  Provider provider(secrets);
  const SyncPairingKeyError invalid(PairingCase::invalidCode);
  const std::string code = codeOf(0x5a);
  // The first entry is a valid code broken by a newline after 20 characters: whitespace is dropped
  // at the ends, not inside.
  for (const std::string& bad : {code.substr(0, 20) + "\n" + code.substr(20), codeOf(1, 31), codeOf(1, 33),
                                 std::string("not base64!"), std::string()}) {
    expectPairingError(provider, bad, invalid);
  }
  EXPECT_FALSE(secrets.item(Provider::kService, Provider::kAccount));
  // Trimming has to cover Unicode space too: a no-break space in front, a line separator behind.
  provider.importPairingCode("\u00a0 " + code + " \r\n\u2028");
  provider.importPairingCode(code);  // the same key again writes nothing
  EXPECT_EQ(secrets.count(SimulatedSecretStore::Operation::add), 1);
  const auto item = secrets.item(Provider::kService, Provider::kAccount);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, Bytes(32, 0x5a));
  EXPECT_FALSE(item->attributes.synchronizable);
  EXPECT_EQ(item->attributes.accessibility, SecretAccessibility::afterFirstUnlockThisDeviceOnly);
  // A valid but different code must not replace the stored key, as the unchanged bytes below
  // confirm.
  expectPairingError(provider, codeOf(0x11), SyncPairingKeyError(PairingCase::differentKeyAlreadyProvisioned));
  EXPECT_EQ(secrets.item(Provider::kService, Provider::kAccount)->data, Bytes(32, 0x5a));
  EXPECT_EQ(provider.exportPairingCode().view(), code);
}

TEST(SyncRootKey, KeychainFailuresAndRacesAreReportedWithTheirStatus) {
  {
    SimulatedSecretStore secrets;
    Provider provider(secrets);
    // Each prepared failure is used up by the one import that follows it, so the three cases can
    // share a store.
    secrets.failNext(SimulatedSecretStore::Operation::read, secret_status::interactionNotAllowed);
    expectPairingError(provider, codeOf(2), SyncPairingKeyError::keychain(secret_status::interactionNotAllowed));
    // The read reports success but brings no data, hence an error carrying status 0.
    secrets.nextReadWithoutData();
    expectPairingError(provider, codeOf(2), SyncPairingKeyError::keychain(0));
    secrets.failNext(SimulatedSecretStore::Operation::add, secret_status::notAvailable);
    expectPairingError(provider, codeOf(2), SyncPairingKeyError::keychain(secret_status::notAvailable));
    EXPECT_FALSE(secrets.item(Provider::kService, Provider::kAccount));
  }
  {  // another writer stores the same key first: success
    SimulatedSecretStore secrets;
    Provider provider(secrets);
    // The item appears between the import's read, which finds nothing, and its add, which then
    // meets a duplicate.
    secrets.addedByAnotherProcessBeforeNextAdd(Provider::kService, Provider::kAccount, Bytes(32, 3));
    provider.importPairingCode(codeOf(3));
  }
  {  // another writer stores a different key first: the duplicate status, and its key stays
    SimulatedSecretStore secrets;
    Provider provider(secrets);
    secrets.addedByAnotherProcessBeforeNextAdd(Provider::kService, Provider::kAccount, Bytes(32, 4));
    expectPairingError(provider, codeOf(3), SyncPairingKeyError::keychain(secret_status::duplicateItem));
    EXPECT_EQ(secrets.item(Provider::kService, Provider::kAccount)->data, Bytes(32, 4));
  }
}

// Inside a private session with an unlocked gnome-keyring, the real secret service holds the key.
void exportThenImportAgainstTheRealKeyring() {
  const auto home = std::filesystem::path(std::getenv("HOME"));
  LibsecretSecretStore secrets(home / "support" / "secret-store.lock");
  Provider provider(secrets);
  const SecretString first = provider.exportPairingCode();
  EXPECT_EQ(first.view().size(), 44U);
  EXPECT_EQ(first.view().back(), '=');
  // A new provider over the same store must give the same code, so the key comes from the keyring
  // and not from the first provider's memory.
  EXPECT_EQ(Provider(secrets).exportPairingCode().view(), first.view());
  provider.importPairingCode("\n" + std::string(first.view()) + "\n");
  expectPairingError(provider, codeOf(0x77), SyncPairingKeyError(PairingCase::differentKeyAlreadyProvisioned));
  const auto key = provider.loadOrCreateRootKey();
  EXPECT_EQ(SyncKeys(key.bytes()).ownerScope().size(), 64U);
  EXPECT_EQ(base64::encode(key.bytes()), first.view());

  // An engine takes its root key from the keyring: its sync space is the one the exported code carries.
  class StoreKey final : public LocalStoreKeyProviding {
    crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 1)); }
  } storeKey;
  // Declared before the store, so the store is destroyed first and the folder is removed after it.
  testing::TemporaryDirectory folder;
  SecureLocalStore store(folder.path() / "runtime.sqlite3", storeKey);
  const SyncEngine engine(OwnerID("owner-1"), "mac-one", store, provider);
  EXPECT_EQ(engine.ownerScope(), SyncKeys(*base64::decode(first.view())).ownerScope());
}

// Runs twice: the outer run finds the variable unset and launches the session, the inner one finds
// it set and does the checks. The name passed below must match this test's own.
TEST(SyncRootKey, TheRealKeyringKeepsTheRootKey) {
  constexpr const char* insideSession = "RORIDUD_SYNC_KEYRING_SESSION";
  if (std::getenv(insideSession) != nullptr) {
    exportThenImportAgainstTheRealKeyring();
    return;
  }
  // A folder of its own, removed without throwing while the session's keyring may still be writing into it.
  testing::TemporaryDirectory home;
  RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "SyncRootKey.TheRealKeyringKeepsTheRootKey", insideSession);
}

}  // namespace
}  // namespace roridud::sync
