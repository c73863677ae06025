/*
 * Passes a preview through privacy, audio policy, language and voice checks in turn, and queues it
 * only if all succeed. Each refusal returns false before anything is enqueued.
 */
#include "speechout/VoicePreviewSpeech.hpp"

#include "speech/AppVoiceRuntime.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

bool VoicePreviewSpeech::deliver(const std::string& text, VoiceProfileID profile, const TurnReference& turn,
                                 PrivacyEffectPermit permit) {
  // A missing privacy check refuses the preview instead of letting it through.
  if (!acceptsPrivacyEffect_ || !acceptsPrivacyEffect_(permit)) return false;
  // No turn permit is supplied, so the gate decides without one.
  if (!coordinator_.authorizationGate().authorize(ProductAudioClass::semantic, nullptr)) return false;
  const auto language = languages_.concreteLanguage(text, std::nullopt);
  if (!language) return false;
  SpeechAnnouncement announcement;
  try {
    // The preview's voice is a turn override: it speaks the voice asked for or nothing, never the default.
    announcement.voiceSnapshot = runtime_.resolve(*language, profile, std::nullopt);
  } catch (const VoiceProfileFailure&) {
    return false;
  }
  announcement.correlationID = "voice-preview-" + turn.idString();
  announcement.text = text;
  announcement.language = *language;
  announcement.audioClass = ProductAudioClass::semantic;
  announcement.priority = SpeechQueuePriority::interaction;
  // From here the queue owns the announcement, and true reports the handover, not finished
  // playback.
  coordinator_.enqueueInternal(std::move(announcement));
  return true;
}

}  // namespace roridud
