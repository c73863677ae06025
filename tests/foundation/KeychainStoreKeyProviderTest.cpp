#include "foundation/KeychainStoreKeyProvider.hpp"

#include <gtest/gtest.h>

#include "base/CryptoError.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"

namespace roridud {
namespace {

using StoreKeyOperation = SimulatedSecretStore::Operation;
constexpr const char* kKeyService = KeychainStoreKeyProvider::kStoreService;
constexpr const char* kKeyAccount = KeychainStoreKeyProvider::kStoreAccount;

class FailingRandomSource final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override {
    throw Error<crypto::CryptoError>(crypto::CryptoError::randomUnavailable);
  }
};

class KeychainStoreKeyProviderTest : public ::testing::Test {
 protected:
  SimulatedSecretStore secrets;
  crypto::DeterministicRandomSource random{7};
  KeychainStoreKeyProvider provider{secrets, kKeyService, kKeyAccount, random};

  std::string failureOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const LocalStoreKeyFailure& failure) {
      return failure.message();
    }
    return "no failure";
  }
};

TEST_F(KeychainStoreKeyProviderTest, FirstCallStoresADeviceLocalKeyLaterCallsReadIt) {
  const crypto::SymmetricKey first = provider.loadOrCreateKey();
  const auto item = secrets.item(kKeyService, kKeyAccount);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, Bytes(first.bytes().begin(), first.bytes().end()));
  EXPECT_EQ(item->attributes.accessibility, SecretAccessibility::afterFirstUnlockThisDeviceOnly);
  EXPECT_FALSE(item->attributes.synchronizable);

  EXPECT_TRUE(provider.loadOrCreateKey() == first);
  EXPECT_EQ(secrets.count(StoreKeyOperation::add), 1);
}

TEST_F(KeychainStoreKeyProviderTest, LosingTheAddRaceAdoptsTheWinnersKey) {
  const Bytes winner(32, 0x42);
  secrets.addedByAnotherProcessBeforeNextAdd(kKeyService, kKeyAccount, winner);
  const crypto::SymmetricKey key = provider.loadOrCreateKey();
  EXPECT_EQ(Bytes(key.bytes().begin(), key.bytes().end()), winner);
  EXPECT_EQ(secrets.item(kKeyService, kKeyAccount)->data, winner);
}

TEST_F(KeychainStoreKeyProviderTest, FailuresCarryTheirStatusAndLeaveTheItemAlone) {
  secrets.put(kKeyService, kKeyAccount, Bytes(16, 1));
  EXPECT_EQ(failureOf([&] { (void)provider.loadOrCreateKey(); }),
            "The Roridud local-store key has an invalid length: 16 bytes.");
  EXPECT_EQ(secrets.item(kKeyService, kKeyAccount)->data, Bytes(16, 1));

  SimulatedSecretStore empty;
  KeychainStoreKeyProvider fresh(empty, kKeyService, kKeyAccount, random);
  empty.nextReadWithoutData();
  EXPECT_EQ(failureOf([&] { (void)fresh.loadOrCreateKey(); }), "The Roridud local-store Keychain item is malformed.");

  empty.failNext(StoreKeyOperation::read, secret_status::notAvailable);
  EXPECT_EQ(failureOf([&] { (void)fresh.loadOrCreateKey(); }),
            "Could not read the Roridud local-store key from Keychain (-25291).");

  empty.failNext(StoreKeyOperation::add, secret_status::interactionNotAllowed);
  EXPECT_EQ(failureOf([&] { (void)fresh.loadOrCreateKey(); }),
            "Could not write the Roridud local-store key to Keychain (-25308).");

  // A duplicate reported while nothing can be read back.
  empty.failNext(StoreKeyOperation::add, secret_status::duplicateItem);
  EXPECT_EQ(failureOf([&] { (void)fresh.loadOrCreateKey(); }),
            "Could not write the Roridud local-store key to Keychain (-25299).");

  // A duplicate whose stored item has the wrong length.
  empty.addedByAnotherProcessBeforeNextAdd(kKeyService, kKeyAccount, Bytes(31, 2));
  EXPECT_EQ(failureOf([&] { (void)fresh.loadOrCreateKey(); }),
            "The Roridud local-store key has an invalid length: 31 bytes.");

  SimulatedSecretStore untouched;
  FailingRandomSource broken;
  KeychainStoreKeyProvider noRandom(untouched, kKeyService, kKeyAccount, broken);
  EXPECT_EQ(failureOf([&] { (void)noRandom.loadOrCreateKey(); }), "Could not generate the Roridud local-store key (-1).");
  EXPECT_EQ(untouched.count(StoreKeyOperation::add), 0);
}

TEST_F(KeychainStoreKeyProviderTest, ErrorsCompareByCaseAndPayload) {
  EXPECT_EQ(local_store_key_error::keychainRead(-1), local_store_key_error::keychainRead(-1));
  EXPECT_FALSE(local_store_key_error::keychainRead(-1) == local_store_key_error::keychainRead(-2));
  EXPECT_FALSE(local_store_key_error::keychainRead(-1) == local_store_key_error::keychainWrite(-1));
}

}  // namespace
}  // namespace roridud
