#include "gateway/GatewayURLPolicy.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace roridud {

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Boost.URL stops the host at the first character that cannot continue an IPv4 address and reads the rest as the
// path: "http://127.0.0.1.nip.io:18999" would be host 127.0.0.1, port 80 and path ".nip.io:18999". After an
// authority the generic syntax allows only an empty path or one that starts with "/", so such a reading is no URL.
std::optional<boost::urls::url_view> parseStrictly(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

std::optional<std::string_view> hostOf(const boost::urls::url_view& url) {
  if (!url.has_authority()) return std::nullopt;
  return std::string_view(url.encoded_host_address());
}

bool permits(const boost::urls::url_view& url) {
  if (!url.has_scheme()) return false;
  const std::string scheme = lowercased(url.scheme());
  if (scheme == "https") return true;
  if (scheme == "http") return GatewayURLPolicy::isLoopback(hostOf(url));
  return false;
}

}  // namespace

bool GatewayURLPolicy::isLoopback(std::optional<std::string_view> host) {
  if (!host) return false;
  const std::string lower = lowercased(*host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

bool GatewayURLPolicy::permitsHTTP(std::string_view url) {
  const auto parsed = parseStrictly(url);
  return parsed && permits(*parsed);
}

std::optional<std::string> GatewayURLPolicy::webSocketURL(std::string_view baseURL) {
  const auto parsed = parseStrictly(baseURL);
  if (!parsed || !permits(*parsed)) return std::nullopt;
  boost::urls::url url(*parsed);
  const bool secure = lowercased(parsed->scheme()) == "https";
  url.set_scheme(secure ? "wss" : "ws");
  std::string path(url.encoded_path());
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/stream";
  url.set_encoded_path(path);
  const std::string scheme(url.scheme());
  if (scheme == "wss") return std::string(url.buffer());
  if (scheme == "ws" && isLoopback(hostOf(url))) return std::string(url.buffer());
  return std::nullopt;
}

std::optional<std::string> GatewayURLPolicy::endpointURL(std::string_view baseURL, std::string_view path) {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  std::string encodedPath(url.encoded_path());
  if (encodedPath.empty() || encodedPath.back() != '/') encodedPath += '/';
  encodedPath += path;
  url.set_encoded_path(encodedPath);
  return std::string(url.buffer());
}

}  // namespace roridud
