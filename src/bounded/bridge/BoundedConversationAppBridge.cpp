#include "bounded/bridge/BoundedConversationAppBridge.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Text.hpp"

namespace roridud {

using namespace BoundedSessionArbiter;
using Bridge = BoundedConversationAppBridge;
using Kind = BoundedConversationBridgeFailure::Kind;
using Phase = BoundedConversationBridgePhase;

namespace {

constexpr std::uint64_t kLargestTurnGeneration = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kLargestAuthorityGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaximumUserTextBytes = 65'536;
constexpr std::size_t kMaximumAssistantTextBytes = 262'144;
constexpr int kIdentityDraws = 16;

bool usableUserText(const std::string& text) {
  return !text::trimmed(text).empty() && text.size() <= kMaximumUserTextBytes;
}

bool usableAssistantText(const std::string& text) { return text.size() <= kMaximumAssistantTextBytes; }

std::string lowercaseText(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const ConversationState* conversationOf(const State& state) {
  return state.activeSession ? std::get_if<ConversationState>(&*state.activeSession) : nullptr;
}

}  // namespace

Bridge::BoundedConversationAppBridge(State initialState, BoundedConversationAppPorts ports,
                                     BoundedConversationIdentitySource identitySource,
                                     BoundedSessionArbiterClock clock, BoundedBridgeExecutor& executor)
    : executor_(executor),
      adapter_(std::move(ports)),
      runtime_(initialState,
               BoundedSessionProductionBindings::conversationOnly(
                   [this](const BoundedSessionEffectApplicationRequest& request) { return adapter_.apply(request); },
                   [this](const BoundedSessionPlaybackMuteRequest& request) { return adapter_.mute(request); }),
               std::move(clock)),
      identitySource_(std::move(identitySource)),
      settledAuthorityGeneration_(initialState.authorityGeneration) {}

Bridge::~BoundedConversationAppBridge() = default;

template <class F>
auto Bridge::await(Lock& lock, std::string_view point, F&& awaited) -> decltype(awaited()) {
  return awaitReleasing(executor_, lock, point, std::forward<F>(awaited));
}

State Bridge::readRuntime(Lock& lock, std::string_view point) {
  return await(lock, point, [this] { return runtime_.snapshot(); });
}

std::string Bridge::runtimeFailureCode(const BoundedSessionRuntimeFailure& failure) {
  using F = BoundedSessionRuntimeFailure;
  struct Codes {
    std::string operator()(const F::Poisoned& f) const { return f.reasonCode; }
    std::string operator()(const F::RecordingUnavailable& f) const { return f.reasonCode; }
    std::string operator()(const F::ReducerRejected&) const { return "bounded_runtime_reducer_rejected"; }
    std::string operator()(const F::EffectUnavailable& f) const { return f.effectCode + "_unavailable"; }
    std::string operator()(const F::EffectReceiptMismatch& f) const { return f.effectCode + "_receipt_mismatch"; }
    std::string operator()(const F::TransactionInFlight&) const { return "bounded_runtime_transaction_in_flight"; }
    std::string operator()(const F::PlaybackMuteUnavailable&) const { return "playback_mute_unavailable"; }
    std::string operator()(const F::PlaybackMuteReceiptMismatch&) const { return "playback_mute_receipt_mismatch"; }
    std::string operator()(const F::RecordingDurabilityUnavailable&) const { return "recording_durability_unavailable"; }
    std::string operator()(const F::RecordingDurabilityProofInvalid&) const {
      return "recording_durability_proof_invalid";
    }
  };
  return std::visit(Codes{}, failure.value);
}

// ---- The common shape -------------------------------------------------------------------------------------------

std::optional<Bridge::Result> Bridge::refusal() {
  // A poisoned bridge says so even while an operation is in flight.
  if (poisonedReasonCode_) return Result{currentSnapshot(), std::nullopt, false, Failure::poisoned(*poisonedReasonCode_)};
  if (operationInFlight_) return Result{currentSnapshot(), std::nullopt, false, Failure::of(Kind::operationInFlight)};
  return std::nullopt;
}

Bridge::Result Bridge::finish(std::optional<BoundedConversationTurnHandle> nextCapture, bool ended) {
  return {currentSnapshot(), std::move(nextCapture), ended, std::nullopt};
}

Bridge::Result Bridge::refuse(Kind kind) { return {currentSnapshot(), std::nullopt, false, Failure::of(kind)}; }

BoundedConversationBridgeSnapshot Bridge::currentSnapshot() const {
  BoundedConversationBridgeSnapshot snapshot;
  snapshot.phase = poisonedReasonCode_ ? Phase::poisoned : active_ ? active_->phase : Phase::idle;
  if (active_) {
    snapshot.sessionID = active_->sessionID;
    snapshot.currentTurn = active_->currentTurn;
    snapshot.pendingPlayback = active_->pendingPlayback;
    snapshot.history = active_->history.snapshot();
  }
  snapshot.authorityGeneration = settledAuthorityGeneration_;
  snapshot.poisonedReasonCode = poisonedReasonCode_;
  return snapshot;
}

// ---- Identities -------------------------------------------------------------------------------------------------

std::optional<Uuid> Bridge::nextIdentity() { return drawFreshIdentity(identitySource_, usedIdentities_, kIdentityDraws); }

std::optional<BoundedConversationTurnHandle> Bridge::makeTurn(const Uuid& conversationID, std::uint64_t generation) {
  if (generation < 1 || generation > kLargestTurnGeneration) return std::nullopt;
  const auto turnID = nextIdentity();
  if (!turnID) return std::nullopt;
  const auto captureToken = nextIdentity();
  if (!captureToken) return std::nullopt;
  return BoundedConversationTurnHandle{conversationID, *turnID, generation, *captureToken};
}

std::optional<BoundedConversationTurnHandle> Bridge::handle(const TurnIdentity& identity,
                                                            const CaptureToken& captureToken) {
  const auto conversation = Uuid::parse(identity.conversationID.rawValue);
  const auto turn = Uuid::parse(identity.turnID.rawValue);
  const auto token = Uuid::parse(captureToken.rawValue);
  if (!conversation || !turn || !token) return std::nullopt;
  if (identity.generation < 1 || identity.generation > kLargestTurnGeneration) return std::nullopt;
  return BoundedConversationTurnHandle{*conversation, *turn, identity.generation, *token};
}

std::optional<TurnCaptureLease> Bridge::captureLeaseOf(const State& state) {
  const auto* conversation = conversationOf(state);
  if (!conversation) return std::nullopt;
  const auto* capturing = std::get_if<ConversationPhase::Capturing>(&conversation->phase.value);
  if (!capturing) return std::nullopt;
  return capturing->lease;
}

std::optional<TurnIdentity> Bridge::currentThinkingIdentity(Lock& lock) {
  const State state = readRuntime(lock, "thinking_identity.runtime_snapshot");
  const auto* conversation = conversationOf(state);
  if (!conversation) return std::nullopt;
  const auto* thinking = std::get_if<ConversationPhase::Thinking>(&conversation->phase.value);
  if (!thinking) return std::nullopt;
  return thinking->identity;
}

// ---- Start, commit, semantic playback, completion ---------------------------------------------------------------

Bridge::Result Bridge::startConversation(const BoundedConversationFnStartAuthority& authority) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (active_) return refuse(Kind::sessionAlreadyActive);
  const State state = readRuntime(lock, "start.runtime_snapshot");
  if (state.authorityGeneration != authority.authorityGeneration || state.activeSession) {
    return refuse(Kind::invalidStartAuthority);
  }
  if (!consumedStartSources_.insert({authority.sourceTurnID, authority.sourceTurnGeneration}).second) {
    return refuse(Kind::startAuthorityReplayed);
  }
  usedIdentities_.insert(authority.sourceTurnID);
  const auto exhausted = [&] {
    return poison(lock, "conversation_identity_exhausted", Failure::of(Kind::identityExhausted));
  };
  const auto sessionID = nextIdentity();
  if (!sessionID) return exhausted();
  const auto turnID = nextIdentity();
  if (!turnID) return exhausted();
  const auto captureToken = nextIdentity();
  if (!captureToken) return exhausted();
  const BoundedConversationTurnHandle expected{*sessionID, *turnID, 1, *captureToken};

  const ConversationStartRequest request{state.ownerID,
                                         SessionID{sessionID->lowercaseString()},
                                         TurnID{turnID->lowercaseString()},
                                         1,
                                         CaptureToken{captureToken->lowercaseString()},
                                         authority.authorityGeneration,
                                         AuthoritativeSessionStart::fnVoiceTurn};
  const auto transaction = await(lock, "start.runtime_event", [&] { return runtime_.startConversation(request); });
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  const auto lease = captureLeaseOf(transaction.state);
  if (!lease || handle(lease->identity, lease->captureToken) != expected) {
    return poison(lock, "conversation_start_identity_mismatch", Failure::of(Kind::schedulerInvariant));
  }
  ActiveConversation created;
  created.sessionID = *sessionID;
  created.authorityGeneration = authority.authorityGeneration;
  created.currentTurn = expected;
  created.phase = Phase::capturing;
  active_ = std::move(created);
  return finish(expected);
}

Bridge::Result Bridge::commitCapture(const BoundedConversationTurnHandle& turn, bool observedVoice) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  if (active_->phase != Phase::capturing) return refuse(Kind::phaseMismatch);
  if (turn != active_->currentTurn) return refuse(Kind::turnMismatch);
  ActiveConversation working = *active_;

  const auto lease = captureLeaseOf(readRuntime(lock, "commit.runtime_snapshot"));
  if (!lease || handle(lease->identity, lease->captureToken) != turn) return refuse(Kind::turnMismatch);
  const auto transaction = await(lock, "commit.runtime_event",
                                 [&] { return runtime_.commitConversationCapture({*lease, observedVoice}); });
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  working.phase = Phase::thinking;
  active_ = std::move(working);
  return finish();
}

Bridge::Result Bridge::beginSemanticPlayback(const BoundedConversationSemanticPlaybackStart& start) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  if (active_->phase != Phase::thinking || active_->pendingPlayback || active_->pendingPlaybackUserText ||
      active_->pendingPlaybackHistorySealed) {
    return refuse(Kind::phaseMismatch);
  }
  if (start.turn != active_->currentTurn || start.playback.turn != start.turn ||
      !usableUserText(start.authoritativeUserText)) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  ActiveConversation working = *active_;
  const auto identity = currentThinkingIdentity(lock);
  if (!identity || handle(*identity, CaptureToken{start.turn.captureToken.lowercaseString()}) != start.turn) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  if (!await(lock, "begin_playback.adapter_register", [&] { return adapter_.registerPlayback(start.playback); })) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  const VoiceTurnCompletion completion{
      *identity, working.authorityGeneration,
      VoiceTurnSurface::semanticVoice({PlaybackLeaseID{start.playback.leaseID}, start.playback.playbackGeneration})};
  const auto transaction =
      await(lock, "begin_playback.runtime_event", [&] { return runtime_.completeConversationTurn(completion); });
  if (transaction.failure) {
    (void)await(lock, "begin_playback.adapter_clear", [&] { return adapter_.clearPlayback(start.playback); });
    return handleRuntimeFailure(lock, *transaction.failure);
  }
  working.phase = Phase::speaking;
  working.pendingPlayback = start.playback;
  working.pendingPlaybackUserText = start.authoritativeUserText;
  working.pendingPlaybackHistorySealed = false;
  active_ = std::move(working);
  return finish();
}

Bridge::Result Bridge::sealSemanticPlayback(const BoundedConversationTurnCompletion& completion) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  if (active_->phase != Phase::speaking || !active_->pendingPlayback || !active_->pendingPlaybackUserText ||
      active_->pendingPlaybackHistorySealed) {
    return refuse(Kind::phaseMismatch);
  }
  const auto* voice = std::get_if<BoundedConversationTurnSurface::SemanticVoice>(&completion.surface.value);
  if (voice == nullptr || !(voice->playback == *active_->pendingPlayback) || completion.turn != active_->currentTurn ||
      completion.turn != voice->playback.turn || completion.authoritativeUserText != *active_->pendingPlaybackUserText ||
      !usableUserText(completion.authoritativeUserText) || !usableAssistantText(completion.canonicalAssistantText)) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  ActiveConversation working = *active_;
  const State state = readRuntime(lock, "seal.runtime_snapshot");
  const auto* conversation = conversationOf(state);
  const auto* speaking =
      conversation ? std::get_if<ConversationPhase::Speaking>(&conversation->phase.value) : nullptr;
  if (speaking == nullptr || speaking->identity.generation != completion.turn.generation ||
      !(speaking->playback.leaseID == PlaybackLeaseID{voice->playback.leaseID}) ||
      speaking->playback.generation != voice->playback.playbackGeneration) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  working.history.appendExchange(*working.pendingPlaybackUserText, completion.canonicalAssistantText);
  working.pendingPlaybackUserText.reset();
  working.pendingPlaybackHistorySealed = true;
  active_ = std::move(working);
  return finish();
}

Bridge::Result Bridge::completeTurn(const BoundedConversationTurnCompletion& completion) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  if (active_->phase != Phase::thinking) return refuse(Kind::phaseMismatch);
  if (completion.turn != active_->currentTurn) return refuse(Kind::turnMismatch);
  if (!usableUserText(completion.authoritativeUserText) || !usableAssistantText(completion.canonicalAssistantText)) {
    return refuse(Kind::turnMismatch);
  }
  ActiveConversation working = *active_;
  const auto identity = currentThinkingIdentity(lock);
  if (!identity || handle(*identity, CaptureToken{completion.turn.captureToken.lowercaseString()}) != completion.turn) {
    return refuse(Kind::turnMismatch);
  }
  const auto* voice = std::get_if<BoundedConversationTurnSurface::SemanticVoice>(&completion.surface.value);
  if (voice != nullptr) {
    if (voice->playback.turn != completion.turn) return refuse(Kind::playbackReceiptMismatch);
    if (!await(lock, "complete.adapter_register", [&] { return adapter_.registerPlayback(voice->playback); })) {
      return refuse(Kind::playbackReceiptMismatch);
    }
  }
  const VoiceTurnCompletion event{
      *identity, working.authorityGeneration,
      voice != nullptr ? VoiceTurnSurface::semanticVoice(
                             {PlaybackLeaseID{voice->playback.leaseID}, voice->playback.playbackGeneration})
                       : VoiceTurnSurface::textOrSilent()};
  const auto transaction =
      await(lock, "complete.runtime_event", [&] { return runtime_.completeConversationTurn(event); });
  if (transaction.failure) {
    if (voice != nullptr) {
      (void)await(lock, "complete.adapter_clear", [&] { return adapter_.clearPlayback(voice->playback); });
    }
    return handleRuntimeFailure(lock, *transaction.failure);
  }
  working.history.appendExchange(completion.authoritativeUserText, completion.canonicalAssistantText);
  if (voice == nullptr) {
    working.clearPlayback();
    return startAutomaticNextTurn(lock, std::move(working), transaction);
  }
  working.phase = Phase::speaking;
  working.pendingPlayback = voice->playback;
  working.pendingPlaybackUserText.reset();
  working.pendingPlaybackHistorySealed = true;
  active_ = std::move(working);
  return finish();
}

// ---- Drain, barge-in, endings -----------------------------------------------------------------------------------

Bridge::Result Bridge::playbackDrained(const BoundedConversationPlaybackDrainReceipt& receipt) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  if (active_->phase != Phase::speaking || !active_->pendingPlayback) return refuse(Kind::phaseMismatch);
  const BoundedConversationPlaybackCorrelation playback = *active_->pendingPlayback;
  if (receipt.leaseID() != playback.leaseID || receipt.playbackGeneration() != playback.playbackGeneration ||
      receipt.drainedAtMonotonicNanoseconds() < playback.firstSampleAtMonotonicNanoseconds) {
    return refuse(Kind::playbackReceiptMismatch);
  }
  if (!active_->pendingPlaybackHistorySealed || active_->pendingPlaybackUserText) {
    return refuse(Kind::semanticResponseUnsealed);
  }
  ActiveConversation working = *active_;
  const PlaybackDrainReceipt drain{PlaybackLeaseID{receipt.leaseID()}, playback.playbackGeneration};
  const auto transaction = await(lock, "drain.runtime_event", [&] { return runtime_.observePlaybackDrain(drain); });
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  if (!await(lock, "drain.adapter_clear", [&] { return adapter_.clearPlayback(playback); })) {
    return poison(lock, "playback_correlation_clear_failed", Failure::of(Kind::schedulerInvariant));
  }
  working.clearPlayback();
  return startAutomaticNextTurn(lock, std::move(working), transaction);
}

Bridge::Result Bridge::fnBargeIn() {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  ActiveConversation working = *active_;
  const State state = readRuntime(lock, "barge_in.runtime_snapshot");
  const auto* conversation = conversationOf(state);
  if (!conversation) return refuse(Kind::phaseMismatch);
  if (const auto* speaking = std::get_if<ConversationPhase::Speaking>(&conversation->phase.value)) {
    const auto& pending = working.pendingPlayback;
    if (working.phase != Phase::speaking || !pending || !(PlaybackLeaseID{pending->leaseID} == speaking->playback.leaseID) ||
        pending->playbackGeneration != speaking->playback.generation ||
        speaking->identity.generation != working.currentTurn.generation) {
      return refuse(Kind::playbackReceiptMismatch);
    }
  } else if (const auto* thinking = std::get_if<ConversationPhase::Thinking>(&conversation->phase.value)) {
    if (working.phase != Phase::thinking || thinking->identity.generation != working.currentTurn.generation) {
      return refuse(Kind::phaseMismatch);
    }
  } else {
    return refuse(Kind::phaseMismatch);
  }
  const auto exhausted = [&] {
    return poison(lock, "conversation_identity_exhausted", Failure::of(Kind::identityExhausted));
  };
  if (working.currentTurn.generation >= kLargestTurnGeneration) return exhausted();
  const auto next = makeTurn(working.sessionID, working.currentTurn.generation + 1);
  if (!next) return exhausted();
  const ConversationTurnRequest request{state.ownerID,
                                        SessionID{next->conversationID.lowercaseString()},
                                        TurnID{next->turnID.lowercaseString()},
                                        next->generation,
                                        CaptureToken{next->captureToken.lowercaseString()},
                                        working.authorityGeneration,
                                        ConversationTurnActivation::fn};
  const auto transaction =
      await(lock, "barge_in.runtime_event", [&] { return runtime_.continueConversation(request); });
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  const auto lease = captureLeaseOf(transaction.state);
  if (!lease || handle(lease->identity, lease->captureToken) != *next) {
    return poison(lock, "fn_barge_in_capture_identity_mismatch", Failure::of(Kind::schedulerInvariant));
  }
  if (working.pendingPlayback) {
    // A proven mute has cleared it already; either way nothing of the old reply stays registered.
    (void)await(lock, "barge_in.adapter_clear", [&] { return adapter_.clearPlayback(*working.pendingPlayback); });
  }
  if (!working.pendingPlaybackHistorySealed && working.pendingPlaybackUserText) {
    working.history.appendExchange(*working.pendingPlaybackUserText, "");
  }
  working.currentTurn = *next;
  working.clearPlayback();
  working.phase = Phase::capturing;
  active_ = std::move(working);
  return finish(next);
}

Bridge::Result Bridge::stopExplicitly(ExplicitSessionControl source) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  const Uuid sessionID = active_->sessionID;
  const std::uint64_t generation = active_->authorityGeneration;
  const State state = readRuntime(lock, "stop.runtime_snapshot");
  const SessionControl control{state.ownerID, SessionID{sessionID.lowercaseString()}, generation, source, std::nullopt};
  const auto transaction = await(lock, "stop.runtime_event", [&] { return runtime_.stopSession(control); });
  return finishCloseout(lock, transaction);
}

Bridge::Result Bridge::applyPrivacyBoundary(PrivacyBoundaryReason reason) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(Kind::noActiveSession);
  const PrivacyBoundary boundary{reason, active_->authorityGeneration};
  const auto transaction =
      await(lock, "privacy.runtime_event", [&] { return runtime_.applyPrivacyBoundary(boundary); });
  return finishCloseout(lock, transaction);
}

Bridge::Result Bridge::tick() {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return finish();
  const auto transaction = await(lock, "tick.runtime_event", [&] { return runtime_.tick(); });
  if (!transaction.state.activeSession) return finishCloseout(lock, transaction);
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  return finish();
}

// ---- Shared paths -----------------------------------------------------------------------------------------------

Bridge::Result Bridge::startAutomaticNextTurn(Lock& lock, ActiveConversation working,
                                              const BoundedSessionRuntimeTransaction& done) {
  const auto invariant = [&] {
    return poison(lock, "automatic_next_turn_scheduler_invariant", Failure::of(Kind::schedulerInvariant));
  };
  const Effect::RequestNextStandardVoiceTurn* requested = nullptr;
  for (const auto& effect : done.appliedEffects) {
    if (const auto* next = std::get_if<Effect::RequestNextStandardVoiceTurn>(&effect.value)) requested = next;
  }
  if (requested == nullptr) return invariant();
  const auto pending = await(lock, "next_turn.adapter_take", [this] { return adapter_.takePendingNext(); });
  if (!pending || !active_) return invariant();
  if (pending->conversationID != working.sessionID ||
      pending->conversationID.lowercaseString() != lowercaseText(requested->conversationID.rawValue) ||
      requested->turnGeneration != pending->turnGeneration ||
      requested->authorityGeneration != pending->authorityGeneration ||
      requested->authorityGeneration != working.authorityGeneration) {
    return invariant();
  }
  const auto next = makeTurn(working.sessionID, requested->turnGeneration);
  if (!next) return invariant();
  const State state = readRuntime(lock, "next_turn.runtime_snapshot");
  const ConversationTurnRequest request{state.ownerID,
                                        SessionID{next->conversationID.lowercaseString()},
                                        TurnID{next->turnID.lowercaseString()},
                                        next->generation,
                                        CaptureToken{next->captureToken.lowercaseString()},
                                        requested->authorityGeneration,
                                        ConversationTurnActivation::automaticAfterResponse};
  const auto transaction =
      await(lock, "next_turn.runtime_event", [&] { return runtime_.continueConversation(request); });
  // The finished turn stands: a rejected next turn leaves the conversation as that turn left it.
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure, &working);
  const auto lease = captureLeaseOf(transaction.state);
  if (!lease || handle(lease->identity, lease->captureToken) != *next) {
    return poison(lock, "automatic_next_turn_capture_identity_mismatch", Failure::of(Kind::schedulerInvariant));
  }
  working.currentTurn = *next;
  working.phase = Phase::capturing;
  working.clearPlayback();
  active_ = std::move(working);
  return finish(next);
}

Bridge::Result Bridge::handleRuntimeFailure(Lock& lock, const BoundedSessionRuntimeFailure& failure,
                                            ActiveConversation* settledOnRejection) {
  const State state = readRuntime(lock, "runtime_failure.runtime_snapshot");
  settledAuthorityGeneration_ = std::max(settledAuthorityGeneration_, state.authorityGeneration);
  if (std::holds_alternative<BoundedSessionRuntimeFailure::ReducerRejected>(failure.value)) {
    if (settledOnRejection != nullptr) active_ = std::move(*settledOnRejection);
    return {currentSnapshot(), std::nullopt, false, Failure::runtimeFailure(failure)};
  }
  poisonedReasonCode_ = runtimeFailureCode(failure);
  active_.reset();
  await(lock, "runtime_failure.adapter_reset", [this] { adapter_.reset(); });
  return {currentSnapshot(), std::nullopt, true, Failure::runtimeFailure(failure)};
}

Bridge::Result Bridge::finishCloseout(Lock& lock, const BoundedSessionRuntimeTransaction& transaction) {
  settledAuthorityGeneration_ = std::max(settledAuthorityGeneration_, transaction.state.authorityGeneration);
  if (transaction.failure) return handleRuntimeFailure(lock, *transaction.failure);
  if (transaction.state.activeSession) {
    return poison(lock, "conversation_closeout_incomplete", Failure::of(Kind::schedulerInvariant));
  }
  active_.reset();
  await(lock, "closeout.adapter_reset", [this] { adapter_.reset(); });
  return finish(std::nullopt, true);
}

Bridge::Result Bridge::poison(Lock& lock, std::string reasonCode, Failure failure) {
  // Recorded before the first wait, so that a call arriving meanwhile is refused as poisoned.
  poisonedReasonCode_ = std::move(reasonCode);
  const std::uint64_t generation = readRuntime(lock, "poison.runtime_snapshot").authorityGeneration;
  if (generation == kLargestAuthorityGeneration) {
    settledAuthorityGeneration_ = generation;
  } else {
    const auto transaction = await(lock, "poison.runtime_revoke", [&] {
      return runtime_.revokeGeneration({generation, generation + 1});
    });
    settledAuthorityGeneration_ = std::max(settledAuthorityGeneration_, transaction.state.authorityGeneration);
  }
  active_.reset();
  await(lock, "poison.adapter_reset", [this] { adapter_.reset(); });
  return {currentSnapshot(), std::nullopt, true, std::move(failure)};
}

// ---- Reads ------------------------------------------------------------------------------------------------------

std::optional<TurnCaptureLease> Bridge::currentCaptureLease() {
  Lock lock(mutex_);
  if (!active_ || active_->phase != Phase::capturing) return std::nullopt;
  const BoundedConversationTurnHandle turn = active_->currentTurn;
  const auto lease = captureLeaseOf(readRuntime(lock, "capture_lease.runtime_snapshot"));
  if (!lease || handle(lease->identity, lease->captureToken) != turn) return std::nullopt;
  return lease;
}

BoundedConversationHistorySnapshot Bridge::historyForCurrentTurn(const BoundedConversationTurnHandle& turn) {
  const Lock lock(mutex_);
  if (!active_) throw BoundedConversationContextError::noActiveSession;
  if (turn != active_->currentTurn) throw BoundedConversationContextError::turnMismatch;
  return active_->history.snapshot();
}

BoundedConversationBridgeSnapshot Bridge::snapshot() {
  const Lock lock(mutex_);
  return currentSnapshot();
}

std::optional<PrivacyPillProjection> Bridge::privacyPill() { return runtime_.privacyPill(); }

AgentLoopContext Bridge::contextForCurrentTurn(const BoundedConversationTurnHandle& turn,
                                               const AgentLoopContext& context) {
  auto history = historyForCurrentTurn(turn).entries;
  try {
    return AgentLoopContext(context.privacyEpoch(), std::move(history), context.evidence(), context.targetSummary(),
                            context.responseMode(), context.surfaceOverride(), context.sourceAvailability(),
                            context.capabilityDigest(), context.capabilities());
  } catch (const AgentLoopProtocolError&) {
    throw BoundedConversationContextError::invalidContext;
  }
}

}  // namespace roridud
