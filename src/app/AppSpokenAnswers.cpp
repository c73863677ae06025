#include "app/AppSpokenAnswers.hpp"

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "speech/AppVoiceRuntime.hpp"

#include "gateway/TurnLedger.hpp"
#include "outcome/UnifiedResultSlipProjection.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

AppSpokenAnswers::AppSpokenAnswers(Dependencies dependencies)
    : d_(std::move(dependencies)),
      permits_(TurnVoiceAudioPermitIssuer::Dependencies{
          d_.fence, d_.acceptedPhysicalFnBoundaryGeneration, d_.voiceRuntime,
          [&modes = d_.modes] { return modes.snapshot(); },
          [this] { return environment(d_.currentRoute()); }}),
      responses_(UnifiedResponseProjection::Dependencies{
          *this, d_.delivery, d_.registrations, permits_, d_.clock, d_.voiceRuntime,
          [&modes = d_.modes] { return modes.snapshot(); }, d_.currentRoute,
          [this](const AudioOutputRouteSnapshot& route) { return environment(route); },
          // Neither a spoken turn override nor a bounded conversation's voice exists in this program yet.
          [](const TurnReference&) { return UnifiedResponseProjection::VoiceOverrides{}; }, d_.audioPolicy}),
      speech_(SealedResponseSpeech::Dependencies{
          d_.registrations, d_.clock, d_.voiceRuntime, [&modes = d_.modes] { return modes.snapshot(); },
          [&speech = d_.speech](SpeechAnnouncement announcement) { speech.enqueueInternal(std::move(announcement)); },
          [&slip = d_.slip](const ResultSlipPresentation& presentation) { slip.present(presentation); },
          [this](AppState state, std::string detail) {
            d_.host.setState(state, detail.empty() ? std::nullopt : std::optional(std::move(detail)));
          },
          d_.log, nullptr, nullptr, [this] { return d_.state() == AppState::speaking; }}),
      transitions_([this](const std::string& text, const TurnFinalResult& sourceResult, const TurnReference& expected,
                          const std::string& detail) {
        d_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
      }) {
  d_.ports.onSpeech = [this](const SealedSpeechProjection& projection) { speech_.projectSealedSpeech(projection); };
}

AppSpokenAnswers::~AppSpokenAnswers() { d_.ports.onSpeech = nullptr; }

void AppSpokenAnswers::projectUnifiedResponse(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                                              const TurnReference& expected, PrivacyEffectPermit permit) {
  responses_.projectUnifiedResponse(response, sourceResult, expected, permit);
}

void AppSpokenAnswers::projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                                       const TurnFinalResult& sourceResult,
                                                       const TurnReference& expected, PrivacyEffectPermit) {
  transitions_.project(transition, sourceResult, expected);
}

std::shared_ptr<TurnVoiceAudioPermit> AppSpokenAnswers::repeatPermit(const ResponseEnvelope& envelope,
                                                                     const ResponseModeSnapshot& mode,
                                                                     PrivacyEffectPermit permit,
                                                                     std::optional<VoiceProfileID> voice,
                                                                     std::uint64_t fnBoundaryGeneration) const {
  const AudioOutputRouteSnapshot route = d_.currentRoute();
  const ResponseEnvironment here = environment(route);
  const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr;
  std::optional<ResolvedVoiceSnapshot> resolved;
  try {
    if (runtime != nullptr) {
      resolved = runtime->resolve(envelope.language(), voice, std::nullopt, d_.clock.wallNow(),
                                  AppVoiceRuntime::continuousNanoseconds(d_.clock));
    }
  } catch (const std::exception&) {
  }
  if (!resolved) throw AgentLoopProtocolError("host_control_voice_unavailable");
  return permits_.makeTurnVoiceAudioPermit(envelope, mode, permit, here, route, *resolved, std::nullopt,
                                           fnBoundaryGeneration);
}

ResponseEnvironment AppSpokenAnswers::environment(const AudioOutputRouteSnapshot& route) const {
  ResponseEnvironment environment;
  environment.isLocked = d_.isLocked();
  environment.isSecureInputActive = d_.secureInputActive();
  environment.audioRouteAcceptable = route.acceptable;
  environment.audioRouteGeneration = route.generation;
  if (route.identity) environment.audioRouteIdentity = route.identity->digest();
  return environment;
}

std::optional<TurnReference> AppSpokenAnswers::pendingDictationTurn() const {
  const auto pending = d_.host.pendingDictation();
  if (!pending) return std::nullopt;
  return pending->turn;
}

void AppSpokenAnswers::cancelLedgerTurn(const TurnReference& expected) {
  // Only the entry of this turn: a newer turn that took over keeps its own.
  TurnLedger& ledger = d_.host.turnLedger();
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
}

void AppSpokenAnswers::reportRecentResultUnavailable() {
  d_.log(UnifiedResultSlipProjection::kUnavailableLine);
  d_.host.setState(AppState::error, std::string(UnifiedResultSlipProjection::kUnavailableDetail));
}

}  // namespace roridud
