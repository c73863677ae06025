/*
 * Settles what a previous process left open and reports it to the user. Unfinished voice reports
 * are offered again or deferred, pending interactions are expired, and unsettled runs are closed
 * as ambiguous with a durable failure event. Each record is handled as its own step, so its output
 * is collected only if the whole step succeeds. The outputs are emitted after the three passes.
 * Identifiers built here derive from stored ones, which lets a repeated recovery recognise a run
 * it has already closed.
 */
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/RawValueEnum.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryLedger.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

constexpr std::string_view deferredNotice =
    "A previous voice report may already have played. It was deferred to prevent duplicate audio.";

using conversation_text::displayTitleLimit;

// One language's sentences for the three things a restart can interrupt: a question, an approval,
// or a run whose result is unknown.
struct RestartSentences {
  std::string_view language;
  std::string_view question;
  std::string_view approval;
  std::string_view outcome;
};

// Rows are found by exact tag, so a new language needs its own row with the three sentences. A tag
// that is not here gets an empty detail, not the English one.
constexpr RestartSentences restartSentences[] = {
    {"en", "The pending question did not safely survive the app restart. Re-issue it in the original session.",
     "The pending approval did not safely survive the app restart. Re-issue it in the original session.",
     "The exact outcome was not durably known before restart. Retry safely in the original session."},
    {"zh-Hans", "上次待回答的问题没有安全跨过应用重启，请在原会话重新发起。",
     "上次待批准的请求没有安全跨过应用重启，请在原会话重新发起。", "应用重启前未能持久确认精确结果，请在原会话安全重试。"},
    {"zh-Hant", "上次待回答的問題沒有安全跨過應用程式重新啟動，請在原會話重新發起。",
     "上次待批准的請求沒有安全跨過應用程式重新啟動，請在原會話重新發起。",
     "應用程式重新啟動前未能持久確認精確結果，請在原會話安全重試。"},
    {"ja", "保留中の質問は再起動を安全に越えられませんでした。元のセッションでもう一度実行してください。",
     "保留中の承認要求は再起動を安全に越えられませんでした。元のセッションでもう一度実行してください。",
     "再起動前に正確な結果を永続的に確認できませんでした。元のセッションで安全に再試行してください。"},
    {"ko", "대기 중인 질문은 앱 재시작을 안전하게 통과하지 못했습니다. 원래 세션에서 다시 요청해 주세요.",
     "대기 중인 승인 요청은 앱 재시작을 안전하게 통과하지 못했습니다. 원래 세션에서 다시 요청해 주세요.",
     "앱 재시작 전에 정확한 결과를 영구적으로 확인하지 못했습니다. 원래 세션에서 안전하게 다시 시도해 주세요."},
};

// Runs one record's step of recovery. A record that cannot be recovered (a text no policy can read, records that
// name each other wrongly or are missing) is left as it was and the others are recovered: one bad record never
// keeps the runtime from starting. A store that cannot be read or written still stops recovery.
template <class Step>
void recoverOne(Step&& step) {
  try {
    step();
  } catch (const LocalStoreFailure& failure) {
    // These codes are passed on because the following records would meet the same trouble. Others
    // concern the record at hand: the identityCollision thrown by markRecoveredRunAmbiguousLocked,
    // for instance, ends only that run's step.
    if (failure.code() == LocalStoreError::openFailed || failure.code() == LocalStoreError::sqlite ||
        failure.code() == LocalStoreError::invalidKeyLength || failure.code() == LocalStoreError::encryptionFailed) {
      throw;
    }
  } catch (const ConversationRuntimeError& error) {
    if (error.kind() == ConversationRuntimeError::Case::persistenceUnavailable) throw;
  } catch (const std::exception&) {
  }
}

// Looks through all attempts, not just the last. A first attempt that played a sample followed by
// a second that never started still gives true.
bool mayHavePlayed(const SpeechDeliveryRecord& report) {
  for (const SpeechAttemptReceipt& attempt : report.attempts) {
    if (attempt.firstPlayedSampleAt) return true;
  }
  return false;
}

}  // namespace

std::string ConversationRuntime::recoveryRestartDetail(SpeechKind kind, std::string_view language) {
  for (const RestartSentences& sentences : restartSentences) {
    if (sentences.language != language) continue;
    if (kind == SpeechKind::question) return std::string(sentences.question);
    if (kind == SpeechKind::approval) return std::string(sentences.approval);
    // Kinds other than question and approval share the sentence about the unknown outcome;
    // recovery of runs asks for it with the failed kind.
    return std::string(sentences.outcome);
  }
  return {};
}

// Runs wholly on the state queue, so other work on that queue sees the records either before
// recovery or after it. The returned outputs are the same ones that were emitted, in the same
// order: speech reports, then interactions, then runs.
std::vector<RuntimeOutput> ConversationRuntime::recover() {
  return stateQueue_.sync([&] {
    throwIfFatalLocked();
    // An asking the note prompts waits on this queue behind whatever the recovery settles.
    noteInteractionChangeLocked();
    const OwnerID& owner = configuration_.identity.ownerID;
    std::vector<RuntimeOutput> outputs;
    SpeechDeliveryLedger ledger(store_);
    for (const SpeechDeliveryRecord& report : ledger.unresolved(owner)) {
      recoverOne([&] {
        // Each report's own event, read by its identifier: the event log grows with every run of the user's life.
        const std::optional<DurableAgentEvent> event = store_.event(owner, report.eventID.rawValue());
        if (!event) throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
        // A report whose first sample played may have been heard, whatever attempt came after: never again.
        const bool deferred = mayHavePlayed(report);
        // Built before the ledger is changed. If the run, task or binding cannot be loaded, the
        // step ends here and the report stays unresolved instead of being marked deferred without
        // a notice.
        RuntimeOutput output = recoverySpeechOutputLocked(report, *event, deferred);
        if (deferred) ledger.complete(report.id, owner, SpeechDeliveryState::deferred, configuration_.now());
        outputs.push_back(std::move(output));
      });
    }

    // Taken by value because each interaction is changed before it is saved. The provider's wait
    // belonged to the earlier process, so the record is expired rather than offered for a reply.
    for (PendingInteractionRecord interaction : store_.recoverPendingInteractions(owner)) {
      recoverOne([&] {
        interaction.state = ProviderInteractionState::expired;
        interaction.updatedAt = configuration_.now();
        // The output comes before the save for the same reason as above: an interaction that
        // cannot be described keeps its stored state.
        RuntimeOutput output = recoveryInteractionOutputLocked(interaction);
        store_.save(interaction);
        outputs.push_back(std::move(output));
      });
    }

    // Only the unsettled runs, which the store keeps marked: however many settled runs lie before them.
    for (const AgentRunRecord& run : store_.unsettledRuns(owner)) {
      recoverOne([&] {
        if (auto output = markRecoveredRunAmbiguousLocked(run)) outputs.push_back(std::move(*output));
      });
    }
    // Nothing is emitted while records are still being settled, so a listener does not hear of one
    // record while the next is only half recovered.
    for (const RuntimeOutput& output : outputs) emitLocked(output);
    return outputs;
  });
}

// The report names only its run; task, binding, turn and project are reached through it. A
// deferred report is shown with the fixed notice and not spoken, while any other keeps its
// original text and is spoken. Both keep the delivery's identifier, which ties the output to its
// ledger entry.
RuntimeOutput ConversationRuntime::recoverySpeechOutputLocked(const SpeechDeliveryRecord& report,
                                                              const DurableAgentEvent& event, bool deferred) {
  const OwnerID& owner = configuration_.identity.ownerID;
  const AgentRunRecord run = store_.load<AgentRunRecord>(report.runID.rawValue(), owner);
  const AgentTaskRecord task = store_.load<AgentTaskRecord>(run.taskID.rawValue(), owner);
  const SessionBindingRecord binding = store_.load<SessionBindingRecord>(run.bindingID.rawValue(), owner);
  return RuntimeOutput{.id = "recovery-speech:" + report.id.rawValue(),
                       .ownerID = owner,
                       .conversationID = task.conversationID,
                       .turnID = run.sourceTurnID,
                       .taskID = task.id,
                       .runID = run.id,
                       .generation = run.generation,
                       .bindingID = run.bindingID,
                       .projectTitle = SafeDisplayPolicy::projectTitle(binding.projectTitle, displayTitleLimit),
                       .taskSummary = std::nullopt,
                       .provider = binding.provider,
                       .kind = deferred ? RuntimeOutputKind::deliveryUncertain
                                        : conversation_text::outputKindOf(event.kind),
                       .text = deferred ? std::string(deferredNotice) : report.text,
                       .shouldSpeak = !deferred,
                       .isRecovery = true,
                       .eventID = event.id,
                       .interactionSchema = std::nullopt,
                       .interactionAuthority = std::nullopt,
                       .speechDeliveryID = report.id,
                       .createdAt = configuration_.now(),
                       .semanticOriginNanoseconds = uptimeNanoseconds()};
}

// The language is judged from what the user said in the turn that started the run. A turn without
// text, or one whose language cannot be determined, falls back to English.
std::string ConversationRuntime::recoveryLanguageLocked(const VoiceTurnRecord& turn) const {
  return languages_.concreteLanguage(turn.authoritativeText.value_or(""), std::nullopt).value_or("en");
}

// Wraps the detail in the spoken form for its kind, naming the provider and project. Gives an
// empty string when the language tag cannot be normalized or the speech policy refuses the
// sentence.
std::string ConversationRuntime::recoverySpokenText(const std::string& detail, SpeechKind kind, ProviderKind provider,
                                                    const std::string& projectTitle,
                                                    const std::string& language) const {
  const std::optional<std::string> normalized = VoiceLanguageContract::normalizeConcrete(language);
  if (!normalized) return {};
  return SafeSpeechPolicy::compose(kind, conversation_text::speechSource(provider),
                                   SafeDisplayPolicy::boundedTitle(projectTitle),
                                   languageMatchedDetail(detail, *normalized), *normalized, languages_)
      .value_or("");
}

// Announces an interaction that the restart ended, in the language of its original turn. The
// output carries neither schema nor authority, so it tells the user to ask again in the original
// session and offers nothing to reply to.
RuntimeOutput ConversationRuntime::recoveryInteractionOutputLocked(const PendingInteractionRecord& interaction) {
  const OwnerID& owner = configuration_.identity.ownerID;
  const AgentRunRecord run = store_.load<AgentRunRecord>(interaction.runID.rawValue(), owner);
  const AgentTaskRecord task = store_.load<AgentTaskRecord>(run.taskID.rawValue(), owner);
  const SessionBindingRecord binding = store_.load<SessionBindingRecord>(run.bindingID.rawValue(), owner);
  const VoiceTurnRecord turn = store_.load<VoiceTurnRecord>(run.sourceTurnID.rawValue(), owner);
  const std::string language = recoveryLanguageLocked(turn);
  const bool question = interaction.kind == ProviderInteractionKind::question;
  return RuntimeOutput{
      .id = "recovery-interaction:" + interaction.id.rawValue(),
      .ownerID = owner,
      .conversationID = task.conversationID,
      .turnID = run.sourceTurnID,
      .taskID = task.id,
      .runID = run.id,
      .generation = run.generation,
      .bindingID = binding.id,
      .projectTitle = SafeDisplayPolicy::projectTitle(binding.projectTitle, displayTitleLimit),
      .taskSummary = std::nullopt,
      .provider = binding.provider,
      .kind = question ? RuntimeOutputKind::question : RuntimeOutputKind::approval,
      .text = recoverySpokenText(recoveryRestartDetail(question ? SpeechKind::question : SpeechKind::approval, language),
                                 question ? SpeechKind::question : SpeechKind::approval, binding.provider,
                                 binding.projectTitle, language),
      .shouldSpeak = true,
      .isRecovery = true,
      .eventID = std::nullopt,
      .interactionSchema = std::nullopt,
      .interactionAuthority = std::nullopt,
      .speechDeliveryID = std::nullopt,
      .createdAt = configuration_.now(),
      .semanticOriginNanoseconds = uptimeNanoseconds()};
}

// Closes a run whose end was never recorded. Run and turn become ambiguous, the task's state is
// worked out again, and a terminal event with its queued speech is stored along with them. Gives
// nothing when the store reports that this event was already there.
std::optional<RuntimeOutput> ConversationRuntime::markRecoveredRunAmbiguousLocked(const AgentRunRecord& original) {
  const OwnerID& owner = configuration_.identity.ownerID;
  AgentTaskRecord task = store_.load<AgentTaskRecord>(original.taskID.rawValue(), owner);
  VoiceTurnRecord turn = store_.load<VoiceTurnRecord>(original.sourceTurnID.rawValue(), owner);
  const SessionBindingRecord binding = store_.load<SessionBindingRecord>(original.bindingID.rawValue(), owner);
  // The binding must belong to the run's task and the turn to the task's conversation. Otherwise
  // the failure would be told in the wrong place, so the run is left as it was.
  if (binding.taskID != task.id || turn.conversationID != task.conversationID) {
    throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
  }
  // One moment is used for the run, turn, task, event and speech, so their times agree exactly.
  const Date now = configuration_.now();
  AgentRunRecord run = original;
  run.state = std::string(agent_work_state::ambiguous);
  run.terminalAt = now;
  run.updatedAt = now;
  turn.state = std::string(agent_work_state::ambiguous);
  turn.updatedAt = now;
  // The changed run is handed over as well, because the store still holds its unsettled state and
  // would yield the task's old standing.
  task.state = aggregateTaskStateLocked(task.id, run);
  task.updatedAt = now;

  const std::string language = recoveryLanguageLocked(turn);
  const std::string detail = recoveryRestartDetail(SpeechKind::failed, language);
  // Made from the run alone, with no time or random part: run "r1" gives "restart-ambiguous:r1" at
  // each recovery.
  const std::string providerEventID = "restart-ambiguous:" + run.id.rawValue();
  // The event's id is derived from owner, provider, binding, run and the provider event id, so
  // closing the same run twice yields the same event. The event is stored as failed, while the
  // run's state and the output's kind say ambiguous.
  const DurableAgentEvent event{
      .id = StableRuntimeID<AgentEventIDScope>(
          stableValue("event", owner.rawValue() + "|" + std::string(rawValue(binding.provider)) + "|" +
                                   binding.id.rawValue() + "|" + run.id.rawValue() + "|" + providerEventID)),
      .ownerID = owner,
      .runID = run.id,
      .bindingID = binding.id,
      .provider = binding.provider,
      .providerEventID = providerEventID,
      .providerSequence = std::nullopt,
      .kind = DurableEventKind::failed,
      .detail = detail,
      .occurredAt = now,
      .isTerminal = true};
  const std::string text = recoverySpokenText(detail, SpeechKind::failed, binding.provider, binding.projectTitle,
                                              language);
  // Its id follows from the owner and the event, so one event leads to one delivery however often
  // this is computed.
  const SpeechDeliveryRecord speech{
      .id = StableRuntimeID<SpeechDeliveryIDScope>(stableValue("speech", owner.rawValue() + "|" + event.id.rawValue())),
      .ownerID = owner,
      .eventID = event.id,
      .runID = run.id,
      .text = text,
      .state = SpeechDeliveryState::queued,
      .attempts = {},
      .createdAt = now,
      .updatedAt = now};
  // The records are about to be stored together, so their owners and cross-references are compared
  // first. A disagreement throws before the commit, and recoverOne then passes over this run
  // without stopping the rest.
  if (run.ownerID != task.ownerID || run.ownerID != turn.ownerID || run.taskID != task.id ||
      run.sourceTurnID != turn.id || run.generation != turn.generation || event.ownerID != run.ownerID ||
      event.runID != run.id || event.bindingID != run.bindingID || !event.isTerminal ||
      speech.ownerID != run.ownerID || speech.runID != run.id || speech.eventID != event.id) {
    throw LocalStoreFailure(LocalStoreError::identityCollision);
  }
  // Run, task, turn, event and speech go to the store in a single call instead of separate saves,
  // so this code never has to undo some of them after a later one fails.
  const std::optional<StoredAgentEvent> stored =
      store_.commitRuntimeTransition(run, task, turn, std::nullopt, event, speech);
  // An event that was not newly inserted has been recorded before. No output is made, so the same
  // interruption is not announced a second time.
  if (!stored || !stored->inserted) return std::nullopt;
  // Carries the speech delivery's id, so what is spoken can be matched with the queued record just
  // stored.
  return RuntimeOutput{.id = "event:" + event.id.rawValue(),
                       .ownerID = owner,
                       .conversationID = task.conversationID,
                       .turnID = turn.id,
                       .taskID = task.id,
                       .runID = run.id,
                       .generation = run.generation,
                       .bindingID = binding.id,
                       .projectTitle = SafeDisplayPolicy::projectTitle(binding.projectTitle, displayTitleLimit),
                       .taskSummary = std::nullopt,
                       .provider = binding.provider,
                       .kind = RuntimeOutputKind::ambiguous,
                       .text = text,
                       .shouldSpeak = true,
                       .isRecovery = true,
                       .eventID = event.id,
                       .interactionSchema = std::nullopt,
                       .interactionAuthority = std::nullopt,
                       .speechDeliveryID = speech.id,
                       .createdAt = now,
                       .semanticOriginNanoseconds = uptimeNanoseconds()};
}

}  // namespace roridud
