#pragma once

#include <optional>
#include <string>

#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// One request for a voice: the language (not yet normalized) and the voices chosen for this turn or for the
// current conversation session, if any.
struct VoiceSelectionRequest {
  std::string language;
  std::optional<VoiceProfileID> turnOverride;
  std::optional<VoiceProfileID> sessionOverride;
};

}  // namespace roridud
