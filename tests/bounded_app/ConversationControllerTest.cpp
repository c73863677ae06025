// A conversation through the real bridge and runtime with the application around it scripted: the start staged
// from a voice turn, three turns with the voice's end of speech committing each, a standard reply reported at its
// first sample and drain, a barge-in that mutes the reply exactly, and the pill's stop; then what a busy bridge
// must not do to a healthy conversation, and the refusals of a turn's capture and commit.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "ConversationHostDouble.hpp"
#include "RecordingHostDouble.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "base/Text.hpp"
#include "base/async/SerialQueue.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded_bridge/BridgeTestSupport.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {
namespace conversation_controller_test {

using testing::pumpUntil;
using Phase = BoundedConversationBridgePhase;
using Control = BoundedSessionArbiter::ExplicitSessionControl;

using testing::conversationPCM;

template <class Lane>
struct Rig {
  ManualExecutor main;
  testing::ConversationHostDouble host{main};
  testing::CountingIdentities identities;
  testing::ManualClock clock;
  Lane lane;
  std::shared_ptr<BoundedConversationAppController> controller = BoundedConversationAppController::make(host, main, lane);
  std::unique_ptr<BoundedConversationAppBridge> bridge;
  int replies = 0;

  template <class... Args>
  explicit Rig(Args&&... args) : lane(std::forward<Args>(args)...) {
    bridge = std::make_unique<BoundedConversationAppBridge>(testing::initialState(controller->authority()),
                                                            controller->ports(), identities.source(), clock.clock());
    controller->attachBridge(bridge.get());
  }
  ~Rig() {
    controller->shutDown();
    drainLane();
  }
  void drainLane() {
    if constexpr (std::is_same_v<Lane, SerialQueue>) {
      lane.sync([] {});
    } else {
      lane.join();
    }
  }

  TurnFinalResult final() const { return testing::authoritativeFinal(host.turn); }
  void startConversation() {
    VoiceTurnSessionTransition transition{AgentLoopOutcome::converse,
                                          AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
    ASSERT_TRUE(controller->projectConverseTransition(transition, final(), host.turn, PrivacyEffectPermit{3}));
    ASSERT_TRUE(pumpUntil(main, [&] { return controller->phase() == Phase::capturing; })) << host.lastStatus();
  }
  // Half a second of speech and then silence until the detector finds the end of speech and commits.
  void speakUntilCommitted(std::size_t capturedBytes = 48'000) {
    host.capture(capturedBytes);
    for (int i = 0; i < 5; ++i) controller->consumeChunk(conversationPCM(3'000));
    for (int i = 0; i < 8 && !controller->commitInFlight(); ++i) controller->consumeChunk(conversationPCM(0));
    ASSERT_TRUE(controller->commitInFlight());
    ASSERT_TRUE(pumpUntil(main, [&] { return !controller->commitInFlight(); }));
  }
  // The reply spoken in the standard way: its first sample completes the turn, its end drains it.
  void replySpoken() {
    const std::string correlation = "response_r" + std::to_string(++replies);
    ASSERT_TRUE(controller->beginStandardReply(*controller->turn(), "what time is it", "noon", correlation));
    controller->handleFirstSample(correlation, host.now);
    controller->handleSpeechOutcome(correlation, BoundedConversationAppController::SpeechOutcome::spoken);
    ASSERT_TRUE(pumpUntil(main, [&] { return !controller->pendingVoice(); }));
  }
};

TEST(ConversationController, ThreeTurnsWithABargeInAndThePillsStopRunThroughTheBridge) {
  Rig<SerialQueue> rig("bounded-conversation-test-lane");
  auto& c = *rig.controller;
  rig.startConversation();
  const auto first = *c.turn();
  EXPECT_EQ(rig.host.delivered, std::vector<TurnReference>{rig.host.turn});
  EXPECT_EQ(rig.host.gatewayTurns, std::vector{*BoundedConversationAppController::turnReference(first)});
  EXPECT_FALSE(c.pendingStart());
  EXPECT_FALSE(c.staged());
  EXPECT_EQ(rig.host.eventNames(), std::vector<std::string>{"session.started"});
  EXPECT_EQ(rig.host.lastStatus(), "连续对话正在听 · 右 Ctrl 可提交或抢话");
  EXPECT_TRUE(rig.host.pillShown);

  // Turn one: the end of speech commits, the reply is spoken and the next turn opens by itself.
  rig.speakUntilCommitted();
  EXPECT_EQ(c.phase(), Phase::thinking);
  ASSERT_EQ(rig.host.handedOff.size(), 1u);
  EXPECT_EQ(rig.host.handedOff[0].second, 48'000u);
  EXPECT_EQ(rig.host.lastStatus(), "连续对话正在理解…");
  rig.replySpoken();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::capturing; }));
  const auto second = *c.turn();
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(rig.host.activeTurn, BoundedConversationAppController::turnReference(second));
  EXPECT_EQ(c.historyTurn(), second);
  EXPECT_EQ(c.history().size(), 2u);
  EXPECT_EQ(rig.host.eventNames(), (std::vector<std::string>{"session.started", "session.turn.completed"}));

  // Turn two: the fn key barges into the reply; the playback is muted exactly and turn three listens.
  rig.speakUntilCommitted();
  const std::optional<std::string> correlation = "response_weather";
  ASSERT_TRUE(c.beginStandardReply(second, "and the weather", "sunny", correlation));
  c.handleFirstSample(*correlation, rig.host.now);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::speaking; }));
  c.beginBargeIn();
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::capturing; }));
  EXPECT_EQ(c.turn()->generation, 3u);
  EXPECT_FALSE(c.pendingVoice());
  EXPECT_EQ(std::count(rig.host.calls.begin(), rig.host.calls.end(), "mute"), 1);
  EXPECT_EQ(std::count(rig.host.calls.begin(), rig.host.calls.end(), "cancelVoiceTurn"), 1);
  // The muted reply's outcome arrives afterwards and reports nothing.
  c.handleSpeechOutcome(*correlation, BoundedConversationAppController::SpeechOutcome::dropped);
  rig.main.runUntilIdle();
  EXPECT_EQ(c.phase(), Phase::capturing);

  // The pill's stop ends the conversation.
  c.stopFromPill(text::uppercased(c.turn()->conversationID.lowercaseString()));
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
  rig.main.runUntilIdle();
  EXPECT_FALSE(c.turn());
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_FALSE(rig.host.capturing);
  EXPECT_EQ(rig.host.events.back(), (std::pair<std::string, std::string>{"session.stopped", "explicit_stop"}));
  EXPECT_EQ(rig.host.lastStatus(), "连续对话已结束");
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
}

// The key barges into a reply whose announcement reports (it ended as the barge-in revoked its voice, or played out,
// or it played its first sample) before the bridge's exact mute of it reaches the application: the report belongs to
// the reply the barge-in abandons. Taken as the reply's own, it asked the bridge to stop, to drain a playback it no
// longer has, or to complete the abandoned turn, behind the barge-in, and the turn the barge-in opened was ended
// (its microphone stopped) or failed closed.
TEST(ConversationController, AReplysReportDuringABargeInLeavesTheNextTurnListening) {
  using Outcome = BoundedConversationAppController::SpeechOutcome;
  struct Row {
    const char* name;
    bool heard;  // the reply's first sample was reported before the key
    std::optional<Outcome> outcome;  // nothing: its first sample arrives during the barge-in
  } rows[] = {{"failed as its voice was revoked", true, Outcome::failed},
              {"dropped", true, Outcome::dropped},
              {"delivery uncertain", true, Outcome::deliveryUncertain},
              {"played out", true, Outcome::spoken},
              {"its first sample", false, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig<SerialQueue> rig("bounded-conversation-barge-race");
    auto& c = *rig.controller;
    rig.startConversation();
    rig.speakUntilCommitted();
    const auto cut = *c.turn();
    const std::string correlation = "response_cut";
    ASSERT_TRUE(c.beginStandardReply(cut, "what time is it", "noon", correlation));
    if (row.heard) {
      c.handleFirstSample(correlation, rig.host.now);
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::speaking; }));
    }

    c.beginBargeIn();
    if (row.outcome) {
      c.handleSpeechOutcome(correlation, *row.outcome);
    } else {
      c.handleFirstSample(correlation, rig.host.now);
    }
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::capturing; })) << rig.host.lastStatus();
    // Whatever was asked of the bridge behind the barge-in has been answered and consumed.
    std::atomic<bool> behind = false;
    rig.lane.post([&] { behind = true; });
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return behind.load(); }));
    rig.main.runUntilIdle();
    EXPECT_EQ(c.phase(), Phase::capturing);
    EXPECT_EQ(c.turn() ? c.turn()->generation : 0, cut.generation + 1);
    EXPECT_TRUE(rig.host.capturing) << "the next turn's microphone was stopped";
    EXPECT_TRUE(rig.host.pillShown);
    EXPECT_FALSE(c.pendingVoice());
    EXPECT_EQ(rig.host.lastStatus(), "连续对话正在听 · 右 Ctrl 可提交或抢话");
    EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  }
}

// A start that cannot be staged yet (the authority being refreshed) keeps the transcript on the slip with a word to
// try again; once staged it starts, and a start beside the running conversation is refused as any other request.
TEST(ConversationController, AStartThatCannotBeStagedYetSaysToTryAgain) {
  Rig<SerialQueue> rig("bounded-conversation-test-lane");
  auto& c = *rig.controller;
  const VoiceTurnSessionTransition start{AgentLoopOutcome::converse,
                                         AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
  c.setAuthorityRefreshInFlight(true);
  EXPECT_TRUE(c.projectConverseTransition(start, testing::authoritativeFinal(rig.host.turn), rig.host.turn,
                                          PrivacyEffectPermit{3}));
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.host.slips, std::vector<std::string>{"连续对话权限仍在完成隐私边界同步；未启动，请重试"});
  EXPECT_EQ(c.phase(), Phase::idle);
  EXPECT_FALSE(c.pendingStart());
  c.setAuthorityRefreshInFlight(false);
  rig.startConversation();
  const TurnReference own = *BoundedConversationAppController::turnReference(*c.turn());
  EXPECT_FALSE(c.projectConverseTransition(start, testing::authoritativeFinal(own), own, PrivacyEffectPermit{3}));
  EXPECT_EQ(rig.host.slips.size(), 1U);
}

// A start the bridge cannot finish (here the engine never proves a fresh capture) settles the asking turn as
// aborted, gives the staged capture up and tells the user last why nothing is listening.
TEST(ConversationController, AStartThatCannotBeFinishedSaysTheMicrophoneOrReceiptMoved) {
  Rig<SerialQueue> rig("bounded-conversation-test-lane");
  auto& c = *rig.controller;
  rig.host.startAnswer = BoundedConversationAppHost::EngineStart::failed;
  const VoiceTurnSessionTransition start{AgentLoopOutcome::converse,
                                         AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
  ASSERT_TRUE(c.projectConverseTransition(start, rig.final(), rig.host.turn, PrivacyEffectPermit{3}));
  ASSERT_TRUE(pumpUntil(rig.main, [&] {
    return !c.pendingStart() && !c.staged() && rig.host.lastStatus() == "连续对话未启动：物理麦克风或隐私回执已变化，请重试";
  })) << rig.host.lastStatus();
  EXPECT_EQ(rig.host.aborted, std::vector<TurnReference>{rig.host.turn});
  EXPECT_EQ(rig.host.statuses.back().first, AppState::error);
  EXPECT_FALSE(c.turn());
}

// An end is the running conversation's only when its own turn asks it, naming this conversation or none: another
// conversation's id, or a turn that is not the conversation's, is refused (to the slip) and the conversation keeps
// listening. An accepted end settles the turn as delivered before the bridge is asked.
TEST(ConversationController, OnlyTheConversationsOwnTurnEndsIt) {
  const auto end = [](std::optional<std::string> named) {
    return VoiceTurnSessionTransition{AgentLoopOutcome::converse,
                                      AgentLoopSessionTransition{AgentLoopSessionAction::end, std::move(named)}};
  };
  {
    Rig<SerialQueue> rig("bounded-conversation-test-lane");
    auto& c = *rig.controller;
    rig.startConversation();
    const TurnReference own = *BoundedConversationAppController::turnReference(*c.turn());
    const std::string id = c.turn()->conversationID.lowercaseString();
    const std::size_t settled = rig.host.delivered.size();
    const struct {
      const char* name;
      std::optional<std::string> named;
      TurnReference asking;
    } refused[] = {
        {"another conversation", Uuid::random().lowercaseString(), own},
        {"another turn", id, rig.host.turn},
        {"another turn naming none", std::nullopt, rig.host.turn},
    };
    for (const auto& row : refused) {
      SCOPED_TRACE(row.name);
      EXPECT_FALSE(c.projectConverseTransition(end(row.named), testing::authoritativeFinal(row.asking), row.asking,
                                               PrivacyEffectPermit{3}));
      rig.main.runUntilIdle();
      EXPECT_EQ(c.phase(), Phase::capturing);
      EXPECT_EQ(rig.host.delivered.size(), settled);
    }
  }
  const struct {
    const char* name;
    bool namesThisOne;
    bool soundReceipt;
  } accepted[] = {{"naming none", false, true}, {"naming this one in capitals", true, true},
                  {"a transcript that could not start one", false, false}};
  for (const auto& row : accepted) {
    SCOPED_TRACE(row.name);
    Rig<SerialQueue> rig("bounded-conversation-test-lane");
    auto& c = *rig.controller;
    rig.startConversation();
    const TurnReference own = *BoundedConversationAppController::turnReference(*c.turn());
    const std::optional<std::string> named =
        row.namesThisOne ? std::optional(text::uppercased(c.turn()->conversationID.lowercaseString())) : std::nullopt;
    TurnFinalResult final = testing::authoritativeFinal(own);
    if (!row.soundReceipt) final.degraded = true;
    const std::size_t settled = rig.host.delivered.size();
    EXPECT_TRUE(c.projectConverseTransition(end(named), final, own, PrivacyEffectPermit{3}));
    ASSERT_EQ(rig.host.delivered.size(), settled + 1) << "settled before the bridge is asked";
    EXPECT_EQ(rig.host.delivered.back(), own);
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
    EXPECT_EQ(rig.host.delivered.size(), settled + 1);
  }
}

// The bridge is held in the middle of a commit (its engine stop not answered): whatever else asks it meanwhile is
// refused as busy, and that refusal must leave the conversation, its status and its pill alone.
TEST(ConversationController, ABusyBridgeLeavesAHealthyConversationAsItWas) {
  struct Row {
    const char* name;
    int releaseAfterRetries;  // 0: never, the stop gives up
    Phase phaseAfterRelease;
  } rows[] = {{"the pill's stop is taken once the bridge is free", 3, Phase::idle},
              {"the pill's stop gives up after 21 requests", 0, Phase::thinking}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig<testing::ThreadPerJobExecutor> rig;
    auto& c = *rig.controller;
    rig.startConversation();
    const auto statuses = rig.host.statuses.size();
    rig.host.holdStops = true;
    rig.host.capture(48'000);
    for (int i = 0; i < 5; ++i) c.consumeChunk(conversationPCM(3'000));
    for (int i = 0; i < 8 && !c.commitInFlight(); ++i) c.consumeChunk(conversationPCM(0));
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return !rig.host.heldStops.empty(); }));
    const auto heldStatuses = rig.host.statuses.size();

    // Two ticks while the bridge is busy: one reaches it, and its refusal changes nothing.
    const int posted = rig.lane.posted();
    c.tick();
    c.tick();
    EXPECT_EQ(rig.lane.posted(), posted + 1);
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return !c.tickInFlight(); }));
    EXPECT_EQ(c.phase(), Phase::capturing);
    EXPECT_TRUE(c.turn());
    EXPECT_TRUE(rig.host.pillShown);
    EXPECT_EQ(rig.host.statuses.size(), heldStatuses);

    if (row.releaseAfterRetries > 0) {
      rig.host.onAfter = [&, at = row.releaseAfterRetries](int n) {
        if (n == at) rig.host.releaseStops();
      };
    }
    c.stopFromPill(c.turn()->conversationID.lowercaseString());
    if (row.releaseAfterRetries > 0) {
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::idle; }));
      EXPECT_EQ(rig.host.lastStatus(), "连续对话已结束");
    } else {
      // Every job but the held commit has returned, and its answer is consumed.
      ASSERT_TRUE(pumpUntil(rig.main, [&] {
        return rig.host.afterCalls == 20 && rig.lane.finished() == rig.lane.posted() - 1;
      }));
      rig.main.runUntilIdle();
      EXPECT_EQ(rig.host.afterCalls, 20) << "21 requests in all";
      EXPECT_EQ(c.phase(), Phase::capturing) << "the last busy answer was consumed without a teardown";
      EXPECT_EQ(rig.host.statuses.size(), heldStatuses);
      rig.host.releaseStops();
      ASSERT_TRUE(pumpUntil(rig.main, [&] { return !c.commitInFlight() && c.phase() == row.phaseAfterRelease; }));
    }
    EXPECT_GT(rig.host.statuses.size(), statuses);
    EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  }
}

TEST(ConversationController, ATurnsCaptureStartThatCannotBeProvenAnswersFalse) {
  struct Case {
    const char* name;
    std::function<void(testing::ConversationHostDouble&, BoundedConversationTurnHandle&)> edit;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"generation 0", [](auto&, auto& h) { h.generation = 0; }, {}},
      {"generation beyond 32 bits", [](auto&, auto& h) { h.generation = 4'294'967'296ull; }, {}},
      {"manual capture pending", [](auto& host, auto&) { host.manualPending = true; }, {}},
      {"screen locked", [](auto& host, auto&) { host.blocked = true; }, {}},
      {"playback never proven muted", [](auto& host, auto&) { host.mutedAt.reset(); }, {"suspend", "resumeSpeech"}},
      {"engine start failed", [](auto& host, auto&) { host.startAnswer = BoundedConversationAppHost::EngineStart::failed; },
       {"suspend", "start", "cancelPreparation", "resumeSpeech"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ManualExecutor main;
    testing::ConversationHostDouble host(main);
    SerialQueue lane("bounded-conversation-refusals");
    auto controller = BoundedConversationAppController::make(host, main, lane);
    ASSERT_TRUE(controller->beginPendingStart(host.turn, PrivacyEffectPermit{3}));
    BoundedConversationTurnHandle handle{testing::CountingIdentities::uuid(7), testing::CountingIdentities::uuid(8), 1,
                                         testing::CountingIdentities::uuid(9)};
    row.edit(host, handle);
    std::optional<bool> answer;
    controller->startCapture(handle, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(pumpUntil(main, [&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_FALSE(controller->turn());
    EXPECT_FALSE(controller->staged());
    EXPECT_FALSE(host.generation);
  }
}

TEST(ConversationController, ACommitOfAtMostAThirdOfASecondSendsNothing) {
  for (const auto& [bytes, committed] : {std::pair<std::size_t, bool>{16'800, false}, {16'802, true}}) {
    SCOPED_TRACE(bytes);
    Rig<SerialQueue> rig("bounded-conversation-commit");
    rig.startConversation();
    rig.speakUntilCommitted(bytes);
    EXPECT_EQ(rig.host.handedOff.size(), committed ? 1u : 0u);
    // A commit the application refused fails the bridge closed, and the conversation stops.
    EXPECT_EQ(rig.controller->phase(), committed ? Phase::thinking : Phase::idle);
    EXPECT_EQ(rig.controller->turn().has_value(), committed);
    EXPECT_EQ(rig.host.pillShown, committed);
  }
}

// How a reply reached the user decides what follows: a reply shown as text or spoken to its end opens the next turn;
// one that was not heard to its end stops the conversation (after its first sample's turn completion).
TEST(ConversationController, AReplysEndDecidesWhetherTheNextTurnOpens) {
  using Outcome = BoundedConversationAppController::SpeechOutcome;
  struct Row {
    const char* name;
    std::optional<Outcome> spoken;  // nothing: shown as text only
    Phase after;
  } rows[] = {{"text only", std::nullopt, Phase::capturing},
              {"spoken", Outcome::spoken, Phase::capturing},
              {"deferred", Outcome::deferred, Phase::idle},
              {"delivery uncertain", Outcome::deliveryUncertain, Phase::idle}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig<SerialQueue> rig("bounded-conversation-replies");
    auto& c = *rig.controller;
    rig.startConversation();
    rig.speakUntilCommitted();
    const auto first = *c.turn();
    const std::optional<std::string> correlation =
        row.spoken ? std::optional<std::string>("response_r1") : std::nullopt;
    ASSERT_TRUE(c.beginStandardReply(first, "what time is it", "noon", correlation));
    if (row.spoken) {
      c.handleFirstSample(*correlation, 0);
      EXPECT_FALSE(c.voiceStartInFlight()) << "a first sample at time 0 reports nothing";
      c.handleFirstSample(*correlation, rig.host.now);
      c.handleFirstSample(*correlation, rig.host.now + 1);
      c.handleSpeechOutcome("response_other", *row.spoken);
      c.handleSpeechOutcome(*correlation, *row.spoken);
    }
    ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == row.after && !c.pendingVoice() && c.turn() != first; }));
    rig.main.runUntilIdle();
    EXPECT_EQ(c.phase(), row.after);
    EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
  }
}

// A failure tears a running conversation down: with no end-of-session effect to come, the gateway turn its live turn
// holds is settled here, or it would hold off the next dictation.
TEST(ConversationController, AFailureEndsTheLiveTurnsGatewayTurnWithTheConversation) {
  Rig<SerialQueue> rig("bounded-conversation-failure");
  auto& c = *rig.controller;
  rig.startConversation();
  const auto live = *BoundedConversationAppController::turnReference(*c.turn());
  ASSERT_EQ(rig.host.activeTurn, live);
  BoundedConversationBridgeResult failed;
  failed.snapshot = rig.bridge->snapshot();
  failed.failure = BoundedConversationBridgeFailure::of(BoundedConversationBridgeFailure::Kind::phaseMismatch);
  c.consume(failed);
  EXPECT_EQ(c.phase(), Phase::idle);
  EXPECT_FALSE(c.turn());
  EXPECT_FALSE(rig.host.activeTurn);
  EXPECT_EQ(rig.host.aborted, std::vector<TurnReference>{live});
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_EQ(rig.host.lastStatus(), "连续对话已安全停止");
  ASSERT_EQ(rig.host.logs.size(), 1u);
  EXPECT_EQ(rig.host.logs[0], "有界对话 fail-closed：phaseMismatch");
}

TEST(ConversationController, ACommitWithoutSpeechStopsTheConversationInstead) {
  Rig<SerialQueue> rig("bounded-conversation-silence");
  rig.startConversation();
  // Thirty seconds of silence reset the detector without committing.
  for (int i = 0; i < 301; ++i) rig.controller->consumeChunk(conversationPCM(0));
  EXPECT_FALSE(rig.controller->commitInFlight());
  EXPECT_EQ(rig.controller->phase(), Phase::capturing);
  rig.controller->requestCommit(rig.host.now);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return rig.controller->phase() == Phase::idle; }));
  EXPECT_TRUE(rig.host.handedOff.empty());
  EXPECT_EQ(rig.host.lastStatus(), "连续对话已结束");
}

// A screen lock ends the conversation while its reply is heard; the reply's cut-off announcement then asks the
// bridge to stop a session that is already over. That answer is no failure of the conversation: the status says
// it ended, and nothing is logged as failed closed.
TEST(ConversationController, AStopThatArrivesAfterTheSessionEndedIsNoFailure) {
  Rig<SerialQueue> rig("bounded-conversation-late-stop");
  auto& c = *rig.controller;
  rig.startConversation();
  rig.speakUntilCommitted();
  const std::string correlation = "response_locked";
  ASSERT_TRUE(c.beginStandardReply(*c.turn(), "what time is it", "noon", correlation));
  c.handleFirstSample(correlation, rig.host.now);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return c.phase() == Phase::speaking; }));

  bool boundaryDone = false;
  c.applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason::screenLocked, [&] { boundaryDone = true; });
  c.handleSpeechOutcome(correlation, BoundedConversationAppController::SpeechOutcome::dropped);
  ASSERT_TRUE(pumpUntil(rig.main, [&] { return boundaryDone && !c.pendingVoice(); }));
  rig.drainLane();
  rig.main.runUntilIdle();
  EXPECT_EQ(c.phase(), Phase::idle);
  EXPECT_FALSE(rig.host.pillShown);
  EXPECT_EQ(rig.host.lastStatus(), "连续对话已结束");
  EXPECT_TRUE(rig.host.logs.empty()) << rig.host.logs.front();
}

}  // namespace conversation_controller_test
}  // namespace roridud
