#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "base/async/WaitScope.hpp"
#include "base/Uuid.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "gateway/TurnReference.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "speechout/AudioPolicyTransitionReceipt.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"
#include "voiceturn/ClosureHostControlAdapter.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud {

class Clock;
class PendingResponseVoices;
class PrivacyEffectFence;
class ResponseModeStore;
class TurnVoiceAudioPermit;
class UnifiedVoiceTurnHost;
class UnifiedVoiceTurnSyntheticQA;

// The application's side of a spoken host control: it proves the turn still owns the session, the dictation and
// the privacy permit, then changes the response mode, stops speech, or copies, pastes or shows the last answer,
// or changes, previews or names the voice answers are spoken in, each through the effect authority, and commits a
// receipt whose identifier binds the control, the turn, the privacy epoch and the state it produced. An effect that became uncertain is contained (the mutation permit
// withdrawn, speech stopped for the controls that touch it) and never undone or retried.
//
// Threading: main executor. `operation` hands the orchestrator a call that hops to main; the uncertainty handler
// may run on any thread and only posts to main. The mutation authority's check may run on the lane's queue.
class UnifiedHostControlApplication {
 public:
  using AudioCompletion = std::function<void(AudioPolicyTransitionReceipt)>;

  // The preview's sample sentence.
  static constexpr std::string_view kVoicePreviewText = "你好，我是 Roridud。这是一段声音试听。";

  // The voice a bounded conversation chose for itself.
  struct SessionVoiceOverride {
    Uuid conversationID;
    VoiceProfileID profileID;
    friend bool operator==(const SessionVoiceOverride&, const SessionVoiceOverride&) = default;
  };

  static constexpr double kPasteDeadlineSeconds = 1.5;

  struct Dependencies {
    Executor& main;
    std::shared_ptr<const PrivacyEffectFence> fence;
    UnifiedVoiceTurnHost& host;
    ResponseModeStore& modes;
    // Applies a committed mode to speech and the surfaces once per generation; the completion runs once, on main.
    std::function<void(const ResponseModeSnapshot&, AudioCompletion)> applyCommittedResponseMode;
    // Stops every announcement; the completion runs once, on main, with the physical receipt.
    std::function<void(AudioCompletion)> explicitStop;
    // The most recent stored answer, if any.
    std::function<std::optional<ResponseEnvelope>()> lastResponse;
    // The text target the pending dictation captured when it started.
    std::function<std::optional<TargetFingerprint>()> pendingTarget;
    // The runtime environment's delivery lane, else the application's fallback lane.
    std::function<TextDeliveryControlLane&()> lane;
    // The explicit clipboard copy; the completion runs once, on main.
    std::function<void(std::string text, TextDeliveryGenerationFence fence, std::function<bool()> authorize,
                       std::function<void(ExplicitClipboardCopyOutcome)> completion)>
        copyToClipboard;
    // The delivery coordinator's explicit re-projection.
    std::function<ResponseDeliveryDispatchResult(const ResponseEnvelope&, const ResponseDeliveryPlan&)> reproject;
    // The synthetic voice-turn QA campaign; null outside that mode.
    std::function<UnifiedVoiceTurnSyntheticQA*()> syntheticQA;
    std::function<void(std::string_view)> log;

    // ---- Hearing the last answer again; without them it is refused before any effect ----
    // Moves forward at every accepted physical fn boundary.
    std::function<std::uint64_t()> acceptedPhysicalFnBoundaryGeneration = {};
    // The audio permit of the stored answer in the voice resolved for its language (with the override) under the
    // stored mode and the current route; nothing when none is issued. Throws AgentLoopProtocolError
    // "host_control_voice_unavailable" when no voice resolves.
    std::function<std::shared_ptr<TurnVoiceAudioPermit>(const ResponseEnvelope&, const ResponseModeSnapshot&,
                                                        PrivacyEffectPermit, std::optional<VoiceProfileID>,
                                                        std::uint64_t fnBoundaryGeneration)>
        issueSpeechPermit = {};
    // The speech coordinator's exact-speech observation of one correlation identifier.
    std::function<std::optional<ExactSpeechOutcomeObservation>(const std::string& correlationID, double timeoutSeconds)>
        observeSpeech = {};
    // Where the sealed speech port finds the voice and permit of the answer it speaks.
    PendingResponseVoices* registrations = nullptr;

    // ---- The voice-profile controls; without the owner's voices they are refused before any effect ----
    std::function<AppVoiceRuntime*()> voices = {};
    // Dates the owner's stored choice.
    const Clock* clock = nullptr;
    // The speech side follows a new owner voice (its fixed phrases).
    std::function<void()> voiceSelectionDidChange = {};
    // The tray's voice section; `audioAllowed` when answers may be heard in the current mode.
    std::function<void(const AppVoiceRuntime::MenuSnapshot&, bool audioAllowed)> updateMenuVoice = {};
    // The observer's product events of the voice controls; empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    // The current turn of a bounded conversation, if one runs.
    std::function<std::optional<BoundedConversationTurnHandle>()> boundedConversationTurn = {};
    // What the controls say about voices reaches the user as a local answer.
    LocalVoiceProfileResponse* localResponses = nullptr;
    // Told the lane outcome of every text delivery of an effect, for the observer's text receipt; unset outside the
    // observer modes.
    std::function<void(const TextDeliveryLaneOutcome&)> textOutcome = {};
  };

  static constexpr double kSpeechObservationSeconds = 30;

  explicit UnifiedHostControlApplication(Dependencies dependencies) : d_(std::move(dependencies)) {}
  UnifiedHostControlApplication(const UnifiedHostControlApplication&) = delete;
  UnifiedHostControlApplication& operator=(const UnifiedHostControlApplication&) = delete;

  // Applies one control for the expected turn and returns the committed receipt; throws AgentLoopProtocolError
  // with the control's code, an error of the effect authority, or the kit's cancellation. Main executor.
  [[nodiscard]] Task<HostControlReceipt> apply(HostControlProposal proposal, std::uint64_t generation,
                                               TurnReference expected, PrivacyEffectPermit privacyPermit,
                                               std::shared_ptr<HostControlEffectAuthority> effectAuthority);

  // The closure adapter's operation for one turn: runs `apply` on main, from any executor; refuses with
  // "host_control_runtime_unavailable" once this object is gone.
  [[nodiscard]] ClosureHostControlAdapter::Operation operation(TurnReference expected, PrivacyEffectPermit permit);

  // Withdraws what an uncertain control may still do; never undoes or repeats its effect. Main executor.
  void containUncertain(const HostControlProposal& proposal, std::uint64_t generation, const TurnReference& expected,
                        PrivacyEffectPermit privacyPermit);

  // For the cancellation of the pending voice turn and a new fn gesture.
  void deactivateMutationAuthority();
  // Abandons the exact-speech observation a repeat of the last answer or a local voice reply awaits.
  void cancelSpeechObservation();

  // The application's termination: withdraws the mutation permit and ends every control still awaiting what it
  // started (a mute receipt, the clipboard, the lane, the answer's speech), each resumed with the kit's
  // cancellation and run to its end inside this call, so that none wakes up later among what was torn down.
  // Later controls are refused "host_control_runtime_unavailable". Main executor.
  void stop();
  // Controls suspended on what they started.
  [[nodiscard]] std::size_t outstandingControls() const { return waits_.waitingCount(); }

  // The voice the bounded conversation chose ("voice_profile.session_select"); the bounded-conversation side
  // clears it when the conversation ends.
  [[nodiscard]] const std::optional<SessionVoiceOverride>& sessionVoiceOverride() const { return sessionVoice_; }
  void clearSessionVoiceOverride() { sessionVoice_.reset(); }

  // "control-" and 32 lower-case hexadecimal digits of SHA-256 over the control, the lower-case turn, the
  // generation, the privacy epoch and the resolved state, joined by U+001F.
  [[nodiscard]] static std::string receiptID(const HostControlProposal& proposal, std::string_view turnID,
                                             std::uint64_t generation, std::uint64_t epoch,
                                             const std::optional<std::string>& resolvedValue,
                                             std::optional<std::uint64_t> baseStateGeneration,
                                             std::optional<std::uint64_t> resultStateGeneration);

  [[nodiscard]] const std::shared_ptr<HostControlMutationAuthority>& activeMutationAuthority() const {
    return activeMutation_;
  }

 private:
  // Fixed at the start of a call and shared by every step of its control.
  struct Call {
    HostControlProposal proposal;
    std::uint64_t generation;
    TurnReference expected;
    PrivacyEffectPermit permit;
    std::shared_ptr<HostControlEffectAuthority> authority;
    std::string turnID;  // lower-case
    std::uint64_t epoch = 0;
  };

  void authorize(const Call& call) const;
  [[nodiscard]] HostControlReceipt commit(const Call& call, std::optional<std::string> resolvedValue,
                                          std::optional<std::uint64_t> base, std::optional<std::uint64_t> result) const;
  [[nodiscard]] Task<bool> applyModeAndObserveBoundary(ResponseModeSnapshot snapshot);
  [[nodiscard]] Task<AudioPolicyTransitionReceipt> stopSpeech();
  [[nodiscard]] Task<HostControlReceipt> setMode(const Call& call, std::optional<ResponseMode> target);
  [[nodiscard]] Task<HostControlReceipt> stop(const Call& call);
  [[nodiscard]] ResponseEnvelope storedAnswer(const Call& call, bool needs32BitGeneration) const;
  [[nodiscard]] std::shared_ptr<HostControlMutationAuthority> beginMutation(const Call& call);
  void endMutation(const std::shared_ptr<HostControlMutationAuthority>& authority);
  [[nodiscard]] std::function<bool()> mutationCheck(const Call& call,
                                                    std::shared_ptr<HostControlMutationAuthority> authority) const;
  [[nodiscard]] Task<HostControlReceipt> copy(const Call& call);
  [[nodiscard]] Task<HostControlReceipt> paste(const Call& call);
  [[nodiscard]] Task<HostControlReceipt> stopAndShow(const Call& call);
  [[nodiscard]] Task<HostControlReceipt> speakAgain(const Call& call);
  // The voice-profile controls (VoiceProfileHostControls.cpp).
  [[nodiscard]] AppVoiceRuntime& voiceRuntime() const;
  [[nodiscard]] Task<HostControlReceipt> selectOwnerVoice(const Call& call, bool toggle);
  [[nodiscard]] Task<HostControlReceipt> selectSessionVoice(const Call& call);
  [[nodiscard]] Task<HostControlReceipt> previewVoice(const Call& call);
  [[nodiscard]] Task<HostControlReceipt> queryVoice(const Call& call);
  // The local answer of a control, for the turn and permit of its call.
  [[nodiscard]] static LocalVoiceProfileResponse::Request localReply(const Call& call, std::string text,
                                                                     std::optional<VoiceProfileID> profile,
                                                                     std::optional<VoiceProfileID> sessionOverride,
                                                                     bool awaitPhysicalSpeech,
                                                                     ResponseSurfaceOverride surface);
  void recordVoiceEvent(SignedAppObserverV2EventName event, SignedAppObserverV2Attributes attributes) const;
  void log(std::string_view line) const;

  Dependencies d_;
  std::shared_ptr<HostControlMutationAuthority> activeMutation_;
  struct SpeechObservation {
    Uuid token;
    std::string correlationID;
    std::shared_ptr<ExactSpeechOutcomeObservation> observation;
  };
  std::optional<SpeechObservation> activeSpeech_;
  std::optional<SessionVoiceOverride> sessionVoice_;
  // The controls suspended on what they started outside, which only this object resumes: with the outcome, or with
  // the kit's cancellation at `stop`.
  WaitScope waits_{d_.main};
  bool stopped_ = false;
  WeakPtrFactory<UnifiedHostControlApplication> weakFactory_{this};
};

}  // namespace roridud
