#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Uuid.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Task.hpp"
#include "base/async/WaitScope.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

class Clock;
class Executor;
class PendingResponseVoices;
class TurnVoiceAudioPermit;

// An answer about voices that the application composes itself (a voice query, a preview, a selection whose new
// voice cannot speak yet, the tray's preview) delivered like an agent's answer: sealed into an envelope whose
// identifier is derived from the turn, the voice and the text, planned by the reply policy under the current mode,
// spoken in the requested voice under its own audio permit or shown on the result slip, and proven to the caller.
// A normal end means the answer was projected under a live authority (and, when asked, heard to the end);
// anything else is an AgentLoopProtocolError with a "host_control_" code.
//
// A reply ends with its owner: `stop` (the application's termination) cancels every reply still awaiting its
// speech and runs it to its end before returning, so no reply is left to wake up among what the application has
// already torn down.
//
// Threading: main executor only; `deliver` suspends only while it awaits the physical speech.
class LocalVoiceProfileResponse {
 public:
  static constexpr double kSpeechObservationSeconds = 30;

  struct Request {
    std::string text;
    // The voice to speak in (a turn override); none: the voice the overrides and the owner's choice resolve to.
    std::optional<VoiceProfileID> profileID;
    std::optional<VoiceProfileID> sessionOverride;
    TurnReference expected;
    PrivacyEffectPermit privacyPermit;
    bool awaitPhysicalSpeech = false;
    // True for a reply within a voice turn, which must still own the session; false for a reply of no turn (the
    // tray's preview), which only runs while nothing captures or converses.
    bool requireActiveTurn = true;
    ResponseSurfaceOverride surface = ResponseSurfaceOverride::automatic;
    // A sample of a voice (the tray's preview), no answer: it is heard or refused, never shown on the slip nor kept
    // among the recent results.
    bool sampleOnly = false;
  };

  struct Dependencies {
    // Where the replies run and the awaited speech is reported.
    Executor& main;
    const Clock& clock;
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    // No dictation captures, no bounded conversation turn and no bounded recording runs.
    std::function<bool()> noCaptureOrSession;
    std::function<bool(PrivacyEffectPermit, const std::optional<TurnReference>&)> acceptsPrivacyEffect;
    // Moves forward at every accepted physical fn boundary.
    std::function<std::uint64_t()> acceptedPhysicalFnBoundaryGeneration;
    // The response-mode store's snapshot and the environment answers are planned under, each read now.
    std::function<ResponseModeSnapshot()> responseMode;
    std::function<ResponseEnvironment()> environment;
    // The audio permit of `envelope` in the voice its language resolves to with the overrides, under `mode`, the
    // route now and the fn boundary; nothing when no voice resolves or no permit is issued.
    std::function<std::shared_ptr<TurnVoiceAudioPermit>(
        const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode, PrivacyEffectPermit permit,
        std::optional<VoiceProfileID> turnOverride, std::optional<VoiceProfileID> sessionOverride,
        std::uint64_t fnBoundaryGeneration)>
        issuePermit;
    // The delivery coordinator's initial delivery.
    std::function<ResponseDeliveryDispatchResult(const ResponseEnvelope&, const ResponseDeliveryPlan&)> deliver;
    std::function<std::optional<ExactSpeechOutcomeObservation>(const std::string& correlationID, double timeoutSeconds)>
        observeSpeech;
    // Where the sealed speech port finds the reply's voice and permit while it is delivered.
    PendingResponseVoices& registrations;
  };

  explicit LocalVoiceProfileResponse(Dependencies dependencies) : d_(std::move(dependencies)) {}
  LocalVoiceProfileResponse(const LocalVoiceProfileResponse&) = delete;
  LocalVoiceProfileResponse& operator=(const LocalVoiceProfileResponse&) = delete;

  // Delivers one reply; throws AgentLoopProtocolError, the envelope's validation or sealing error, or the kit's
  // cancellation when the awaited speech was cancelled or the replies were stopped.
  [[nodiscard]] Task<void> deliver(Request request);

  // The tray's voice preview: `text` in `profile` as a reply of no turn (`turn` is the preview's own), shown by
  // voice, whose speech nobody waits for. It is delivered at once, so nothing of it is left when this returns;
  // false when it was refused.
  [[nodiscard]] bool deliverMenuPreview(std::string text, VoiceProfileID profile, const TurnReference& turn,
                                        PrivacyEffectPermit permit);

  // Ends every reply still awaiting its speech: its observation is cancelled and the reply finishes, with the
  // kit's cancellation, inside this call (whoever awaits it goes on from there); later replies are refused.
  void stop();
  // Replies awaiting their speech.
  [[nodiscard]] std::size_t outstandingReplies() const;

  // "control-" and the first 32 lower-case hexadecimal digits of SHA-256 over the lower-case turn, its generation,
  // the voice ("female.original", "male.primary" or "effective") and the trimmed text, joined by U+001F.
  [[nodiscard]] static std::string responseID(const TurnReference& turn, std::optional<VoiceProfileID> profile,
                                              std::string_view trimmedText);

  // Ends the awaited physical speech of the reply in flight (a new fn press, the turn's cancellation).
  void cancelObservation();
  // The correlation identifier of the reply whose speech is awaited, if any.
  [[nodiscard]] std::optional<std::string> observedCorrelationID() const;

 private:
  [[nodiscard]] bool authorized(const Request& request) const;

  // A reply sealed, planned and delivered: the speech it still awaits, if any, under the token of the slot.
  struct Projected {
    std::shared_ptr<ExactSpeechOutcomeObservation> observation;
    std::optional<Uuid> token;
  };
  // Everything up to the projection's proof; on a throw, nothing of the reply is registered or observed.
  [[nodiscard]] Projected project(const Request& request);
  void releaseObservation(const Uuid& token);

  struct Observation {
    Uuid token;
    std::string correlationID;
    std::shared_ptr<ExactSpeechOutcomeObservation> observation;
  };

  Dependencies d_;
  std::optional<Observation> active_;
  // The replies awaiting their speech, which only this object resumes: with the speech coordinator's outcome, or
  // with the kit's cancellation at `stop`, which also cancels the observation.
  WaitScope waits_{d_.main};
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<LocalVoiceProfileResponse> weakFactory_{this};
};

}  // namespace roridud
