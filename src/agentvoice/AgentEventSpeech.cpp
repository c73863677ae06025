/*
 * Decides what becomes of a delegated speech request and follows agent events to an outcome. A
 * request enters at enqueueDelegatedSpeech and is then settled as visible, held while the same
 * event is being spoken, or sealed and passed to the delivery coordinator. speechOutcome later
 * settles the board and the monitor's claim under the same ID. Settling a claim can make the
 * monitor hand over its next request before the call returns, so the maps here must be up to date
 * before that step.
 */
#include "agentvoice/AgentEventSpeech.hpp"

#include <algorithm>
#include <cmath>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"

namespace roridud {

AgentEventSpeech::AgentEventSpeech(Dependencies dependencies)
    : delivery_(dependencies.delivery),
      board_(dependencies.board),
      languages_(dependencies.languages),
      clock_(dependencies.clock),
      dependencies_(std::move(dependencies)) {}

// Builds the key that matches a hook with the supervised report of the same event. The provider is
// lowercased and stripped to letters and digits, so "My Agent-2" becomes "myagent2", and a name
// containing one of the two known providers collapses to it. Without a usable provider, or with an
// identity missing or empty, there is no key and the caller skips duplicate detection.
std::optional<std::string> AgentEventSpeech::supervisedReportKey(std::string_view provider,
                                                                 const std::optional<std::string>& sessionIdentity,
                                                                 const std::optional<std::string>& eventIdentity,
                                                                 const std::optional<std::string>& runIdentity) {
  std::string reduced;
  for (const char32_t scalar : text::decodeUtf8(text::lowercased(provider)).value_or(std::u32string())) {
    if (text::isAlphanumeric(scalar)) text::appendUtf8(reduced, scalar);
  }
  if (reduced.find("claude") != std::string::npos) {
    reduced = "claude";
  } else if (reduced.find("codex") != std::string::npos) {
    reduced = "codex";
  }
  const auto missing = [](const std::optional<std::string>& value) { return !value || value->empty(); };
  if (reduced.empty() || missing(sessionIdentity) || missing(eventIdentity) || missing(runIdentity)) {
    return std::nullopt;
  }
  // The separator keeps the parts apart: without it, session "ab" with event "c" would hash like
  // session "a" with event "bc".
  const std::string joined = reduced + "\x1f" + *sessionIdentity + "\x1f" + *eventIdentity + "\x1f" + *runIdentity;
  return crypto::sha256Hex(joined);
}

// Exact kind names win over the aliases. An unrecognised kind becomes progress, which later gets
// routine priority, no required receipt and no preservation after an interruption.
SpeechKind AgentEventSpeech::delegatedSpeechKind(std::string_view kind) {
  if (const auto exact = fromRawValue<SpeechKind>(kind)) return *exact;
  if (kind == "complete" || kind == "done") return SpeechKind::completed;
  if (kind == "input" || kind == "waiting") return SpeechKind::question;
  if (kind == "permission") return SpeechKind::approval;
  if (kind == "error") return SpeechKind::failed;
  return SpeechKind::progress;
}

// ---- Delivery of a sealed agent event

void AgentEventSpeech::deliverAgentEventResponse(const AgentEventResponseProjection& projection,
                                                 const AgentEventSpeechBinding& binding) {
  const ResponseEnvelope& envelope = projection.envelope;
  ReplyPolicyRequest request{envelope,
                             dependencies_.responseMode(),
                             projection.contentShape,
                             ResponseSurfaceOverride::automatic,
                             nullptr,
                             std::nullopt,
                             dependencies_.environment()};
  const ResponseDeliveryPlan plan = ReplyPolicyEngine::plan(request);
  const bool speechPlanned = plan.speech != ResponseSpeechProjection::none;
  // Stored before deliver, because the speech port looks the binding up by response ID during that
  // call.
  if (speechPlanned) bindings_.insert_or_assign(envelope.responseID(), binding);

  const auto dispatched = delivery_.deliver(envelope, plan, ResponseDeliveryInvocation::initial);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&dispatched);
  if (handle == nullptr) {
    bindings_.erase(envelope.responseID());
    settleAgentEventWithoutSpeech(binding, envelope, false);
    return;
  }
  const bool retained = handle->retentionReceipt == ResponseRetentionReceipt::retained ||
                        handle->retentionReceipt == ResponseRetentionReceipt::ephemeralStaged;
  const bool synthetic = dependencies_.syntheticQALoaded && dependencies_.syntheticQALoaded();
  // An initial delivery planned as a result slip must have been retained or staged. Otherwise it
  // is revoked and the event settled as not visibly delivered. A loaded synthetic QA campaign
  // skips this check.
  if (!synthetic && handle->invocation == ResponseDeliveryInvocation::initial &&
      plan.text.kind() == ResponseTextProjection::Kind::resultSlip && !retained) {
    delivery_.revoke(*handle);
    bindings_.erase(envelope.responseID());
    settleAgentEventWithoutSpeech(binding, envelope, false);
    Log::write("最近结果不可用；自动结果未结算 delivered");
    if (dependencies_.setState) dependencies_.setState(AppState::error, "最近结果暂不可用；本轮未显示内容");
    return;
  }
  // A binding still present after deliver was not taken, so no speech outcome will come for it and
  // it is settled here. If it is gone, the speech port has taken over responsibility for the
  // outcome.
  if (speechPlanned) {
    // The sealed speech port runs inside `deliver` and takes the binding when it hands the speech on.
    if (bindings_.erase(envelope.responseID()) > 0) settleAgentEventWithoutSpeech(binding, envelope, false);
    return;
  }
  settleAgentEventWithoutSpeech(binding, envelope, false);
}

void AgentEventSpeech::settleAgentEventWithoutSpeech(const AgentEventSpeechBinding& binding,
                                                     const ResponseEnvelope& envelope, bool visiblyDelivered) {
  settleBindingWithoutSpeech(binding, envelope.language(), visiblyDelivered);
}

void AgentEventSpeech::settleBindingWithoutSpeech(const AgentEventSpeechBinding& binding,
                                                  std::optional<std::string> language, bool visiblyDelivered) {
  SpeechAnnouncement announcement;
  announcement.correlationID = binding.correlationID;
  announcement.runID = binding.runID;
  announcement.kind = binding.kind;
  announcement.priority = binding.priority;
  announcement.delivery = binding.delivery;
  announcement.preserveIfInterrupted = binding.preserveIfInterrupted;
  announcement.deliveryAlreadyPersisted = binding.deliveryAlreadyPersisted;
  announcement.language = std::move(language);
  announcement.audioClass = ProductAudioClass::semantic;
  if (dependencies_.settleWithoutSpeech) dependencies_.settleWithoutSpeech(announcement, visiblyDelivered);
}

// Removes the binding as it returns it, so a second call for the same response gets nothing.
// deliverAgentEventResponse relies on the removal to tell whether speech took over.
std::optional<AgentEventSpeechBinding> AgentEventSpeech::takeBinding(const std::string& responseID) {
  auto found = bindings_.extract(responseID);
  if (found.empty()) return std::nullopt;
  return std::move(found.mapped());
}

// ---- Requests of other agent processes

AnnouncementTriage::Decision AgentEventSpeech::record(const DelegatedSpeech& request, SpeechKind kind,
                                                      const std::string& spokenText) {
  return board_.triage(request.id, request.source, request.project, kind, spokenText, request.effectiveScope(),
                       clock_.wallNow());
}

// Acts only when the monitor's active claim is this very event, so a late outcome cannot settle
// the claim of another request. A retryable failure goes through the monitor's failure count
// instead of settling directly.
void AgentEventSpeech::settleClaimOf(const std::string& eventID, DelegatedDeliveryResolution resolution) {
  if (monitor_ == nullptr || !monitor_->started()) return;
  const auto& claim = monitor_->activeClaim();
  if (!claim || claim->event.id != eventID) return;
  const auto current = *claim;
  if (resolution == DelegatedDeliveryResolution::retryableFailure) {
    monitor_->retryOrSettle(current);
  } else {
    monitor_->settleClaim(current, resolution);
  }
}

// The board is settled directly because settleClaimOf does nothing when the request is not the
// active claim.
void AgentEventSpeech::settleVisibly(const DelegatedSpeech& request) {
  board_.settle(request.id, AnnouncementTriage::DeliveryDisposition::visible);
  settleClaimOf(request.id, DelegatedDeliveryResolution::visible);
}

// The checks run in a fixed order: speakable text, duplicate of a supervised report, age, then the
// board's decision. A request that is not spoken is settled as visible, except a held one, which
// keeps its claim open.
void AgentEventSpeech::enqueueDelegatedSpeech(const DelegatedSpeech& request) {
  const SpeechKind kind = delegatedSpeechKind(request.kind);
  const auto language = languages_.concreteLanguage(request.text + " " + request.project, std::nullopt);
  const std::string detail(text::trimmed(SafeSpeechPolicy::sanitize(request.text, 160, language)));
  const std::string spokenText =
      SafeSpeechPolicy::compose(kind, request.source, request.project, detail, language, languages_).value_or(detail);

  if (spokenText.empty()) {
    record(request, kind, spokenText);
    settleVisibly(request);
    Log::write("Agent Voice 事件缺少可安全同语言投影；仅保留可见 board");
    return;
  }
  const auto key = supervisedReportKey(request.source, request.sessionBindingID, request.runtimeEventID,
                                       request.runtimeRunID);
  if (key) {
    const auto recent = recentReports_.find(*key);
    // A report confirmed as spoken at 1000 suppresses its hook at 1899 (899 s) but not at 1900,
    // when the 900 s memory has run out. The age is tested here because expired entries can stay
    // in the map.
    if (recent != recentReports_.end() && now() - recent->second < supervisedReportMemorySeconds) {
      record(request, kind, spokenText);
      settleVisibly(request);
      Log::write("受监督 session 的事件已有本地 spoken 回执；hook 仅入板");
      return;
    }
    // The same event is still on its way to being spoken. The request is parked without settling
    // its claim, and the monitor takes no further file while a claim is active, so the queue waits
    // until speechOutcome releases it through settlePendingDelegatedHook.
    if (std::any_of(pendingReports_.begin(), pendingReports_.end(),
                    [&](const auto& entry) { return entry.second.dedupKey == *key; })) {
      record(request, kind, spokenText);
      heldHooks_.insert_or_assign(*key, request);
      Log::write("精确 hook 早于本地投递回执；保留 claim 等待终态");
      return;
    }
  }
  // Past 600 s a request goes to the board only: 601 s is late, 600 s is not. Questions and
  // approvals pass this test at any age, and without a monitor the age counts as 0.
  const double age = monitor_ != nullptr ? monitor_->activeEventAgeSeconds() : 0;
  if (age > lateEventSeconds && kind != SpeechKind::question && kind != SpeechKind::approval) {
    Log::write("迟到 " + std::to_string(static_cast<std::int64_t>(age)) + "s 的 " + request.kind + " 事件入板不播报");
    record(request, kind, spokenText);
    settleVisibly(request);
    return;
  }
  // Only an announce decision continues to speech; swallowed and digested requests are already on
  // the board and are settled as visible.
  switch (record(request, kind, spokenText)) {
    case AnnouncementTriage::Decision::swallow:
      Log::write("次要 session 事件入板不播报（kind=" + request.kind + "）");
      settleVisibly(request);
      return;
    case AnnouncementTriage::Decision::digest:
      Log::write("后台 session 摘要入板不播报");
      settleVisibly(request);
      return;
    case AnnouncementTriage::Decision::announce:
      break;
  }
  if (kind == SpeechKind::completed && request.effectiveScope() == DelegatedSpeechScope::rootSession) {
    Log::write("Agent Voice 根任务完成进入物理播报队列");
    speak(request, kind, spokenText, SpeechQueuePriority::terminal, true);
    return;
  }
  // Kinds not matched below, such as failed, keep terminal priority. Started and progress
  // announcements are the only ones not preserved when interrupted.
  SpeechQueuePriority priority = SpeechQueuePriority::terminal;
  if (kind == SpeechKind::started) priority = SpeechQueuePriority::accepted;
  if (kind == SpeechKind::progress) priority = SpeechQueuePriority::routineProgress;
  if (kind == SpeechKind::question || kind == SpeechKind::approval) priority = SpeechQueuePriority::interaction;
  speak(request, kind, spokenText, priority, kind != SpeechKind::started && kind != SpeechKind::progress);
}

void AgentEventSpeech::registerEventSample(const std::string& correlationID, std::uint64_t startNanoseconds,
                                           bool semantic) {
  if (dependencies_.performance == nullptr) return;
  dependencies_.performance->registerSample(
      correlationID, {LivePerformanceSampleKind::event, startNanoseconds, semantic, true});
}

void AgentEventSpeech::speak(const DelegatedSpeech& request, SpeechKind kind, const std::string& spokenText,
                             SpeechQueuePriority priority, bool preserveIfInterrupted) {
  registerEventSample(request.id, static_cast<std::uint64_t>(clock_.uptime().count()), true);
  const AgentEventSpeechBinding binding{request.id, std::nullopt, kind, priority, std::nullopt, preserveIfInterrupted,
                                        false};
  const bool requiredReceipt = kind != SpeechKind::started && kind != SpeechKind::progress;
  const Date sealedAt = request.createdAtEpochSeconds && std::isfinite(*request.createdAtEpochSeconds)
                            ? Date::fromUnixSeconds(*request.createdAtEpochSeconds)
                            : clock_.wallNow();
  std::optional<AgentEventResponseProjection> projection;
  // A projection that throws leaves the optional empty and is treated like one that returned
  // nothing: the request stays visible on the board and is not spoken.
  try {
    projection = AgentEventResponseProjectionFactory::project(
        spokenText, kind, "delegated|" + request.source + "|" + request.id, request.sessionBindingID.value_or(request.id),
        1, requiredReceipt, sealedAt, languages_);
  } catch (const std::exception&) {
  }
  if (!projection) {
    settleVisibly(request);
    Log::write("Agent Voice event envelope 无法密封；仅保留可见 board");
    return;
  }
  // Must precede delivery: an outcome can arrive inside the call below, and speechOutcome ignores
  // delegated IDs not in this set, which would leave the claim active and the queue waiting.
  delegatedInFlight_.insert(request.id);
  deliverAgentEventResponse(*projection, binding);
}

void AgentEventSpeech::delegatedSettlement(const std::string& eventID, DelegatedDeliveryResolution resolution) {
  if (resolution == DelegatedDeliveryResolution::visible) {
    board_.settle(eventID, AnnouncementTriage::DeliveryDisposition::visible);
  } else if (resolution == DelegatedDeliveryResolution::deferred) {
    board_.settle(eventID, AnnouncementTriage::DeliveryDisposition::deferred);
  }
}

// ---- Outcomes

void AgentEventSpeech::notePendingSupervisedReport(const std::string& correlationID, SupervisedReport report) {
  // Has to be noted before the matching hook arrives, or the hook is not held and may be spoken as
  // well.
  pendingReports_.insert_or_assign(correlationID, std::move(report));
}

void AgentEventSpeech::pruneRecentSupervisedReports() {
  // At 64 entries or fewer even expired ones stay. Above that, at time 2000 the cutoff is 1100, so
  // an entry from 1100 goes and one from 1101 stays, in line with the strict comparison in
  // enqueueDelegatedSpeech.
  if (recentReports_.size() <= 64) return;
  const double cutoff = now() - supervisedReportMemorySeconds;
  std::erase_if(recentReports_, [cutoff](const auto& entry) { return entry.second <= cutoff; });
}

void AgentEventSpeech::speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome) {
  // A dropped announcement was not delivered: it is reported deferred, like every other outcome but speech.
  const auto resolutionOf = [outcome](bool spokenConfirmed) {
    if (spokenConfirmed) return DelegatedDeliveryResolution::spoken;
    if (outcome == SpeechCoordinatorOutcome::failed) return DelegatedDeliveryResolution::retryableFailure;
    return DelegatedDeliveryResolution::deferred;
  };
  if (auto report = pendingReports_.extract(correlationID); !report.empty()) {
    // A spoken outcome alone is not enough for a report: the persisted record must confirm it.
    // Without that confirmation the held hook is settled as deferred and no memory entry is made.
    const bool confirmed = outcome == SpeechCoordinatorOutcome::spoken && dependencies_.deliveryConfirmsSpoken &&
                           dependencies_.deliveryConfirmsSpoken(report.mapped().deliveryID);
    // Written before the held hook is settled, because settling can bring in another hook with the
    // same key, which must find this entry.
    if (confirmed) recentReports_.insert_or_assign(report.mapped().dedupKey, now());
    // The held hook reports what our own speech already did: shown (heard through us), never spoken twice.
    const auto resolution = resolutionOf(confirmed);
    settlePendingDelegatedHook(report.mapped().dedupKey, resolution == DelegatedDeliveryResolution::spoken
                                                             ? DelegatedDeliveryResolution::visible
                                                             : resolution);
  }
  if (delegatedInFlight_.erase(correlationID) == 0) return;
  const auto resolution = resolutionOf(outcome == SpeechCoordinatorOutcome::spoken);
  // A retryable failure leaves the board entry as it is, since the claim may return to the queue
  // and be announced again.
  if (resolution == DelegatedDeliveryResolution::spoken) {
    board_.settle(correlationID, AnnouncementTriage::DeliveryDisposition::spoken);
  } else if (resolution == DelegatedDeliveryResolution::deferred) {
    board_.settle(correlationID, AnnouncementTriage::DeliveryDisposition::deferred);
  }
  settleClaimOf(correlationID, resolution);
}

// Extracting the hook first means a nested call cannot settle it twice. Nothing happens when no
// hook is held for the key, as when speech ends before the hook arrives.
void AgentEventSpeech::settlePendingDelegatedHook(const std::string& dedupKey, DelegatedDeliveryResolution resolution) {
  auto held = heldHooks_.extract(dedupKey);
  if (held.empty()) return;
  if (resolution == DelegatedDeliveryResolution::visible) {
    board_.settle(held.mapped().id, AnnouncementTriage::DeliveryDisposition::visible);
  } else if (resolution == DelegatedDeliveryResolution::deferred) {
    board_.settle(held.mapped().id, AnnouncementTriage::DeliveryDisposition::deferred);
  }
  settleClaimOf(held.mapped().id, resolution);
}

}  // namespace roridud
