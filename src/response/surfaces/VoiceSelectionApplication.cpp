/*
 * Saves the owner's voice choice, brings the menu in line and speaks a short preview in the chosen
 * voice. A selection flows into the preview, which is posted to the main executor and reports back
 * through one finishing step that records success or shows an error. Ownership changes and drained
 * playback are passed straight on to the speech surfaces, with no state kept here.
 */
#include "response/surfaces/VoiceSelectionApplication.hpp"

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

namespace {

// The confirmation the newly chosen voice speaks.
std::string voiceSwitchConfirmation(VoiceProfileID profile) {
  // Every profile other than the primary male one gets the second sentence, so a further profile
  // needs its own case here.
  return profile == VoiceProfileID::malePrimary ? "已切换为男声。" : "已换回原声女声。";
}

}  // namespace

void VoiceSelectionApplication::refreshMenuVoice(const AppVoiceRuntime::MenuSnapshot& snapshot) {
  // The audio flag is read from the mode store at each refresh, so the menu follows the mode in
  // force at that moment.
  if (s_.updateMenuVoice) s_.updateMenuVoice(snapshot, modes_.snapshot().mode == ResponseMode::automatic);
}

void VoiceSelectionApplication::selectVoiceProfile(VoiceProfileID profile) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  try {
    (void)runtime_.selectOwnerProfile(profile, clock_.wallNow());
  } catch (const std::exception&) {
    // The runtime marked itself unhealthy; the menu says so and keeps the previous voice.
    refreshMenuVoice(runtime_.menuSnapshot());
    if (s_.showError) s_.showError(kSaveFailureDetail);
    return;
  }
  // Reached only once the choice is saved; the menu snapshot is taken afterwards, so the name and
  // availability used below are read after the change.
  if (s_.voiceSelectionDidChange) s_.voiceSelectionDidChange();
  const AppVoiceRuntime::MenuSnapshot snapshot = runtime_.menuSnapshot();
  refreshMenuVoice(snapshot);
  // Every saved choice is recorded, a voice not certified here too: the selection outlives the process and the
  // observer's journal restores it, so the trace must show that it changed.
  if (s_.productEvents.loaded()) {
    SignedAppObserverV2Attributes selected;
    selected.action = "select";
    selected.selectionScope = "owner";
    selected.voiceProfile = std::string(rawValue(profile));
    selected.success = true;
    s_.productEvents.record(SignedAppObserverV2EventName::voicePreference, std::nullopt, selected);
  }
  // An uncertified voice stays selected: nothing is rolled back, but the error replaces both the
  // idle message and the spoken preview.
  if (snapshot.selectedAvailability != VoiceProfileAvailability::certified) {
    if (s_.showError) s_.showError(snapshot.selectedName + std::string(kNotCertifiedSuffix));
    return;
  }
  if (s_.showIdle) s_.showIdle(std::string(kSwitchedPrefix) + snapshot.selectedName);
  previewSelectedVoice(voiceSwitchConfirmation(profile), profile);
}

void VoiceSelectionApplication::previewSelectedVoice(std::string text, std::optional<VoiceProfileID> profile) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!s_.speechServiceConfigured) {
    if (s_.showError) s_.showError(kNoSpeechServiceDetail);
    return;
  }
  const std::optional<PrivacyEffectPermit> permit = s_.fence ? s_.fence->currentPermit() : std::nullopt;
  // A missing fence, permit or privacy check refuses just as a negative answer does. The permit is
  // tested first because the last term dereferences it.
  if (!permit || !s_.acceptsPrivacyEffect || !s_.acceptsPrivacyEffect(*permit)) {
    if (s_.showError) s_.showError(kPrivacyRefusedDetail);
    return;
  }
  // Resolved before posting, so a selection made in the meantime changes neither the voice spoken
  // nor the one recorded for this preview.
  const VoiceProfileID voice = profile.value_or(runtime_.menuSnapshot().selectedID);
  // A turn of its own, which no real turn can match: the preview is never mistaken for an answer.
  const TurnReference turn{Uuid::random(), 1, TurnMode::dictate};
  // The caller returns before delivery starts. Both closures reach this object through a weak
  // pointer and so do not keep it alive, and the permit checked above travels with the request
  // instead of being read anew.
  main_.post(weakFactory_.weakPtr().bind([text = std::move(text), voice, turn, permit = *permit](VoiceSelectionApplication& self) {
    // Without a delivery surface the preview ends as a failure, so the user gets the error and not
    // silence.
    if (!self.s_.deliverPreview) return self.previewFinished(voice, false);
    self.s_.deliverPreview(text, voice, turn, permit,
                           self.weakFactory_.weakPtr().bind([voice](VoiceSelectionApplication& owner, bool delivered) {
                             owner.previewFinished(voice, delivered);
                           }));
  }));
}

void VoiceSelectionApplication::previewFinished(VoiceProfileID profile, bool delivered) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // A failed preview leaves only the error message; the event below is recorded for delivered
  // previews alone, which is why its success is a constant.
  if (!delivered) {
    if (s_.showError) s_.showError(kPreviewFailedDetail);
    return;
  }
  if (s_.productEvents.loaded()) {
    SignedAppObserverV2Attributes previewed;
    previewed.action = "preview";
    previewed.voiceProfile = std::string(rawValue(profile));
    previewed.success = true;
    s_.productEvents.record(SignedAppObserverV2EventName::voicePreview, std::nullopt, previewed);
  }
}

void VoiceSelectionApplication::voiceOwnershipChanged(bool owned) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (owned) {
    if (s_.resumeSpeechAfterOwnershipRegained) s_.resumeSpeechAfterOwnershipRegained();
  } else if (s_.suspendSpeechForOwnershipLoss) {
    s_.suspendSpeechForOwnershipLoss();
  }
}

void VoiceSelectionApplication::playbackDrained() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (s_.idleAfterSpeech) s_.idleAfterSpeech();
}

}  // namespace roridud
