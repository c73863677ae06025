#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"
#include "speechout/SpeechAnnouncement.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"

namespace roridud {

class SpeechPerformanceRecording;

// Early speech into the speech queue: an answer's first finished clause while it is still streamed, and the rest of
// a partly spoken answer once it is sealed. Each announcement carries the physical authority through which the
// speech coordinator re-checks, at the moment of audio, the exact text, the voice, the mode and privacy.
// A clause of a bounded conversation's answer is spoken only when it opens the conversation's playback of that
// answer; any other is dropped, its lease revoked.
// Threading: main executor only; the runtime provider the announcements carry holds this object weakly.
class SemanticSpeechAnnouncements {
 public:
  // What the conversation makes of an answer's clause: spoken, or dropped (revoked with the reason given).
  enum class BoundedClause { speak, cancelled, terminalError };
  struct Dependencies {
    // The speech coordinator's queue.
    std::function<void(SpeechAnnouncement)> enqueue;
    // The live state a projection's audio is checked against, for a language, the projection's voice and the
    // turn's permit; nothing when the turn's privacy epoch or the voice moved.
    std::function<std::optional<SemanticSpeechRuntimeState>(const std::string&, const ResolvedVoiceSnapshot&,
                                                            PrivacyEffectPermit)>
        runtimeState;
    // The conversation's answer to a clause of its turn (its authoritative user text, turn and permit given); absent:
    // every such clause is dropped as cancelled.
    std::function<BoundedClause(const SemanticEarlySpeechProjection&, const std::string& earlyCorrelationID,
                                const std::string&, const TurnReference&, const BoundedConversationTurnHandle&,
                                PrivacyEffectPermit)>
        boundedClause = {};
    // The timing samples: the first clause heard of a streamed answer is its response's first talk.
    SpeechPerformanceRecording* performance = nullptr;
  };

  explicit SemanticSpeechAnnouncements(Dependencies dependencies);

  void projectSemanticEarlySpeech(const SemanticEarlySpeechProjection& projection,
                                  const std::string& authoritativeUserText, const TurnReference& expected,
                                  const std::optional<BoundedConversationTurnHandle>& boundedHandle,
                                  PrivacyEffectPermit privacyPermit);
  void projectSemanticContinuation(const SemanticSealedSpeechProjection& projection, PrivacyEffectPermit privacyPermit);
  // The speech queue's outcome of an utterance: true (and forgotten) when it was a continuation queued here.
  bool continuationEnded(const std::string& correlationID) { return continuations_.erase(correlationID) > 0; }

  [[nodiscard]] static std::string earlyCorrelationID(const SemanticEarlySpeechProjection& projection) {
    return "semantic_" + projection.responseID + "_early_" + std::to_string(projection.clauseSequence);
  }
  [[nodiscard]] static std::string continuationCorrelationID(const std::string& responseID) {
    return "semantic_" + responseID + "_continuation";
  }

 private:
  void enqueue(std::string correlationID, const std::string& responseID, const std::string& text,
               const std::string& language, const ResolvedVoiceSnapshot& voice,
               std::shared_ptr<const SemanticSpeechPhysicalAuthorizing> authority);
  [[nodiscard]] std::function<std::optional<SemanticSpeechRuntimeState>(const std::string&)> runtimeProvider(
      const ResolvedVoiceSnapshot& voice, PrivacyEffectPermit privacyPermit) const;

  Dependencies d_;
  // Gone with this object, so that the providers queued announcements hold answer nothing afterwards.
  std::shared_ptr<const Dependencies> alive_;
  std::set<std::string> continuations_;
};

}  // namespace roridud
