#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/SecretBytes.hpp"

namespace roridud {

class SecretStore;

// Where a Streamable HTTP transport gets the bearer token of its source. The context sources file names only
// an opaque reference (`auth_ref`); the token itself lives in the keyring. Nothing is cached: a token the owner
// adds, replaces or deletes counts from the next request on.
// Threading: any thread, several requests at once.
class MCPAuthorizationProviding {
 public:
  virtual ~MCPAuthorizationProviding() = default;
  // The token's bytes; nothing when no token is stored under `reference`. Throws MCPTransportFailure.
  [[nodiscard]] virtual std::optional<SecretBytes> bearerToken(std::string_view reference) const = 0;
};

// The production provider: one keyring generic-password lookup per call, service "com.internal.roridud.mcp",
// account = the reference exactly as written. A missing item is no token; every other failure (a locked or
// unreachable keyring, an empty or oversized item, bytes that are not UTF-8, any whitespace or control
// character) is the one fixed error "MCP credential reference is unavailable.", which names neither the token
// nor the keyring's status.
// Threading: stateless; the store serializes its own calls.
class KeychainMCPAuthorizationProvider final : public MCPAuthorizationProviding {
 public:
  static constexpr std::string_view service = "com.internal.roridud.mcp";
  static constexpr std::size_t maximumTokenBytes = 8'192;

  explicit KeychainMCPAuthorizationProvider(std::shared_ptr<SecretStore> store);

  [[nodiscard]] std::optional<SecretBytes> bearerToken(std::string_view reference) const override;

 private:
  std::shared_ptr<SecretStore> store_;
};

}  // namespace roridud
