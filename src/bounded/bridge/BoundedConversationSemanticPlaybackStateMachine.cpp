/*
 * Tracks an early segment and an optional continuation and answers reported events with the
 * driver's next action. The usual path runs from the early first sample to a playback registration
 * and, once the final projection is known and the early segment allows it, to a history seal. An
 * accepted seal queues the continuation, demands a mute or drains. An empty answer means that the
 * event was ignored or that something is still awaited. While a stop mute is pending, only the
 * mute report can move the machine on.
 */
#include "bounded/bridge/BoundedConversationSemanticPlaybackStateMachine.hpp"

#include "base/Text.hpp"

namespace roridud {

using Machine = BoundedConversationSemanticPlaybackStateMachine;
using Projection = BoundedConversationSemanticFinalProjection;
using Outcome = BoundedConversationSemanticSegmentOutcome;
using Plain = BoundedConversationSemanticPlaybackAction::Plain;

namespace {

constexpr std::size_t kMaximumResponseIDBytes = 112;
constexpr std::size_t kMaximumSegmentCorrelationBytes = 256;
constexpr std::size_t kMaximumLogicalLeaseBytes = 128;
constexpr std::size_t kMaximumFirstSampleReceiptBytes = 256;

Machine::Actions one(Plain plain) { return {{plain}}; }

}  // namespace

std::optional<Machine> Machine::make(const BoundedConversationTurnHandle& turn, std::string_view responseID,
                                     std::string_view earlyCorrelationID, std::uint64_t playbackGeneration) {
  const std::string_view response = text::trimmed(responseID);
  const std::string_view early = text::trimmed(earlyCorrelationID);
  if (response.empty() || response.size() > kMaximumResponseIDBytes) return std::nullopt;
  if (early.empty() || early.size() > kMaximumSegmentCorrelationBytes) return std::nullopt;
  // The prefix adds 9 bytes, so the longest accepted response identifier, 112 bytes, gives a lease
  // of 121.
  std::string lease = "response_" + std::string(response);
  if (lease.size() > kMaximumLogicalLeaseBytes) return std::nullopt;
  Machine machine;
  machine.turn_ = turn;
  machine.responseID_ = std::string(response);
  machine.logicalLeaseID_ = std::move(lease);
  // Zero is accepted here and fails closed only when the early segment's first sample arrives.
  machine.playbackGeneration_ = playbackGeneration;
  // Stored trimmed and later compared byte for byte, so reports must use the trimmed form.
  machine.earlyCorrelationID_ = std::string(early);
  return machine;
}

// When sound may have been heard, the machine does not end here: a stop mute replaces any mute
// already pending, and recordExactMute finishes the work. If both segments are pending or
// unplayed, it ends at once. A second call while blocked answers nothing, so the stop is demanded
// once.
Machine::Actions Machine::failClosedActions() {
  if (blocked()) return {};
  if (early_.mayBeAudible() || (continuation_ && continuation_->mayBeAudible())) {
    pendingMute_ = PendingMute::stop;
    return one(Plain::failClosedRequiresExactMute);
  }
  terminal_ = true;
  return one(Plain::failClosed);
}

// Asks for the seal a single time; later evaluations answer nothing while its result is awaited.
Machine::Actions Machine::registrationStep() {
  if (!bridgeRegistered_) return one(Plain::waitForLogicalPlaybackRegistration);
  if (historySealRequested_) return {};
  historySealRequested_ = true;
  return one(Plain::sealLogicalHistory);
}

// Computes the next state without changing the segment. No value means the report contradicts what
// is known, and the callers then fail closed; an identical repeat returns the state unchanged.
std::optional<Machine::SegmentState> Machine::applying(const Outcome& outcome, const SegmentState& segment) {
  using K = SegmentState::Kind;
  if (const auto* completed = std::get_if<Outcome::Completed>(&outcome.value)) {
    if (segment.kind == K::audible) {
      // A segment becomes audible only together with its first-sample time, so the dereference
      // holds. With a start at 100, completion at 90 is rejected and completion at 100 accepted.
      if (completed->at < *segment.firstSampleAt) return std::nullopt;
      return SegmentState{K::spoken, segment.firstSampleAt, completed->at};
    }
    if (segment.kind == K::spoken && completed->at == segment.completedAt) return segment;
    return std::nullopt;
  }
  const bool audible = std::get<Outcome::Interrupted>(outcome.value).possiblyAudible;
  // A segment known to be audible cannot be reported as silent. A pending one that was possibly
  // audible becomes uncertain without a first-sample time, and that missing time later decides
  // between sealing and an immediate mute.
  switch (segment.kind) {
    case K::audible:
      if (audible) return SegmentState{K::partialOrUncertain, segment.firstSampleAt, 0};
      return std::nullopt;
    case K::spoken: return std::nullopt;
    case K::partialOrUncertain:
      if (audible) return segment;
      return std::nullopt;
    case K::pending:
      if (audible) return SegmentState{K::partialOrUncertain, std::nullopt, 0};
      return SegmentState{K::notPlayed, std::nullopt, 0};
    case K::notPlayed:
      if (!audible) return segment;
      return std::nullopt;
  }
  return std::nullopt;
}

// A first sample reported again for a segment that already started: the same time is a repeat, another is a fault.
Machine::Actions Machine::firstSampleOf(SegmentState& segment, std::uint64_t at) {
  using K = SegmentState::Kind;
  switch (segment.kind) {
    case K::audible:
    case K::spoken:
    case K::partialOrUncertain:
      if (segment.firstSampleAt && *segment.firstSampleAt == at) return {};
      return failClosedActions();
    case K::pending:
    case K::notPlayed: break;
  }
  return failClosedActions();
}

Machine::Actions Machine::recordFirstSample(std::string_view correlationID, std::uint64_t at) {
  using K = SegmentState::Kind;
  // A time of zero is ignored, not treated as a fault.
  if (blocked() || at == 0) return {};
  if (correlationID == earlyCorrelationID_) {
    if (early_.kind != K::pending) return firstSampleOf(early_, at);
    early_ = SegmentState{K::audible, at, 0};
    // From here on a full fallback is ruled out, and recordBridgeRegistration will accept an
    // answer.
    bridgeRegistrationRequested_ = true;
    const std::string_view lease = text::trimmed(logicalLeaseID_);
    const std::string receipt(text::trimmed("semantic-first-" + responseID_));
    if (lease.empty() || lease.size() > kMaximumLogicalLeaseBytes || playbackGeneration_ == 0 || receipt.empty() ||
        receipt.size() > kMaximumFirstSampleReceiptBytes) {
      // The early segment is already audible at this point, so this failure demands a mute before
      // the session stops.
      return failClosedActions();
    }
    return {{BoundedConversationSemanticPlaybackAction::BeginLogicalPlayback{
        {turn_, std::string(lease), playbackGeneration_, at, receipt}}}};
  }
  // The continuation's identifier is set only when the seal is accepted, so an earlier sample
  // under it is ignored.
  if (continuationCorrelationID_ && correlationID == *continuationCorrelationID_ && historySealed_) {
    if (!continuation_) return failClosedActions();
    if (continuation_->kind != K::pending) return firstSampleOf(*continuation_, at);
    *continuation_ = SegmentState{K::audible, at, 0};
    return {};
  }
  return {};
}

Machine::Actions Machine::recordSegmentOutcome(std::string_view correlationID, const Outcome& outcome) {
  using K = SegmentState::Kind;
  if (blocked()) return {};
  if (correlationID == earlyCorrelationID_) {
    const auto next = applying(outcome, early_);
    if (!next) return failClosedActions();
    early_ = *next;
    return evaluateFinalProjectionIfReady();
  }
  if (continuationCorrelationID_ && correlationID == *continuationCorrelationID_ && historySealed_ && continuation_) {
    const auto next = applying(outcome, *continuation_);
    if (!next) return failClosedActions();
    continuation_ = *next;
    // The end of the continuation ends the whole logical playback, because the early segment had
    // to be spoken before this seal was requested.
    if (next->kind == K::spoken) return makeDrainActions(next->completedAt);
    // A continuation cut short, even one that never sounded, gives no proven end, so the time of
    // the drain must come from a mute.
    if (next->kind == K::partialOrUncertain || next->kind == K::notPlayed) {
      pendingMute_ = PendingMute::drain;
      return one(Plain::requireExactMuteBeforeDrain);
    }
    return {};
  }
  return {};
}

Machine::Actions Machine::recordFinalProjection(const Projection& projection, bool projected) {
  using K = SegmentState::Kind;
  // The first accepted projection is final, and later ones are ignored.
  if (blocked() || finalProjection_) return {};
  if (!projected) return failClosedActions();
  const std::string* correlationID = nullptr;
  if (const auto* continuation = std::get_if<Projection::Continuation>(&projection.value)) {
    correlationID = &continuation->correlationID;
  } else if (const auto* fallback = std::get_if<Projection::FullFallback>(&projection.value)) {
    correlationID = &fallback->correlationID;
  }
  if (correlationID != nullptr) {
    // Only the check trims. The projection keeps the identifier as given, so later reports must
    // repeat it exactly.
    const std::string_view trimmedID = text::trimmed(*correlationID);
    if (trimmedID.empty() || trimmedID.size() > kMaximumSegmentCorrelationBytes || trimmedID == earlyCorrelationID_) {
      return failClosedActions();
    }
  }
  // Without a first sample or a registration request, the uncertain early segment counts as
  // unplayed here, which lets the evaluation choose the standard path instead of failing closed.
  if (std::holds_alternative<Projection::FullFallback>(projection.value) && early_.kind == K::partialOrUncertain &&
      !early_.firstSampleAt && !bridgeRegistrationRequested_) {
    early_ = SegmentState{K::notPlayed, std::nullopt, 0};
  }
  // Text only after a segment reported unplayed still demands the exact mute: its delivery is not proven.
  if (std::holds_alternative<Projection::TextOnly>(projection.value) && early_.kind == K::notPlayed) {
    early_ = SegmentState{K::partialOrUncertain, std::nullopt, 0};
  }
  finalProjection_ = projection;
  return evaluateFinalProjectionIfReady();
}

// Runs after an early outcome, the projection and the registration, so these may arrive in
// different orders and the last one needed triggers the step.
Machine::Actions Machine::evaluateFinalProjectionIfReady() {
  using K = SegmentState::Kind;
  if (terminal_ || !finalProjection_) return {};
  const auto& projection = finalProjection_->value;
  if (std::holds_alternative<Projection::Continuation>(projection) ||
      std::holds_alternative<Projection::AlreadyComplete>(projection)) {
    // A continuation or a complete answer needs the early segment fully spoken. While it is
    // pending or audible, its next outcome runs this again; one cut short fails closed.
    switch (early_.kind) {
      case K::audible:
      case K::pending: return {};
      case K::spoken: return registrationStep();
      case K::partialOrUncertain:
      case K::notPlayed: return failClosedActions();
    }
  }
  if (const auto* fallback = std::get_if<Projection::FullFallback>(&projection)) {
    // The whole answer may play through the standard path only if the early segment is known to be
    // unplayed. One that is still pending fails closed instead of waiting.
    if (early_.kind == K::notPlayed && !bridgeRegistrationRequested_) {
      terminal_ = true;
      return {{BoundedConversationSemanticPlaybackAction::UseStandardSealedPlayback{fallback->correlationID}}};
    }
    return failClosedActions();
  }
  // Text only does not wait for the early segment to finish: an audible one is sealed first and
  // muted after the seal.
  switch (early_.kind) {  // text only
    case K::audible:
    case K::spoken: return registrationStep();
    case K::partialOrUncertain:
      // A first-sample time means a logical playback was begun and can be sealed. Without one
      // there is nothing to drain, so the mute leads straight to text completion.
      if (early_.firstSampleAt) return registrationStep();
      pendingMute_ = PendingMute::completeText;
      return one(Plain::requireExactMuteBeforeDrain);
    case K::pending: return {};
    case K::notPlayed: terminal_ = true; return one(Plain::completeTextOnly);
  }
  return {};
}

Machine::Actions Machine::recordBridgeRegistration(bool succeeded) {
  if (blocked() || !bridgeRegistrationRequested_ || bridgeRegistered_) return {};
  if (!succeeded) return failClosedActions();
  bridgeRegistered_ = true;
  // The projection may have come first and been answered with the wait action, so the decision is
  // made again.
  return evaluateFinalProjectionIfReady();
}

Machine::Actions Machine::recordHistorySeal(bool accepted) {
  using K = SegmentState::Kind;
  if (blocked() || !historySealRequested_ || historySealed_ || !finalProjection_) return {};
  if (!accepted) return failClosedActions();
  historySealed_ = true;
  const auto& projection = finalProjection_->value;
  if (const auto* continuation = std::get_if<Projection::Continuation>(&projection)) {
    continuationCorrelationID_ = continuation->correlationID;
    continuation_ = SegmentState{K::pending, std::nullopt, 0};
    return {{BoundedConversationSemanticPlaybackAction::EnqueueContinuation{continuation->correlationID}}};
  }
  if (std::holds_alternative<Projection::TextOnly>(projection)) {
    // The early segment may still be sounding, so the drain takes its time from the mute, not from
    // a completion.
    pendingMute_ = PendingMute::drain;
    return one(Plain::requireExactMuteBeforeDrain);
  }
  if (std::holds_alternative<Projection::AlreadyComplete>(projection) && early_.kind == K::spoken) {
    return makeDrainActions(early_.completedAt);
  }
  return failClosedActions();  // a full fallback never asks for a seal
}

Machine::Actions Machine::recordExactMute(std::uint64_t at) {
  using K = SegmentState::Kind;
  if (terminal_ || at == 0 || !pendingMute_) return {};
  const PendingMute pending = *pendingMute_;
  // With a first sample at 200, a mute at 199 changes nothing and one at 200 is accepted.
  if (early_.firstSampleAt) {
    if (at < *early_.firstSampleAt) return {};  // the mute does not count and stays pending
    // Cleared first, because makeDrainActions may fail closed and set a stop mute that a later
    // reset would wipe out.
    pendingMute_.reset();
    switch (pending) {
      case PendingMute::drain: return makeDrainActions(at);
      case PendingMute::stop: terminal_ = true; return one(Plain::stopSessionAfterExactMute);
      case PendingMute::completeText: terminal_ = true; return one(Plain::completeTextOnly);
    }
    return {};
  }
  // Without an early first sample there is no start to compare with, so a stop backed by an
  // uncertain segment, or a text completion, accepts any nonzero time.
  switch (pending) {
    case PendingMute::stop:
      if (early_.kind != K::partialOrUncertain &&
          !(continuation_ && continuation_->kind == K::partialOrUncertain)) {
        return {};
      }
      pendingMute_.reset();
      terminal_ = true;
      return one(Plain::stopSessionAfterExactMute);
    case PendingMute::completeText:
      pendingMute_.reset();
      terminal_ = true;
      return one(Plain::completeTextOnly);
    case PendingMute::drain: return {};
  }
  return {};
}

// A drain needs an accepted seal, an early first sample and an end no earlier than that sample. If
// one is missing, or the receipt cannot be made, the machine fails closed.
Machine::Actions Machine::makeDrainActions(std::uint64_t at) {
  if (terminal_) return {};
  if (historySealed_ && early_.firstSampleAt && at >= *early_.firstSampleAt) {
    auto receipt = BoundedConversationPlaybackDrainReceipt::make(logicalLeaseID_, playbackGeneration_, at,
                                                                 "semantic-drain-" + responseID_);
    if (receipt) {
      terminal_ = true;
      return {{BoundedConversationSemanticPlaybackAction::DrainLogicalPlayback{std::move(*receipt)}}};
    }
  }
  return failClosedActions();
}

// Cancelling takes the same path as a fault: a mute is demanded if something may have been heard,
// otherwise the machine ends at once.
Machine::Actions Machine::cancel() { return failClosedActions(); }

}  // namespace roridud
