/*
 * Reduces one session event and the present state to a new state and an ordered list of effects,
 * and gives states and effects their log text and hash. The face of the turn and the speech flag
 * change separately: speech can start or stop without moving the turn. Nothing is kept between
 * calls, so the caller must store the returned state and pass it to the next call.
 */
#include "dictation/SessionArbiter.hpp"

#include <functional>
#include <string_view>

namespace roridud {

namespace {

using Face = SessionArbiter::TurnFace;
using EffectKind = SessionArbiter::Effect::Kind;

// boost::hash_combine's mixing, so that the order of the fed values matters.
void arbiterHashCombine(std::size_t& seed, std::size_t value) noexcept {
  // The shifts of the running seed make the result depend on feeding order, so hashValue must keep
  // its order of kind, instant, lane.
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t SessionArbiter::Effect::hashValue() const noexcept {
  std::size_t seed = 0;
  arbiterHashCombine(seed, static_cast<std::size_t>(kind));
  // Other kinds hash by position alone. Equality still compares the instant and lane, so equal
  // effects have equal hashes.
  if (kind == Kind::finishDictation) {
    arbiterHashCombine(seed, std::hash<std::uint64_t>{}(committedAtNanoseconds));
    arbiterHashCombine(seed, std::hash<std::string_view>{}(rawValue(lane)));
  }
  return seed;
}

SessionArbiter::Transition SessionArbiter::reduce(State state, const Event& event) {
  // Starts from an unchanged state and no effects, so a pair of face and event that no branch
  // handles is simply ignored.
  Transition out{state, {}};
  if (event.as<Event::FnDown>()) {
    switch (state.turn) {
      case Face::idle:
      case Face::speaking:
        out.state.turn = Face::dictating;
        out.effects = {Effect::of(EffectKind::startDictation)};
        break;
      case Face::awaitingAgentResponse:
        out.state.turn = Face::dictating;
        // The awaited response is interrupted before the new recording starts; the effects are
        // performed in list order.
        out.effects = {Effect::of(EffectKind::interruptAwaitedResponse), Effect::of(EffectKind::startDictation)};
        break;
      case Face::dictating:
      case Face::awaitingDictation:
        break;
    }
  } else if (const auto* up = event.as<Event::FnUp>()) {
    // A release counts only while recording. After captureCommitted has moved the turn to
    // awaitingDictation, the later key release finishes nothing.
    if (state.turn == Face::dictating) {
      out.state.turn = Face::awaitingDictation;
      out.effects = {Effect::finishDictation(up->committedAtNanoseconds, up->lane)};
    }
  } else if (const auto* speaking = event.as<Event::SpeakingChanged>()) {
    if (speaking->speaking) {
      out.state.speechActive = true;
      // While dictating, speech is recorded in the flag but does not claim the indicator.
      if (state.turn != Face::dictating && state.turn != Face::speaking) {
        out.effects = {Effect::of(EffectKind::claimSpeakingHUD)};
      }
    } else {
      out.state.speechActive = false;
      // Tests the old flag, so a second "not speaking" in a row releases nothing.
      if (state.speechActive) out.effects = {Effect::of(EffectKind::releaseSpeakingHUD)};
    }
  } else if (event.as<Event::PrivacyBoundary>()) {
    out.state = {Face::idle, false};
    // With an idle turn and speech active, the flag is cleared but no cancellation is issued.
    if (state.turn != Face::idle) out.effects = {Effect::of(EffectKind::cancelTurnForPrivacy)};
  } else if (event.as<Event::TurnDelivered>()) {
    // A delivery that arrives while a new recording runs leaves that recording alone.
    if (state.turn == Face::awaitingDictation || state.turn == Face::awaitingAgentResponse) out.state.turn = Face::idle;
  } else if (event.as<Event::IdleAfterSpeech>()) {
    if (state.turn == Face::speaking) out.state.turn = Face::idle;
    out.state.speechActive = false;
  } else if (event.as<Event::CaptureDied>()) {
    out.state = {Face::idle, false};
    // Issued for every face, idle included.
    out.effects = {Effect::of(EffectKind::closeOutCaptureDeath)};
  } else if (event.as<Event::PromptReviewStarted>()) {
    // From awaitingDictation too: a committed dictation handed to the agent (the unified voice turn, or a task
    // review) awaits the agent's answer, as the observed faces say.
    if (state.turn == Face::idle || state.turn == Face::speaking || state.turn == Face::awaitingDictation) {
      out.state.turn = Face::awaitingAgentResponse;
    }
  } else if (event.as<Event::TurnAborted>()) {
    // Ends any face, dictating too, and leaves the speech flag as it was.
    out.state.turn = Face::idle;
  } else if (event.as<Event::CaptureCommitted>()) {
    if (state.turn == Face::dictating) out.state.turn = Face::awaitingDictation;
  }
  return out;
}

std::string_view SessionArbiter::describe(TurnFace face) noexcept {
  switch (face) {
    case Face::idle:
      return "idle";
    case Face::dictating:
      return "dictating";
    case Face::awaitingDictation:
      return "awaitingDictation";
    case Face::awaitingAgentResponse:
      return "awaitingAgentResponse";
    case Face::speaking:
      return "speaking";
  }
  return "idle";
}

std::string SessionArbiter::describe(State state) {
  return std::string(describe(state.turn)) + "/speech=" + (state.speechActive ? "1" : "0");
}

}  // namespace roridud
