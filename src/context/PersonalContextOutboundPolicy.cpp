#include "context/PersonalContextOutboundPolicy.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "base/CredentialDetector.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud::PersonalContextOutboundPolicy {
namespace {

bool removed(char32_t scalar) {
  if (scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
      (scalar >= 0x2066 && scalar <= 0x2069)) {
    return true;
  }
  const std::uint32_t mask = U_GET_GC_MASK(scalar);
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK)) != 0;
}

const Regex& links() {
  static const Regex pattern(R"((?i)https?://\S+)");
  return pattern;
}
const Regex& paths() {
  static const Regex pattern(R"((?i)(?:^|[\s(])(?:~/?|/Users/|/Volumes/|/private/|/tmp/|/var/|/opt/|/home/|\.\.?/)[^\s,;)]*)");
  return pattern;
}
const Regex& opaqueValues() {
  static const Regex pattern(R"((?<![A-Za-z0-9])[A-Za-z0-9_+=/-]{32,}(?![A-Za-z0-9]))");
  return pattern;
}
const Regex& whiteSpace() {
  static const Regex pattern(R"(\s+)");
  return pattern;
}

}  // namespace

std::optional<std::string> exportText(std::string_view text, std::size_t maximumCharacters, bool lineAwareHeadTail) {
  if (lineAwareHeadTail || maximumCharacters < 1) return std::nullopt;
  const std::size_t budget = std::clamp<std::size_t>(maximumCharacters * 4, 8192, 16384);
  if (text.size() > budget) return std::nullopt;
  // Secrets never leave: any credential the detector knows keeps the whole text here.
  if (CredentialDetector::standard().containsCredential(text)) return std::nullopt;

  const std::optional<std::u32string> scalars = text::decodeUtf8(text::nfc(text));
  if (!scalars) return std::nullopt;
  std::u32string kept;
  for (char32_t scalar : *scalars) {
    if (!removed(scalar)) kept.push_back(scalar);
  }
  std::string cleaned = text::encodeUtf8(kept);
  cleaned = links().replaceAllLiteral(cleaned, "[link redacted]");
  cleaned = paths().replaceAllLiteral(cleaned, " [path redacted]");
  cleaned = opaqueValues().replaceAllLiteral(cleaned, "[opaque value redacted]");
  cleaned = std::string(text::trimmed(whiteSpace().replaceAllLiteral(cleaned, " ")));
  if (cleaned.empty()) return std::nullopt;
  return std::string(text::graphemePrefix(cleaned, maximumCharacters));
}

}  // namespace roridud::PersonalContextOutboundPolicy
