#include <limits>
#include <utility>
#include <variant>

#include "bounded/core/BoundedSessionArbiter.hpp"
#include "bounded/core/BoundedSessionReduction.hpp"

namespace roridud::BoundedSessionArbiter::detail {

namespace {

constexpr std::uint64_t largestTurnGeneration = std::numeric_limits<std::uint64_t>::max();

TurnCaptureLease leaseOf(const ConversationTurnRequest& request) {
  return {{request.conversationID, request.turnID, request.turnGeneration}, request.captureToken,
          request.authorityGeneration};
}

void admitIdentifiers(ConversationState& conversation, const ConversationTurnRequest& request) {
  conversation.issuedTurnIDs.insert(request.turnID);
  conversation.issuedCaptureTokens.insert(request.captureToken);
}

template <class Receipt>
bool sameLease(const PlaybackLease& lease, const Receipt& receipt) {
  return lease.leaseID == receipt.leaseID && lease.generation == receipt.generation;
}

}  // namespace

std::optional<Rejection> Reduction::apply(const Event::StartConversation& event) {
  const auto& request = event.request;
  if (auto rejection = admitStart(request.ownerID, request.authorityGeneration)) return rejection;
  TurnCaptureLease lease{{request.sessionID, request.firstTurnID, request.firstTurnGeneration},
                         request.captureToken,
                         request.authorityGeneration};
  state_.activeSession = ConversationState{request.sessionID,
                                           request.authorityGeneration,
                                           now_,
                                           now_,
                                           {request.firstTurnID},
                                           {request.captureToken},
                                           ConversationPhase::capturing(lease)};
  state_.microphoneOwner = MicrophoneOwner::voiceTurn(lease);
  effects_.push_back(
      Effect::sessionStarted({request.sessionID, SessionKind::conversation, request.authorityGeneration}));
  effects_.push_back(Effect::authorizeStandardVoiceTurnCapture(std::move(lease)));
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::ContinueConversation& event) {
  const auto& request = event.request;
  if (auto rejection = validateOwnerAndGeneration(request.ownerID, request.authorityGeneration)) return rejection;
  std::optional<Rejection> rejection;
  auto* conversation = this->conversation(rejection);
  if (!conversation) return rejection;
  if (!(conversation->sessionID == request.conversationID)) return Rejection::wrongSession;
  if (conversation->issuedTurnIDs.size() >= conversationTurnBudget) return Rejection::conversationTurnBudgetExhausted;
  if (conversation->issuedTurnIDs.contains(request.turnID)) return Rejection::turnIdentityReused;
  if (conversation->issuedCaptureTokens.contains(request.captureToken)) return Rejection::captureTokenReused;
  const bool byFn = request.activation == ConversationTurnActivation::fn;
  auto& phase = conversation->phase.value;

  if (const auto* thinking = std::get_if<ConversationPhase::Thinking>(&phase)) {
    // fn barge-in while the agent works: the turn is cancelled and the new capture opens at once.
    if (!byFn) return Rejection::conversationNotReady;
    if (thinking->identity.generation == largestTurnGeneration) return Rejection::turnGenerationExhausted;
    if (request.turnGeneration != thinking->identity.generation + 1) return Rejection::turnGenerationMismatch;
    if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
    if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
    TurnIdentity cancelled = thinking->identity;
    admitIdentifiers(*conversation, request);
    conversation->lastUserActivityAt = now_;
    auto lease = leaseOf(request);
    conversation->phase = ConversationPhase::capturing(lease);
    state_.microphoneOwner = MicrophoneOwner::voiceTurn(lease);
    effects_.push_back(Effect::cancelStandardVoiceTurn(std::move(cancelled)));
    effects_.push_back(Effect::authorizeStandardVoiceTurnCapture(std::move(lease)));
    return std::nullopt;
  }
  if (const auto* speaking = std::get_if<ConversationPhase::Speaking>(&phase)) {
    // fn barge-in during the reply: the capture waits for the reply's exact mute.
    if (!byFn) return Rejection::conversationNotReady;
    if (speaking->identity.generation == largestTurnGeneration) return Rejection::turnGenerationExhausted;
    const auto* rendering = std::get_if<PlaybackState::Rendering>(&state_.playback.value);
    if (!rendering || !(rendering->lease == speaking->playback)) return Rejection::playbackNotMuted;
    if (request.turnGeneration != speaking->identity.generation + 1) return Rejection::turnGenerationMismatch;
    PlaybackLease playback = speaking->playback;
    conversation->lastUserActivityAt = now_;
    admitIdentifiers(*conversation, request);
    conversation->phase = ConversationPhase::awaitingPlaybackMute({request, playback});
    state_.playback = PlaybackState::muting(playback);
    effects_.push_back(Effect::requestExactPlaybackMute(std::move(playback)));
    return std::nullopt;
  }
  if (const auto* awaiting = std::get_if<ConversationPhase::AwaitingNextTurn>(&phase)) {
    if (request.turnGeneration != awaiting->nextGeneration) return Rejection::turnGenerationMismatch;
    if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
    if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
    admitIdentifiers(*conversation, request);
    // An automatic next turn is not user activity.
    if (byFn) conversation->lastUserActivityAt = now_;
    auto lease = leaseOf(request);
    conversation->phase = ConversationPhase::capturing(lease);
    state_.microphoneOwner = MicrophoneOwner::voiceTurn(lease);
    effects_.push_back(Effect::authorizeStandardVoiceTurnCapture(std::move(lease)));
    return std::nullopt;
  }
  return Rejection::conversationNotReady;  // capturing, or awaiting the reply's mute
}

std::optional<Rejection> Reduction::apply(const Event::CaptureCommitted& event) {
  const auto& lease = event.commit.lease;
  if (lease.authorityGeneration != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  std::optional<Rejection> rejection;
  auto* conversation = this->conversation(rejection);
  if (!conversation) return rejection;
  const auto* capturing = std::get_if<ConversationPhase::Capturing>(&conversation->phase.value);
  if (!capturing) return Rejection::conversationNotReady;
  if (!(lease.identity == capturing->lease.identity)) return Rejection::turnIdentityMismatch;
  if (!(lease.captureToken == capturing->lease.captureToken) ||
      !(state_.microphoneOwner == MicrophoneOwner::voiceTurn(capturing->lease))) {
    return Rejection::captureTokenMismatch;
  }
  TurnIdentity identity = capturing->lease.identity;
  conversation->phase = ConversationPhase::thinking(identity);
  if (event.commit.observedVoice) conversation->lastUserActivityAt = now_;
  // The commit itself closes the capture: no revocation is asked for.
  state_.microphoneOwner = MicrophoneOwner::none();
  effects_.push_back(Effect::commitStandardVoiceTurn(std::move(identity)));
  return std::nullopt;
}

void Reduction::requestNextTurn(const ConversationState& conversation, const TurnIdentity& completed) {
  if (completed.generation == largestTurnGeneration) {
    endConversation(conversation, SessionEndReason::generationRevoked);
    return;
  }
  auto& active = std::get<ConversationState>(*state_.activeSession);
  active.phase = ConversationPhase::awaitingNextTurn(completed.generation + 1);
  effects_.push_back(Effect::requestNextStandardVoiceTurn(active.sessionID, completed.generation + 1,
                                                          active.authorityGeneration));
}

std::optional<Rejection> Reduction::apply(const Event::VoiceTurnCompleted& event) {
  const auto& completion = event.completion;
  if (completion.authorityGeneration != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  std::optional<Rejection> rejection;
  auto* conversation = this->conversation(rejection);
  if (!conversation) return rejection;
  const auto* thinking = std::get_if<ConversationPhase::Thinking>(&conversation->phase.value);
  if (!thinking || !(thinking->identity == completion.identity)) return Rejection::turnIdentityMismatch;
  if (const auto* voice = std::get_if<VoiceTurnSurface::SemanticVoice>(&completion.surface.value)) {
    if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
    if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
    // The completion itself records that the reply plays under this lease; its end arrives as a drain receipt.
    conversation->phase = ConversationPhase::speaking(completion.identity, voice->playbackLease);
    state_.playback = PlaybackState::rendering(voice->playbackLease);
    return std::nullopt;
  }
  const ConversationState snapshot = *conversation;
  requestNextTurn(snapshot, completion.identity);
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::PlaybackBegan& event) {
  if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
  if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
  state_.playback = PlaybackState::rendering(event.lease);
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::PlaybackMuted& event) {
  const auto& receipt = event.receipt;
  const auto* muting = std::get_if<PlaybackState::Muting>(&state_.playback.value);
  if (!muting || !sameLease(muting->lease, receipt)) return Rejection::playbackReceiptMismatch;
  ConversationState* waiting = nullptr;
  if (state_.activeSession) {
    auto* conversation = std::get_if<ConversationState>(&*state_.activeSession);
    if (conversation && std::holds_alternative<ConversationPhase::AwaitingPlaybackMute>(conversation->phase.value)) {
      waiting = conversation;
    }
  }
  if (!waiting) {
    // The mute a conversation's end asked for settles here, with or without a session.
    state_.playback = PlaybackState::idle();
    return std::nullopt;
  }
  const auto& pending = std::get<ConversationPhase::AwaitingPlaybackMute>(waiting->phase.value).pending;
  if (!sameLease(pending.expectedPlayback, receipt)) return Rejection::playbackReceiptMismatch;
  if (pending.request.authorityGeneration != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
  auto lease = leaseOf(pending.request);
  state_.playback = PlaybackState::idle();
  waiting->phase = ConversationPhase::capturing(lease);
  state_.microphoneOwner = MicrophoneOwner::voiceTurn(lease);
  effects_.push_back(Effect::authorizeStandardVoiceTurnCapture(std::move(lease)));
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::PlaybackDrained& event) {
  const auto& receipt = event.receipt;
  const auto* rendering = std::get_if<PlaybackState::Rendering>(&state_.playback.value);
  if (!rendering || !sameLease(rendering->lease, receipt)) return Rejection::playbackReceiptMismatch;
  ConversationState* conversation = nullptr;
  if (state_.activeSession) conversation = std::get_if<ConversationState>(&*state_.activeSession);
  const auto* speaking =
      conversation ? std::get_if<ConversationPhase::Speaking>(&conversation->phase.value) : nullptr;
  if (!speaking) {
    state_.playback = PlaybackState::idle();
    return std::nullopt;
  }
  if (!sameLease(speaking->playback, receipt)) return Rejection::playbackReceiptMismatch;
  const TurnIdentity completed = speaking->identity;
  state_.playback = PlaybackState::idle();
  const ConversationState snapshot = *conversation;
  requestNextTurn(snapshot, completed);
  return std::nullopt;
}

}  // namespace roridud::BoundedSessionArbiter::detail
