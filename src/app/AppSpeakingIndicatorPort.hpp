#pragma once

#include "audio/SpeakingIndicatorController.hpp"
#include "shell/SpeakingIndicator.hpp"

namespace roridud {

// The interface state's view of the speaking indicator's controller.
// Threading: the main executor, like the interface state.
class AppSpeakingIndicatorPort final : public SpeakingIndicator {
 public:
  explicit AppSpeakingIndicatorPort(SpeakingIndicatorController& controller) : controller_(controller) {}
  void show(SpeakingIndicatorMode mode) override { controller_.show(mode); }
  void showProcessing() override { controller_.showProcessing(); }
  void hide() override { controller_.hide(); }
  void hideImmediately() override { controller_.hideImmediately(); }

 private:
  SpeakingIndicatorController& controller_;
};

}  // namespace roridud
