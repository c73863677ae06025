#include "response/model/ResponseContentShape.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Text.hpp"

namespace roridud {
namespace {

constexpr std::size_t maximumShortCharacters = 280;

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Spaces and tabs: white space that does not break a line.
bool isInlineSpace(char32_t c) { return c == U'\t' || (text::isWhitespace(c) && !isLineBreak(c)); }

std::u32string_view trimInline(std::u32string_view line) {
  while (!line.empty() && isInlineSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isInlineSpace(line.back())) line.remove_suffix(1);
  return line;
}

// "- " or "* ", or digits followed by "." or ")" and a white-space character.
bool opensListItem(std::u32string_view line) {
  if (line.size() >= 2 && (line[0] == U'-' || line[0] == U'*') && line[1] == U' ') return true;
  std::size_t digits = 0;
  while (digits < line.size() && text::isDecimalDigit(line[digits])) ++digits;
  return digits > 0 && digits + 1 < line.size() && (line[digits] == U'.' || line[digits] == U')') &&
         text::isWhitespace(line[digits + 1]);
}

bool isStructured(std::u32string_view scalars) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= scalars.size(); ++i) {
    if (i < scalars.size() && !isLineBreak(scalars[i])) continue;
    // CR LF is one break; the empty piece between them would be dropped anyway.
    const auto line = trimInline(scalars.substr(start, i - start));
    if (!line.empty()) lines.push_back(line);
    start = i + 1;
  }
  if (lines.size() >= 3) return true;
  for (const auto line : lines) {
    if (opensListItem(line)) return true;
  }
  return false;
}

}  // namespace

ResponseContentShape semanticResponse(std::string_view value) {
  // Only whether there are more than 280 characters matters: a long text is not walked to its end.
  if (text::graphemePrefix(value, maximumShortCharacters).size() < value.size()) {
    return ResponseContentShape::longOrStructured;
  }
  // Ill-formed bytes read as U+FFFD, as everywhere else in the kit.
  std::u32string decoded;
  decoded.reserve(value.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    decoded.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return isStructured(decoded) ? ResponseContentShape::longOrStructured : ResponseContentShape::shortText;
}

}  // namespace roridud
