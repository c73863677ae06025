#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// A turn that asked for its answer to be spoken once, even under a silent response mode. Host-control overrides
// and voice turn responses carry it as an optional marker; the voice permit issuer turns it into a one-shot permit.
enum class TurnSemanticAudioIntent { silentOneShot };

template <>
struct RawValues<TurnSemanticAudioIntent> {
  static constexpr std::string_view typeName = "TurnSemanticAudioIntent";
  static constexpr std::pair<TurnSemanticAudioIntent, std::string_view> entries[] = {
      {TurnSemanticAudioIntent::silentOneShot, "silentOneShot"},
  };
};

}  // namespace roridud
