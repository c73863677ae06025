#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// Whether a voice may be spoken: only `certified` renders; the other two may still be chosen as a preference.
enum class VoiceProfileAvailability { unavailable, candidate, certified };

template <>
struct RawValues<VoiceProfileAvailability> {
  static constexpr std::string_view typeName = "VoiceProfileAvailability";
  static constexpr std::pair<VoiceProfileAvailability, std::string_view> entries[] = {
      {VoiceProfileAvailability::unavailable, "unavailable"},
      {VoiceProfileAvailability::candidate, "candidate"},
      {VoiceProfileAvailability::certified, "certified"},
  };
};

}  // namespace roridud
