#pragma once

#include "platform/LanguageRecognizer.hpp"

namespace roridud {

// CLD2 (Compact Language Detector 2) over plain UTF-8 text. Answers only a reliable guess: CLD2 always names
// some language, and a wrong guess for a short text would make a status sentence switch language.
// Stateless; CLD2's tables are read-only, so it is safe from any thread.
class Cld2LanguageRecognizer final : public LanguageRecognizer {
 public:
  [[nodiscard]] std::optional<std::string> dominantLanguage(std::string_view text) const override;
};

}  // namespace roridud
