#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"
#include "base/async/Clock.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

class MCPJSONRPCTransport;
class MCPAuthorizationProviding;
class HttpClient;

// Why the context sources file was refused as a whole. The cases with a value carry their composed sentence.
enum class ContextSourceConfigurationErrorCode {
  invalidSource,
  inlineSecretForbidden,
  ownerOverrideForbidden,
  insecurePermissions,
  symbolicLink,
  tooLarge,
  unsupportedVersion,
  tooManySources,
};

[[nodiscard]] std::string_view describe(ContextSourceConfigurationErrorCode code);

using ContextSourceConfigurationError = Error<ContextSourceConfigurationErrorCode>;

namespace context_source_configuration_error {
[[nodiscard]] ContextSourceConfigurationError invalidSource(std::string sentence);
// "Inline secret field <key> is forbidden; use auth_ref."
[[nodiscard]] ContextSourceConfigurationError inlineSecretForbidden(std::string_view key);
// "Owner field <key> is forbidden in context source config."
[[nodiscard]] ContextSourceConfigurationError ownerOverrideForbidden(std::string_view key);
}  // namespace context_source_configuration_error

// Reads the owner's personal MCP servers from ".config/roridud/context-sources.json" once, at launch, and turns
// each entry into one MCPContextSource over an unstarted stdio transport or a Streamable HTTP transport. All or
// nothing: the first problem anywhere refuses the whole file. Credentials never appear in it (an HTTP source
// names a keyring reference, "auth_ref"); a credential-looking key or stdio argument, an owner field or a shape
// outside the frozen schema refuses it before anything is built, naming the key and never its value.
// Threading: stateless; any thread. Blocks on the file system.
class PersonalContextSourceLoader {
 public:
  static constexpr std::int64_t maximumFileBytes = 262'144;
  static constexpr std::size_t maximumSources = 20;
  // Room for a listing of a node server on a busy machine; a search is bounded by the hub's own deadline too.
  static constexpr std::int64_t defaultTimeoutMilliseconds = 2'000;
  static constexpr std::int64_t maximumTimeoutMilliseconds = 5'000;
  // A "display_name" is shown and cited as cleaned by the one text sanitizer (one line, no controls, at most this
  // many characters); a name that holds a credential, a path or a command, or nothing once cleaned, refuses the
  // file like an empty one.
  static constexpr std::int64_t maximumDisplayNameCharacters = 64;

  // Builds the transport of one Streamable HTTP entry from its endpoint and keyring reference; its errors
  // propagate unchanged.
  using HTTPTransportFactory = std::function<std::shared_ptr<MCPJSONRPCTransport>(
      const std::string& endpoint, const std::optional<std::string>& authReference)>;

  PersonalContextSourceLoader() = delete;

  // The factory of the runtime composition: a Streamable HTTP transport per entry over `session` (made with the
  // transport's session budget), its bearer token asked of `authorization` under the entry's auth_ref. The loader
  // never asks for a token itself.
  [[nodiscard]] static HTTPTransportFactory streamableHTTP(std::shared_ptr<const MCPAuthorizationProviding> authorization,
                                                           std::shared_ptr<HttpClient> session);

  // The file's path under `home`.
  [[nodiscard]] static std::filesystem::path defaultPath(const std::filesystem::path& home);

  // The sources in file order; none when the file does not exist. Throws ContextSourceConfigurationError,
  // ContextSourceError, or a transport's error. Without `httpTransport` an HTTP entry refuses the file
  // (MCPTransportFailure unavailable). `clock` must outlive the sources.
  [[nodiscard]] static std::vector<std::shared_ptr<PersonalContextSource>> load(
      const OwnerID& ownerID, const std::filesystem::path& file, Clock& clock,
      const HTTPTransportFactory& httpTransport = {});
};

}  // namespace roridud
