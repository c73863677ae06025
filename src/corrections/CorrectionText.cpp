/*
 * Shortens digests to bare hex, and trims and classifies text by Unicode scalar.
 */
#include "corrections/CorrectionText.hpp"

#include <unicode/uchar.h>

#include <optional>

#include "base/Text.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud::correction_text {

std::string digestHex(const std::vector<std::string_view>& parts) {
  return CorrectionDigest::parts(parts).substr(std::string_view("sha256:").size());
}

bool isHorizontalSpace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string_view trimmedHorizontal(std::string_view text) {
  // Ill-formed UTF-8 gives no scalars here, so such text comes back untrimmed.
  const std::u32string scalars = text::decodeUtf8(text).value_or(std::u32string{});
  const auto width = [](char32_t c) {
    std::string one;
    text::appendUtf8(one, c);
    return one.size();
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  for (char32_t c : scalars) {
    if (!isHorizontalSpace(c)) break;
    begin += width(c);
  }
  // Widths are counted in bytes, so the cut falls between scalars. The test against begin keeps
  // blank text from being trimmed twice: three spaces give begin 3 and end 3, an empty view.
  for (auto it = scalars.rbegin(); it != scalars.rend() && end > begin && isHorizontalSpace(*it); ++it) end -= width(*it);
  return text.substr(begin, end - begin);
}

char32_t firstScalar(std::string_view character) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(character);
  return scalars && !scalars->empty() ? scalars->front() : U'\uFFFD';
}

bool isHanScalar(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }

}  // namespace roridud::correction_text
