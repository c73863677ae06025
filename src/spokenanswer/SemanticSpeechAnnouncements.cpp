/*
 * Builds the speech queue's announcements for a clause spoken while its answer is streamed and for
 * the remainder spoken after sealing. Both paths derive a correlation id, wrap the projection in a
 * physical authority with a runtime provider, and meet in the private enqueue. The early path
 * first asks the bounded conversation for its verdict when the turn has a handle. Only
 * continuation ids are remembered, until continuationEnded consumes them.
 */
#include "spokenanswer/SemanticSpeechAnnouncements.hpp"

#include "semanticspeech/SemanticResponseSession.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"

namespace roridud {

// Members initialise in declaration order, so d_ holds the moved dependencies before alive_ copies
// them. Providers read that copy, and a later change to d_ would not reach them.
SemanticSpeechAnnouncements::SemanticSpeechAnnouncements(Dependencies dependencies)
    : d_(std::move(dependencies)), alive_(std::make_shared<const Dependencies>(d_)) {}

std::function<std::optional<SemanticSpeechRuntimeState>(const std::string&)> SemanticSpeechAnnouncements::runtimeProvider(
    const ResolvedVoiceSnapshot& voice, PrivacyEffectPermit privacyPermit) const {
  // The voice and the permit are captured by value, so an announcement that waits in the queue is
  // still checked against those of its own projection. Locking keeps the dependencies alive for
  // the length of the call.
  return [weak = std::weak_ptr<const Dependencies>(alive_), voice,
          privacyPermit](const std::string& language) -> std::optional<SemanticSpeechRuntimeState> {
    const auto dependencies = weak.lock();
    if (!dependencies || !dependencies->runtimeState) return std::nullopt;
    return dependencies->runtimeState(language, voice, privacyPermit);
  };
}

void SemanticSpeechAnnouncements::enqueue(std::string correlationID, const std::string& responseID,
                                          const std::string& text, const std::string& language,
                                          const ResolvedVoiceSnapshot& voice,
                                          std::shared_ptr<const SemanticSpeechPhysicalAuthorizing> authority) {
  // Must run before correlationID is moved into the announcement. It ties an id such as
  // semantic_r1_early_0 to response_r1, the name under which the projection registers the answer's
  // first-talk sample.
  if (d_.performance != nullptr) d_.performance->relate(correlationID, SealedResponseSpeech::correlationID(responseID));
  SpeechAnnouncement announcement;
  announcement.correlationID = std::move(correlationID);
  announcement.text = text;
  announcement.language = language;
  announcement.voiceSnapshot = voice;
  announcement.audioClass = ProductAudioClass::semantic;
  announcement.priority = SpeechQueuePriority::interaction;
  announcement.semanticResponseAuthority = std::move(authority);
  d_.enqueue(std::move(announcement));
}

void SemanticSpeechAnnouncements::projectSemanticEarlySpeech(
    const SemanticEarlySpeechProjection& projection, const std::string& authoritativeUserText,
    const TurnReference& expected, const std::optional<BoundedConversationTurnHandle>& boundedHandle,
    PrivacyEffectPermit privacyPermit) {
  // Built once, so the conversation's callback and the queue see the same id: response r1 with
  // clause 2 gives semantic_r1_early_2.
  std::string correlationID = earlyCorrelationID(projection);
  if (boundedHandle) {
    const BoundedClause clause =
        d_.boundedClause
            ? d_.boundedClause(projection, correlationID, authoritativeUserText, expected, *boundedHandle, privacyPermit)
            : BoundedClause::cancelled;
    if (clause != BoundedClause::speak) {
      // A lease already revoked stays as it was.
      if (projection.authority) {
        (void)projection.authority->revoke(clause == BoundedClause::terminalError
                                               ? SemanticResponseStreamRevocation::terminalError
                                               : SemanticResponseStreamRevocation::cancelled);
      }
      return;
    }
  }
  enqueue(std::move(correlationID), projection.responseID, projection.exactCanonicalPrefix, projection.language,
          projection.voiceSnapshot,
          std::make_shared<SemanticSpeechPhysicalAuthority>(projection,
                                                            runtimeProvider(projection.voiceSnapshot, privacyPermit)));
}

void SemanticSpeechAnnouncements::projectSemanticContinuation(const SemanticSealedSpeechProjection& projection,
                                                              PrivacyEffectPermit privacyPermit) {
  std::string correlationID = continuationCorrelationID(projection.envelope.responseID());
  // Remembered before the hand-over, so that an outcome reported from inside the enqueue call is
  // still recognised as a continuation's.
  continuations_.insert(correlationID);
  auto authority = std::make_shared<SemanticSpeechPhysicalAuthority>(
      projection, runtimeProvider(projection.voiceSnapshot, privacyPermit));
  // Read before the authority is moved in the call below, since the order in which arguments are
  // evaluated is not fixed. The queued words come from the authority itself, so they are the ones
  // it vouches for.
  const std::string speakable = authority->exactText();
  enqueue(std::move(correlationID), projection.envelope.responseID(), speakable, projection.language,
          projection.voiceSnapshot, std::move(authority));
}

}  // namespace roridud
