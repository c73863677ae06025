/*
 * Decodes UTF-8 and judges or rewrites it scalar by scalar. Input that does not decode counts as
 * disallowed in the check, yet the white space folding hands it back unchanged, so only the check
 * tells a caller about bad bytes.
 */
#include "voiceturn/VoiceTurnTextRules.hpp"

#include <optional>

#include "base/Text.hpp"

namespace roridud::voiceturn_text {

namespace {

bool isPrivateUse(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

}  // namespace

bool isDisallowedScalar(char32_t c) {
  return text::isControl(c) || text::isFormat(c) || (c >= 0xD800 && c <= 0xDFFF) || isPrivateUse(c) ||
         text::isUnassigned(c);
}

bool containsDisallowedScalar(std::string_view input) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(input);
  if (!scalars) return true;
  for (char32_t c : *scalars) {
    if (isDisallowedScalar(c)) return true;
  }
  return false;
}

std::string collapsingWhitespace(std::string_view input) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(input);
  if (!scalars) return std::string(input);
  std::string out;
  out.reserve(input.size());
  bool inRun = false;
  for (char32_t c : *scalars) {
    // Runs at either end shrink to one space and are not dropped: two tabs, "a", two spaces, "b"
    // gives " a b".
    if (text::isWhitespace(c)) {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      text::appendUtf8(out, c);
      inRun = false;
    }
  }
  return out;
}

}  // namespace roridud::voiceturn_text
