#include "speech/model/SpeechLanguagePolicy.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/Text.hpp"
#include "speech/model/SpeechScalars.hpp"
#include "speech/model/TraditionalChineseMarkers.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

// Characters whose presence marks Chinese text as written in traditional script: ideographs that simplified
// text never writes (see the generator), not merely ones that have a simplified form.
const std::vector<char32_t>& traditionalMarkers() {
  static const std::vector<char32_t> markers = [] {
    auto scalars = text::decodeUtf8(kTraditionalChineseMarkers).value_or(std::u32string{});
    std::vector<char32_t> sorted(scalars.begin(), scalars.end());
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
  }();
  return markers;
}

bool isKana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }

bool isHangul(char32_t c) {
  return (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF);
}

bool isHanIdeograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace

SpeechLanguagePolicy::SpeechLanguagePolicy(DominantLanguage dominantLanguage)
    : dominantLanguage_(std::move(dominantLanguage)) {}

std::optional<std::string> SpeechLanguagePolicy::concreteLanguage(std::string_view text,
                                                                  std::optional<std::string_view> explicitTag) const {
  if (explicitTag) return VoiceLanguageContract::normalizeConcrete(*explicitTag);
  if (speechAnyScalar(text, isKana)) return "ja";
  if (speechAnyScalar(text, isHangul)) return "ko";
  if (speechAnyScalar(text, isHanIdeograph)) {
    return containsTraditionalChineseMarker(text) ? "zh-Hant" : "zh-Hans";
  }
  if (dominantLanguage_) {
    if (auto recognized = dominantLanguage_(text)) {
      if (auto concrete = VoiceLanguageContract::normalizeConcrete(*recognized)) return concrete;
    }
  }
  return "en";
}

bool SpeechLanguagePolicy::containsTraditionalChineseMarker(std::string_view text) {
  const auto& markers = traditionalMarkers();
  for (auto character : text::graphemes(text)) {
    const auto scalars = text::decodeUtf8(character);
    if (scalars && scalars->size() == 1 && std::ranges::binary_search(markers, (*scalars)[0])) return true;
  }
  return false;
}

}  // namespace roridud
