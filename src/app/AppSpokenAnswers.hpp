#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "spokenanswer/BoundedSessionTransitionProjection.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"
#include "spokenanswer/UnifiedResponseProjection.hpp"

namespace roridud {

class AppResponseDeliveryPorts;
class AppVoiceRuntime;
class Clock;
class PendingResponseVoices;
class PrivacyEffectFence;
class ResponseDeliveryCoordinator;
class ResponseModeStore;
class ResultSlipPresenting;
class SpeechCoordinator;
class TurnOutcomeProjecting;

// A voice turn's answer as this program composes it: the outcome projection hands answers and bounded-session
// requests here; answers are planned with the turn's voice and audio permit, delivered through the result
// surfaces' coordinator, and their speech goes through the sealed speech port into the speech coordinator.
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
    const Clock& clock;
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
  };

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
  // The speech coordinator's outcome of an utterance.
  void speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome) {
    speech_.speechOutcome(correlationID, outcome);
  }

 private:
  [[nodiscard]] ResponseEnvironment environment(const AudioOutputRouteSnapshot& route) const;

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
  void setState(AppState state, std::optional<std::string> detail) override { d_.host.setState(state, std::move(detail)); }
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                const TurnReference& expected, const std::string& detail) override {
    d_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
  }
  void reportRecentResultUnavailable() override;
  void log(std::string_view line) override { d_.log(line); }

  Dependencies d_;
  TurnVoiceAudioPermitIssuer permits_;
  UnifiedResponseProjection responses_;
  SealedResponseSpeech speech_;
  BoundedSessionTransitionProjection transitions_;
};

}  // namespace roridud
