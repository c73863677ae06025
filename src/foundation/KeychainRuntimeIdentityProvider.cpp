#include "foundation/KeychainRuntimeIdentityProvider.hpp"

#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "foundation/SecretStoreItem.hpp"

namespace roridud {

KeychainRuntimeIdentityProvider::KeychainRuntimeIdentityProvider(SecretStore& secrets, crypto::RandomSource& random)
    : secrets_(secrets), random_(random) {}

RuntimeIdentity KeychainRuntimeIdentityProvider::loadOrCreate() {
  const SecretItemFailures failures{
      .readFailed = [](std::int32_t status) { throw runtime_identity_error::keychain(status); },
      .readWithoutData = [] { throw runtime_identity_error::keychain(secret_status::success); },
      .addFailed = [](std::int32_t status) { throw runtime_identity_error::keychain(status); },
  };
  const auto create = [this] {
    const RuntimeIdentity created{OwnerID("owner_" + Uuid::random(random_).lowercaseString()),
                                  "device_" + Uuid::random(random_).lowercaseString()};
    return SecretBytes(asBytes(json::write(created.toJson(), {.escapeSlashes = true})));
  };
  return readOrCreateSecretItem(
      secrets_, kService, kAccount, failures, create, [](ByteView stored, SecretItemOrigin origin) {
        std::optional<RuntimeIdentity> identity;
        try {
          identity = RuntimeIdentity::fromJson(json::parse(stored, {json::ParseMode::lenient}));
        } catch (...) {
        }
        if (identity && !identity->ownerID.rawValue().empty() && !identity->deviceID.empty()) {
          return std::move(*identity);
        }
        // A winner that cannot be taken as this user's identity is a race that could not be settled.
        if (origin == SecretItemOrigin::adoptedWinner) throw runtime_identity_error::keychain(secret_status::duplicateItem);
        throw runtime_identity_error::malformed();
      });
}

}  // namespace roridud
