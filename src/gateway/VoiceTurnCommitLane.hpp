#pragma once

#include <cstdint>
#include <string_view>

namespace roridud {

// The lane on which a voice turn was committed. Only the dictation lane may adopt a confident whole-utterance
// transcript on its own.
enum class VoiceTurnCommitLane : std::uint8_t {
  dictation,
  intent,
  safetyStop,
};

[[nodiscard]] constexpr std::string_view rawValue(VoiceTurnCommitLane lane) noexcept {
  switch (lane) {
    case VoiceTurnCommitLane::dictation: return "dictation";
    case VoiceTurnCommitLane::intent: return "intent";
    case VoiceTurnCommitLane::safetyStop: return "safetyStop";
  }
  return "dictation";
}

}  // namespace roridud
