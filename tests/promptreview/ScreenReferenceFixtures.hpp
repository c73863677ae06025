#pragma once

#include <string>
#include <utility>

#include "promptreview/PromptTurnValues.hpp"

namespace roridud::testing {

// A reference to a stored screen capture, as the screen-context repository would make it.
inline ScreenContextRef storedScreenRef(std::string id, Date validUntil, Date capturedAt) {
  ScreenContextRef reference;
  reference.sourceID = "screen-ephemeral";
  reference.recordID = StableRuntimeID<ContextRecordIDScope>(std::move(id));
  reference.capturedAt = capturedAt;
  reference.validUntil = validUntil;
  return reference;
}

}  // namespace roridud::testing
