#pragma once

#include <functional>
#include <string>
#include <utility>

#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

class AppVoiceRuntime;
class SpeechCoordinator;
class SpeechLanguagePolicy;

// Speaks a voice preview through the one speech queue: the application's own short sentence, in the voice asked
// for, as semantic audio the product audio policy must allow. The sentence is fixed text of ours, so it needs no
// sealing; what it does need is the same refusal as any answer when audio is not allowed or the voice cannot be
// spoken, and that refusal is told to the caller at once rather than as a silent drop in the queue.
//
// Threading: main executor only, as the coordinator.
class VoicePreviewSpeech {
 public:
  // `acceptsPrivacyEffect` is the application's check of an effect under a permit with no turn.
  VoicePreviewSpeech(SpeechCoordinator& coordinator, const AppVoiceRuntime& runtime, const SpeechLanguagePolicy& languages,
                     std::function<bool(PrivacyEffectPermit)> acceptsPrivacyEffect)
      : coordinator_(coordinator),
        runtime_(runtime),
        languages_(languages),
        acceptsPrivacyEffect_(std::move(acceptsPrivacyEffect)) {}

  // Whether the preview was handed to the queue. False when privacy no longer accepts an effect under `permit`
  // (the preview was asked for before a boundary), the current policy allows no semantic audio, the voice is
  // not certified for the text's language at this moment, or the text has no language.
  bool deliver(const std::string& text, VoiceProfileID profile, const TurnReference& turn, PrivacyEffectPermit permit);

 private:
  SpeechCoordinator& coordinator_;
  const AppVoiceRuntime& runtime_;
  const SpeechLanguagePolicy& languages_;
  std::function<bool(PrivacyEffectPermit)> acceptsPrivacyEffect_;
};

}  // namespace roridud
