#pragma once

namespace roridud {

enum class SpeakingIndicatorMode {
  dictation,
  agentPrompt,
  questionAnswer,
};

// The floating indicator that shows while the user speaks or an answer is being prepared. Implementations
// change their panel on the main executor; every call is made there.
class SpeakingIndicator {
 public:
  virtual ~SpeakingIndicator() = default;
  virtual void show(SpeakingIndicatorMode mode) = 0;
  virtual void showProcessing() = 0;
  virtual void hide() = 0;             // animated
  virtual void hideImmediately() = 0;  // without animation
};

}  // namespace roridud
