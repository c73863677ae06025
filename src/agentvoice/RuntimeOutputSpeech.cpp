/*
 * Turns each output of the conversation runtime into a status, a task menu line and, where the
 * kind calls for it, one spoken event. handleRuntimeOutput updates the menu line first, lets
 * applyKind set the state and choose the speech, and passes that choice to speak, which attaches
 * the delivery record and hands over the projection. applyKind can leave a replacement text in
 * spokenText_ for that one call. The active runs, pending interactions and progress times outlive
 * a call and shape how later outputs are handled. The runtime is fetched again at each use and may
 * be null.
 */
#include "agentvoice/RuntimeOutputSpeech.hpp"

#include <utility>

#include "agentvoice/ApprovalGuidance.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "runtime/output/FrozenSessionRelease.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

using Kind = RuntimeOutputKind;
using Priority = SpeechQueuePriority;

// Enough for the island's exact command on one menu line.
constexpr std::size_t shownCommandCharacters = 120;

// Ends the run on every status surface; a lost voice report ends it too, though nothing more will be said.
bool endsRun(RuntimeOutputKind kind) {
  return kind == Kind::completed || kind == Kind::failed || kind == Kind::cancelled || kind == Kind::ambiguous ||
         kind == Kind::deliveryUncertain;
}

std::optional<std::string> eventRawValue(const RuntimeOutput& output) {
  if (!output.eventID) return std::nullopt;
  return output.eventID->rawValue();
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so dependencies_
// must be declared before pendingInteractions_, which reads it. Without a supplied map,
// ownPendingInteractions_ is used.
RuntimeOutputSpeech::RuntimeOutputSpeech(Dependencies dependencies)
    : speech_(dependencies.speech),
      languages_(dependencies.languages),
      clock_(dependencies.clock),
      dependencies_(std::move(dependencies)),
      pendingInteractions_(dependencies_.pendingInteractions != nullptr ? *dependencies_.pendingInteractions
                                                                         : ownPendingInteractions_) {}

// Progress reports are spaced by uptime, while the expiry of interactions is compared with wall
// time.
double RuntimeOutputSpeech::uptimeSeconds() const {
  return std::chrono::duration<double>(clock_.uptime()).count();
}

void RuntimeOutputSpeech::setUnlessSpeaking(AppState state, std::string detail) {
  // The update is dropped while speech plays, not kept for later. Waits, errors and endings call
  // setState directly and so do replace the speaking state. Without a currentState callback
  // nothing counts as speaking.
  if (dependencies_.currentState && dependencies_.currentState() == AppState::speaking) return;
  dependencies_.setState(state, std::move(detail));
}

void RuntimeOutputSpeech::updateTaskMenuState(const RuntimeOutput& output) {
  const std::string title = output.projectTitle.empty() ? "未命名项目" : output.projectTitle;
  if (endsRun(output.kind)) {
    taskMenuLines_.erase(output.runID.rawValue());
    // An ending without text leaves the previous status in place.
    if (!output.text.empty()) lastAgentStatus_ = output.text;
    return;
  }
  StatusMenuTaskState state = StatusMenuTaskState::running;
  if (output.kind == Kind::question || output.kind == Kind::approval || output.kind == Kind::interactionUncertain) {
    state = StatusMenuTaskState::waiting;
  } else if (output.kind == Kind::confirming) {
    state = StatusMenuTaskState::confirming;
  }
  // Lines are keyed by run, so a later output of the same run replaces its line and does not add
  // another.
  taskMenuLines_.insert_or_assign(output.runID.rawValue(), StatusMenuTaskLine{title, output.provider, state, std::nullopt});
}

void RuntimeOutputSpeech::prunePendingInteractions(const std::string& binding) {
  const auto found = pendingInteractions_.find(binding);
  if (found == pendingInteractions_.end()) return;
  ConversationRuntimeReading* runtime = dependencies_.runtime ? dependencies_.runtime() : nullptr;
  const Date now = clock_.wallNow();
  // An interaction stays only if the runtime can still show it as acknowledged and unexpired; an
  // expiry equal to now is already past. With no runtime, or a record that cannot be read, the
  // entry goes.
  std::erase_if(found->second, [&](const std::string& interaction) {
    if (runtime == nullptr) return true;
    try {
      const auto record = runtime->pendingInteraction(StableRuntimeID<ProviderInteractionIDScope>(interaction));
      return !(record.state == ProviderInteractionState::acknowledged && record.expiresAt.sinceReference > now.sinceReference);
    } catch (const std::exception&) {
      return true;
    }
  });
  // Empty sets are not kept in the map. The erase invalidates the iterator, so it has to be the
  // last use of it.
  if (found->second.empty()) pendingInteractions_.erase(found);
}

void RuntimeOutputSpeech::removeInteraction(const RuntimeOutput& output) {
  if (!output.interactionAuthority) return;
  const auto found = pendingInteractions_.find(output.bindingID.rawValue());
  if (found == pendingInteractions_.end()) return;
  // Only the named interaction goes; others waiting in the same session stay.
  found->second.erase(output.interactionAuthority->interactionID.rawValue());
  if (found->second.empty()) pendingInteractions_.erase(found);
}

void RuntimeOutputSpeech::endRun(const RuntimeOutput& output) {
  activeRuntimeRuns_.erase(output.runID.rawValue());
  // Drops all pending interactions of the session, not just those known to belong to this run,
  // which fits a session whose runs go one at a time.
  pendingInteractions_.erase(output.bindingID.rawValue());
}

std::string RuntimeOutputSpeech::approvalLine(const RuntimeOutput& output) const {
  if (!output.interactionAuthority) return "精确 session 等待输入…";
  return approvalLine(output.interactionAuthority->interactionID);
}

std::string RuntimeOutputSpeech::approvalLine(const StableRuntimeID<ProviderInteractionIDScope>& interaction) const {
  ConversationRuntimeReading* runtime = dependencies_.runtime ? dependencies_.runtime() : nullptr;
  if (runtime == nullptr) return "精确 session 等待输入…";
  try {
    const PendingInteractionRecord record = runtime->pendingInteraction(interaction);
    // The user reads what is to be approved and the words to say, not the provider's method or request id. An
    // approval the island can act on shows its exact command as the island does (its prompt passed the display
    // policy); any other shows only what the speech policy can summarize.
    const std::optional<std::string> summary = SafeSpeechPolicy::safeApprovalPrompt(record.prompt, 60);
    // This return comes before the inline check below, so a prompt without a summary shows none of
    // its text even if its schema permits inline approval.
    if (!summary) return "审批需在原 session 查看并确认（语音审批已禁用）";
    std::string command = *summary;
    const ProviderApprovalInteractionSchema* approval =
        record.interactionSchema ? record.interactionSchema->approval() : nullptr;
    if (approval != nullptr && approval->permitsInlineApproval()) {
      command = text::graphemePrefix(approval->prompt, shownCommandCharacters);
    }
    const std::string token = record.approvalChallengeToken();
    // The null pointer makes the status line leave out the phrase to say, so a challenge is shown
    // only when the runtime confirms that voice can approve it.
    return ApprovalGuidance::statusLine(command, runtime->isVoiceApprovable(interaction) ? &token : nullptr);
  } catch (const std::exception&) {
    return "精确 session 等待输入…";
  }
}

std::optional<PendingInteractionRecord> RuntimeOutputSpeech::newestWaitingApproval(
    const std::optional<std::string>& binding) const {
  // With a binding only that session is searched; without one, all sessions are.
  ConversationRuntimeReading* runtime = dependencies_.runtime ? dependencies_.runtime() : nullptr;
  if (runtime == nullptr) return std::nullopt;
  const Date now = clock_.wallNow();
  std::optional<PendingInteractionRecord> newest;
  for (const auto& [owner, interactions] : pendingInteractions_) {
    if (binding && owner != *binding) continue;
    for (const std::string& interaction : interactions) {
      try {
        PendingInteractionRecord record =
            runtime->pendingInteraction(StableRuntimeID<ProviderInteractionIDScope>(interaction));
        // The sets also hold questions, and they can hold expired approvals, because pruning runs
        // only when a new question or approval arrives for the same session. Both are therefore
        // filtered out again here.
        if (record.kind != ProviderInteractionKind::approval ||
            record.state != ProviderInteractionState::acknowledged ||
            record.expiresAt.sinceReference <= now.sinceReference) {
          continue;
        }
        // The comparison is strict, so of two approvals created at the same moment the one met
        // first stays.
        if (!newest || record.createdAt.sinceReference > newest->createdAt.sinceReference) newest = std::move(record);
      } catch (const std::exception&) {
        // An unreadable interaction shows nothing.
      }
    }
  }
  return newest;
}

std::optional<std::string> RuntimeOutputSpeech::approvalGuidance(const RuntimeOutput& output) const {
  if (!output.interactionAuthority) return std::nullopt;
  ConversationRuntimeReading* runtime = dependencies_.runtime ? dependencies_.runtime() : nullptr;
  if (runtime == nullptr) return std::nullopt;
  // English is used when no concrete language can be told from the text.
  const std::string language = languages_.concreteLanguage(output.text, std::nullopt).value_or("en");
  try {
    const auto& interaction = output.interactionAuthority->interactionID;
    // Read before the voice test: an unreadable record throws and gives no guidance, where the
    // voice test alone would answer false and produce the island sentence.
    const PendingInteractionRecord record = runtime->pendingInteraction(interaction);
    if (!runtime->isVoiceApprovable(interaction)) return ApprovalGuidance::islandOnlySentence(language);
    return ApprovalGuidance::voiceApprovalSentence(record.approvalChallengeToken(), language);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> RuntimeOutputSpeech::waitingApprovalLine() const {
  const std::optional<PendingInteractionRecord> newest = newestWaitingApproval(std::nullopt);
  if (!newest) return std::nullopt;
  // Reads the record a second time, so if it has become unreadable since the search, the general
  // waiting line is shown.
  return approvalLine(newest->id);
}

// Sets the state for the output's kind and returns how to speak it, or nothing to stay silent. A
// text put into spokenText_ replaces the output's own.
std::optional<RuntimeOutputSpeech::SpeechChoice> RuntimeOutputSpeech::applyKind(const RuntimeOutput& output) {
  const std::string run = output.runID.rawValue();
  const SpeechChoice failedChoice{SpeechKind::failed, Priority::terminal, true, true};
  switch (output.kind) {
    case Kind::confirming: {
      // A run counts as active from its confirmation on, so another run that ends meanwhile shows
      // that tasks are still running instead of idle.
      activeRuntimeRuns_.insert(run);
      // A session's runs go one at a time: a task behind one that waits for an approval waits as long as it
      // does, and the user is told why and what frees it instead of hearing nothing.
      if (const std::optional<PendingInteractionRecord> blocking = newestWaitingApproval(output.bindingID.rawValue());
          blocking && blocking->runID != output.runID) {
        // The callback can be called without a test here, because newestWaitingApproval finds an
        // approval only when it is set.
        ConversationRuntimeReading* runtime = dependencies_.runtime();
        const bool byVoice = runtime != nullptr && runtime->isVoiceApprovable(blocking->id);
        dependencies_.setState(AppState::processing, "新任务排在等待审批的任务后面 · " + approvalLine(blocking->id));
        const std::string language = languages_.concreteLanguage(output.text, std::nullopt).value_or("en");
        spokenText_ = ApprovalGuidance::heldBehindApprovalSentence(language, byVoice);
        return SpeechChoice{SpeechKind::progress, Priority::interaction, false, false};
      }
      setUnlessSpeaking(AppState::processing, "正在确认精确 session；尚未宣称 started");
      return std::nullopt;
    }
    case Kind::started:
      activeRuntimeRuns_.insert(run);
      // The start counts as a progress report, spoken or not, so progress that follows within the
      // interval stays silent.
      lastProgressSpeechAt_[run] = uptimeSeconds();
      setUnlessSpeaking(AppState::processing, "Agent 已确认接收，工作中…");
      if (!output.shouldSpeak) return std::nullopt;
      return SpeechChoice{SpeechKind::started, Priority::accepted, false, false};
    case Kind::progress: {
      setUnlessSpeaking(AppState::processing, "Agent 工作中…");
      const auto last = lastProgressSpeechAt_.find(run);
      // A silenced report does not move the stored time. If the interval were 30 s, speech at 100
      // s would silence reports at 110 and 129 and let the one at 130 through.
      if (last != lastProgressSpeechAt_.end() && uptimeSeconds() - last->second < progressSpeechIntervalSeconds) {
        return std::nullopt;
      }
      lastProgressSpeechAt_[run] = uptimeSeconds();
      return SpeechChoice{SpeechKind::progress, Priority::routineProgress, false, false};
    }
    case Kind::question:
    case Kind::approval:
      if (output.interactionAuthority) {
        // Pruning comes before the insert, so the new interaction is recorded even when the
        // runtime is null or cannot read it yet. It may erase the session's map entry, which the
        // next line creates again.
        prunePendingInteractions(output.bindingID.rawValue());
        pendingInteractions_[output.bindingID.rawValue()].insert(output.interactionAuthority->interactionID.rawValue());
      }
      dependencies_.setState(AppState::processing,
                             output.kind == Kind::question ? "精确 session 等待输入…" : approvalLine(output));
      if (output.kind == Kind::approval) {
        // Without guidance spokenText_ stays empty and the output's own text is spoken.
        if (const std::optional<std::string> guidance = approvalGuidance(output)) {
          spokenText_ = output.text.empty() ? *guidance : output.text + " " + *guidance;
        }
      }
      return SpeechChoice{output.kind == Kind::question ? SpeechKind::question : SpeechKind::approval,
                          Priority::interaction, true, true};
    case Kind::interactionSuperseded:
    case Kind::interactionResolved:
      removeInteraction(output);
      setUnlessSpeaking(AppState::processing, output.kind == Kind::interactionSuperseded
                                                  ? "显式 steer 已取代待处理交互，继续工作…"
                                                  : "精确 session 已收到回复，继续工作…");
      if (!output.shouldSpeak) return std::nullopt;
      return SpeechChoice{SpeechKind::progress, Priority::routineProgress, false, false};
    case Kind::interactionUncertain:
      // The reply is no longer waited for, but the run is not ended: it stays among the active
      // runs.
      removeInteraction(output);
      dependencies_.setState(AppState::error, "Provider 未确认这次回复；已阻止自动重试");
      return failedChoice;
    case Kind::completed:
    case Kind::cancelled:
      // Must come before the test below, or the run that just ended would itself count as still
      // running.
      endRun(output);
      if (!activeRuntimeRuns_.empty()) {
        dependencies_.setState(AppState::processing, "其他 Agent 任务仍在运行…");
      } else {
        dependencies_.setState(AppState::idle, std::string(defaultTitle(AppState::idle)));
      }
      return SpeechChoice{output.kind == Kind::completed ? SpeechKind::completed : SpeechKind::cancelled,
                          Priority::terminal, true, true};
    case Kind::failed:
      endRun(output);
      // The error is shown even while other runs are active, unlike after a completed or cancelled
      // run.
      dependencies_.setState(AppState::error, "本地 Agent 执行失败");
      return failedChoice;
    case Kind::ambiguous: {
      endRun(output);
      // The session takes no task until this run is stopped: the report says where.
      dependencies_.setState(AppState::error, "Provider 结果不确定；未自动重发 · 在 Agent Island 点 Stop run 释放该会话");
      const std::string language = languages_.concreteLanguage(output.text, std::nullopt).value_or("en");
      const std::string release(frozenSessionReleaseSentence(language));
      // A report the runtime recorded for delivery is spoken exactly as recorded (its ledger compares the text),
      // which names the stop itself.
      if (!output.speechDeliveryID) spokenText_ = output.text.empty() ? release : output.text + " " + release;
      return failedChoice;
    }
    case Kind::deliveryUncertain:
      dependencies_.setState(AppState::error, "上次语音可能已播放；已阻止重复播报");
      return failedChoice;
  }
  return std::nullopt;
}

void RuntimeOutputSpeech::handleRuntimeOutput(const RuntimeOutput& output) {
  speech_.pruneRecentSupervisedReports();
  updateTaskMenuState(output);
  // Clears the replacement first, so that no text from an earlier output can be spoken for this
  // one.
  spokenText_.reset();
  if (const auto choice = applyKind(output)) {
    if (spokenText_) {
      // Only the text of the copy changes; its id, run and delivery ID still tie the speech to the
      // original output.
      RuntimeOutput spoken = output;
      spoken.text = *std::exchange(spokenText_, std::nullopt);
      speak(spoken, *choice);
    } else {
      speak(output, *choice);
    }
  }
  // Runs for silent outputs too, since their menu lines may have changed as well.
  if (dependencies_.updateTasksMenu) dependencies_.updateTasksMenu();
}

void RuntimeOutputSpeech::speak(const RuntimeOutput& output, const SpeechChoice& choice) {
  std::optional<SpeechDeliveryRecord> record;
  // An output with a delivery ID is spoken only with its record in hand. If the runtime is gone or
  // the read fails, the method shows an error and returns before anything is registered or
  // delivered.
  if (output.speechDeliveryID) {
    ConversationRuntimeReading* runtime = dependencies_.runtime ? dependencies_.runtime() : nullptr;
    if (runtime == nullptr) {
      dependencies_.setState(AppState::error, "终态已保存，但 runtime 已不可用");
      return;
    }
    try {
      record = runtime->speechDelivery(*output.speechDeliveryID);
    } catch (const std::exception&) {
      Log::write("持久化语音回执无法读取；拒绝无账本终态播报");
      dependencies_.setState(AppState::error, "终态已保存，但语音播报等待恢复");
      return;
    }
    if (const auto key = AgentEventSpeech::supervisedReportKey(rawValue(output.provider), output.bindingID.rawValue(),
                                                                eventRawValue(output), output.runID.rawValue())) {
      // Noted under the output's id before the delivery below, together with the record that the
      // report belongs to.
      speech_.notePendingSupervisedReport(output.id, {*key, record->id.rawValue()});
    }
  }
  speech_.registerEventSample(output.id, output.semanticOriginNanoseconds, !output.isRecovery);
  // The record is empty for an output without a delivery ID, and the last field then says false.
  const AgentEventSpeechBinding binding{output.id,           output.runID,          choice.kind, choice.priority,
                                        record,              choice.preserveIfInterrupted, record.has_value()};
  try {
    // The joined key ties the response to owner and output: owner "o1" and output "e7" give
    // "runtime|o1|e7".
    const auto projection = AgentEventResponseProjectionFactory::project(
        output.text, choice.kind, "runtime|" + output.ownerID.rawValue() + "|" + output.id, output.turnID.rawValue(),
        output.generation, choice.requiredReceipt, output.createdAt, languages_);
    speech_.deliverAgentEventResponse(projection, binding);
  } catch (const std::exception&) {
    Log::write("Agent event envelope 无法密封；保留 durable board，拒绝旁路播报");
    // Reached when either the projection or the delivery throws. The binding is settled
    // explicitly, so the event does not stay open waiting for speech that will not come.
    speech_.settleBindingWithoutSpeech(binding, languages_.concreteLanguage(output.text, std::nullopt), false);
  }
}

}  // namespace roridud
