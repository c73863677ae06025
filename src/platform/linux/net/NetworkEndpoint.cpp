#include "platform/linux/net/NetworkEndpoint.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace roridud {

std::optional<NetworkEndpoint> NetworkEndpoint::parse(const std::string& url, std::string_view secureScheme,
                                                      std::string_view plainScheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // A path right after the authority must start with "/": otherwise Boost.URL cut a host such as
  // "127.0.0.1.nip.io" short at its IPv4 prefix and the rest would be sent as the request target.
  if (const std::string_view path = parsed->encoded_path(); !path.empty() && path.front() != '/') return std::nullopt;
  NetworkEndpoint endpoint;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == secureScheme) {
    endpoint.secure = true;
  } else if (scheme != plainScheme) {
    return std::nullopt;
  }
  endpoint.host = std::string(parsed->encoded_host_address());
  if (endpoint.host.empty()) return std::nullopt;
  endpoint.hostHeader = std::string(parsed->encoded_host_and_port());
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.secure ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
  return endpoint;
}

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace roridud
