#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// The lane on which a voice turn was committed: a tap's second tap (`dictation`), a hold (`intent`), or a
// release the application synthesized (`safetyStop`), never the user's gesture. Only the dictation lane may adopt
// a confident whole-utterance transcript on its own.
enum class VoiceTurnCommitLane : std::uint8_t {
  dictation,
  intent,
  safetyStop,
};

template <>
struct RawValues<VoiceTurnCommitLane> {
  static constexpr std::string_view typeName = "VoiceTurnCommitLane";
  static constexpr std::pair<VoiceTurnCommitLane, std::string_view> entries[] = {
      {VoiceTurnCommitLane::dictation, "dictation"},
      {VoiceTurnCommitLane::intent, "intent"},
      {VoiceTurnCommitLane::safetyStop, "safetyStop"},
  };
};

}  // namespace roridud
