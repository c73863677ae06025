// The conversation bridge over the real runtime, reducer and host: a conversation from start to its end through
// every operation, the checks each one makes before the runtime sees anything, and the poisoning paths.

#include <gtest/gtest.h>

#include <limits>

#include "BridgeTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using Phase = BoundedConversationBridgePhase;
using BoundedSessionArbiter::ExplicitSessionControl;
using BoundedSessionArbiter::PrivacyBoundaryReason;

// The default user text equals the one BridgeRig::speaking begins its playback with, so a
// completion built here can seal that playback. A test that wants the texts to disagree passes its
// own.
BoundedConversationTurnCompletion spoken(const BoundedConversationTurnHandle& turn,
                                         const BoundedConversationPlaybackCorrelation& playback,
                                         std::string user = "what time is it") {
  return {turn, std::move(user), "it is noon", BoundedConversationTurnSurface::semanticVoice(playback)};
}

// A reply without any playback: nothing has to drain, so completing a turn with it can open the
// next capture in the same call. The assistant text is open to the caller so that empty and
// oversized answers can be tried.
BoundedConversationTurnCompletion text(const BoundedConversationTurnHandle& turn, std::string assistant = "noon") {
  return {turn, "what time is it", std::move(assistant), BoundedConversationTurnSurface::textOrSilent()};
}

// Walks one spoken turn through commit, playback, seal and drain. Before most steps a refused call
// comes first, and the accepted call after it uses the same turn and playback, which shows that a
// refusal leaves the bridge's state as it was.
TEST(ConversationBridge, ASemanticReplyIsSealedDrainedAndLeadsIntoTheNextTurn) {
  BridgeRig rig;
  auto& bridge = *rig.bridge;
  const auto first = rig.start();
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(bridge.snapshot().phase, Phase::capturing);
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start"}));

  // Only the capture token differs here; the conversation, turn and generation are those of the
  // live turn. The refusal shows that the token is part of the match, and the phase stays open for
  // the real commit below.
  auto otherToken = first;
  otherToken.captureToken = CountingIdentities::uuid(999);
  EXPECT_EQ(failureName(bridge.commitCapture(otherToken, true)), "turnMismatch");
  EXPECT_EQ(failureName(bridge.commitCapture(first, true)), "none");
  EXPECT_EQ(bridge.snapshot().phase, Phase::thinking);

  // The helper's defaults matter further down: lease "response_r1", playback generation 3 and a
  // first sample at 5,000 ns, the earliest time at which a drain is accepted.
  const auto playback = correlation(first);
  EXPECT_EQ(failureName(bridge.beginSemanticPlayback({first, " \n ", playback})), "playbackReceiptMismatch");
  // A text of 65,537 bytes is one more than 64 KiB. Like the blank text before it, it is refused
  // before the playback is taken up, so the same correlation can still begin on the next call.
  EXPECT_EQ(failureName(bridge.beginSemanticPlayback({first, std::string(65'537, 'a'), playback})),
            "playbackReceiptMismatch");
  EXPECT_EQ(failureName(bridge.beginSemanticPlayback({first, "what time is it", playback})), "none");
  EXPECT_EQ(bridge.snapshot().phase, Phase::speaking);
  EXPECT_EQ(bridge.snapshot().pendingPlayback, playback);

  // A drain may not overtake the seal: until the reply is sealed the exchange is not in the
  // history, and the next turn would open without it. The playback stays pending, so a later drain
  // can still succeed.
  EXPECT_EQ(failureName(bridge.playbackDrained(drainOf(playback, 6'000))), "semanticResponseUnsealed");
  // The trailing space is the only difference from the text given to beginSemanticPlayback. User
  // texts are compared exactly, without trimming, so a seal cannot change what the user is
  // recorded as having said.
  EXPECT_EQ(failureName(bridge.sealSemanticPlayback(spoken(first, playback, "what time is it "))),
            "playbackReceiptMismatch");
  EXPECT_EQ(failureName(bridge.sealSemanticPlayback(spoken(first, playback))), "none");
  // Sealing is a single step. The repeat is refused, and the history read after it still holds two
  // entries, one user and one assistant, rather than a doubled exchange.
  EXPECT_EQ(failureName(bridge.sealSemanticPlayback(spoken(first, playback))), "phaseMismatch");
  EXPECT_EQ(bridge.historyForCurrentTurn(first).entries.size(), 2u);

  // The first sample was heard at 5,000 ns, so a drain at 4,999 would end before it began. The
  // bound is inclusive: a drain at exactly 5,000 is accepted.
  EXPECT_EQ(failureName(bridge.playbackDrained(drainOf(playback, 4'999))), "playbackReceiptMismatch");
  const auto drained = bridge.playbackDrained(drainOf(playback, 5'000));
  ASSERT_EQ(failureName(drained), "none");
  ASSERT_TRUE(drained.nextCapture);
  const auto second = *drained.nextCapture;
  EXPECT_EQ(second.generation, 2u);
  // The conversation carries over while the turn and its capture token are new, so a handle kept
  // from the first turn no longer matches anything current.
  EXPECT_EQ(second.conversationID, first.conversationID);
  EXPECT_NE(second.turnID, first.turnID);
  EXPECT_NE(second.captureToken, first.captureToken);
  EXPECT_EQ(drained.snapshot.phase, Phase::capturing);
  EXPECT_FALSE(drained.snapshot.pendingPlayback);
  EXPECT_EQ(drained.snapshot.history.entries.size(), 2u);
  // Beginning, sealing and draining the playback ask the application for no effect of their own,
  // and neither do the refused calls. The last "start" is the capture that the drain opened.
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start", "commit", "start"}));
  ASSERT_TRUE(bridge.currentCaptureLease());
  EXPECT_EQ(bridge.currentCaptureLease()->identity.turnID.rawValue, second.turnID.lowercaseString());

  // This check must come before the try block: the block alone would pass silently if nothing were
  // thrown. The catch then looks at which value was thrown, which EXPECT_THROW cannot do.
  EXPECT_THROW((void)bridge.historyForCurrentTurn(first), BoundedConversationContextError);
  try {
    (void)bridge.historyForCurrentTurn(first);
  } catch (BoundedConversationContextError error) {
    EXPECT_EQ(error, BoundedConversationContextError::turnMismatch);
  }
}

// Covers completeTurn, which takes the whole answer at once instead of the separate begin and seal
// steps. The surface of the completion decides whether the next capture comes back from this call
// or only from the drain.
TEST(ConversationBridge, ATextAnswerOpensTheNextTurnAtOnceAndASpokenOneWaitsForItsDrain) {
  BridgeRig rig;
  auto& bridge = *rig.bridge;
  const auto first = rig.thinking();
  // This answer is one byte over 256 KiB (262,144). The refusal is reported as turnMismatch
  // although the turn itself is right, and the turn stays open, since the next call completes it.
  EXPECT_EQ(failureName(bridge.completeTurn(text(first, std::string(262'145, 'a')))), "turnMismatch");
  const auto answered = bridge.completeTurn(text(first, ""));
  ASSERT_EQ(failureName(answered), "none");
  ASSERT_TRUE(answered.nextCapture);
  EXPECT_EQ(answered.nextCapture->generation, 2u);
  EXPECT_EQ(answered.snapshot.history.entries.size(), 1u) << "an empty answer adds no assistant entry";

  const auto second = *answered.nextCapture;
  ASSERT_EQ(failureName(bridge.commitCapture(second, false)), "none");
  // The playback names the first turn while the completion is for the second. The two must agree,
  // or a drain of old audio could move the current turn on.
  auto foreign = correlation(first);
  EXPECT_EQ(failureName(bridge.completeTurn(spoken(second, foreign))), "playbackReceiptMismatch");
  const auto playback = correlation(second);
  // The history grows from one entry to three here, before any drain: a spoken completion counts
  // as sealed already. The drain below therefore succeeds without a call to sealSemanticPlayback.
  const auto speaking = bridge.completeTurn(spoken(second, playback));
  ASSERT_EQ(failureName(speaking), "none");
  EXPECT_FALSE(speaking.nextCapture);
  EXPECT_EQ(speaking.snapshot.phase, Phase::speaking);
  EXPECT_EQ(speaking.snapshot.history.entries.size(), 3u);
  const auto drained = bridge.playbackDrained(drainOf(playback, 9'000));
  ASSERT_EQ(failureName(drained), "none");
  EXPECT_EQ(drained.nextCapture->generation, 3u);
}

// One conversation is interrupted in three states in turn: thinking, speaking an unsealed reply,
// and speaking a sealed one. The history count carries over from case to case: 0, then 1, then 3
// entries.
TEST(ConversationBridge, BargeInCancelsOrMutesTheCurrentTurnAndKeepsOnlyWhatWasSaid) {
  BridgeRig rig;
  auto& bridge = *rig.bridge;
  const auto first = rig.start();
  EXPECT_EQ(failureName(bridge.fnBargeIn()), "phaseMismatch") << "nothing to barge into while capturing";
  ASSERT_EQ(failureName(bridge.commitCapture(first, true)), "none");

  const auto whileThinking = bridge.fnBargeIn();
  ASSERT_EQ(failureName(whileThinking), "none");
  const auto second = *whileThinking.nextCapture;
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start", "commit", "cancel", "start"}));
  // While thinking, the bridge has not yet been given the user's text, as that arrives with a
  // playback or a completion. Cancelling the turn therefore leaves nothing to record.
  EXPECT_TRUE(whileThinking.snapshot.history.entries.empty());

  // During an unsealed reply: the mute is proven through the port, the user's words stay without an answer.
  ASSERT_EQ(failureName(bridge.commitCapture(second, true)), "none");
  const auto playback = rig.speaking(second);
  const auto unsealed = bridge.fnBargeIn();
  ASSERT_EQ(failureName(unsealed), "none");
  // The application is asked once, for exactly the pending playback. AppDouble answers with the
  // first sample time because muteAt is 0, and that is accepted as the time of the mute.
  ASSERT_EQ(rig.app.mutes.size(), 1u);
  EXPECT_EQ(rig.app.mutes[0].playback, playback);
  ASSERT_EQ(unsealed.snapshot.history.entries.size(), 1u);
  EXPECT_EQ(unsealed.snapshot.history.entries[0].text, "what time is it");
  EXPECT_EQ(unsealed.nextCapture->generation, 3u);

  // During a sealed one the exchange is already in the history.
  const auto third = *unsealed.nextCapture;
  ASSERT_EQ(failureName(bridge.commitCapture(third, true)), "none");
  const auto sealedPlayback = correlation(third, 7'000, "response_r3");
  ASSERT_EQ(failureName(bridge.completeTurn(spoken(third, sealedPlayback))), "none");
  const auto sealed = bridge.fnBargeIn();
  ASSERT_EQ(failureName(sealed), "none");
  // One entry from the interrupted reply plus the two of this exchange make three. The barge-in
  // adds nothing, since completeTurn had recorded the exchange before the playback was cut off.
  EXPECT_EQ(sealed.snapshot.history.entries.size(), 3u);
  EXPECT_FALSE(sealed.snapshot.pendingPlayback);
}

// Each row ends a conversation in its own way, and the shared checks then demand the same final
// state. The rows start from the thinking phase, so an ending also has to dispose of an open turn.
TEST(ConversationBridge, EveryEndingClosesTheConversationOut) {
  struct Row {
    const char* name;
    std::function<BoundedConversationBridgeResult(BridgeRig&)> end;
  } rows[] = {
      {"stop", [](BridgeRig& rig) { return rig.bridge->stopExplicitly(ExplicitSessionControl::privacyPillStop); }},
      {"privacy", [](BridgeRig& rig) { return rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked); }},
      {"idle tick",
       [](BridgeRig& rig) {
         EXPECT_EQ(failureName(rig.bridge->tick()), "none");
         EXPECT_EQ(rig.bridge->snapshot().phase, Phase::thinking) << "a tick inside the limits changes nothing";
         // Moves the clock from 1,000 to 121,001 ms. No event but the tick happens in between, so
         // it is the elapsed time that ends the conversation.
         rig.clock.ms->fetch_add(120'001);
         return rig.bridge->tick();
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeRig rig;
    // A tick without a conversation is no failure, unlike stopExplicitly and commitCapture at the
    // end of the loop, which report noActiveSession. A periodic caller need not know whether a
    // conversation is running.
    const auto idle = rig.bridge->tick();
    EXPECT_EQ(failureName(idle), "none");
    EXPECT_EQ(idle.snapshot.phase, Phase::idle);
    const auto turn = rig.thinking();
    const auto ended = row.end(rig);
    EXPECT_EQ(failureName(ended), "none");
    EXPECT_TRUE(ended.ended);
    EXPECT_EQ(ended.snapshot.phase, Phase::idle);
    EXPECT_TRUE(ended.snapshot.history.entries.empty());
    EXPECT_EQ(rig.app.kinds().back(), "end");
    EXPECT_FALSE(rig.bridge->privacyPill());
    EXPECT_EQ(failureName(rig.bridge->stopExplicitly(ExplicitSessionControl::fnVoiceTurn)), "noActiveSession");
    EXPECT_EQ(failureName(rig.bridge->commitCapture(turn, true)), "noActiveSession");
  }
}

// All these authorities share one UUID, so only the source generation tells them apart. A source
// is used up by a start that succeeds, not by one that is refused.
TEST(ConversationBridge, AStartAuthorityIsCheckedAndUsedOnce) {
  BridgeRig rig;
  auto& bridge = *rig.bridge;
  EXPECT_EQ(failureName(bridge.startConversation(authority(1, kGeneration - 1))), "invalidStartAuthority");
  ASSERT_EQ(failureName(bridge.startConversation(authority(1))), "none") << "a refused start consumed its source";
  // Source 2 is refused only because a conversation is active. It is not consumed, which is why
  // the last line can still start with it, whereas source 1 stays spent even after its
  // conversation has ended.
  EXPECT_EQ(failureName(bridge.startConversation(authority(2))), "sessionAlreadyActive");
  ASSERT_TRUE(bridge.stopExplicitly(ExplicitSessionControl::fnVoiceTurn).ended);
  EXPECT_EQ(failureName(bridge.startConversation(authority(1))), "startAuthorityReplayed");
  EXPECT_EQ(failureName(bridge.startConversation(authority(2))), "none");
}

TEST(ConversationBridge, ExhaustedIdentitiesPoisonTheBridgeAndRevokeItsGeneration) {
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t generation : {kGeneration, largest}) {
    SCOPED_TRACE(generation);
    BridgeRig rig(generation);
    // From here on each identity drawn is the same UUID. A start needs several distinct ones, so
    // it fails with identityExhausted instead of handing out a repeated value.
    rig.identities.stuck->store(true);
    const auto result = rig.bridge->startConversation(authority(1, generation));
    EXPECT_EQ(failureName(result), "identityExhausted");
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.snapshot.phase, Phase::poisoned);
    EXPECT_EQ(result.snapshot.poisonedReasonCode, "conversation_identity_exhausted");
    // The largest generation has no successor: nothing is revoked and the bridge reports it as it is.
    EXPECT_EQ(result.snapshot.authorityGeneration, generation == largest ? largest : generation + 1);
    EXPECT_EQ(failureName(rig.bridge->tick()), "poisoned:conversation_identity_exhausted");
    EXPECT_FALSE(rig.bridge->currentCaptureLease());
    // Without ADD_FAILURE a read that returned normally would go unnoticed, as the only other
    // check sits in the catch.
    try {
      (void)rig.bridge->historyForCurrentTurn(BoundedConversationTurnHandle{});
      ADD_FAILURE() << "a poisoned bridge answered a history read";
    } catch (BoundedConversationContextError error) {
      EXPECT_EQ(error, BoundedConversationContextError::noActiveSession);
    }
  }
}

TEST(ConversationBridge, ARejectedEventLeavesTheBridgeAsItWasAndAFailedOnePoisonsIt) {
  BridgeRig rig;
  const auto turn = rig.thinking();
  const auto before = rig.bridge->snapshot();
  // A clock that ran backwards makes the reducer reject the stop: the conversation is still there afterwards.
  rig.clock.ms->store(10);
  // The clock reads 10 while the state has already observed 1,000. Comparing whole snapshots shows
  // that a rejection changes nothing visible, so the conversation can go on once the clock is
  // ahead again.
  const auto rejected = rig.bridge->stopExplicitly(ExplicitSessionControl::fnVoiceTurn);
  EXPECT_EQ(failureName(rejected), "runtime:bounded_runtime_reducer_rejected");
  EXPECT_FALSE(rejected.ended);
  EXPECT_EQ(rejected.snapshot, before);
  rig.clock.ms->store(2'000);

  // Installed after thinking(), so the first capture was authorized normally. Only the next
  // capture loses its receipt, and a text answer asks for that capture within completeTurn itself.
  rig.app.editApply = [](const auto& request, auto& receipt) {
    if (std::holds_alternative<BoundedConversationAppEffect::StartStandardVoiceTurnCapture>(request.effect.value)) {
      receipt.reset();
    }
  };
  const auto failed = rig.bridge->completeTurn(text(turn));
  // The effect may or may not have happened when its receipt is missing, so the bridge cannot go
  // back as it does after a rejection. It ends the conversation and repeats this reason to later
  // calls.
  EXPECT_EQ(failureName(failed), "runtime:voice_turn_capture_authorize_unavailable");
  EXPECT_TRUE(failed.ended);
  EXPECT_FALSE(failed.nextCapture);
  EXPECT_EQ(failed.snapshot.phase, Phase::poisoned);
  EXPECT_EQ(failureName(rig.bridge->fnBargeIn()), "poisoned:voice_turn_capture_authorize_unavailable");
}

TEST(ConversationBridge, TheRuntimeFailureCodeFollowsItsCase) {
  using F = BoundedSessionRuntimeFailure;
  // Poisoned and recordingUnavailable pass their own code through, even an empty one. The two
  // effect cases append a suffix to the effect's name, and a reducer rejection gives one code that
  // leaves out which rejection it was.
  const struct {
    F failure;
    const char* code;
  } rows[] = {
      {F::poisoned(""), ""},
      {F::poisoned("x_y"), "x_y"},
      {F::recordingUnavailable("store_locked"), "store_locked"},
      {F::reducerRejected(BoundedSessionArbiter::Rejection::wrongSession), "bounded_runtime_reducer_rejected"},
      {F::effectUnavailable("voice_turn_commit"), "voice_turn_commit_unavailable"},
      {F::effectReceiptMismatch("voice_turn_commit"), "voice_turn_commit_receipt_mismatch"},
      {F::transactionInFlight(), "bounded_runtime_transaction_in_flight"},
      {F::playbackMuteUnavailable(), "playback_mute_unavailable"},
      {F::playbackMuteReceiptMismatch(), "playback_mute_receipt_mismatch"},
      {F::recordingDurabilityUnavailable(), "recording_durability_unavailable"},
      {F::recordingDurabilityProofInvalid(), "recording_durability_proof_invalid"},
  };
  for (const auto& row : rows) EXPECT_EQ(BoundedConversationAppBridge::runtimeFailureCode(row.failure), row.code);
  // Equality has to include the payload: two failures of the same kind with different reasons are
  // not the same failure.
  EXPECT_NE(BoundedConversationBridgeFailure::poisoned("a"), BoundedConversationBridgeFailure::poisoned("b"));
  EXPECT_NE(BoundedConversationBridgeFailure::runtimeFailure(F::effectUnavailable("a")),
            BoundedConversationBridgeFailure::runtimeFailure(F::effectUnavailable("b")));
}

// The rows stand on both sides of each limit: a lease of 128 bytes passes and 129 does not, a
// receipt of 256 passes and 257 does not, and a generation or time of 0 is refused.
TEST(ConversationBridge, ADrainReceiptIsBuiltOnlyFromUsableParts) {
  const std::string lease128(128, 'l');
  const std::string receipt256(256, 'r');
  const struct {
    std::string lease;
    std::uint64_t generation;
    std::uint64_t at;
    std::string receipt;
    bool built;
  } rows[] = {
      {" \n lease-1\t", 1, 1, "r", true},      {lease128, 1, 1, receipt256, true},
      {lease128 + "l", 1, 1, "r", false},      {"lease", 0, 1, "r", false},
      {"lease", 1, 0, "r", false},             {"lease", 1, 1, " \n", false},
      {"lease", 1, 1, receipt256 + "r", false}, {" ", 1, 1, "r", false},
  };
  for (const auto& row : rows) {
    const auto made = BoundedConversationPlaybackDrainReceipt::make(row.lease, row.generation, row.at, row.receipt);
    EXPECT_EQ(made.has_value(), row.built) << row.lease.size() << "/" << row.receipt.size();
  }
  // Both identifiers are stored trimmed, so a receipt with stray whitespace still compares equal
  // to the lease ID it belongs to.
  EXPECT_EQ(BoundedConversationPlaybackDrainReceipt::make(" \n lease-1\t", 1, 1, " r ")->leaseID(), "lease-1");
  EXPECT_EQ(BoundedConversationPlaybackDrainReceipt::make(" \n lease-1\t", 1, 1, " r ")->receiptID(), "r");
}

}  // namespace
}  // namespace roridud
