#include "foundation/KeychainRuntimeIdentityProvider.hpp"

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "base/Regex.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"

namespace roridud {
namespace {

using Operation = SimulatedSecretStore::Operation;
constexpr const char* kService = KeychainRuntimeIdentityProvider::kService;
constexpr const char* kAccount = KeychainRuntimeIdentityProvider::kAccount;

class KeychainRuntimeIdentityProviderTest : public ::testing::Test {
 protected:
  SimulatedSecretStore secrets;
  KeychainRuntimeIdentityProvider provider{secrets};

  std::string failureOf(SimulatedSecretStore& store) {
    try {
      (void)KeychainRuntimeIdentityProvider(store).loadOrCreate();
    } catch (const RuntimeIdentityFailure& failure) {
      return failure.message();
    }
    return "no failure";
  }
};

TEST_F(KeychainRuntimeIdentityProviderTest, FirstLaunchMakesTheIdentityLaterLaunchesReadIt) {
  const RuntimeIdentity first = provider.loadOrCreate();
  EXPECT_TRUE(Regex("owner_[0-9a-f-]{36}").matchesEntirely(first.ownerID.rawValue())) << first.ownerID.rawValue();
  EXPECT_TRUE(Regex("device_[0-9a-f-]{36}").matchesEntirely(first.deviceID)) << first.deviceID;
  EXPECT_NE(first.ownerID.rawValue().substr(6), first.deviceID.substr(7));

  const auto item = secrets.item(kService, kAccount);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->attributes.synchronizable);
  EXPECT_EQ(item->attributes.accessibility, SecretAccessibility::afterFirstUnlockThisDeviceOnly);
  const json::Value stored = json::parse(ByteView(item->data));
  EXPECT_EQ(json::get<std::string>(json::member(stored, "ownerID"), "rawValue"), first.ownerID.rawValue());
  EXPECT_EQ(json::get<std::string>(stored, "deviceID"), first.deviceID);
  EXPECT_EQ(stored.size(), 2u);

  EXPECT_EQ(provider.loadOrCreate(), first);
  EXPECT_EQ(secrets.count(Operation::add), 1);
}

TEST_F(KeychainRuntimeIdentityProviderTest, StoredDocumentsAreReadLeniently) {
  secrets.put(kService, kAccount, toBytes(R"({"ownerID":"owner_bare","deviceID":"device_1","extra":[1]})"));
  const RuntimeIdentity identity = provider.loadOrCreate();
  EXPECT_EQ(identity.ownerID.rawValue(), "owner_bare");
  EXPECT_EQ(identity.deviceID, "device_1");
}

TEST_F(KeychainRuntimeIdentityProviderTest, MalformedDocumentsFailAndStayUntouched) {
  for (const char* document : {R"({"ownerID":{"rawValue":"owner_x"},"deviceID":""})",
                               R"({"ownerID":{"rawValue":""},"deviceID":"device_x"})", R"({"ownerID":"","deviceID":"d"})",
                               R"({"deviceID":"device_x"})", "not json"}) {
    SimulatedSecretStore store;
    store.put(kService, kAccount, toBytes(document));
    EXPECT_EQ(failureOf(store), "The stored runtime identity is malformed.") << document;
    EXPECT_EQ(store.item(kService, kAccount)->data, toBytes(document));
    EXPECT_EQ(store.count(Operation::add), 0);
  }
}

TEST_F(KeychainRuntimeIdentityProviderTest, LosingTheFirstLaunchRaceAdoptsTheWinner) {
  secrets.addedByAnotherProcessBeforeNextAdd(kService, kAccount,
                                             toBytes(R"({"ownerID":{"rawValue":"owner_w"},"deviceID":"device_w"})"));
  const RuntimeIdentity identity = provider.loadOrCreate();
  EXPECT_EQ(identity.ownerID.rawValue(), "owner_w");
  EXPECT_EQ(identity.deviceID, "device_w");
}

TEST_F(KeychainRuntimeIdentityProviderTest, StatusesAreCarriedIntoTheDescription) {
  SimulatedSecretStore duplicateUnreadable;
  duplicateUnreadable.failNext(Operation::add, secret_status::duplicateItem);
  EXPECT_EQ(failureOf(duplicateUnreadable), "Runtime identity Keychain operation failed with status -25299.");

  // The winner's item is held to the same checks as a stored one: not decodable, or naming an empty owner or
  // device, it is not adopted.
  for (const char* winner : {"{", R"({"ownerID":{"rawValue":""},"deviceID":"device_w"})",
                             R"({"ownerID":{"rawValue":"owner_w"},"deviceID":""})"}) {
    SimulatedSecretStore duplicateUnusable;
    duplicateUnusable.addedByAnotherProcessBeforeNextAdd(kService, kAccount, toBytes(winner));
    EXPECT_EQ(failureOf(duplicateUnusable), "Runtime identity Keychain operation failed with status -25299.") << winner;
  }

  SimulatedSecretStore locked;
  locked.failNext(Operation::read, secret_status::interactionNotAllowed);
  EXPECT_EQ(failureOf(locked), "Runtime identity Keychain operation failed with status -25308.");

  SimulatedSecretStore noData;
  noData.nextReadWithoutData();
  EXPECT_EQ(failureOf(noData), "Runtime identity Keychain operation failed with status 0.");

  SimulatedSecretStore refused;
  refused.failNext(Operation::add, secret_status::notAvailable);
  EXPECT_EQ(failureOf(refused), "Runtime identity Keychain operation failed with status -25291.");
}

}  // namespace
}  // namespace roridud
