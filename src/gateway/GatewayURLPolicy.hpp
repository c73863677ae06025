#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// Which gateway addresses the system may talk to: encrypted transport to any host, plain transport only to
// this machine.
struct GatewayURLPolicy {
  // Exactly "localhost", "127.0.0.1", "::1" or "[::1]", compared lower-cased. No other 127/8 address and no
  // name resolution: what counts as local must not depend on the resolver.
  [[nodiscard]] static bool isLoopback(std::optional<std::string_view> host);

  // "https" always; "http" only to a loopback host; anything else, or text that is not a URL, never.
  [[nodiscard]] static bool permitsHTTP(std::string_view url);

  // The "/v1/stream" WebSocket address for a configured base address ("wss" for "https", "ws" for loopback
  // "http"), or none.
  [[nodiscard]] static std::optional<std::string> webSocketURL(std::string_view baseURL);

  // `path` appended to a base address as path components: "https://host/base" and "https://host/base/" both give
  // "https://host/base/<path>". None when the base does not parse as a URL.
  [[nodiscard]] static std::optional<std::string> endpointURL(std::string_view baseURL, std::string_view path);
};

}  // namespace roridud
