// A reply spoken while its answer still streams, through the real bridge and runtime with the application scripted:
// the early clause's first sample registers the logical playback, the sealed answer decides how it ends (its rest
// spoken, the whole answer spoken the standard way, text only, or a fail-closed stop after an exact mute), the
// history is sealed into the next turn's context, and the speech events that contradict the reply end it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ConversationHostDouble.hpp"
#include "base/async/SerialQueue.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded_bridge/BridgeTestSupport.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {
namespace conversation_semantic_playback_test {

using testing::pumpUntil;
using Phase = BoundedConversationBridgePhase;
using Outcome = BoundedConversationAppController::SpeechOutcome;
using Projection = BoundedConversationSemanticFinalProjection;
using Clause = BoundedConversationAppController::EarlyClause;

// These ids tie each speech report to the utterance it speaks of: the early clause, the rest of
// the answer, and the reply spoken the standard way. A report under one id says nothing about the
// others.
constexpr const char* kEarly = "semantic_r1_early_1";
constexpr const char* kRest = "semantic_r1_continuation";
constexpr const char* kLease = "response_r1";

// A conversation whose first turn was committed and waits for its answer.
struct Rig {
  // Tests drive this executor themselves through pumpUntil and runUntilIdle, so a test can look at
  // the state before work posted to main has run.
  ManualExecutor main;
  testing::ConversationHostDouble host{main};
  testing::CountingIdentities identities;
  testing::ManualClock clock;
  SerialQueue lane{"bounded-conversation-semantic"};
  // Members are built in declaration order, so host, main and lane must stand above the controller
  // that takes them. The bridge comes after it and is destroyed before it.
  std::shared_ptr<BoundedConversationAppController> controller = BoundedConversationAppController::make(host, main, lane);
  std::unique_ptr<BoundedConversationAppBridge> bridge;
  BoundedConversationTurnHandle turn;
  int continuationsSpoken = 0;

  // Drives the first turn up to the point where an answer is due: start the conversation, wait for
  // capture, feed audio until the controller commits, then wait for thinking. The checks are
  // EXPECT because ASSERT returns from its function, which GoogleTest does not support in a
  // constructor.
  Rig() {
    bridge = std::make_unique<BoundedConversationAppBridge>(testing::initialState(controller->authority()),
                                                            controller->ports(), identities.source(), clock.clock());
    controller->attachBridge(bridge.get());
    const TurnFinalResult final = testing::authoritativeFinal(host.turn);
    VoiceTurnSessionTransition start{AgentLoopOutcome::converse,
                                     AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
    EXPECT_TRUE(controller->projectConverseTransition(start, final, host.turn, PrivacyEffectPermit{3}));
    EXPECT_TRUE(pumpUntil(main, [&] { return controller->phase() == Phase::capturing; }));
    host.capture(48'000);
    for (int i = 0; i < 5; ++i) controller->consumeChunk(testing::conversationPCM(3'000));
    // Chunks at 0 after the five at 3'000 make the controller commit the turn. The loop stops as
    // soon as the commit is in flight, and the limit of eight keeps a commit that never comes from
    // hanging the test.
    for (int i = 0; i < 8 && !controller->commitInFlight(); ++i) controller->consumeChunk(testing::conversationPCM(0));
    EXPECT_TRUE(pumpUntil(main, [&] { return !controller->commitInFlight(); }));
    EXPECT_EQ(controller->phase(), Phase::thinking);
    // Kept as the handle of the answered turn: later calls pass it, and settle() compares against
    // it to recognise the next turn.
    turn = *controller->turn();
  }
  // Shutdown comes first, then an empty job waits behind whatever the serial lane already holds,
  // so no earlier job is still using the bridge when the members are destroyed.
  ~Rig() {
    controller->shutDown();
    lane.sync([] {});
  }

  void open() { ASSERT_EQ(controller->openSemanticPlayback(turn, "r1", kEarly, "what time is it"), Clause::speak); }
  // The early clause is heard and the bridge takes its logical playback.
  void earlyHeard() {
    controller->handleFirstSample(kEarly, host.now);
    // The speaking phase alone is not enough: the registration must also have landed, or a
    // script's next step would meet the bridge before it knows the playback.
    ASSERT_TRUE(pumpUntil(main, [&] { return controller->phase() == Phase::speaking && !voiceStarting(); }));
  }
  // Once the bridge has registered the playback this is false, even if the controller's in-flight
  // flag is still up.
  [[nodiscard]] bool voiceStarting() const { return controller->voiceStartInFlight() && !registered(); }
  [[nodiscard]] bool registered() const {
    return controller->semanticPlayback() && controller->semanticPlayback()->bridgeRegistered();
  }
  // Seals the answer and then records the same projection under the same reply id, in that order.
  // A refused seal returns false and records nothing. sealedSpeech is true in the rows that fall
  // back to the standard way, and a full fallback sealed without it is refused.
  bool seal(const Projection& projection, bool sealedSpeech = false) {
    std::optional<BoundedConversationAppController::PendingContinuation> rest;
    if (std::holds_alternative<Projection::Continuation>(projection.value)) {
      // Only a continuation brings something left to speak. The callback counts instead of
      // speaking, so a row can check both that the rest was asked for and that it was asked for
      // once.
      rest = BoundedConversationAppController::PendingContinuation{kRest, [this] { ++continuationsSpoken; }};
    }
    if (!controller->sealSemanticReply(turn, "r1", "It is noon.", projection, sealedSpeech, std::move(rest))) {
      return false;
    }
    controller->recordSemanticFinalProjection(projection, "r1");
    return true;
  }
  // The next turn listens with the exchange in its history, or the conversation ended.
  void settle() {
    // Capturing by itself would not prove progress, since the first turn captured too; the handle
    // must differ from the answered one. Idle is accepted here as well, and the caller checks
    // which of the two it got.
    ASSERT_TRUE(pumpUntil(main, [&] {
      return (controller->phase() == Phase::capturing && controller->turn() != turn) ||
             controller->phase() == Phase::idle;
    }));
    main.runUntilIdle();
  }
};

TEST(ConversationSemanticPlayback, TheSealedAnswerDecidesHowTheSpokenReplyEnds) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> script;
    Phase after;
    int continuations;
  } rows[] = {
      {"the rest is spoken after the heard beginning, then drained",
       [](Rig& rig) {
         rig.earlyHeard();
         ASSERT_TRUE(rig.seal(Projection::continuation(kRest)));
         EXPECT_EQ(rig.continuationsSpoken, 0) << "not before the beginning was heard to its end";
         // The beginning's end releases the rest: the count was still 0 after the seal and becomes
         // 1 only after this report.
         rig.controller->handleSpeechOutcome(kEarly, Outcome::spoken);
         ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.continuationsSpoken == 1; }));
         rig.controller->handleFirstSample(kRest, rig.host.now + 10);
         // The clock moves past the first sample before the end is reported: with the start at now
         // + 10, the end falls at now + 20.
         rig.host.now += 20;
         rig.controller->handleSpeechOutcome(kRest, Outcome::spoken);
       },
       Phase::capturing, 1},
      {"a beginning that said everything is drained at its end",
       [](Rig& rig) {
         rig.earlyHeard();
         rig.host.now += 5;
         // Here the end arrives before the seal, the reverse of the row above. The playback has to
         // remember it until the answer tells that nothing is left to say.
         rig.controller->handleSpeechOutcome(kEarly, Outcome::spoken);
         ASSERT_TRUE(rig.seal(Projection::alreadyComplete()));
       },
       Phase::capturing, 0},
      {"text only after the beginning was heard: muted exactly, then drained",
       [](Rig& rig) {
         rig.earlyHeard();
         // The double's proof of the mute, 50 after the first sample at now. Resetting it instead,
         // as a later row does, leaves the mute unproven and ends the conversation.
         rig.host.mutedAt = rig.host.now + 50;
         ASSERT_TRUE(rig.seal(Projection::textOnly()));
       },
       Phase::capturing, 0},
      {"text only before anything was heard completes the turn as text",
       [](Rig& rig) {
         ASSERT_TRUE(rig.seal(Projection::textOnly()));
         // No first sample was ever reported, so there is nothing to mute, and the late drop of
         // the clause must not end the conversation.
         rig.controller->handleSpeechOutcome(kEarly, Outcome::dropped);
       },
       Phase::capturing, 0},
      {"a full fallback before speech hands the reply to the standard way",
       [](Rig& rig) {
         // Dropped unheard and before the seal, the clause leaves the reply open, so the sealed
         // answer can still be spoken whole under kLease.
         rig.controller->handleSpeechOutcome(kEarly, Outcome::dropped);
         ASSERT_TRUE(rig.seal(Projection::fullFallback(kLease), true));
         EXPECT_FALSE(rig.controller->semanticPlayback());
         ASSERT_TRUE(rig.controller->pendingVoice());
         EXPECT_EQ(rig.controller->pendingVoice()->canonicalAssistantText, "It is noon.");
         rig.controller->handleFirstSample(kLease, rig.host.now + 10);
         rig.host.now += 20;
         rig.controller->handleSpeechOutcome(kLease, Outcome::spoken);
       },
       Phase::capturing, 0},
      {"a full fallback after the beginning was heard stops after an exact mute",
       [](Rig& rig) {
         rig.earlyHeard();
         rig.host.mutedAt = rig.host.now + 50;
         rig.host.playbackStoppedAt.reset();  // the exact mute left nothing playing
         ASSERT_TRUE(rig.seal(Projection::fullFallback(kLease), true));
       },
       Phase::idle, 0},
      {"an exact mute that cannot be proven stops the conversation",
       [](Rig& rig) {
         rig.earlyHeard();
         rig.host.mutedAt.reset();
         ASSERT_TRUE(rig.seal(Projection::textOnly()));
       },
       Phase::idle, 0},
      {"the beginning cut short after it was heard is not drained",
       [](Rig& rig) {
         rig.earlyHeard();
         ASSERT_TRUE(rig.seal(Projection::continuation(kRest)));
         // Set only now because sealing a continuation mutes nothing; it is the drop of a clause
         // already heard that calls for the mute.
         rig.host.mutedAt = rig.host.now + 50;
         rig.host.playbackStoppedAt.reset();  // the exact mute left nothing playing
         rig.controller->handleSpeechOutcome(kEarly, Outcome::dropped);
       },
       Phase::idle, 0},
      {"a final projection of another answer cancels the reply",
       [](Rig& rig) {
         rig.earlyHeard();
         rig.host.mutedAt = rig.host.now + 50;
         rig.host.playbackStoppedAt.reset();  // the exact mute left nothing playing
         // Recorded directly, without a seal, because the helper always uses "r1" and the
         // mismatched reply id is the point here.
         rig.controller->recordSemanticFinalProjection(Projection::alreadyComplete(), "r2");
       },
       Phase::idle, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.open();
    // One answer opens one playback: its second clause is not spoken.
    EXPECT_EQ(rig.controller->openSemanticPlayback(rig.turn, "r1", "semantic_r1_early_2", "what time is it"),
              Clause::drop);
    row.script(rig);
    rig.settle();
    EXPECT_EQ(rig.controller->phase(), row.after);
    EXPECT_EQ(rig.continuationsSpoken, row.continuations);
    EXPECT_FALSE(rig.controller->semanticPlayback());
    EXPECT_FALSE(rig.controller->pendingVoice());
    // The refused second clause did not count, nor does the standard reply of the fallback row
    // raise it to 2. It is 1 even where no first sample came.
    EXPECT_EQ(rig.controller->playbackGeneration(), 1u);
    if (row.after == Phase::capturing) {
      // The exchange is sealed into what the next turn hands the agent.
      EXPECT_EQ(rig.controller->historyTurn(), rig.controller->turn());
      ASSERT_EQ(rig.controller->history().size(), 2u);
      EXPECT_EQ(rig.controller->history()[0].text, "what time is it");
      EXPECT_EQ(rig.controller->history()[1].text, "It is noon.");
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty log.
      EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
    } else {
      EXPECT_EQ(rig.host.lastStatus(), "连续对话已结束");
      EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
      // Speech suspended for the exact mute goes on once the conversation has stopped.
      EXPECT_TRUE(pumpUntil(rig.main, [&] { return rig.host.calls.back() == "resumeSpeech"; }))
          << ::testing::PrintToString(rig.host.calls);
    }
  }
}

// The playback refuses what does not belong to it before it reaches the bridge.
TEST(ConversationSemanticPlayback, ReportsThatContradictTheReplyEndItClosed) {
  {
    SCOPED_TRACE("a clause of a turn that no longer thinks, or whose playback cannot be opened");
    Rig rig;
    // Differs from the current turn only in its capture token, which is enough for the clause to
    // be dropped without touching the conversation.
    BoundedConversationTurnHandle other = rig.turn;
    other.captureToken = testing::CountingIdentities::uuid(99);
    EXPECT_EQ(rig.controller->openSemanticPlayback(other, "r1", kEarly, "what time is it"), Clause::drop);
    // A reply id of 113 characters cannot open a playback. Unlike the plain drop before it, this
    // answer also ends the conversation, which is why settle() finds it idle with no generation
    // used.
    EXPECT_EQ(rig.controller->openSemanticPlayback(rig.turn, std::string(113, 'r'), kEarly, "what time is it"),
              Clause::dropAndStop);
    rig.settle();
    EXPECT_EQ(rig.controller->phase(), Phase::idle);
    EXPECT_EQ(rig.controller->playbackGeneration(), 0u);
  }
  {
    SCOPED_TRACE("a continuation the playback never asked for");
    Rig rig;
    rig.open();
    rig.earlyHeard();
    // Calls the controller directly because Rig::seal would pair the projection with kRest. The
    // seal accepts the mismatched id; the conflict takes effect once the beginning has ended, and
    // the callback must never run.
    ASSERT_TRUE(rig.controller->sealSemanticReply(
        rig.turn, "r1", "It is noon.", Projection::continuation(kRest), false,
        BoundedConversationAppController::PendingContinuation{"semantic_r1_other", [&] { ++rig.continuationsSpoken; }}));
    rig.controller->recordSemanticFinalProjection(Projection::continuation(kRest), "r1");
    rig.host.mutedAt = rig.host.now + 50;
    rig.controller->handleSpeechOutcome(kEarly, Outcome::spoken);
    rig.settle();
    EXPECT_EQ(rig.continuationsSpoken, 0);
    EXPECT_EQ(rig.controller->phase(), Phase::idle);
  }
  {
    SCOPED_TRACE("a sealed answer that lacks what its ending needs");
    Rig rig;
    rig.open();
    // A full fallback needs sealed speech, and false says there is none. The refusal itself ends
    // the conversation, with no further report from the test.
    EXPECT_FALSE(rig.controller->sealSemanticReply(rig.turn, "r1", "It is noon.", Projection::fullFallback(kLease),
                                                   false, std::nullopt));
    rig.settle();
    EXPECT_EQ(rig.controller->phase(), Phase::idle);
  }
}

// A barge-in cuts the reply being heard and the next turn listens: one still being registered with the bridge is
// waited for, so that the bridge knows the playback it mutes; the cut announcement's own end, which arrives while
// the mute is being proven, is not taken for the reply's.
TEST(ConversationSemanticPlayback, ABargeInCutsTheHeardReplyExactly) {
  for (const bool semantic : {true, false}) {
    SCOPED_TRACE(semantic ? "semantic, registration in flight" : "standard, outcome during the mute");
    Rig rig;
    const std::string correlation = semantic ? kEarly : kLease;
    if (semantic) {
      rig.open();
      // Main is not pumped between this report and the barge-in, so the registration is still in
      // flight when the cut is asked for.
      rig.controller->handleFirstSample(kEarly, rig.host.now);
      ASSERT_TRUE(rig.controller->voiceStartInFlight());
    } else {
      ASSERT_TRUE(rig.controller->beginStandardReply(rig.turn, "what time is it", "It is noon.", correlation));
      rig.controller->handleFirstSample(correlation, rig.host.now);
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::speaking; }));
    }
    // Runs inside the host's playback stop, so the dropped report reaches the controller while it
    // is still waiting for the mute. Taken for the reply's own end, it could stop the conversation
    // instead of letting the next turn listen.
    rig.host.duringPlaybackStop = [&] { rig.controller->handleSpeechOutcome(correlation, Outcome::dropped); };
    rig.controller->beginBargeIn();
    rig.settle();
    ASSERT_EQ(rig.controller->phase(), Phase::capturing) << rig.host.lastStatus();
    // The answered turn was the first, so generation 2 shows that exactly one new turn was opened.
    EXPECT_EQ(rig.controller->turn()->generation, 2u);
    EXPECT_FALSE(rig.controller->semanticPlayback());
    EXPECT_FALSE(rig.controller->pendingVoice());
    EXPECT_EQ(std::count(rig.host.calls.begin(), rig.host.calls.end(), "mute"), 1) << "muted exactly once";
    EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  }
}

}  // namespace conversation_semantic_playback_test
}  // namespace roridud
