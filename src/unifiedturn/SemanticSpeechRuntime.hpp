#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "audio/AudioOutputRouteSnapshot.hpp"
#include "base/Uuid.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/model/ResponseSensitivity.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"

namespace roridud {

class AppVoiceRuntime;
class Clock;
class PrivacyEffectFence;
class UnifiedVoiceTurnHost;

// What the early speech of one answer is planned under.
struct SemanticResponseRuntimeSnapshot {
  ResponseModeSnapshot mode;
  std::uint64_t privacyGeneration = 0;
  ResponseSensitivity sensitivity = ResponseSensitivity::personal;
  ResponseEnvironment environment;
  ResolvedVoiceSnapshot selectedVoice;
  friend bool operator==(const SemanticResponseRuntimeSnapshot&, const SemanticResponseRuntimeSnapshot&) = default;
};

// What audio of that speech is checked against, read anew for every projection.
struct SemanticSpeechRuntimeState {
  ResponseModeSnapshot mode;
  std::uint64_t privacyGeneration = 0;
  ResponseEnvironment environment;
  ResolvedVoiceSnapshot selectedVoice;
  friend bool operator==(const SemanticSpeechRuntimeState&, const SemanticSpeechRuntimeState&) = default;
};

// The bounded conversation as speech sees it.
enum class BoundedConversationBridgePhase { idle, capturing, thinking, speaking, poisoned };

struct BoundedConversationSpeechState {
  std::optional<BoundedConversationTurnHandle> turn;
  BoundedConversationBridgePhase phase = BoundedConversationBridgePhase::idle;
  // A semantic playback state machine already exists for the conversation's turn.
  bool semanticPlaybackActive = false;
  // The voice chosen for the running conversation (its identifier and the profile).
  std::optional<std::pair<Uuid, VoiceProfileID>> voiceProfileOverride;
};

// The picture of the running system that turn speech is authorized against: response mode and generation, privacy
// epoch, screen lock and secure input, the output route and the voice that would speak. Every answer is absent
// rather than an error, and every reading is taken anew; consumers compare it later with the live values.
// Threading: main executor. The fence, the mode, the route and the preference are each read under their own lock,
// one at a time.
class SemanticSpeechRuntime {
 public:
  struct Dependencies {
    const PrivacyEffectFence& fence;
    const Clock& clock;
    UnifiedVoiceTurnHost& host;
    // The voice runtime; absent until launch composed it (then no voice resolves).
    std::function<const AppVoiceRuntime*()> voiceRuntime;
    // The response mode store's snapshot, read under its lock.
    std::function<ResponseModeSnapshot()> responseMode;
    // The output route monitor's current snapshot, read under its lock.
    std::function<AudioOutputRouteSnapshot()> currentRoute;
    // The sleep or screen-lock capture block is set.
    std::function<bool()> isLocked;
    std::function<BoundedConversationSpeechState()> boundedConversation;
    // The voice profile a spoken override chose for one turn.
    std::function<std::optional<std::pair<TurnReference, VoiceProfileID>>()> turnProfileOverride;
  };

  explicit SemanticSpeechRuntime(Dependencies dependencies) : deps_(std::move(dependencies)) {}

  // The environment of `route`, or of the monitor's current route when absent.
  [[nodiscard]] ResponseEnvironment semanticResponseEnvironment(const std::optional<AudioOutputRouteSnapshot>& route) const;
  // The turn's own voice override, and the bounded conversation's when `turn` is its current turn.
  [[nodiscard]] std::pair<std::optional<VoiceProfileID>, std::optional<VoiceProfileID>> scopedVoiceProfileOverrides(
      const TurnReference& turn) const;
  // Absent unless the turn still owns the session, the dictation and the privacy epoch the request was made under.
  [[nodiscard]] std::optional<SemanticResponseRuntimeSnapshot> semanticResponseRuntimeSnapshot(
      const AgentLoopRequest& request, std::string_view concreteLanguage, const TurnReference& expected,
      PrivacyEffectPermit privacyPermit) const;
  // Absent when the epoch moved or the requested voice no longer resolves to exactly the same snapshot.
  [[nodiscard]] std::optional<SemanticSpeechRuntimeState> semanticSpeechRuntimeState(
      std::string_view language, const ResolvedVoiceSnapshot& requestedVoice, PrivacyEffectPermit privacyPermit) const;

 private:
  [[nodiscard]] bool fenceAccepts(PrivacyEffectPermit permit) const;

  Dependencies deps_;
};

}  // namespace roridud
