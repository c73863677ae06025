/*
 * Turns the speech projection of a sealed answer into a queued utterance, and later turns that
 * utterance's outcome into the idle status line. The voice selection and the permit come from the
 * shared registrations, which are emptied for the response before a check can return. The two
 * halves meet through correlation ids: projectSealedSpeech remembers the id it queues, and
 * speechOutcome acts only on ids it still finds remembered. The queue may report an outcome from
 * inside the hand-over call, and that case is parked until the answer asks for it.
 */
#include "spokenanswer/SealedResponseSpeech.hpp"

#include <exception>

#include "base/async/Clock.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud {

namespace {

// Reads the receipt through the authority without testing it for null. Callers need a projection
// that has one; projectSealedSpeech returns before its first use of this when the authority is
// absent.
bool kept(const SealedSpeechProjection& projection) {
  const auto receipt = projection.authority->retentionReceipt;
  return receipt == ResponseRetentionReceipt::retained || receipt == ResponseRetentionReceipt::ephemeralStaged;
}

}  // namespace

// What happens depends on the receipt. A kept answer goes to the slip and changes the status line
// only when keptDetail has text; an unkept one is logged and gets the error line whatever
// keptDetail says.
void SealedResponseSpeech::showInstead(const SealedSpeechProjection& projection, std::string_view keptDetail) {
  if (kept(projection)) {
    if (d_.presentOnSlip) {
      d_.presentOnSlip(ResultSlipPresentation{projection.envelope, projection.authority,
                                              ResultSlipPresentationTrigger::automatic});
    }
    if (!keptDetail.empty()) d_.setState(AppState::error, std::string(keptDetail));
    return;
  }
  d_.log(kUnkeptLog);
  d_.setState(AppState::error, std::string(kUnkeptDetail));
}

void SealedResponseSpeech::projectSealedSpeech(const SealedSpeechProjection& projection) {
  const ResponseEnvelope& envelope = projection.envelope;
  const std::string& responseID = envelope.responseID();
  if (d_.syntheticQA != nullptr) d_.syntheticQA->noteSemanticSpeechProjection(correlationID(responseID));
  std::optional<PendingResponseVoices::Selection> selection;
  // Copied out before the remove below, so nothing here relies on the returned pointer after the
  // entry is gone.
  if (const auto* found = d_.registrations.selection(responseID)) selection = *found;
  const std::shared_ptr<TurnVoiceAudioPermit> permit = d_.registrations.permit(responseID);
  d_.registrations.remove(responseID);

  // An answer without a selection has nothing to compare and cannot mismatch. With one, both the
  // turn id and the generation must agree: a selection made for generation 4 does not fit an
  // envelope of generation 5.
  const bool mismatch = selection && (selection->turn.idString() != envelope.turnID() ||
                                      static_cast<std::uint64_t>(selection->turn.generation) != envelope.generation());
  const std::optional<std::string> text = projection.text();
  // The null test must come first, as the later terms dereference the authority. A selection
  // without a permit stops here, while having neither is allowed, which is how agent-event answers
  // get through.
  if (!projection.authority || !projection.authority->authorizes(envelope) ||
      d_.responseMode().generation != projection.authority->modeGeneration() || mismatch || (selection && !permit) ||
      !text) {
    return;
  }

  // Asked for only after the checks above, so a projection dropped there never takes its binding.
  std::optional<AgentEventSpeechBinding> binding;
  if (d_.takeAgentEventBinding) binding = d_.takeAgentEventBinding(responseID);

  std::optional<ResolvedVoiceSnapshot> voice;
  if (const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr) {
    // A throw from resolve ends like an absent runtime: voice stays empty and the answer takes the
    // branch below.
    try {
      voice = runtime->resolve(envelope.language(), selection ? selection->turnOverride : std::nullopt,
                               selection ? selection->sessionOverride : std::nullopt, d_.clock.wallNow(),
                               AppVoiceRuntime::continuousNanoseconds(d_.clock));
    } catch (const std::exception&) {
      voice.reset();
    }
  }
  if (!voice) {
    if (kept(projection) && d_.presentOnSlip) {
      d_.presentOnSlip(ResultSlipPresentation{envelope, projection.authority, ResultSlipPresentationTrigger::automatic});
    }
    // No utterance will be queued for this event, so it is settled here, whether or not the answer
    // was kept.
    if (binding && d_.settleAgentEventWithoutSpeech) d_.settleAgentEventWithoutSpeech(*binding, envelope);
    if (kept(projection)) {
      d_.setState(AppState::error, std::string(kVoiceUnavailable));
    } else {
      d_.log(kUnkeptLog);
      d_.setState(AppState::error, std::string(kUnkeptDetail));
    }
    return;
  }

  if (permit) {
    // The permit binds what the queue will speak: the speakable form of the text.
    const auto speakable = TurnVoiceAudioPermit::speakableForm(*text);
    if (!speakable || !permit->authorizesPhysicalSpeech(*speakable, voice, projection.authority->lease().get())) {
      // The empty detail means a kept answer appears on the slip with the status line left as it
      // is.
      showInstead(projection, {});
      return;
    }
  }

  SpeechAnnouncement announcement;
  announcement.correlationID = binding ? binding->correlationID : correlationID(responseID);
  if (binding) {
    announcement.runID = binding->runID;
    announcement.kind = binding->kind;
    announcement.priority = binding->priority;
    announcement.delivery = binding->delivery;
    announcement.preserveIfInterrupted = binding->preserveIfInterrupted;
    announcement.deliveryAlreadyPersisted = binding->deliveryAlreadyPersisted;
  } else {
    announcement.priority = SpeechQueuePriority::interaction;
    // Stays at its default for an agent event; otherwise only the outcome `answer` allows a
    // hands-free follow-up.
    announcement.allowsHandsFreeFollowUp = envelope.outcome() == ResponseOutcome::answer;
  }
  announcement.text = *text;
  announcement.language = envelope.language();
  announcement.voiceSnapshot = std::move(voice);
  announcement.audioClass = ProductAudioClass::semantic;
  announcement.responseProjectionLease = projection.authority->lease();
  announcement.turnVoiceAudioPermit = permit;
  // Agent-event ids stay out of the set, so speechOutcome leaves the status line alone for them.
  // The insert must precede the enqueue, which may already report the outcome.
  if (!binding) queued_.insert(announcement.correlationID);
  if (d_.productEvents.loaded()) {
    SignedAppObserverV2Attributes resolved;
    resolved.selectionScope = "session";
    resolved.voiceProfile = std::string(rawValue(announcement.voiceSnapshot->profileID));
    resolved.success = true;
    d_.productEvents.record(SignedAppObserverV2EventName::voiceResolved, std::nullopt, resolved);
  }
  const bool recordRequest = d_.productEvents.loaded();
  // Clears a line nobody collected from an earlier hand-over, then marks this one. The mark must
  // be dropped straight after enqueue, or an outcome that arrives later would be parked instead of
  // shown.
  endedBeforeItsLine_.reset();
  handingOver_ = announcement.correlationID;
  d_.enqueue(std::move(announcement));
  handingOver_.reset();
  if (recordRequest) {
    SignedAppObserverV2Attributes requested;
    requested.success = true;
    d_.productEvents.record(SignedAppObserverV2EventName::ttsRequest, std::nullopt, requested, true);
  }
}

void SealedResponseSpeech::speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome) {
  // Erasing first makes an outcome count once: an unknown id, or a second report for the same one,
  // ends here.
  if (queued_.erase(correlationID) == 0) return;
  // Its answer has not set the speaking line yet: ended now, that line would stay until something else moved it.
  if (handingOver_ == correlationID) {
    endedBeforeItsLine_ = endedLine(outcome);
    return;
  }
  // Another state may have replaced the speaking line by now, and it is left in place. Without the
  // callback the line goes to idle regardless.
  if (d_.showsSpeaking && !d_.showsSpeaking()) return;
  d_.setState(AppState::idle, endedLine(outcome));
}

std::string SealedResponseSpeech::endedLine(SpeechCoordinatorOutcome outcome) const {
  if (outcome == SpeechCoordinatorOutcome::spoken) return {};
  // A reason that is present and not empty wins over the pointer to the kept answer, and is logged
  // as well.
  if (auto because = d_.unheardBecause ? d_.unheardBecause() : std::nullopt; because && !because->empty()) {
    d_.log(*because);
    return std::move(*because);
  }
  return std::string(kNotHeard);
}

}  // namespace roridud
