#pragma once

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace roridud {

// True when `predicate` holds for a scalar of the UTF-8 text; an ill-formed sequence reads as U+FFFD, as ICU
// reads it. A plain loop: the speech gates run it over every spoken text.
template <class Predicate>
[[nodiscard]] bool speechAnyScalar(std::string_view text, Predicate predicate) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (predicate(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace roridud
