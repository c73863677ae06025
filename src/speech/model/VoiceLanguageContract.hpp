#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// The one normalization of a language tag into the concrete form used for voice matching: every English tag
// is "en", every Chinese tag "zh-Hans" or "zh-Hant", Japanese "ja", Korean "ko"; other tags keep their subtags
// with the primary lower-cased and two-letter subtags upper-cased. Stateless.
struct VoiceLanguageContract {
  // Primary subtags that name no concrete language.
  static constexpr std::array<std::string_view, 4> forbiddenPrimarySubtags{"auto", "und", "zxx", "mis"};

  // Nothing for a tag that is empty or longer than 32 bytes once trimmed, malformed, or not concrete.
  [[nodiscard]] static std::optional<std::string> normalizeConcrete(std::string_view tag);
};

}  // namespace roridud
