#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// Chooses the one concrete language in which a text is spoken and in which sentences about it are composed:
// an explicit tag wins; otherwise the scripts in the text (kana, Hangul, Han split into simplified and
// traditional by a fixed marker table), then the platform's language recognizer, then English.
//
// The recognizer is a platform port, which this model library cannot see; the composition root hands in a
// function that asks it. Threading: immutable after construction; safe from any thread as long as the
// recognizer function is.
class SpeechLanguagePolicy {
 public:
  // The recognizer's dominant language of a text as a language code, or nothing.
  using DominantLanguage = std::function<std::optional<std::string>(std::string_view)>;

  explicit SpeechLanguagePolicy(DominantLanguage dominantLanguage);

  // The concrete normalized tag; nothing only when an explicit tag is given that is not a concrete tag.
  [[nodiscard]] std::optional<std::string> concreteLanguage(std::string_view text,
                                                            std::optional<std::string_view> explicitTag) const;

  // True when one of the text's characters is a traditional-Chinese marker.
  [[nodiscard]] static bool containsTraditionalChineseMarker(std::string_view text);

 private:
  DominantLanguage dominantLanguage_;
};

}  // namespace roridud
