/*
 * Decides by pure text checks whether the values of a connection have an acceptable form, without
 * looking anything up on disk or on the network. Each check stands alone and answers false for bad
 * input instead of throwing; size limits count bytes, not characters, and are tested before the
 * longer scans.
 */
#include "mcp/policy/MCPConnectionValueChecks.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

constexpr std::size_t kMaximumShortText = 128;
constexpr std::size_t kMaximumPathBytes = 1024;
constexpr std::size_t kMaximumEndpointBytes = 2048;

// Folds A to Z only and ignores the locale, so non-ASCII bytes must match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Padding is found by comparing the text with its trimmed form; inner spaces are allowed.
bool shortUntrimmedFree(std::string_view text) {
  return !text.empty() && text.size() <= kMaximumShortText && text::isValidUtf8(text) && text::trimmed(text) == text;
}

}  // namespace

bool MCPConnectionValueChecks::validToken(std::string_view text) {
  if (text.empty() || text.size() > kMaximumShortText) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool MCPConnectionValueChecks::validServerIdentity(std::string_view text) {
  if (!shortUntrimmedFree(text)) return false;
  const auto scalars = text::decodeUtf8(text);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (text::isControl(c) || text::isFormat(c) || text::isNewline(c) || text::isIllegal(c)) return false;
  }
  return true;
}

bool MCPConnectionValueChecks::validNamespace(std::string_view text) {
  return shortUntrimmedFree(text) && text.find('\0') == std::string_view::npos;
}

bool MCPConnectionValueChecks::validCanonicalAbsolutePath(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.size() > kMaximumPathBytes) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  // Accepted ahead of the loop, which would see one empty component after the slash and refuse it.
  if (text == "/") return true;
  // Every component after the leading "/" is non-empty and not a dot name; splitting and rejoining then gives
  // the text back by construction.
  std::size_t start = 1;
  // "/a/b" yields "a" and "b" and passes. "/a/" yields "a" and then an empty piece, because the
  // search resumes after the last slash, and fails.
  while (true) {
    const std::size_t end = text.find('/', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool MCPConnectionValueChecks::validHTTPEndpoint(std::string_view text) {
  if (text.empty() || text.size() > kMaximumEndpointBytes) return false;
  // Boost.URL parses without normalizing, so an accepted text is its own absolute form.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.buffer() != text) return false;
  if (!url.has_scheme() || !url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
    return false;
  }
  const std::string_view host(url.encoded_host_address().data(), url.encoded_host_address().size());
  if (host.empty()) return false;
  const std::string_view scheme(url.scheme().data(), url.scheme().size());
  if (equalsIgnoringASCIICase(scheme, "https")) return true;
  if (!equalsIgnoringASCIICase(scheme, "http")) return false;
  return equalsIgnoringASCIICase(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

bool MCPConnectionValueChecks::isSHA256(std::string_view text) { return hex::isLowercase(text, 64); }

}  // namespace roridud
