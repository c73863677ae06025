#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Text.hpp"

namespace roridud::testing {

// A language recognizer that is sure of exactly two languages: Chinese for any Han character, else English.
inline std::optional<std::string> hanOrEnglish(std::string_view text) {
  if (const auto scalars = text::decodeUtf8(text)) {
    for (char32_t c : *scalars) {
      if (text::isHan(c)) return "zh-Hans";
    }
  }
  return "en";
}

}  // namespace roridud::testing
