#pragma once

#include "audio/SpeakingIndicatorMode.hpp"

namespace roridud {

// What the interface state asks of the floating speaking indicator (audio's SpeakingIndicatorController in the
// application, a recorder in tests). Every call is made on the main executor.
class SpeakingIndicator {
 public:
  virtual ~SpeakingIndicator() = default;
  virtual void show(SpeakingIndicatorMode mode) = 0;
  virtual void showProcessing() = 0;
  virtual void hide() = 0;             // animated
  virtual void hideImmediately() = 0;  // without animation
};

}  // namespace roridud
