#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/SecretBytes.hpp"
#include "base/SecretString.hpp"
#include "base/SymmetricKey.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/SecretStore.hpp"

// The sync root key: 32 random bytes shared by every device of one user, from which the sync space and every
// device key are derived. It lives only in this device's secret store and leaves it only as the pairing code (its
// 44-character base64 text), when the user asks. No error text carries the key or the code.
namespace roridud::sync {

class SyncRootKeyProviding {
 public:
  virtual ~SyncRootKeyProviding() = default;
  // Throws LocalStoreKeyFailure.
  [[nodiscard]] virtual crypto::SymmetricKey loadOrCreateRootKey() = 0;
};

class SyncRootKeyManaging : public SyncRootKeyProviding {
 public:
  // Creates the key on a device that has none. Throws LocalStoreKeyFailure.
  [[nodiscard]] virtual SecretString exportPairingCode() = 0;
  // Throws SyncPairingKeyError.
  virtual void importPairingCode(std::string_view pasted) = 0;
};

// Threading: keeps nothing between calls; any thread (the secret store serializes its own calls).
class KeychainSyncRootKeyProvider final : public SyncRootKeyManaging {
 public:
  static constexpr const char* kService = "com.internal.roridud.e2ee-sync";
  static constexpr const char* kAccount = "folder-root-key.v1";

  explicit KeychainSyncRootKeyProvider(SecretStore& secrets, crypto::RandomSource& random = crypto::systemRandomSource());

  [[nodiscard]] crypto::SymmetricKey loadOrCreateRootKey() override;
  [[nodiscard]] SecretString exportPairingCode() override;
  void importPairingCode(std::string_view pasted) override;

 private:
  [[nodiscard]] std::optional<SecretBytes> read();

  SecretStore& secrets_;
  KeychainStoreKeyProvider provider_;
};

}  // namespace roridud::sync
