#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// Where a request goes, as the Beast adapters need it: taken from an absolute URL once, before connecting.
struct NetworkEndpoint {
  bool secure = false;
  std::string host;        // for the resolver and certificate checks, without IPv6 brackets
  std::string hostHeader;  // as the Host header carries it
  std::string port;
  std::string target;

  // Accepts only `secureScheme` or `plainScheme` (compared without case), a non-empty host, and fills in the
  // scheme's default port (443 or 80) and "/" for an empty path.
  static std::optional<NetworkEndpoint> parse(const std::string& url, std::string_view secureScheme,
                                              std::string_view plainScheme);
};

// True for an IPv4 or IPv6 literal, which TLS checks against the certificate's addresses rather than names.
bool isIPAddress(const std::string& host);

}  // namespace roridud
