#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "delivery/TargetFingerprint.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "response/surfaces/ExplicitClipboardCopy.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"

namespace roridud {

class AppSpokenAnswers;
class LastResponseBuffer;
class PendingResponseVoices;
class Pasteboard;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;
class SpeechCoordinator;
class TextDeliveryControlLane;
class UnifiedVoiceTurnHost;

// The spoken host controls as the application composes them: the committed response mode applied to speech,
// projections and lanes; the explicit stop; the last answer from the buffer; copy and paste through the delivery
// lane. Hands each voice turn its closure executor.
// Threading: main executor only.
class AppHostControls {
 public:
  struct Dependencies {
    Executor& main;
    std::shared_ptr<PrivacyEffectFence> fence;
    UnifiedVoiceTurnHost& host;
    ResponseModeStore& modes;
    SpeechCoordinator& speech;
    ResponseDeliveryCoordinator& delivery;
    std::function<LastResponseBuffer*()> lastResponses;
    std::function<std::optional<TargetFingerprint>()> pendingTarget;
    TextDeliveryControlLane& lane;
    Pasteboard& pasteboard;
    std::function<bool()> secureInputActive;
    std::function<bool(PrivacyEffectPermit)> acceptsPrivacyEffect;
    std::function<void(std::string_view)> log;
    // For hearing the last answer again.
    AppSpokenAnswers& spokenAnswers;
    PendingResponseVoices& registrations;
    std::function<std::uint64_t()> acceptedPhysicalFnBoundaryGeneration;
    // Once a committed "auto" has been applied to speech: the fixed phrases are prepared for the voice.
    std::function<void()> prewarmFixedPhrases;
    // The owner's voices (absent until the store opened), the tray's voice section, and the speech side's
    // fixed phrases that follow a new voice.
    std::function<AppVoiceRuntime*()> voices;
    const Clock& clock;
    std::function<void(const AppVoiceRuntime::MenuSnapshot&, bool audioAllowed)> updateMenuVoice;
    std::function<void()> voiceSelectionDidChange;
    // No dictation captures and no bounded session runs: a reply of no turn (the tray's preview) may be given.
    std::function<bool()> noCaptureOrSession;
    // The current turn of the bounded conversation, while one runs: a voice chosen in it is the conversation's.
    std::function<std::optional<BoundedConversationTurnHandle>()> boundedConversationTurn = {};
    // The synthetic QA campaign, to which every production host control is refused; null outside that mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // The observer's product events of the voice controls, and its text receipts (every lane outcome of an
    // effect's text delivery); empty and unset outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    std::function<void(const TextDeliveryLaneOutcome&)> textOutcome = {};
    // The application's status line, for a response mode the store could not save; absent: only logged.
    std::function<void(std::string_view detail)> showError = {};
    // The tray's response-mode line; absent: no tray.
    std::function<void(ResponseMode mode, bool persistenceHealthy)> updateMenuMode = {};
    // The one sealed write waiting for its insertion: a mode that changes leaves it no binding.
    std::function<void()> clearPendingSealedWrite = {};
  };

  explicit AppHostControls(Dependencies dependencies);

  [[nodiscard]] std::shared_ptr<HostControlApplying> executorFor(const TurnReference& turn, PrivacyEffectPermit permit);
  [[nodiscard]] UnifiedHostControlApplication& controls() { return controls_; }
  [[nodiscard]] ResponseModeApplication& modeApplication() { return modeApplication_; }
  [[nodiscard]] LocalVoiceProfileResponse& localResponses() { return localResponses_; }
  // The status menu's copies of a configuration path or an agent status sentence.
  [[nodiscard]] const ExplicitClipboardCopy& clipboard() const { return clipboard_; }

 private:
  ResponseModeApplication modeApplication_;
  ExplicitClipboardCopy clipboard_;
  LocalVoiceProfileResponse localResponses_;
  UnifiedHostControlApplication controls_;
};

}  // namespace roridud
