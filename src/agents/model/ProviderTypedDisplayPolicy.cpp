#include "agents/model/ProviderTypedDisplayPolicy.hpp"

#include <array>

#include "agents/model/VendorCredentialShapes.hpp"
#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

bool isBidirectionalControl(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Shapes that must never be shown or spoken as typed: links, absolute paths, credentials on a command line or
// assigned to a name, and the public formats of service keys and tokens.
const std::array<Regex, 6>& sensitiveShapes() {
  static const std::array<Regex, 6> patterns{
      Regex(R"((?i)(?:https?|file)://\S+)"),
      Regex(R"((?i)(?:^|[\s=:'"(])(?:~?/|/(?:Users|Volumes|private|tmp|var|opt|home)/)\S+)"),
      Regex(R"((?i)(?:^|[\s,;])--?(?:api[-_]?key|token|secret|password|private[-_]?key)(?:\s+|=)\S+)"),
      Regex(R"((?i)\b[A-Za-z0-9_-]*(?:api[_-]?key|token|secret|password|private[_-]?key)[A-Za-z0-9_-]*\s*[:=]\s*\S+)"),
      Regex(vendor_credentials::keyOrTokenPattern),
      Regex(vendor_credentials::accessKeyIDPattern),
  };
  return patterns;
}

}  // namespace

bool ProviderTypedDisplayPolicy::permits(std::string_view candidate, std::size_t limit, bool allowEmpty) {
  if (text::graphemeCount(candidate) > limit) return false;
  if (!text::canonicallyEqual(text::trimmed(candidate), candidate)) return false;
  if (text::nfc(candidate) != candidate) return false;
  if (candidate.empty() && !allowEmpty) return false;
  const auto scalars = text::decodeUtf8(candidate);
  if (!scalars) return false;
  for (char32_t c : *scalars) {
    if (text::isControl(c) || text::isFormat(c) || text::isIllegal(c) || isBidirectionalControl(c)) return false;
  }
  for (const auto& pattern : sensitiveShapes()) {
    if (pattern.matches(candidate)) return false;
  }
  // Every credential the one detector knows, beside the shapes above: a header, a cookie, a spoken password, a
  // token, a key block or a password flag of a command line is never shown or acted on as typed.
  return !SensitiveDataFilter::containsCredential(candidate);
}

}  // namespace roridud
