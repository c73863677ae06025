/*
 * Builds the spoken host controls by wiring the response mode, clipboard, local replies and
 * control application to the application's services through small closures. A control runs as an
 * operation made for one turn and one privacy permit; a mode change goes from it to the mode
 * application, which then reaches speech, projections, the tray and the delivery lane. Services
 * are borrowed throughout, so they must outlive this object and any closure still held.
 */
#include "app/AppHostControls.hpp"

#include "app/AppSpokenAnswers.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

namespace {

// The closures capture the services themselves or copies of the callbacks, never the dependency
// structure, because that is a constructor parameter and is gone once construction ends.
ResponseModeApplication::Surfaces modeSurfaces(const AppHostControls::Dependencies& d) {
  ResponseModeApplication::Surfaces s;
  s.revokeSemanticSpeech = [&answers = d.spokenAnswers, &modes = d.modes] {
    // Only "auto" lets a conversation's reply go on being heard; one that follows its early speech cannot, since
    // that speech was authorized under the old mode.
    if (modes.snapshot().mode == ResponseMode::automatic) {
      // The mode is read when the closure runs, not when it is built, so it must already hold the
      // new value. Under automatic, the current semantic speech is revoked and bounded playback
      // cancelled; in any other mode speech is forbidden instead.
      answers.revokeSemanticSpeech(SemanticResponseStreamRevocation::modeGenerationChanged);
      answers.cancelBoundedConversationSemanticPlayback();
    } else {
      answers.forbidSemanticSpeech(SemanticResponseStreamRevocation::modeGenerationChanged);
    }
  };
  s.updateMenuMode = d.updateMenuMode;
  // Left unset without a tray callback, so no closure is made that would call an empty function.
  if (d.updateMenuVoice) {
    s.updateMenuVoice = [voices = d.voices, update = d.updateMenuVoice](bool audioAllowed) {
      // Both a missing lookup and a lookup that returns null skip the update, leaving the tray's
      // voice section as it was.
      if (AppVoiceRuntime* runtime = voices ? voices() : nullptr) update(runtime->menuSnapshot(), audioAllowed);
    };
  }
  s.revokeAllProjections = [&delivery = d.delivery] { delivery.revokeAll(); };
  s.clearPendingSealedWrite = d.clearPendingSealedWrite;
  // The list is rebuilt at each call and holds one borrowed pointer, to the same lane that copy
  // and paste use.
  s.deliveryLanes = [&lane = d.lane] { return std::vector<TextDeliveryControlLane*>{&lane}; };
  s.audioPolicyDidChange = [&speech = d.speech](ResponseModeApplication::Completion completion) {
    speech.audioPolicyDidChange(std::move(completion));
  };
  s.prewarmConfirmation = d.prewarmFixedPhrases;
  s.showError = d.showError;
  s.log = d.log;
  return s;
}

}  // namespace

// The control application comes last among the members because it takes the address of the local
// responses and calls the mode application and clipboard through this object; being last, it is
// also destroyed first. Those captures tie it to this address, so the object must not be copied or
// moved. The pasteboard's shared pointer has a deleter that does nothing, since the pasteboard is
// borrowed.
AppHostControls::AppHostControls(Dependencies d)
    : modeApplication_(d.modes, modeSurfaces(d)),
      clipboard_(ExplicitClipboardCopy::Dependencies{d.fence, d.secureInputActive, d.acceptsPrivacyEffect,
                                                     [&lane = d.lane]() -> TextDeliveryControlLane& { return lane; },
                                                     std::shared_ptr<Pasteboard>(&d.pasteboard, [](Pasteboard*) {})}),
      localResponses_(LocalVoiceProfileResponse::Dependencies{
          d.main, d.clock, [&host = d.host] { return host.activeSessionTurn(); }, d.noCaptureOrSession,
          [&host = d.host](PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) {
            return host.acceptsPrivacyEffect(permit, turn);
          },
          d.acceptedPhysicalFnBoundaryGeneration, [&modes = d.modes] { return modes.snapshot(); },
          [&answers = d.spokenAnswers] { return answers.currentEnvironment(); },
          [&answers = d.spokenAnswers](const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode,
                                       PrivacyEffectPermit permit, std::optional<VoiceProfileID> turnOverride,
                                       std::optional<VoiceProfileID> sessionOverride, std::uint64_t boundary) {
            // The turn's and the session's voice overrides stay separate here, while repeating an
            // answer passes a single voice to repeatPermit.
            return answers.localReplyPermit(envelope, mode, permit, turnOverride, sessionOverride, boundary);
          },
          [&delivery = d.delivery](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
            // A local reply is delivered as an initial response; the control application's own
            // deliveries below are marked as explicit reprojections of an envelope.
            return delivery.deliver(envelope, plan, ResponseDeliveryInvocation::initial);
          },
          [&speech = d.speech](const std::string& correlationID, double timeoutSeconds) {
            return speech.prepareExactSpeechOutcomeObservation(correlationID, timeoutSeconds);
          },
          d.registrations}),
      controls_(UnifiedHostControlApplication::Dependencies{
          d.main,
          d.fence,
          d.host,
          d.modes,
          [this](const ResponseModeSnapshot& snapshot, UnifiedHostControlApplication::AudioCompletion completion) {
            modeApplication_.apply(snapshot, std::move(completion));
          },
          [&speech = d.speech](UnifiedHostControlApplication::AudioCompletion completion) {
            speech.interruptForExplicitStop(std::move(completion));
          },
          [buffer = d.lastResponses]() -> std::optional<ResponseEnvelope> {
            // No lookup, no buffer and an empty buffer all end as no answer. With three recent
            // envelopes, the first is returned as the last answer.
            LastResponseBuffer* responses = buffer ? buffer() : nullptr;
            if (responses == nullptr) return std::nullopt;
            std::vector<ResponseEnvelope> recent = responses->recent();
            if (recent.empty()) return std::nullopt;
            // Moves out of the local list, which is about to be discarded, and saves copying the
            // envelope.
            return std::move(recent.front());
          },
          d.pendingTarget,
          [&lane = d.lane]() -> TextDeliveryControlLane& { return lane; },
          [this](std::string text, TextDeliveryGenerationFence fence, std::function<bool()> authorize,
                 std::function<void(ExplicitClipboardCopyOutcome)> completion) {
            clipboard_.copy(std::move(text), std::move(fence), std::move(authorize), std::move(completion));
          },
          [&delivery = d.delivery](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
            return delivery.deliver(envelope, plan, ResponseDeliveryInvocation::explicitReprojection);
          },
          [qa = d.syntheticQA] { return qa; },
          d.log,
          d.acceptedPhysicalFnBoundaryGeneration,
          [&answers = d.spokenAnswers](const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode,
                                       PrivacyEffectPermit permit, std::optional<VoiceProfileID> voice,
                                       std::uint64_t boundary) {
            return answers.repeatPermit(envelope, mode, permit, voice, boundary);
          },
          [&speech = d.speech](const std::string& correlationID, double timeoutSeconds) {
            return speech.prepareExactSpeechOutcomeObservation(correlationID, timeoutSeconds);
          },
          &d.registrations,
          d.voices,
          &d.clock,
          d.voiceSelectionDidChange,
          d.updateMenuVoice,
          d.productEvents,
          d.boundedConversationTurn,
          &localResponses_,
          d.textOutcome}) {}

// Each call makes a new adapter around an operation for this turn and permit, so an executor is
// not shared between turns.
std::shared_ptr<HostControlApplying> AppHostControls::executorFor(const TurnReference& turn, PrivacyEffectPermit permit) {
  return std::make_shared<ClosureHostControlAdapter>(controls_.operation(turn, permit));
}

}  // namespace roridud
