#include "sync/SyncRootKey.hpp"

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Text.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud::sync {

KeychainSyncRootKeyProvider::KeychainSyncRootKeyProvider(SecretStore& secrets, crypto::RandomSource& random)
    : secrets_(secrets), provider_(secrets, kService, kAccount, random) {}

crypto::SymmetricKey KeychainSyncRootKeyProvider::loadOrCreateRootKey() { return provider_.loadOrCreateKey(); }

SecretString KeychainSyncRootKeyProvider::exportPairingCode() {
  return SecretString::adopt(base64::encode(loadOrCreateRootKey().bytes()));
}

std::optional<SecretBytes> KeychainSyncRootKeyProvider::read() {
  SecretReadResult result = secrets_.read(kService, kAccount);
  if (result.status == secret_status::itemNotFound) return std::nullopt;
  if (result.status != secret_status::success) throw SyncPairingKeyError::keychain(result.status);
  if (!result.data) throw SyncPairingKeyError::keychain(0);
  return std::move(*result.data);
}

void KeychainSyncRootKeyProvider::importPairingCode(std::string_view pasted) {
  // White space and line breaks of any script around the code are what a paste brings along; inside it, nothing
  // but base64 is accepted.
  auto decoded = base64::decode(text::trimmed(pasted));
  if (!decoded) throw SyncPairingKeyError(SyncPairingKeyError::Case::invalidCode);
  const SecretBytes key = SecretBytes::adopt(std::move(*decoded));
  if (key.view().size() != crypto::SymmetricKey::size) throw SyncPairingKeyError(SyncPairingKeyError::Case::invalidCode);
  if (const auto stored = read()) {
    if (crypto::constantTimeEqual(stored->view(), key.view())) return;
    throw SyncPairingKeyError(SyncPairingKeyError::Case::differentKeyAlreadyProvisioned);
  }
  const std::int32_t status = secrets_.add(kService, kAccount, key.view(), SecretItemAttributes{});
  if (status == secret_status::success) return;
  if (status == secret_status::duplicateItem) {
    // Another writer added the item between our read and add: only that very key counts as success.
    const auto stored = read();
    if (stored && crypto::constantTimeEqual(stored->view(), key.view())) return;
  }
  throw SyncPairingKeyError::keychain(status);
}

}  // namespace roridud::sync
