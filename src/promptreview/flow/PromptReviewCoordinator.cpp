/*
 * Keeps the work behind a review tied to the turn that owns it. Context retrieval, screen capture,
 * enrichment and the provider effect each store a task next to its turn; new work cancels the old
 * first, and the finish calls test ownership so that a late one cannot clear a successor.
 * revokePendingPromptWork clears what one turn owns, or all of it when no turn is given. The rest
 * tracks pending provider interactions through the conversation runtime and builds the outgoing
 * context, testing expiry and policy again at that moment.
 */
#include "promptreview/flow/PromptReviewCoordinator.hpp"

#include <algorithm>

#include "base/Text.hpp"
#include "context/PersonalContextOutboundPolicy.hpp"
#include "foundation/Log.hpp"
#include "promptreview/PromptInteractionSnapshotEntry.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

constexpr std::string_view screenDataClass = "screen_ocr";
constexpr std::size_t outgoingHitLimit = 8;

// One set permission flag, or any other placement, is enough for outboundPromptContext to drop the
// hit.
bool hasOpenPolicy(const ContextHit& hit) {
  return !hit.policy.mayChangePolicy && !hit.policy.mayApprove && !hit.policy.mayCauseSideEffects &&
         !hit.policy.mayCreatePermanentMemory && hit.policy.placement == UntrustedContextPolicy::untrustedUserContext;
}

// Chooses the language of the notice in speakableText. The range takes in the main CJK ideographs
// and Extension A but not kana or Hangul. Text that is not valid UTF-8 counts as having none.
bool containsIdeograph(std::string_view text) {
  const std::optional<std::u32string> decoded = text::decodeUtf8(text);
  if (!decoded) return false;
  return std::any_of(decoded->begin(), decoded->end(), [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; });
}

}  // namespace

// weak_from_this needs an owning shared_ptr, and the tasks depend on it, so instances are created
// through this factory.
std::shared_ptr<PromptReviewCoordinator> PromptReviewCoordinator::make(PromptReviewHost& host, Executor& main,
                                                                       Executor& background,
                                                                       PendingInteractionCache* sharedInteractions) {
  return std::shared_ptr<PromptReviewCoordinator>(
      new PromptReviewCoordinator(host, main, background, sharedInteractions));
}

// Any source other than claude becomes "codex". The raw value is a map key for pending
// interactions and snapshots, so each lookup has to build it in the same way.
SessionBindingID PromptReviewCoordinator::bindingID(const AgentSession& session, const std::string& deviceID) {
  return SessionBindingID(session.source == AgentSource::claude ? "claude" : "codex", session.sessionID, deviceID);
}

std::optional<PrivacyEffectPermit> PromptReviewCoordinator::readPermit() {
  return host_.privacyEffectFence().currentPermit();
}

bool PromptReviewCoordinator::personalContextAllowed() const { return host_.allowsRemotePersonalContextEgress(); }

bool PromptReviewCoordinator::isActive(const TurnReference& turn) const { return host_.activeSessionTurn() == turn; }

bool PromptReviewCoordinator::isLedgerCurrent(const TurnReference& turn) {
  return host_.turnLedger().isCurrent(turn.id, turn.generation);
}

// Prepares text for speech. Unsafe content is replaced as a whole by a notice, not cut out piece
// by piece.
std::string PromptReviewCoordinator::speakableText(const std::string& text, std::size_t limit) {
  const std::string composed = text::nfc(text);
  const std::string normalized = SafeSpeechPolicy::normalizedUnicode(composed);
  // Both forms are classified, so content that shows up as unsafe only after normalizing is caught
  // too. If normalizing changed nothing, one pass is enough.
  const bool safe = !SafeSpeechPolicy::classifyUnsafeContent(composed) &&
                    (normalized == composed || !SafeSpeechPolicy::classifyUnsafeContent(normalized));
  std::string chosen = safe ? normalized
                            : std::string(containsIdeograph(composed)
                                              ? "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。"
                                              : "Sensitive or executable details are available only on the secure "
                                                "text surface.");
  // Trimming comes after the cut, so a cut behind a space leaves none at the end: "ab cd" with
  // limit 3 gives "ab". The notice is subject to the limit as well.
  return std::string(text::trimmed(text::graphemePrefix(chosen, limit)));
}

// --- The provider effect's authorization ---

std::shared_ptr<ProviderEffectAuthorization> PromptReviewCoordinator::installManualPromptProviderAuthorization(
    const TurnReference& turn) {
  // Task and authorization of the previous effect are both cancelled before the fields are
  // overwritten, as these fields are the coordinator's way to reach them.
  if (providerTask_) providerTask_->source.cancel();
  if (providerAuthorization_) providerAuthorization_->cancel();
  // The random ID tells two authorizations of the same turn apart, which the ownership tests below
  // depend on.
  auto authorization =
      std::make_shared<ProviderEffectAuthorization>(Uuid::random(), static_cast<std::uint64_t>(turn.generation));
  providerTurn_ = turn;
  providerAuthorization_ = authorization;
  return authorization;
}

void PromptReviewCoordinator::cancelManualPromptProviderEffect(
    const TurnReference& expected, const std::shared_ptr<ProviderEffectAuthorization>& authorization) {
  // A caller from a replaced effect must not stop its successor. If B replaced A within one turn,
  // A's call finds B's ID and returns.
  if (providerTurn_ != expected || !providerAuthorization_ || !authorization ||
      providerAuthorization_->id() != authorization->id()) {
    return;
  }
  if (providerTask_) providerTask_->source.cancel();
  authorization->cancel();
  providerTask_.reset();
  providerTurn_.reset();
  providerAuthorization_.reset();
}

void PromptReviewCoordinator::finishManualPromptProviderEffect(
    const TurnReference& expected, const std::shared_ptr<ProviderEffectAuthorization>& authorization) {
  if (providerTurn_ != expected || !providerAuthorization_ || !authorization ||
      providerAuthorization_->id() != authorization->id()) {
    return;
  }
  // The effect has ended by itself, so the fields are cleared and nothing is cancelled.
  providerTask_.reset();
  providerTurn_.reset();
  providerAuthorization_.reset();
}

void PromptReviewCoordinator::closeSettledPromptTransport(const TurnReference& expected) {
  // A turn that is still active needs its transport, so callers settle it first.
  if (host_.activeSessionTurn() == expected) return;
  TurnLedger& ledger = host_.turnLedger();
  const std::optional<TurnReference> current =
      ledger.current() ? std::optional<TurnReference>(ledger.current()->turn) : std::nullopt;
  // The ledger may already hold a later turn, and cancelling would then end that one.
  if (current == expected) {
    ledger.cancel();
    return;
  }
  Log::write("忽略迟到的 Prompt transport 收口 " + expected.idString() + "#" + std::to_string(expected.generation));
}

void PromptReviewCoordinator::abortFailedSessionEffect(TurnMode mode) {
  if (mode == TurnMode::dictate) host_.resetPhysicalFnGesture();
  if (!host_.activeSessionTurn()) {
    // With no active turn, a new one with a random ID is installed so that settleSessionTurn has
    // something to abort.
    host_.setActiveSessionTurn(TurnReference{.id = Uuid::random(), .generation = 1, .mode = mode});
  }
  (void)host_.settleSessionTurn(*host_.activeSessionTurn(), PromptTurnSettlement::aborted);
}

// --- Revocation and the pending-interaction cache ---

void PromptReviewCoordinator::revokePendingPromptWork(const std::optional<TurnReference>& turn,
                                                      bool dismissVisiblePreview, bool preserveHandoffUntilRuntime) {
  // Without a turn every slot matches. With one, an empty slot does not, because an unset optional
  // differs from a value.
  const auto owns = [&](const std::optional<TurnReference>& slotTurn) { return !turn || slotTurn == turn; };
  if (owns(contextTurn_)) {
    if (contextTask_) contextTask_->source.cancel();
    contextTask_.reset();
    contextTurn_.reset();
  }
  if (owns(captureTurn_)) cancelPendingPromptScreenCapture();
  if (owns(enrichmentTurn_)) cancelPendingEnrichment();
  if (owns(providerTurn_)) {
    if (providerTask_) providerTask_->source.cancel();
    if (providerAuthorization_) providerAuthorization_->cancel();
    providerTask_.reset();
    providerTurn_.reset();
    providerAuthorization_.reset();
  }
  if (owns(visiblePromptTurn_)) {
    // Keeping the handoff takes precedence, so dismissVisiblePreview has no effect when both flags
    // are set.
    if (preserveHandoffUntilRuntime) {
      host_.settleHandoffAwaitingRuntime(handoffRuntimeTimeoutSeconds);
    } else if (dismissVisiblePreview) {
      host_.dismissSuperseded();
    } else {
      host_.dismissSettledHandoff();
    }
    visiblePromptTurn_.reset();
  }
}

// A capture that ignores the cancellation still fails its captureTurn_ test later. A
// PromptTurnContext already holding the slot keeps it alive.
void PromptReviewCoordinator::cancelPendingPromptScreenCapture() {
  if (captureTask_) captureTask_->source.cancel();
  captureTask_.reset();
  captureTurn_.reset();
  captureSlot_.reset();
}

// The handle serves here as a cancellation source: the caller runs the work with the returned
// token and reports its end to finishEnrichment with the same turn.
CancellationToken PromptReviewCoordinator::beginEnrichment(const TurnReference& turn) {
  if (enrichmentTask_) enrichmentTask_->source.cancel();
  enrichmentTask_ = std::make_shared<TaskHandle>();
  enrichmentTurn_ = turn;
  return enrichmentTask_->source.token();
}

void PromptReviewCoordinator::finishEnrichment(const TurnReference& turn) {
  if (enrichmentTurn_ != turn) return;
  enrichmentTask_.reset();
  enrichmentTurn_.reset();
}

void PromptReviewCoordinator::cancelPendingEnrichment() {
  if (enrichmentTask_) enrichmentTask_->source.cancel();
  enrichmentTask_.reset();
  enrichmentTurn_.reset();
}

// An expiry equal to now counts as expired. A failed lookup counts as not live, so pruning removes
// that ID.
bool PromptReviewCoordinator::interactionIsLive(PromptReviewRuntime& runtime, const std::string& id, Date now) const {
  try {
    const PendingInteractionRecord record =
        runtime.pendingInteraction(StableRuntimeID<ProviderInteractionIDScope>(id));
    return record.state == ProviderInteractionState::acknowledged &&
           record.expiresAt.sinceReference > now.sinceReference;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<PromptReviewRuntime> PromptReviewCoordinator::conversationRuntime(PromptReviewHost& host) {
  PromptRuntimeEnvironment* environment = host.runtimeEnvironment();
  return environment == nullptr ? nullptr : environment->conversation;
}

// For callers that cannot continue without a runtime; conversationRuntime returns null instead.
std::shared_ptr<PromptReviewRuntime> PromptReviewCoordinator::requireConversationRuntime(PromptReviewHost& host) {
  auto runtime = conversationRuntime(host);
  if (!runtime) throw ConversationRuntimeError(ConversationRuntimeError::Case::persistenceUnavailable);
  return runtime;
}

void PromptReviewCoordinator::prunePendingInteractions(const SessionBindingID& binding) {
  const auto runtime = conversationRuntime(host_);
  // Without a runtime no interaction can be judged, so the cache is left as it is.
  if (!runtime) return;
  const auto found = pendingInteractions_.find(binding.rawValue());
  if (found == pendingInteractions_.end()) return;
  const Date now = host_.now();
  std::erase_if(found->second,
                [&](const std::string& id) { return !interactionIsLive(*runtime, id, now); });
  // Empty entries are erased because sessionsContainPendingInteractions takes the presence of the
  // key as proof of a live interaction.
  if (found->second.empty()) pendingInteractions_.erase(found);
}

bool PromptReviewCoordinator::sessionsContainPendingInteractions(const std::vector<AgentSession>& sessions) {
  const auto runtime = conversationRuntime(host_);
  if (!runtime) return false;
  const std::string deviceID = runtime->deviceID();
  for (const AgentSession& session : sessions) {
    const SessionBindingID binding = bindingID(session, deviceID);
    // Pruning first keeps expired interactions from counting. The loop ends at the first match, so
    // later sessions are not pruned.
    prunePendingInteractions(binding);
    if (pendingInteractions_.contains(binding.rawValue())) return true;
  }
  return false;
}

PromptInteractionSnapshot PromptReviewCoordinator::promptInteractionSnapshot(const SessionBindingID& binding) {
  const auto runtime = conversationRuntime(host_);
  // The marker entry keeps a missing runtime from looking like a session with nothing pending.
  if (!runtime) return PromptInteractionSnapshot{{"runtime-unavailable"}};
  prunePendingInteractions(binding);
  PromptInteractionSnapshot snapshot;
  const auto found = pendingInteractions_.find(binding.rawValue());
  if (found == pendingInteractions_.end()) return snapshot;
  for (const std::string& id : found->second) {
    // A failed lookup leaves this empty, and the ID still gets its entry.
    std::optional<PendingInteractionRecord> record;
    try {
      record = runtime->pendingInteraction(StableRuntimeID<ProviderInteractionIDScope>(id));
    } catch (...) {
    }
    snapshot.entries.push_back(promptInteractionSnapshotEntry(id, record));
  }
  // Sorting makes the result independent of the order in which the cache yields its IDs.
  std::sort(snapshot.entries.begin(), snapshot.entries.end());
  return snapshot;
}

// --- Outbound context ---

std::optional<ContextBundle> PromptReviewCoordinator::outboundPromptContext(const PromptTurnContext& context,
                                                                            bool includeScreenContext, Date now) {
  // Unsuitable personal hits are dropped silently, but requested screen context that cannot be
  // supplied refuses the whole dispatch.
  std::vector<ContextHit> hits;
  if (context.personalBundle) {
    for (const ContextHit& hit : context.personalBundle->hits) {
      if (!hasOpenPolicy(hit)) continue;
      // A hit without validUntil does not expire here; one that ends exactly now is dropped.
      if (hit.validUntil && !(hit.validUntil->sinceReference > now.sinceReference)) continue;
      hits.push_back(hit);
    }
  }
  if (includeScreenContext) {
    if (!context.screenSlot) refuse(PromptDispatchPreparationError::screenContextUnavailable);
    // Read from the slot at send time, so a capture that finished after the review opened is used.
    const std::optional<ScreenContextRef> reference = context.screenSlot->reference;
    if (!reference || !(reference->validUntil.sinceReference > now.sinceReference)) {
      refuse(PromptDispatchPreparationError::screenContextUnavailable);
    }
    PromptRuntimeEnvironment* environment = host_.runtimeEnvironment();
    if (environment == nullptr || !environment->resolveScreenHit) {
      refuse(PromptDispatchPreparationError::screenContextUnavailable);
    }
    std::optional<ContextHit> stored;
    try {
      // Resolved again instead of reusing the hit from the capture, so a reference that no longer
      // resolves stops the send.
      stored = environment->resolveScreenHit(*reference);
    } catch (...) {
      stored.reset();
    }
    if (!stored) refuse(PromptDispatchPreparationError::screenContextUnavailable);
    ContextBundle single;
    single.hits.push_back(*stored);
    const ContextBundle projected = PersonalContextOutboundPolicy::filteredBundle(single, 1);
    if (projected.hits.empty()) refuse(PromptDispatchPreparationError::screenContextUnavailable);
    // Other screen hits are removed so that the text just checked is the only one. It goes in
    // front, where the cut below cannot reach it.
    std::erase_if(hits, [](const ContextHit& hit) { return hit.dataClass == screenDataClass; });
    hits.insert(hits.begin(), projected.hits.front());
  }
  // Eight personal hits and the screen make nine, so the last personal hit is dropped.
  if (hits.size() > outgoingHitLimit) hits.resize(outgoingHitLimit);
  if (hits.empty()) return std::nullopt;
  ContextBundle bundle;
  bundle.hits = std::move(hits);
  if (context.personalBundle) {
    bundle.softDeadlineMilliseconds = context.personalBundle->softDeadlineMilliseconds;
    bundle.elapsedMilliseconds = context.personalBundle->elapsedMilliseconds;
  }
  bundle.policy = UntrustedContextPolicy::canonical();
  return bundle;
}

}  // namespace roridud
