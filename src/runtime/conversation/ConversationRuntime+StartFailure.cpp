/*
 * Ends a run that could not be started, both in the store and for the observers. It loads the run
 * with its task and turn, gives run and turn the same ended state, and builds one terminal event
 * and one queued speech record from that outcome. After an identity check all of them go to the
 * store in one commit call; then the run's context is dropped, and an output is emitted if the
 * event was new. contexts_ is read and changed here without a lock, so the caller must already own
 * the runtime's state.
 */
#include <optional>
#include <string>

#include "base/RawValueEnum.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"
#include "runtime/output/FrozenSessionRelease.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

struct StartFailureOutcome {
  std::string_view state;
  DurableEventKind eventKind;
  SpeechKind speechKind;
  RuntimeOutputKind outputKind;
};

// Cancelled wins when both flags are set. An ambiguous start is stored and spoken with the failed
// event and speech kinds; only the work state and the output kind keep the difference.
StartFailureOutcome outcomeOf(bool ambiguous, bool cancelled) {
  if (cancelled) {
    return {agent_work_state::cancelled, DurableEventKind::cancelled, SpeechKind::cancelled,
            RuntimeOutputKind::cancelled};
  }
  if (ambiguous) {
    return {agent_work_state::ambiguous, DurableEventKind::failed, SpeechKind::failed, RuntimeOutputKind::ambiguous};
  }
  return {agent_work_state::failed, DurableEventKind::failed, SpeechKind::failed, RuntimeOutputKind::failed};
}

constexpr std::size_t startFailureDetailLimit = 140;
using conversation_text::displayTitleLimit;
using conversation_text::speechSource;

}  // namespace

// Returns true only when a new event was stored and its output emitted. False means the runtime is
// closed, the run has no context, or the commit inserted no event. A failed load or identity check
// throws, and the context then stays in contexts_.
bool ConversationRuntime::markStartFailureLocked(const AgentRunID& runID, const std::string& detail, bool ambiguous,
                                                 bool cancelled, bool namesRelease) {
  if (closed_) return false;
  const auto found = contexts_.find(runID);
  if (found == contexts_.end()) return false;
  const RunContext& context = found->second;
  const OwnerID& owner = configuration_.identity.ownerID;

  AgentRunRecord run = store_.load<AgentRunRecord>(runID.rawValue(), owner);
  AgentTaskRecord task = store_.load<AgentTaskRecord>(context.taskID.rawValue(), owner);
  VoiceTurnRecord turn = store_.load<VoiceTurnRecord>(context.turnID.rawValue(), owner);

  const Date now = configuration_.now();
  const StartFailureOutcome outcome = outcomeOf(ambiguous, cancelled);
  run.state = std::string(outcome.state);
  run.terminalAt = now;
  run.updatedAt = now;
  turn.state = std::string(outcome.state);
  turn.updatedAt = now;
  // The changed run is passed in because the store still holds its old state until the commit
  // below.
  task.state = aggregateTaskStateLocked(task.id, run);
  task.updatedAt = now;

  const std::string safe = conversation_text::safeDetail(detail, startFailureDetailLimit);
  const std::string providerText(rawValue(context.provider));
  // Built from run ID and outcome alone, with no time in it, so the same failure of the same run
  // gives the same ID again, while another outcome gives a different one.
  const std::string providerEventID = "start-failure:" + runID.rawValue() + ":" + std::string(outcome.state);
  const DurableAgentEvent event{
      .id = StableRuntimeID<AgentEventIDScope>(
          stableValue("event", owner.rawValue() + "|" + providerText + "|" + context.bindingID.rawValue() + "|" +
                                   runID.rawValue() + "|" + providerEventID)),
      .ownerID = owner,
      .runID = runID,
      .bindingID = context.bindingID,
      .provider = context.provider,
      .providerEventID = providerEventID,
      .providerSequence = std::nullopt,
      .kind = outcome.eventKind,
      .detail = safe,
      .occurredAt = now,
      .isTerminal = true};

  // The sentence is in the run's language; a detail that reads as another language is left out of it rather
  // than spoken in the wrong voice.
  std::string sentence;
  // Detail and project title are judged together. Without a result the sentence stays empty, but
  // the event and the speech record are still committed.
  const std::optional<std::string> language =
      languages_.concreteLanguage(safe + " " + context.projectTitle, context.language);
  if (language) {
    std::string spokenDetail = safe;
    // With language "de", a detail detected as "en" is cleared, and so is one with no detected
    // language, because an empty optional never equals "de". For "en" the detail is kept
    // unchecked.
    if (!safe.empty() && *language != "en" && languages_.concreteLanguage(safe, std::nullopt) != language) {
      spokenDetail.clear();
    }
    sentence = SafeSpeechPolicy::compose(outcome.speechKind, speechSource(context.provider), context.projectTitle,
                                         spokenDetail, *language, languages_)
                   .value_or("");
    // The session takes no task until the frozen run is stopped: the report says how to go on.
    if (!sentence.empty() && namesRelease) sentence += " " + std::string(frozenSessionReleaseSentence(*language));
  }
  const SpeechDeliveryRecord speech{
      .id = StableRuntimeID<SpeechDeliveryIDScope>(stableValue("speech", owner.rawValue() + "|" + event.id.rawValue())),
      .ownerID = owner,
      .eventID = event.id,
      .runID = runID,
      .text = sentence,
      .state = SpeechDeliveryState::queued,
      .attempts = {},
      .createdAt = now,
      .updatedAt = now};

  // Checked before the commit, so records that do not belong together never reach the store.
  if (run.ownerID != task.ownerID || run.ownerID != turn.ownerID || run.taskID != task.id ||
      run.sourceTurnID != turn.id || run.generation != turn.generation || event.ownerID != run.ownerID ||
      event.runID != run.id || event.bindingID != run.bindingID || speech.ownerID != run.ownerID ||
      speech.runID != run.id || speech.eventID != event.id) {
    throw LocalStoreFailure(LocalStoreError::identityCollision);
  }
  const std::optional<StoredAgentEvent> stored =
      store_.commitRuntimeTransition(run, task, turn, std::nullopt, event, speech);
  // Copied first: context refers into contexts_ and dangles after the erase, yet the output still
  // needs its fields.
  const RunContext closed = found->second;
  contexts_.erase(found);
  if (!stored || !stored->inserted) return false;

  emitLocked(RuntimeOutput{.id = "event:" + event.id.rawValue(),
                           .ownerID = owner,
                           .conversationID = closed.conversationID,
                           .turnID = closed.turnID,
                           .taskID = closed.taskID,
                           .runID = runID,
                           .generation = run.generation,
                           .bindingID = closed.bindingID,
                           .projectTitle = SafeDisplayPolicy::projectTitle(closed.projectTitle, displayTitleLimit),
                           .taskSummary = std::nullopt,
                           .provider = closed.provider,
                           .kind = outcome.outputKind,
                           .text = sentence,
                           .shouldSpeak = true,
                           .isRecovery = false,
                           .eventID = event.id,
                           .interactionSchema = std::nullopt,
                           .interactionAuthority = std::nullopt,
                           .speechDeliveryID = speech.id,
                           .createdAt = now,
                           .semanticOriginNanoseconds = uptimeNanoseconds()});
  return true;
}

}  // namespace roridud
