/*
 * Takes a draft to its visible review and handles what follows. Preparation checks the draft's
 * turn and permit, starts a screen capture if the turn has none, then runs a cancellable task that
 * retrieves personal context and hands draft and context to the host. The capture runs beside it
 * and writes into a shared slot, so a review can open while that slot is still resolving. The
 * coroutines hold the coordinator weakly and test again after a suspension whether their work is
 * still wanted, because another turn may have taken over the fields.
 */
#include "base/Text.hpp"
#include "context/PersonalContextOutboundPolicy.hpp"
#include "foundation/Log.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"

// Draft preparation for the visible review, the review's completion, the reopen task and the screen-context slot.
namespace roridud {

namespace {

constexpr std::string_view selectedSessionName = "the selected Agent session";

// Builds a capsule without captured content, for the resolving, failed and revoked states. A
// capture that yields a hit fills its snapshot field by field in screenCapture instead.
ContextCapsuleSnapshot capsule(std::optional<ContextCapsuleSource> source, ContextCapsuleStatus status,
                               ContextCapsuleDestination destination) {
  return ContextCapsuleSnapshot{.source = std::move(source),
                                .status = std::move(status),
                                .capturedAt = std::nullopt,
                                .expiresAt = std::nullopt,
                                .characterCount = 0,
                                .destination = std::move(destination)};
}

}  // namespace

void PromptReviewCoordinator::preparePromptDraftForVisibleReview(const PromptDraft& draft) {
  // A draft can arrive after another turn became active. It is dropped without settling anything,
  // since the active turn is not its own.
  if (host_.activeSessionTurn() != draft.turn) {
    Log::write("忽略旧 generation 的统一任务 review");
    return;
  }
  if (host_.secureEventInputEnabled()) {
    // Pending work is revoked before the turn is settled. The flags ask for the preview to be
    // dismissed as superseded, not kept for a handoff.
    revokePendingPromptWork(draft.turn, true, false);
    (void)host_.settleSessionTurn(draft.turn, PromptTurnSettlement::aborted);
    host_.setState(AppState::error, "密码/安全输入已开启；Agent Prompt 未显示、派发或保留");
    return;
  }
  if (host_.syntheticQAActive()) {
    host_.failSyntheticQA("unexpected_task_review_preparation", std::nullopt);
    return;
  }
  // Drafts of any other compiler version are first offered to the host as a voice correction. If
  // the host takes one, the turn counts as delivered and no review opens.
  if (draft.compilerVersion != unifiedTaskProposalVersion &&
      host_.handleNaturalVoiceCorrection(draft.rawText, true, draft.resultID)) {
    // Settling has to succeed first, because closeSettledPromptTransport returns at once while the
    // turn is still the active one.
    if (host_.settleSessionTurn(draft.turn, PromptTurnSettlement::delivered)) closeSettledPromptTransport(draft.turn);
    return;
  }
  // Read once and handed to the task by value, so the later checks test the permission that held
  // when preparation began, not one granted since.
  const std::optional<PrivacyEffectPermit> permit = readPermit();
  if (!permit || !host_.acceptsPrivacyEffect(*permit, draft.turn)) {
    (void)host_.settleSessionTurn(draft.turn, PromptTurnSettlement::aborted);
    return;
  }
  // An earlier call may already have claimed this turn. Passing true makes a missing target end in
  // a failed capsule instead of a capture without a known window.
  if (captureTurn_ != draft.turn) beginPromptScreenContextCapture(draft.turn, host_.screenTargetAtStart(), true);

  // Compared after the call above, which can return without claiming the turn, for instance when
  // the service is not ready. True means that a slot exists for the turn, not that pixels were
  // read.
  const bool screen = captureTurn_ == draft.turn;
  const bool personal = personalContextAllowed();
  host_.setState(AppState::processing,
                 screen ? (personal ? "Agent Prompt 正在准备当前窗口证据与已授权个人上下文…"
                                    : "Agent Prompt 正在准备当前窗口证据 · 发送前可取消")
                        : (personal ? "Agent Prompt 正在检索已授权个人上下文…"
                                    : "Agent Prompt 正在准备 · 个人上下文共享关闭"));

  // One context task is kept at a time, so the old one is cancelled before its handle is
  // overwritten.
  if (contextTask_) contextTask_->source.cancel();
  // Set before the start, so the task finds its turn here however soon it runs.
  contextTurn_ = draft.turn;
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  contextTask_ = start([&](CancellationToken token) { return preparation(weak, token, draft, *permit); });
}

// Parameters are taken by value because the coroutine frame can outlive the call that created it.
Task<void> PromptReviewCoordinator::preparation(std::weak_ptr<PromptReviewCoordinator> weak,
                                                CancellationToken cancellation, PromptDraft draft,
                                                PrivacyEffectPermit permit) {
  {
    // The strong reference ends with this scope, before the co_await, so a suspended retrieval
    // does not keep the coordinator alive.
    auto self = weak.lock();
    if (!self || !self->host_.acceptsPrivacyEffect(permit, draft.turn)) co_return;
  }
  PromptTurnContext retrieved = co_await retrievePromptContext(weak, cancellation, draft, permit);
  auto self = weak.lock();
  if (!self) co_return;
  // An empty context can mean refusal, cancellation or failure, so the result alone does not show
  // whether to go on. The contextTurn_ test catches a task that was revoked or replaced by one for
  // another turn during the wait.
  if (cancellation.isCancelled() || self->contextTurn_ != draft.turn || !self->isActive(draft.turn) ||
      !self->host_.acceptsPrivacyEffect(permit, draft.turn) || !self->isLedgerCurrent(draft.turn)) {
    Log::write("上下文检索完成时 turn 已变化；丢弃迟到 bundle");
    co_return;
  }
  // Ownership is given up before presenting, so a revocation triggered from the host finds no
  // context task left to cancel.
  self->contextTask_.reset();
  self->contextTurn_.reset();
  self->host_.presentPromptDraftReady(draft, retrieved, true, std::nullopt);
}

// Gathers the turn's personal hits and its screen slot. Refusal, cancellation and a failed
// retrieval give an empty context, not an error, so the caller must test turn and permit itself.
// Without personal sharing the slot is returned alone.
Task<PromptTurnContext> PromptReviewCoordinator::retrievePromptContext(std::weak_ptr<PromptReviewCoordinator> weak,
                                                                       CancellationToken cancellation,
                                                                       PromptDraft draft, PrivacyEffectPermit permit) {
  // Held as shared pointers outside the locked scope, so both survive the wait even if the
  // coordinator is destroyed.
  std::shared_ptr<ContextRetrieving> hub;
  std::shared_ptr<PromptScreenContextSlot> slot;
  {
    auto self = weak.lock();
    if (!self) co_return PromptTurnContext{};
    if (self->host_.syntheticQAActive()) {
      self->host_.failSyntheticQA("context_retrieval_attempted", std::string("contextRetrieval"));
      co_return PromptTurnContext{};
    }
    if (cancellation.isCancelled() || !self->host_.acceptsPrivacyEffect(permit, draft.turn)) {
      co_return PromptTurnContext{};
    }
    // The slot is shared, not copied. A capture that finishes later updates the same object, and
    // outboundPromptContext reads it at send time.
    if (self->captureTurn_ == draft.turn) slot = self->captureSlot_;
    PromptRuntimeEnvironment* environment = self->host_.runtimeEnvironment();
    if (self->personalContextAllowed() && environment != nullptr && environment->contextHub) {
      hub = environment->contextHub;
    } else {
      Log::write("个人上下文远端共享未授权；如 Screen Context 已启用，本轮只准备可见 Capsule");
      if (cancellation.isCancelled() || !self->host_.acceptsPrivacyEffect(permit, draft.turn)) {
        co_return PromptTurnContext{};
      }
      co_return PromptTurnContext{.personalBundle = std::nullopt, .screenSlot = slot};
    }
  }
  // Screen text is not among the requested classes, as it travels in the slot. The limit of 8
  // matches the cap in the loop below.
  ContextQuery query{.text = draft.rawText,
                     .topK = 8,
                     .dataClasses = {"fact", "preference", "lexicon", "correction", "style"},
                     .embedding = {}};
  ContextBundle found;
  try {
    found = co_await hub->retrieve(std::move(query), cancellation);
  } catch (...) {
    // The hub absorbs its sources' failures; a cancelled retrieval leaves nothing to send.
    co_return PromptTurnContext{};
  }
  ContextBundle outbound;
  // Each hit passes the policy alone, so a refused one takes no place from the others: if eight
  // are found and three refused, five go on.
  for (const ContextHit& hit : found.hits) {
    if (outbound.hits.size() == 8) break;
    ContextBundle single;
    single.hits.push_back(hit);
    ContextBundle projected = PersonalContextOutboundPolicy::filteredBundle(single, 1);
    // The projected hit is kept, not the original, so changes made by the policy carry over.
    if (!projected.hits.empty()) outbound.hits.push_back(std::move(projected.hits.front()));
  }
  outbound.softDeadlineMilliseconds = found.softDeadlineMilliseconds;
  outbound.elapsedMilliseconds = found.elapsedMilliseconds;
  outbound.policy = UntrustedContextPolicy::canonical();
  auto self = weak.lock();
  // Permission may have been withdrawn while the hub was working; the hits are then discarded.
  if (!self || cancellation.isCancelled() || !self->host_.acceptsPrivacyEffect(permit, draft.turn)) {
    co_return PromptTurnContext{};
  }
  co_return PromptTurnContext{.personalBundle = std::move(outbound), .screenSlot = slot};
}

// Makes the callback that receives the user's decision. It owns copies of the draft and the
// session snapshots, so later changes elsewhere do not alter them. Once the turn is no longer
// active and current, a decision has no effect.
PromptReviewCoordinator::ReviewCompletion PromptReviewCoordinator::makeReviewCompletion(
    const PromptDraft& draft, PromptTurnContext context, std::map<std::string, PromptInteractionSnapshot> snapshots) {
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  return [weak, draft, context = std::move(context), snapshots = std::move(snapshots)](
             const PromptPreviewDecision& decision) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->isActive(draft.turn) || !self->isLedgerCurrent(draft.turn)) return;
    PromptDraft reviewDraft = draft;
    std::optional<PromptInteractionSnapshot> snapshot;
    // Starts as a new task and changes to a new session when the destination is CreateSession. A
    // cancel keeps this default and the draft as it was.
    VoiceTaskProviderAuthority authority = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask());
    if (const auto* send = std::get_if<PromptPreviewDecision::Send>(&decision.value)) {
      // Both fields take the text that was sent, so no difference remains between the suggestion
      // and what the user confirmed.
      reviewDraft.compiledText = send->text;
      reviewDraft.suggestedText = send->text;
      reviewDraft.requiresConfirmation = true;
      if (const auto* existing = std::get_if<PromptReviewDestination::ExistingSession>(&send->destination.value)) {
        PromptRuntimeEnvironment* environment = self->host_.runtimeEnvironment();
        if (environment != nullptr && environment->conversation) {
          const SessionBindingID binding = bindingID(existing->session, environment->conversation->deviceID());
          const auto found = snapshots.find(binding.rawValue());
          // A session without a recorded snapshot gets an empty one. The optional stays unset if
          // there is no runtime or the session is yet to be created.
          snapshot = found == snapshots.end() ? PromptInteractionSnapshot{} : found->second;
        }
      } else {
        authority = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newSession());
      }
    }
    self->handlePromptDecision(decision, context, draft.turn, snapshot, reviewDraft, authority);
  };
}

// Shows the same draft again. Presentation is posted to the main executor, and the turn is tested
// when that task runs, since it may end in between.
void PromptReviewCoordinator::reopenPromptReview(const PromptDraft& draft, const PromptTurnContext& context,
                                                 const std::string& detail,
                                                 const std::optional<VoiceSessionCreationIntent>& creationProposal) {
  host_.setState(AppState::processing, detail);
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  main_.post([weak, draft, context, creationProposal] {
    auto self = weak.lock();
    if (!self || !self->isActive(draft.turn) || !self->isLedgerCurrent(draft.turn)) return;
    self->host_.presentPromptDraftReady(draft, context, false, creationProposal);
  });
}

// --- Screen context ---

void PromptReviewCoordinator::beginPromptScreenContextCapture(
    const TurnReference& turn, const std::optional<ScreenCaptureTargetFingerprint>& expectedTarget,
    bool requiresExpectedTarget) {
  if (host_.syntheticQAActive()) return;
  PromptScreenContextService* service = host_.screenContextService();
  if (service == nullptr || service->state() != PromptScreenContextService::State::ready) return;
  if (!isActive(turn)) return;
  // Without a window identity the capture could be redirected. A failed slot is still installed,
  // which gives the turn a capsule with the reason and keeps preparation from asking again.
  if (requiresExpectedTarget && !expectedTarget) {
    Log::write("Agent Prompt 缺少手势边沿窗口身份；为避免重定向，本轮不抓屏");
    if (captureTask_) captureTask_->source.cancel();
    auto slot = std::make_shared<PromptScreenContextSlot>(
        turn, capsule(service->allowedSource(),
                      ContextCapsuleStatus::failed("Exact window identity unavailable; no pixels were read"),
                      ContextCapsuleDestination::localOnly()));
    captureTask_.reset();
    captureTurn_ = turn;
    captureSlot_ = slot;
    if (visiblePromptTurn_ == turn) host_.updateContextCapsule(slot->capsule, turn, host_.now());
    return;
  }
  // captureTask_ stays set after a capture ends, so a finished one also blocks a repeat. The
  // failed path above clears it, so a later call with a target can still capture for the same
  // turn.
  if (captureTurn_ == turn && captureTask_) return;
  if (captureTask_) captureTask_->source.cancel();
  // A new object for each capture lets screenCapture recognise by pointer whether its slot is
  // still the current one.
  auto slot = std::make_shared<PromptScreenContextSlot>(
      turn, capsule(service->allowedSource(), ContextCapsuleStatus::resolving(),
                    ContextCapsuleDestination::remote(std::string(selectedSessionName))));
  captureTurn_ = turn;
  captureSlot_ = slot;
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  captureTask_ = start([&](CancellationToken token) { return screenCapture(weak, token, turn, expectedTarget, slot); });
}

// Captures the window, resolves the stored reference to a hit and records the outcome in the slot.
// An exception in either step counts as no result and ends in a failed or revoked capsule.
Task<void> PromptReviewCoordinator::screenCapture(std::weak_ptr<PromptReviewCoordinator> weak,
                                                  CancellationToken cancellation, TurnReference turn,
                                                  std::optional<ScreenCaptureTargetFingerprint> target,
                                                  std::shared_ptr<PromptScreenContextSlot> slot) {
  PromptScreenContextService* service = nullptr;
  {
    auto self = weak.lock();
    if (!self || cancellation.isCancelled() || !self->isActive(turn)) co_return;
    service = self->host_.screenContextService();
    if (service == nullptr) co_return;
  }
  std::optional<ScreenContextRef> reference;
  try {
    reference = co_await service->captureAndPersist("Current Agent Prompt", turn, target, cancellation);
  } catch (...) {
    reference.reset();
  }
  auto self = weak.lock();
  if (!self || cancellation.isCancelled()) co_return;
  // Comparing the slot as well as the turn catches a second capture for the same turn, which would
  // pass the turn test.
  if (!self->isActive(turn) || self->captureTurn_ != turn || self->captureSlot_ != slot) co_return;
  // Fetched afresh, because the host may have changed or dropped the service during the wait.
  service = self->host_.screenContextService();
  std::optional<ContextHit> hit;
  PromptRuntimeEnvironment* environment = self->host_.runtimeEnvironment();
  if (reference && environment != nullptr && environment->resolveScreenHit) {
    try {
      hit = environment->resolveScreenHit(*reference);
    } catch (...) {
      hit.reset();
    }
  }
  const ContextCapsuleSource allowed = service ? service->allowedSource() : ContextCapsuleSource{};
  if (reference && hit) {
    slot->reference = reference;
    ContextBundle single;
    single.hits.push_back(*hit);
    // One pass through the outbound policy decides whether the screen may leave the device. A
    // refused screen keeps its reference but is shown as blocked and local; outboundPromptContext
    // applies the same policy when sending.
    const bool sendable = !PersonalContextOutboundPolicy::filteredBundle(single, 1).hits.empty();
    // The count is in graphemes, so a letter with a combining accent counts as one character.
    ContextCapsuleSnapshot next{
        .source = service ? service->source(*reference) : allowed,
        .status = sendable ? ContextCapsuleStatus::ready()
                           : ContextCapsuleStatus::blocked("Sensitive information policy refused this screen"),
        .capturedAt = reference->capturedAt,
        .expiresAt = reference->validUntil,
        .characterCount = static_cast<std::int64_t>(text::graphemeCount(hit->untrustedText)),
        .destination = sendable ? ContextCapsuleDestination::remote(std::string(selectedSessionName))
                                : ContextCapsuleDestination::localOnly()};
    slot->capsule = std::move(next);
  } else {
    // Clearing the reference makes a later send with screen context refuse. The capsule says
    // failed while the service is ready, and revoked if it is gone or in another state.
    slot->reference.reset();
    const bool ready = service != nullptr && service->state() == PromptScreenContextService::State::ready;
    slot->capsule =
        ready ? capsule(allowed, ContextCapsuleStatus::failed("Window changed, permission missing, or OCR unavailable"),
                        ContextCapsuleDestination::localOnly())
              : capsule(allowed, ContextCapsuleStatus::revoked("Screen Context was disabled or paused"),
                        ContextCapsuleDestination::localOnly());
  }
  // The slot is updated either way; the host hears of it if this turn's review is on screen and
  // the slot permits it.
  if (slot->presentationAllowed && self->visiblePromptTurn_ == turn) {
    self->host_.updateContextCapsule(slot->capsule, turn, self->host_.now());
  }
}

}  // namespace roridud
