#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// The platform's natural-language recognizer: the dominant language of a text.
class LanguageRecognizer {
 public:
  virtual ~LanguageRecognizer() = default;

  // A language code ("en", "fr", "zh", "zh-Hant", ...) for the text, or nothing when the recognizer cannot
  // tell with confidence (too short, mixed, not a language). Safe from any thread.
  [[nodiscard]] virtual std::optional<std::string> dominantLanguage(std::string_view text) const = 0;
};

}  // namespace roridud
