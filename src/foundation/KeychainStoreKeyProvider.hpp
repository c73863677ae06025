#pragma once

#include <string>

#include "base/RandomSource.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

// Keeps a 32-byte key as one generic-password item (device-local, never synchronized, readable after the
// first unlock) and makes it on first use. Two first callers, in one process or several, end with the same
// key: the loser of the add adopts the winner's. A stored item is never repaired or replaced, and no copy of
// the key is kept between calls.
// Threading: keeps nothing between calls; any thread (the secret store serializes its own calls).
class KeychainStoreKeyProvider final : public LocalStoreKeyProviding {
 public:
  static constexpr const char* kStoreService = "gpc.ccrcqxxr.bdcwryn.obyir-jkwhb";
  static constexpr const char* kStoreAccount = "record-encryption-key.v1";

  KeychainStoreKeyProvider(SecretStore& secrets, std::string service, std::string account,
                           crypto::RandomSource& random = crypto::systemRandomSource());

  // Throws LocalStoreKeyFailure.
  [[nodiscard]] crypto::SymmetricKey loadOrCreateKey() override;

  [[nodiscard]] const std::string& service() const noexcept { return service_; }
  [[nodiscard]] const std::string& account() const noexcept { return account_; }

 private:
  SecretStore& secrets_;
  std::string service_;
  std::string account_;
  crypto::RandomSource& random_;
};

}  // namespace roridud
