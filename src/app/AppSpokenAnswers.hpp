#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "spokenanswer/BoundedSessionTransitionProjection.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"
#include "spokenanswer/SemanticSpeechAnnouncements.hpp"
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"
#include "spokenanswer/UnifiedResponseProjection.hpp"

namespace roridud {

class BoundedConversationAppController;

class AgentEventSpeech;
class AppResponseDeliveryPorts;
class AppVoiceRuntime;
class Clock;
class Executor;
class PendingResponseVoices;
class SemanticAgentLoopResponseSession;
class SemanticSpeechRuntime;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;
class ResultSlipPresenting;
class SpeechCoordinator;
class TurnOutcomeProjecting;

// A voice turn's answer as this program composes it: the outcome projection hands answers and bounded-session
// requests here; answers are planned with the turn's voice and audio permit, delivered through the result
// surfaces' coordinator, and their speech goes through the sealed speech port into the speech coordinator. A turn's
// semantic session hands the first finished clause of an answer to the speech coordinator while the answer still
// streams; the sealed answer then says only what was not heard.
// Threading: main executor only.
class AppSpokenAnswers final : public UnifiedResponseProjecting,
                               public UnifiedSessionTransitionProjecting,
                               private UnifiedResponseHost {
 public:
  struct Dependencies {
    OutcomeProjectionHost& host;
    TurnOutcomeProjecting& resultSlip;
    ResponseDeliveryCoordinator& delivery;
    AppResponseDeliveryPorts& ports;
    ResultSlipPresenting& slip;
    PendingResponseVoices& registrations;
    const PrivacyEffectFence& fence;
    SpeechCoordinator& speech;
    ResponseModeStore& modes;
    Executor& main;
    Clock& clock;
    std::function<std::uint64_t()> acceptedPhysicalFnBoundaryGeneration;
    std::function<const AppVoiceRuntime*()> voiceRuntime;
    std::function<AudioOutputRouteSnapshot()> currentRoute;
    std::function<ProductAudioPolicySnapshot()> audioPolicy;
    // A sleep or screen-lock capture block is set; the system's secure keyboard input now.
    std::function<bool()> isLocked;
    std::function<bool()> secureInputActive;
    // The interface state shown now.
    std::function<AppState()> state;
    std::function<void(std::string_view)> log;
    // The readings early speech is authorized against; absent until composed, then no answer speaks early.
    std::function<const SemanticSpeechRuntime*()> semanticRuntime;
    // Agent-event speech (the application's status sentences), once composed: the sealed speech port speaks an
    // event under its binding and settles one it cannot speak.
    std::function<AgentEventSpeech*()> agentEvents = {};
    // Whether the turn's kept context evidence binds an answer's snapshot and references; absent: nothing binds.
    std::function<bool(const TurnReference&, const std::string&, const std::vector<std::string>&)> contextEvidence =
        {};
    // The live-performance recorder and the turn the user last committed, which a spoken reply is timed from.
    SpeechPerformanceRecording* performance = nullptr;
    std::function<std::optional<std::pair<TurnReference, std::uint64_t>>()> committedTurn = {};
    // The synthetic QA campaign, told of each sealed answer, its plan and its sealed speech; null outside that
    // process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // Its render-only projections; null outside that process mode.
    SyntheticQAProjections* syntheticQAProjections = nullptr;
    // The observer's product events of sealed speech; empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    // Why answers cannot be heard now, when the machine is at fault (SealedResponseSpeech's `unheardBecause`).
    std::function<std::optional<std::string>()> unheardBecause = {};
    // The status line leaves speaking unless a capture, a turn or a bounded session still holds it.
    std::function<void()> idleAfterSpeech = {};
  };

  // What a dropped answer says while the voice is lost because the disk is full.
  static constexpr std::string_view kUnheardDiskFull = "磁盘已满：回答未播报，文字在最近结果";

  explicit AppSpokenAnswers(Dependencies dependencies);
  ~AppSpokenAnswers() override;
  AppSpokenAnswers(const AppSpokenAnswers&) = delete;
  AppSpokenAnswers& operator=(const AppSpokenAnswers&) = delete;

  void projectUnifiedResponse(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                              const TurnReference& expected, PrivacyEffectPermit permit) override;
  void projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                       const TurnFinalResult& sourceResult, const TurnReference& expected,
                                       PrivacyEffectPermit permit) override;
  // The audio permit of a stored answer spoken again: the voice resolved for its language with the turn's override,
  // under the stored mode and the route now. Nothing when none is issued; throws AgentLoopProtocolError
  // "host_control_voice_unavailable" when no voice resolves.
  [[nodiscard]] std::shared_ptr<TurnVoiceAudioPermit> repeatPermit(const ResponseEnvelope& envelope,
                                                                   const ResponseModeSnapshot& mode,
                                                                   PrivacyEffectPermit permit,
                                                                   std::optional<VoiceProfileID> voice,
                                                                   std::uint64_t fnBoundaryGeneration) const;
  // The audio permit of a reply the application composed (a voice query, a preview): the voice resolved for its
  // language with the overrides, under `mode` and the route now. Nothing when no voice resolves or none is issued.
  [[nodiscard]] std::shared_ptr<TurnVoiceAudioPermit> localReplyPermit(const ResponseEnvelope& envelope,
                                                                       const ResponseModeSnapshot& mode,
                                                                       PrivacyEffectPermit permit,
                                                                       std::optional<VoiceProfileID> turnOverride,
                                                                       std::optional<VoiceProfileID> sessionOverride,
                                                                       std::uint64_t fnBoundaryGeneration) const;
  // What answers are planned under now: the lock, secure input and the current route.
  [[nodiscard]] ResponseEnvironment currentEnvironment() const { return environment(d_.currentRoute()); }
  void setBoundedConversation(std::shared_ptr<BoundedConversationAppController> conversation) {
    conversation_ = std::move(conversation);
  }
  // The speech coordinator's outcome of an utterance.
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome);
  // Ends the early speech of the turn in flight (a committed mode, a new output route).
  void revokeSemanticSpeech(SemanticResponseStreamRevocation reason) { revokeActiveSemanticResponseSession(reason); }
  // The same where the speech may no longer be heard at all: a conversation's reply being spoken is cancelled too
  // (one spoken semantically is muted exactly first), and the conversation stops.
  void forbidSemanticSpeech(SemanticResponseStreamRevocation reason);
  // A conversation's reply whose playback follows its early speech can no longer end as planned: it is cancelled.
  void cancelBoundedConversationSemanticPlayback();
  // The unified voice turn's semantic session of a turn.
  [[nodiscard]] std::shared_ptr<SemanticAgentLoopResponseSession> makeSemanticSession(
      const TurnReference& turn, const std::string& authoritativeText, PrivacyEffectPermit permit,
      const std::optional<BoundedConversationTurnHandle>& boundedHandle);

 private:
  [[nodiscard]] ResponseEnvironment environment(const AudioOutputRouteSnapshot& route) const;
  void revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation reason) override;

  // UnifiedResponseHost
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override { return d_.host.activeSessionTurn(); }
  [[nodiscard]] std::optional<TurnReference> pendingDictationTurn() const override;
  [[nodiscard]] std::uint64_t acceptedPhysicalFnBoundaryGeneration() const override {
    return d_.acceptedPhysicalFnBoundaryGeneration();
  }
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override {
    return d_.host.acceptsPrivacyEffect(permit, turn);
  }
  bool settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) override {
    return d_.host.settleSessionTurn(expected, outcome);
  }
  void cancelLedgerTurn(const TurnReference& expected) override;
  void setState(AppState state, std::optional<std::string> detail) override;
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                const TurnReference& expected, const std::string& detail) override {
    d_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
  }
  void reportRecentResultUnavailable() override;
  void log(std::string_view line) override { d_.log(line); }
  [[nodiscard]] bool authorizesContextEvidence(const TurnReference& expected, const std::string& snapshotID,
                                               const std::vector<std::string>& evidenceRefs) const override {
    return d_.contextEvidence && d_.contextEvidence(expected, snapshotID, evidenceRefs);
  }
  // The bounded conversation's turn an answer may belong to (while it waits for its answer), its fail-safe stop and
  // the reply's playback it reports; without a conversation none.
  [[nodiscard]] std::optional<BoundedConversationTurnHandle> boundedConversationTurn() const override;
  void stopBoundedConversationFailSafe() override;
  void boundedConversationReplyDelivered(const BoundedConversationTurnHandle& turn, const std::string& userText,
                                         const std::string& assistantText,
                                         const std::optional<std::string>& correlationID) override;
  [[nodiscard]] bool boundedConversationSemanticPlaybackMatches(const BoundedConversationTurnHandle& handle,
                                                                const std::string& responseID) const override;
  bool boundedConversationSemanticReplySealed(const BoundedConversationTurnHandle& handle,
                                              const std::string& responseID, const std::string& canonicalText,
                                              const BoundedConversationSemanticFinalProjection& projection,
                                              bool sealedSpeechPlanned,
                                              const std::optional<SemanticSealedSpeechProjection>& rest,
                                              PrivacyEffectPermit permit) override;
  void recordBoundedConversationSemanticFinalProjection(const BoundedConversationSemanticFinalProjection& projection,
                                                        const std::string& responseID) override;
  void cancelBoundedConversationSemanticPlaybackForFailure() override;
  void idleAfterSpeech() override {
    if (d_.idleAfterSpeech) d_.idleAfterSpeech();
  }

  [[nodiscard]] SemanticSpeechAnnouncements::BoundedClause boundedClause(
      const SemanticEarlySpeechProjection& projection, const std::string& correlationID, const std::string& userText,
      const TurnReference& expected, const BoundedConversationTurnHandle& handle, PrivacyEffectPermit permit);

  Dependencies d_;
  std::shared_ptr<BoundedConversationAppController> conversation_;
  // The semantic session of the turn in flight, revoked when its answer's projection loses the turn.
  std::weak_ptr<SemanticAgentLoopResponseSession> activeSemanticSession_;
  TurnVoiceAudioPermitIssuer permits_;
  UnifiedResponseProjection responses_;
  SealedResponseSpeech speech_;
  SemanticSpeechAnnouncements semanticSpeech_;
  BoundedSessionTransitionProjection transitions_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace roridud
