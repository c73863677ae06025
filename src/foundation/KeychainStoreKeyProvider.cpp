#include "foundation/KeychainStoreKeyProvider.hpp"

#include "base/CryptoError.hpp"
#include "foundation/SecretStoreItem.hpp"

namespace roridud {

namespace {

// The random source reports no status of its own; -1 stands for its failure in the description.
constexpr std::int32_t kStoreKeyRandomSourceFailed = -1;

}  // namespace

KeychainStoreKeyProvider::KeychainStoreKeyProvider(SecretStore& secrets, std::string service, std::string account,
                                                   crypto::RandomSource& random)
    : secrets_(secrets), service_(std::move(service)), account_(std::move(account)), random_(random) {}

crypto::SymmetricKey KeychainStoreKeyProvider::loadOrCreateKey() {
  const SecretItemFailures failures{
      .readFailed = [](std::int32_t status) { throw local_store_key_error::keychainRead(status); },
      .readWithoutData = [] { throw local_store_key_error::malformedKeychainItem(); },
      .addFailed = [](std::int32_t status) { throw local_store_key_error::keychainWrite(status); },
  };
  const auto create = [this] {
    try {
      return SecretBytes(crypto::SymmetricKey::random(random_).bytes());
    } catch (const Error<crypto::CryptoError>&) {
      throw local_store_key_error::randomGeneration(kStoreKeyRandomSourceFailed);
    }
  };
  return readOrCreateSecretItem(secrets_, service_, account_, failures, create, [](ByteView stored, SecretItemOrigin) {
    if (stored.size() != crypto::SymmetricKey::size) {
      throw local_store_key_error::invalidKeyLength(static_cast<std::int64_t>(stored.size()));
    }
    return crypto::SymmetricKey::fromBytes(stored);
  });
}

}  // namespace roridud
