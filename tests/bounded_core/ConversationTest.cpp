// A bounded conversation's turns, barge-ins and replies, as one transition table.
#include <gtest/gtest.h>

#include <limits>

#include "BoundedSessionFixture.hpp"

namespace roridud::BoundedSessionArbiter {
namespace {

using namespace fixture;
// A turn generation of this size has no successor. A silent completion or a drained reply then
// ends the conversation, and a barge-in is refused as exhausted even when it carries 0, the value
// that wrapping would produce.
constexpr std::uint64_t largestTurn = std::numeric_limits<std::uint64_t>::max();

// The result is a `StateCheck`, so it can stand in a row by itself or be called at once inside a
// larger check. It tests only which phase is held, not the data in it.
template <class Phase>
StateCheck conversationPhaseIs() {
  return [](const State& state) {
    EXPECT_TRUE(std::holds_alternative<Phase>(conversationOf(state).phase.value));
  };
}

// The playback is set without an event, and the conversation's phase keeps what it had. That
// yields states in which the two disagree, for example speaking under reply p1 while p9 renders,
// where the reducer must refuse rather than mute or settle the wrong reply.
State withPlayback(State state, PlaybackState playbackState) {
  state.playback = std::move(playbackState);
  return state;
}

// A conversation waiting for its next turn that has issued `count` turn identifiers.
State withIssuedTurns(std::size_t count) {
  State state = awaitingNextTurn();
  // The list holds t1, which the setup really issued, and then x1, x2 and so on up to `count`
  // entries: for 3 they are t1, x1 and x2. Since t1 is there from the start, `count` must be at
  // least 1. The x names cannot collide with t2, so the next turn is judged by the number of
  // identifiers and not as a reuse.
  std::vector<TurnID> issued{TurnID{"t1"}};
  for (std::size_t i = 1; i < count; ++i) issued.push_back(TurnID{"x" + std::to_string(i)});
  // The issued capture tokens are left alone and still hold just k1, so the budget is reached by
  // turn identifiers: 2047 admit one more, 2048 admit none.
  std::get<ConversationState>(*state.activeSession).issuedTurnIDs = IssuedSet<TurnID>(issued.begin(), issued.end());
  return state;
}

Effect conversationEnded(SessionEndReason reason) {
  return Effect::sessionEnded({conversationID, SessionKind::conversation, generation, reason});
}

TEST(BoundedConversation, TransitionTable) {
  using Activation = ConversationTurnActivation;
  // Setup runs at 1'000 and these events at 1'010, so the two instants tell whether an event
  // counted as user activity.
  const auto later = startAt + 10;
  // `activityAt(later)` demands that the event refreshed the activity time, and
  // `activityAt(startAt)` that it left it alone. An fn turn or a commit with voice refreshes it;
  // an automatic turn or a commit without voice does not, although both are accepted and move the
  // clock.
  const auto activityAt = [](std::uint64_t at) {
    return [=](const State& state) { EXPECT_EQ(conversationOf(state).lastUserActivityAt, Instant{at}); };
  };
  // Some rows break more than one rule to fix the order of the tests. With 2048 turns issued, the
  // request also reuses t1 and k1 and carries generation 9, yet the budget must be named as the
  // cause. The expected turn generation is one above the current turn's: after 5 a barge-in must
  // carry 6, and 7 is refused.
  const Row rows[] = {
      // Start.
      {"a start while a recording is active is refused before the microphone is looked at", recording,
       startConversation(), Rejection::sessionAlreadyActive},
      {"a start while an earlier reply is still muting", [] { return run(speaking(), {stop(conversationID)}); },
       startConversation(), Rejection::playbackNotMuted},
      {"a start opens the first capture", initial, startConversation(), {},
       {Effect::sessionStarted({conversationID, SessionKind::conversation, generation}),
        Effect::authorizeStandardVoiceTurnCapture(lease(1, 1))},
       [](const State& state) {
         // The owner includes the whole lease, so turn, capture token and authority generation
         // must all match what was authorised.
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::voiceTurn(lease(1, 1)));
         const auto& conversation = conversationOf(state);
         // The first turn and token count as issued from the start; without this a second turn
         // could reuse t1 or k1.
         EXPECT_TRUE(conversation.issuedTurnIDs.contains(TurnID{"t1"}));
         EXPECT_TRUE(conversation.issuedCaptureTokens.contains(CaptureToken{"k1"}));
         EXPECT_EQ(conversation.startedAt, Instant{startAt});
       }},

      // Next turns: admission.
      {"a next turn without a session", initial, Event::continueConversation(nextTurn(2, 2)),
       Rejection::noActiveSession},
      {"a next turn while a recording is active", recording, Event::continueConversation(nextTurn(2, 2)),
       Rejection::wrongSessionKind},
      {"a next turn for another conversation", awaitingNextTurn,
       Event::continueConversation({owner, SessionID{"c2"}, TurnID{"t2"}, 2, CaptureToken{"k2"}, generation,
                                    Activation::fn}),
       Rejection::wrongSession},
      {"a next turn reusing the first turn's identifier", awaitingNextTurn,
       Event::continueConversation({owner, conversationID, TurnID{"t1"}, 2, CaptureToken{"k2"}, generation,
                                    Activation::fn}),
       Rejection::turnIdentityReused},
      {"a next turn reusing a capture token", awaitingNextTurn,
       Event::continueConversation({owner, conversationID, TurnID{"t2"}, 2, CaptureToken{"k1"}, generation,
                                    Activation::fn}),
       Rejection::captureTokenReused},
      {"2047 issued turns admit one more", [] { return withIssuedTurns(2'047); },
       Event::continueConversation(nextTurn(2, 2)), {}, {Effect::authorizeStandardVoiceTurnCapture(lease(2, 2))}},
      {"2048 issued turns refuse the next before any later test", [] { return withIssuedTurns(2'048); },
       Event::continueConversation({owner, conversationID, TurnID{"t1"}, 9, CaptureToken{"k1"}, generation,
                                    Activation::automaticAfterResponse}),
       Rejection::conversationTurnBudgetExhausted},
      {"any next turn while capturing", capturing, Event::continueConversation(nextTurn(2, 2)),
       Rejection::conversationNotReady},
      {"any next turn while awaiting the reply's mute", awaitingPlaybackMute,
       Event::continueConversation(nextTurn(3, 3)), Rejection::conversationNotReady},
      {"an automatic next turn while thinking", thinking,
       Event::continueConversation(nextTurn(2, 2, Activation::automaticAfterResponse)),
       Rejection::conversationNotReady},
      {"an automatic next turn while speaking", speaking,
       Event::continueConversation(nextTurn(2, 2, Activation::automaticAfterResponse)),
       Rejection::conversationNotReady},

      // Next turns: the normal road.
      {"the next turn must carry the expected generation", awaitingNextTurn,
       Event::continueConversation(nextTurn(2, 3)), Rejection::turnGenerationMismatch},
      {"an automatic next turn opens the capture and is no user activity", awaitingNextTurn,
       Event::continueConversation(nextTurn(2, 2, Activation::automaticAfterResponse)), {},
       {Effect::authorizeStandardVoiceTurnCapture(lease(2, 2))}, activityAt(startAt), later},
      {"an fn next turn is user activity", awaitingNextTurn, Event::continueConversation(nextTurn(2, 2)), {},
       {Effect::authorizeStandardVoiceTurnCapture(lease(2, 2))}, activityAt(later), later},

      // Barge-in while thinking.
      {"a barge-in while thinking at generation 5 must carry 6",
       [] { return run(initial(), {startConversation(5), commit(1, 5)}); },
       Event::continueConversation(nextTurn(2, 7)), Rejection::turnGenerationMismatch},
      {"a barge-in while thinking cancels the turn before the new capture",
       [] { return run(initial(), {startConversation(5), commit(1, 5)}); },
       Event::continueConversation(nextTurn(2, 6)), {},
       {Effect::cancelStandardVoiceTurn(turn(1, 5)), Effect::authorizeStandardVoiceTurnCapture(lease(2, 6))},
       activityAt(later), later},
      {"a barge-in after the last turn generation",
       [] { return run(initial(), {startConversation(largestTurn), commit(1, largestTurn)}); },
       Event::continueConversation(nextTurn(2, 0)), Rejection::turnGenerationExhausted},

      // Barge-in while speaking.
      {"a barge-in while the reply is already muting",
       [] { return withPlayback(speaking(), PlaybackState::muting(playback(1))); },
       Event::continueConversation(nextTurn(2, 2)), Rejection::playbackNotMuted},
      {"a barge-in while another reply renders",
       [] { return withPlayback(speaking(), PlaybackState::rendering(playback(9))); },
       Event::continueConversation(nextTurn(2, 2)), Rejection::playbackNotMuted},
      {"a barge-in while speaking only asks for the exact mute", speaking, Event::continueConversation(nextTurn(2, 2)),
       {}, {Effect::requestExactPlaybackMute(playback(1))},
       [](const State& state) {
         // The capture is not authorised yet. The new turn waits in this phase until the receipt
         // for p1 proves the mute, so the microphone does not open while the reply may still
         // sound.
         conversationPhaseIs<ConversationPhase::AwaitingPlaybackMute>()(state);
         EXPECT_TRUE(state.playback == PlaybackState::muting(playback(1)));
         EXPECT_TRUE(state.microphoneOwner.isNone());
       }},
      {"the proven mute opens the waiting capture", awaitingPlaybackMute, muted(1), {},
       {Effect::authorizeStandardVoiceTurnCapture(lease(2, 2))},
       [](const State& state) {
         // The receipt names only the reply. The lease for t2 at turn generation 2 comes from the
         // request kept while waiting.
         conversationPhaseIs<ConversationPhase::Capturing>()(state);
         EXPECT_TRUE(state.playback.isIdle());
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::voiceTurn(lease(2, 2)));
       }},
      {"a mute receipt for another lease", awaitingPlaybackMute, muted(2), Rejection::playbackReceiptMismatch},
      {"after a boundary the mute settles only the playback",
       [] { return run(awaitingPlaybackMute(), {boundary()}); }, muted(1), {}, {},
       [](const State& state) {
         // The boundary ended the conversation but left the reply muting. The late receipt still
         // has to settle the playback, because a new conversation is refused until then, and it
         // must not open the capture for t2, whose session is gone.
         EXPECT_FALSE(state.activeSession);
         EXPECT_TRUE(state.playback.isIdle());
         EXPECT_TRUE(state.microphoneOwner.isNone());
       }},

      // Commits.
      {"a commit under a stale generation", capturing,
       Event::captureCommitted({{turn(1, 1), CaptureToken{"k1"}, 6}, true}), Rejection::staleAuthorityGeneration},
      {"a commit while thinking", thinking, commit(1, 1), Rejection::conversationNotReady},
      {"a commit naming another turn", capturing, commit(2, 1), Rejection::turnIdentityMismatch},
      {"a commit with another capture token", capturing,
       Event::captureCommitted({{turn(1, 1), CaptureToken{"k9"}, generation}, true}),
       Rejection::captureTokenMismatch},
      {"a commit with voice closes the capture without a revocation", capturing, commit(1, 1, true), {},
       {Effect::commitStandardVoiceTurn(turn(1, 1))},
       [&](const State& state) {
         conversationPhaseIs<ConversationPhase::Thinking>()(state);
         // The commit itself gives up the microphone, which is why the effects hold no revocation;
         // a stop during a capture does need one.
         EXPECT_TRUE(state.microphoneOwner.isNone());
         activityAt(later)(state);
       },
       later},
      {"a commit without voice is no user activity", capturing, commit(1, 1, false), {},
       {Effect::commitStandardVoiceTurn(turn(1, 1))}, activityAt(startAt), later},

      // Completions and replies.
      {"a completion under a stale generation", thinking,
       Event::voiceTurnCompleted({turn(1, 1), 6, VoiceTurnSurface::textOrSilent()}),
       Rejection::staleAuthorityGeneration},
      {"a completion for a turn that already speaks", speaking, completeSilent(1, 1), Rejection::turnIdentityMismatch},
      {"a completion for another turn", thinking, completeSilent(2, 1), Rejection::turnIdentityMismatch},
      {"a spoken completion records the rendering reply", thinking, completeSpoken(1, 1, 1), {}, {},
       [](const State& state) {
         // Reply p1 is recorded twice, in the phase and as the rendering playback. A drain must
         // match both: with p2 rendering under a conversation that speaks p1, the receipt for p2
         // is refused.
         conversationPhaseIs<ConversationPhase::Speaking>()(state);
         EXPECT_TRUE(state.playback == PlaybackState::rendering(playback(1)));
       }},
      {"a silent completion asks for the next turn", thinking, completeSilent(1, 1), {},
       {Effect::requestNextStandardVoiceTurn(conversationID, 2, generation)},
       conversationPhaseIs<ConversationPhase::AwaitingNextTurn>()},
      {"a silent completion at the last turn generation ends the conversation",
       [] { return run(initial(), {startConversation(largestTurn), commit(1, largestTurn)}); },
       completeSilent(1, largestTurn), {}, {conversationEnded(SessionEndReason::generationRevoked)},
       [](const State& state) { EXPECT_FALSE(state.activeSession); }},
      {"the drained reply asks for the next turn", speaking, drained(1), {},
       {Effect::requestNextStandardVoiceTurn(conversationID, 2, generation)},
       [](const State& state) {
         // The whole phase is compared here, so the expected turn generation is checked too: the
         // turn ran at 1 and the next must carry 2.
         EXPECT_TRUE(conversationOf(state).phase == ConversationPhase::awaitingNextTurn(2));
         EXPECT_TRUE(state.playback.isIdle());
       }},
      {"a drain at the last turn generation ends the conversation",
       [] {
         // Three events bring a turn at the last generation to its spoken reply. A drain otherwise
         // asks for the next turn; as no generation is left for one, the conversation ends with
         // the same reason as after a silent completion.
         return run(initial(), {startConversation(largestTurn), commit(1, largestTurn),
                                completeSpoken(1, largestTurn, 1)});
       },
       drained(1), {}, {conversationEnded(SessionEndReason::generationRevoked)}},
      {"a drain of the rendering lease while the conversation speaks under another",
       [] { return withPlayback(speaking(), PlaybackState::rendering(playback(2))); }, drained(2),
       Rejection::playbackReceiptMismatch},
      {"a drain of a lease that is not rendering", speaking, drained(2), Rejection::playbackReceiptMismatch},
      {"playback beginning while a capture holds the microphone", capturing, Event::playbackBegan(playback(3)),
       Rejection::microphoneAlreadyOwned},
      {"playback beginning without a session is recorded", initial, Event::playbackBegan(playback(3)), {}, {},
       [](const State& state) { EXPECT_TRUE(state.playback == PlaybackState::rendering(playback(3))); }},
      {"a drain without a session settles the playback", [] { return run(initial(), {Event::playbackBegan(playback(3))}); },
       drained(3), {}, {}, [](const State& state) { EXPECT_TRUE(state.playback.isIdle()); }},
  };
  for (const auto& row : rows) check(row);
}

}  // namespace
}  // namespace roridud::BoundedSessionArbiter
