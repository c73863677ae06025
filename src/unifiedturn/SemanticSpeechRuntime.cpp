/*
 * Gathers live state into the snapshots a semantic response depends on, storing nothing itself.
 * One path checks a request against the expected turn and resolves a voice for it; the other takes
 * a voice already resolved and confirms that it still resolves the same. Both return nothing
 * unless the privacy fence accepts the permit, and both describe the surroundings through the same
 * environment builder.
 */
#include "unifiedturn/SemanticSpeechRuntime.hpp"

#include "base/async/Clock.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

bool SemanticSpeechRuntime::fenceAccepts(PrivacyEffectPermit permit) const {
  return deps_.fence.acceptedEpoch(permit).has_value();
}

ResponseEnvironment SemanticSpeechRuntime::semanticResponseEnvironment(
    const std::optional<AudioOutputRouteSnapshot>& route) const {
  // A route passed in wins over the current one; a route without an identity leaves the
  // environment's identity at its default.
  const AudioOutputRouteSnapshot used = route ? *route : deps_.currentRoute();
  ResponseEnvironment environment;
  environment.isLocked = deps_.isLocked();
  environment.isSecureInputActive = deps_.host.secureInputActive();
  environment.audioRouteAcceptable = used.acceptable;
  environment.audioRouteGeneration = used.generation;
  if (used.identity) environment.audioRouteIdentity = used.identity->digest();
  return environment;
}

std::pair<std::optional<VoiceProfileID>, std::optional<VoiceProfileID>> SemanticSpeechRuntime::scopedVoiceProfileOverrides(
    const TurnReference& turn) const {
  std::optional<VoiceProfileID> turnOverride;
  // An override counts only for the turn it was chosen for, so one left from an earlier turn is
  // ignored.
  if (const auto chosen = deps_.turnProfileOverride(); chosen && chosen->first == turn) turnOverride = chosen->second;
  std::optional<VoiceProfileID> sessionOverride;
  const BoundedConversationSpeechState bounded = deps_.boundedConversation();
  // A handle whose generation is 0 or exceeds 32 bits gives an empty reference, which equals no
  // turn, so no session override applies. The conversation must match too, or an override from
  // another conversation would carry over.
  if (bounded.turn && bounded.turn->turnReference() == turn && bounded.voiceProfileOverride &&
      bounded.voiceProfileOverride->first == bounded.turn->conversationID) {
    sessionOverride = bounded.voiceProfileOverride->second;
  }
  return {turnOverride, sessionOverride};
}

std::optional<SemanticResponseRuntimeSnapshot> SemanticSpeechRuntime::semanticResponseRuntimeSnapshot(
    const AgentLoopRequest& request, std::string_view concreteLanguage, const TurnReference& expected,
    PrivacyEffectPermit privacyPermit) const {
  const auto [turnOverride, sessionOverride] = scopedVoiceProfileOverrides(expected);
  if (deps_.host.activeSessionTurn() != expected) return std::nullopt;
  const auto& pending = deps_.host.pendingDictation();
  if (!pending || pending->turn != expected) return std::nullopt;
  if (request.identity().turnID() != expected.idString() || request.identity().generation() != expected.generation) {
    return std::nullopt;
  }
  const BoundedConversationSpeechState bounded = deps_.boundedConversation();
  // Without a bounded turn this check passes. With one, it must be the expected turn, still
  // thinking and with no semantic playback active.
  if (bounded.turn && (bounded.turn->turnReference() != expected || bounded.phase != BoundedConversationBridgePhase::thinking ||
                       bounded.semanticPlaybackActive)) {
    return std::nullopt;
  }
  // An accepted permit is not enough: a request built in epoch 6 is refused under a permit of
  // epoch 7.
  if (!fenceAccepts(privacyPermit) || request.context().privacyEpoch() != privacyPermit.epoch) return std::nullopt;
  const AppVoiceRuntime* runtime = deps_.voiceRuntime ? deps_.voiceRuntime() : nullptr;
  if (runtime == nullptr) return std::nullopt;
  std::optional<ResolvedVoiceSnapshot> voice;
  // A voice that fails to resolve ends like every other refusal here, with nothing returned
  // instead of an exception.
  try {
    voice = runtime->resolve(concreteLanguage, turnOverride, sessionOverride, deps_.clock.wallNow(),
                             AppVoiceRuntime::continuousNanoseconds(deps_.clock));
  } catch (...) {
    return std::nullopt;
  }
  const ResponseModeSnapshot current = deps_.responseMode();
  // The mode comes from the request but its generation from the current state, so the pair need
  // not match what responseMode() reports as a whole.
  return SemanticResponseRuntimeSnapshot{
      ResponseModeSnapshot{responseMode(request.context().responseMode()), current.generation}, privacyPermit.epoch,
      ResponseSensitivity::personal, semanticResponseEnvironment(std::nullopt), std::move(*voice)};
}

std::optional<SemanticSpeechRuntimeState> SemanticSpeechRuntime::semanticSpeechRuntimeState(
    std::string_view language, const ResolvedVoiceSnapshot& requestedVoice, PrivacyEffectPermit privacyPermit) const {
  if (!fenceAccepts(privacyPermit)) return std::nullopt;
  const AppVoiceRuntime* runtime = deps_.voiceRuntime ? deps_.voiceRuntime() : nullptr;
  if (runtime == nullptr) return std::nullopt;
  const std::optional<ResolvedVoiceSnapshot> voice = runtime->resolveForSpeechAttempt(language, requestedVoice);
  // A voice that now resolves differently is refused, never substituted for the requested one.
  if (!voice || *voice != requestedVoice) return std::nullopt;
  return SemanticSpeechRuntimeState{deps_.responseMode(), privacyPermit.epoch, semanticResponseEnvironment(std::nullopt),
                                    *voice};
}

}  // namespace roridud
