#pragma once

#include "base/RandomSource.hpp"
#include "foundation/RuntimeIdentityError.hpp"
#include "foundation/RuntimeIdentityProviding.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

// The runtime identity as one device-local, never synchronized secret-store item holding its JSON document.
// Made once at the first launch and read at every later one; a stored item is never replaced or repaired, so
// the owner of every store row and encrypted file stays the same across restarts. Losing the first-launch
// race to another process adopts the winner's identity.
// Threading: keeps nothing between calls; any thread (the secret store serializes its own calls).
class KeychainRuntimeIdentityProvider final : public RuntimeIdentityProviding {
 public:
  static constexpr const char* kService = "com.internal.roridud.runtime-identity";
  static constexpr const char* kAccount = "local-runtime-v1";

  explicit KeychainRuntimeIdentityProvider(SecretStore& secrets,
                                           crypto::RandomSource& random = crypto::systemRandomSource());

  // Throws RuntimeIdentityFailure, or the JSON layer's error when a new identity cannot be encoded.
  [[nodiscard]] RuntimeIdentity loadOrCreate() override;

 private:
  SecretStore& secrets_;
  crypto::RandomSource& random_;
};

}  // namespace roridud
