#pragma once

#include <string>

#include "speech/AppVoiceRuntime.hpp"
#include "speech/model/VoiceSelectionScope.hpp"

namespace roridud {

// The status detail, spoken answer and observer outcome code of one voice choice, from the menu entry of the
// chosen voice (its effective availability) and where it was chosen. Immutable.
struct VoiceProfileControlPresentation {
  std::string selectionDetail;
  std::string queryText;
  std::string observerOutcome;
  bool rendererReady = false;

  VoiceProfileControlPresentation(const AppVoiceRuntime::MenuProfile& profile, VoiceSelectionScope selectionScope);

  friend bool operator==(const VoiceProfileControlPresentation&, const VoiceProfileControlPresentation&) = default;
};

}  // namespace roridud
