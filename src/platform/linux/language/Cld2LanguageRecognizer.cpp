/*
 * Turns CLD2's verdict on a text into a language code, or into nullopt when there is no usable
 * one.
 */
#include "platform/linux/language/Cld2LanguageRecognizer.hpp"

#include <limits>

#include <cld2/public/compact_lang_det.h>

namespace roridud {

std::optional<std::string> Cld2LanguageRecognizer::dominantLanguage(std::string_view text) const {
  // CLD2 takes the length as an int; 2^31 bytes would turn negative in the cast below.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  bool reliable = false;
  int validPrefixBytes = 0;
  const CLD2::Language language = CLD2::DetectLanguageCheckUTF8(text.data(), static_cast<int>(text.size()),
                                                                /*is_plain_text=*/true, &reliable, &validPrefixBytes);
  if (!reliable || language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  const char* code = CLD2::LanguageCode(language);
  // Checked before the copy, since building a std::string from a null pointer is undefined.
  if (code == nullptr || *code == '\0') return std::nullopt;
  return std::string(code);
}

}  // namespace roridud
