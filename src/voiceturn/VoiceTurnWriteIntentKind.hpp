#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// What a spoken command asks to have written: the user's own words exactly, text the agent composes from the
// command, or nothing the system may act on as a write.
enum class VoiceTurnWriteIntentKind { fidelityArtifact, generatedArtifact, ambiguous };

template <>
struct RawValues<VoiceTurnWriteIntentKind> {
  static constexpr std::string_view typeName = "VoiceTurnWriteIntentKind";
  static constexpr std::pair<VoiceTurnWriteIntentKind, std::string_view> entries[] = {
      {VoiceTurnWriteIntentKind::fidelityArtifact, "fidelity_artifact"},
      {VoiceTurnWriteIntentKind::generatedArtifact, "generated_artifact"},
      {VoiceTurnWriteIntentKind::ambiguous, "ambiguous"},
  };
};

}  // namespace roridud
