#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SpokenAnswerFixture.hpp"
#include "base/async/ManualExecutor.hpp"
#include "semanticspeech/SemanticResponseSession.hpp"
#include "spokenanswer/SemanticSpeechAnnouncements.hpp"
#include "voiceturn/VoiceTurnRoundBuilder.hpp"

namespace roridud::spoken_answer_test {
namespace {

using StateCalls = std::vector<std::string>;
const std::string kSpeaking = std::string("speaking ") + std::string(UnifiedResponseProjection::kSpeakingShort);
const std::string kShownLine = std::string("idle ") + std::string(UnifiedResponseProjection::kShownOnly);

// A turn's answer streamed through a real semantic session (the application's hooks answer from the fixture, on a
// manual main executor), then sealed and planned by the projection, which waits for the early clause's playback.
struct StreamedAnswer {
  StreamedAnswer() {
    f.projection.bindSemanticWait(main, f.clock);
    f.onContinuation = [this](const SemanticSealedSpeechProjection& continuation, PrivacyEffectPermit) {
      continuations.push_back(continuation.text);
    };
  }

  void stream(const std::vector<std::string>& deltas) {
    drive(session->acceptPlan(plan, request));
    for (const auto& delta : deltas) {
      streamed += delta;
      drive(session->acceptDelta(builder.delta(delta), request));
    }
  }
  // The final carries `text` (what the gateway sealed); the answer is projected as the application projects it.
  void project(std::optional<std::string> text = std::nullopt) {
    const std::string sealed = text.value_or(streamed);
    VoiceTurnResponse response = f.answer(sealed);
    response.requestedSurface = AgentLoopRequestedSurface::voice;
    response.budgetEndsAtNanoseconds = budgetEndsAt;
    response.semanticResponseCompletion =
        session->completion(builder.final(AgentLoopFinalStatus::completed, sealed));
    f.project(response);
    main.runUntilIdle();
  }
  void drive(Task<void> task) {
    spawn<void>(main, std::move(task), [](Outcome<void>) {});
    main.runUntilIdle();
  }
  SemanticEarlyPlaybackTracker& tracker() { return *early.at(0).playbackTracker; }

  SpokenAnswerFixture f;
  ManualExecutor main;
  AgentLoopRequest request{
      AgentLoopIdentity(kTurn.idString(), kTurn.idString(), static_cast<std::uint64_t>(kTurn.generation), 0,
                        "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"),
      30'000, AgentLoopAuthoritativeTranscript("What is two plus two?", "en", AgentLoopTranscriptSource::streaming),
      AgentLoopContext(f.fence.currentPermit()->epoch, {}, {}, std::nullopt,
                       AgentLoopResponseMode::automatic, std::nullopt, {}, *AgentLoopValidation::capabilityDigest({}),
                       {}),
      {}};
  voice_turn_test::RoundBuilder builder{request, voice_turn_test::planJSON()};
  AgentLoopTurnPlanEvent plan = builder.plan();
  std::vector<SemanticEarlySpeechProjection> early;
  std::vector<std::string> continuations;
  std::string streamed;
  // When the turn's budget ends on the fixture's clock; none: only the speech watchdog bounds the wait.
  std::optional<std::uint64_t> budgetEndsAt;
  std::shared_ptr<SemanticResponseSession> session = std::make_shared<SemanticResponseSession>(
      main, SemanticAgentLoopRuntimeHooks{
                [this](const AgentLoopRequest&, const std::string&) {
                  return std::optional(SemanticResponseRuntimeSnapshot{f.mode, f.fence.currentPermit()->epoch,
                                                                       ResponseSensitivity::personal,
                                                                       f.environmentOf(f.route), f.voice()});
                },
                [this](SemanticEarlySpeechProjection projection) { early.push_back(std::move(projection)); }});
};

void hear(SemanticEarlyPlaybackTracker& t, bool toTheEnd) {
  ASSERT_TRUE(t.bindAttempt("semantic_a_early_1", "speech-dynamic:1", 1, false));
  ASSERT_TRUE(t.recordFirstAudible("speech-dynamic:1", 10));
  if (toTheEnd) {
    ASSERT_TRUE(t.recordSpoken("speech-dynamic:1", 20));
  } else {
    ASSERT_TRUE(t.recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason::bargeIn, PlaybackMuteReceipt{1, 15}));
  }
}

struct PlaybackCase {
  const char* name;
  std::vector<std::string> deltas;
  std::function<void(StreamedAnswer&)> playback;
  // What the sealed speech port was handed, what was queued as the rest, whether the slip shows the answer.
  std::vector<std::string> sealedSpeech;
  std::vector<std::string> rest;
  bool shown;
  StateCalls calls;
};

TEST(SemanticEarlySpeechTest, TheSealedAnswerSaysOnlyWhatTheEarlyClauseDidNot) {
  const std::string full = "Two plus two is four. Four is even.";
  const PlaybackCase cases[] = {
      {"heard to the end", {"Two plus two is four. ", "Four is even."}, [](auto& a) { hear(a.tracker(), true); }, {},
       {" Four is even."}, false, {"ledger cancel", kSpeaking, "settle delivered"}},
      {"heard, and it was the whole answer", {"Two plus two is four. "}, [](auto& a) { hear(a.tracker(), true); }, {},
       {}, false, {"ledger cancel", kSpeaking, "settle delivered", "idle after speech"}},
      {"cut off by a key press", {"Two plus two is four. ", "Four is even."},
       [](auto& a) { hear(a.tracker(), false); }, {}, {}, true, {"ledger cancel", kShownLine, "settle delivered"}},
      {"never admitted by the player", {"Two plus two is four. ", "Four is even."},
       [](auto& a) {
         ASSERT_TRUE(a.tracker().recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt));
       },
       {full}, {}, false, {"ledger cancel", kSpeaking, "settle delivered"}},
      // Neither admitted nor revoked: the wait ends with the watchdog, in virtual time, and says nothing more.
      {"never ends", {"Two plus two is four. ", "Four is even."},
       [](auto& a) {
         a.f.clock.advance(std::chrono::seconds(89));
         a.main.runUntilIdle();
         ASSERT_TRUE(a.f.host.calls.empty());
         a.f.clock.advance(std::chrono::seconds(1));
       },
       {}, {}, true, {"ledger cancel", kShownLine, "settle delivered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedAnswer a;
    a.stream(c.deltas);
    ASSERT_EQ(a.early.size(), 1U);
    EXPECT_EQ(a.early[0].exactCanonicalPrefix, "Two plus two is four.");
    a.project();
    // Nothing is decided while the early clause may still be playing.
    EXPECT_TRUE(a.f.host.calls.empty());
    c.playback(a);
    a.main.runUntilIdle();
    std::vector<std::string> sealed;
    for (const auto& projection : a.f.spoken) sealed.push_back(*projection.text());
    EXPECT_EQ(sealed, c.sealedSpeech);
    EXPECT_EQ(a.continuations, c.rest);
    EXPECT_EQ(a.f.slip->presented.size(), c.shown ? 1U : 0U);
    EXPECT_EQ(a.f.host.calls, c.calls);
    EXPECT_EQ(a.f.ports.retained.size(), 1U) << "the answer is kept whatever was heard";
  }
}

// In a bounded conversation whose playback holds the answer, what was heard of the early clause becomes how the
// sealed answer ends that playback; the rest is the conversation's to speak when its playback allows.
TEST(SemanticEarlySpeechTest, AConversationsPlaybackLearnsHowTheSealedAnswerEndsIt) {
  using Final = BoundedConversationSemanticFinalProjection;
  struct Row {
    const char* name;
    std::vector<std::string> deltas;
    std::function<void(StreamedAnswer&)> playback;
    std::function<Final(const std::string&)> final;
    std::string sealed;  // what the conversation was told before the delivery
    bool shown;
  } rows[] = {
      {"heard to the end", {"Two plus two is four. ", "Four is even."}, [](auto& a) { hear(a.tracker(), true); },
       [](const std::string& id) { return Final::continuation("semantic_" + id + "_continuation"); },
       "reply sealed rest Four is even.", false},
      {"heard, and it was the whole answer", {"Two plus two is four. "}, [](auto& a) { hear(a.tracker(), true); },
       [](const std::string&) { return Final::alreadyComplete(); }, "reply sealed", false},
      {"cut off by a key press", {"Two plus two is four. ", "Four is even."},
       [](auto& a) { hear(a.tracker(), false); }, [](const std::string&) { return Final::textOnly(); },
       "reply sealed", true},
      {"never admitted by the player", {"Two plus two is four. ", "Four is even."},
       [](auto& a) {
         ASSERT_TRUE(a.tracker().recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt));
       },
       [](const std::string& id) { return Final::fullFallback("response_" + id); }, "reply sealed with speech", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamedAnswer a;
    const BoundedConversationTurnHandle handle{*Uuid::parse("00000000-0000-4000-8000-0000000000c1"), kTurn.id,
                                               kTurn.generation, *Uuid::parse("00000000-0000-4000-8000-0000000000c2")};
    a.f.host.conversation = handle;
    a.f.host.semanticPlayback = true;
    a.stream(row.deltas);
    a.f.converse(handle);
    a.project();
    row.playback(a);
    a.main.runUntilIdle();
    ASSERT_EQ(a.f.host.finalProjections.size(), 1U);
    const std::string responseID = a.early.at(0).responseID;
    EXPECT_EQ(a.f.host.finalProjections[0], row.final(responseID));
    EXPECT_EQ(a.f.host.calls.front(), row.sealed);
    EXPECT_TRUE(a.continuations.empty()) << "the rest waits for the conversation's playback";
    EXPECT_EQ(a.f.slip->presented.size(), row.shown ? 1U : 0U);
    EXPECT_EQ(a.f.host.calls.back(), "settle delivered");
  }
}

// An early clause whose playback never ends holds the answer no longer than what is left of the turn's budget.
TEST(SemanticEarlySpeechTest, TheWaitForTheEarlyClauseEndsWithTheTurnsBudget) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    seconds left;  // of the turn's budget when the answer is projected
    seconds decidedAfter;
  } cases[] = {{"25 s left", seconds(25), seconds(25)}, {"spent", seconds(-3), seconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedAnswer a;
    a.stream({"Two plus two is four. ", "Four is even."});
    ASSERT_EQ(a.early.size(), 1U);
    a.budgetEndsAt = static_cast<std::uint64_t>((a.f.clock.uptime() + c.left).count());
    a.project();
    if (c.decidedAfter > seconds(0)) {
      a.f.clock.advance(c.decidedAfter - seconds(1));
      a.main.runUntilIdle();
      EXPECT_TRUE(a.f.host.calls.empty());
      a.f.clock.advance(seconds(1));
    } else {
      a.f.clock.advance(seconds(0));
    }
    a.main.runUntilIdle();
    EXPECT_EQ(a.f.host.calls, (StateCalls{"ledger cancel", kShownLine, "settle delivered"}));
    EXPECT_EQ(a.f.slip->presented.size(), 1U);
    EXPECT_TRUE(a.continuations.empty());
  }
}

// The gateway's final says something else than what was streamed and partly spoken: nothing more is said, and the
// sealed answer is shown.
TEST(SemanticEarlySpeechTest, AFinalThatDisagreesWithTheEarlyClauseIsShownNotSpoken) {
  StreamedAnswer a;
  a.stream({"Two plus two is four. ", "Four is even."});
  ASSERT_EQ(a.early.size(), 1U);
  a.project("Two plus two is five. Five is odd.");
  EXPECT_TRUE(a.f.spoken.empty());
  EXPECT_TRUE(a.continuations.empty());
  ASSERT_EQ(a.f.slip->presented.size(), 1U);
  EXPECT_EQ(a.f.slip->presented[0].envelope.canonicalText(), "Two plus two is five. Five is odd.");
  EXPECT_EQ(a.f.host.calls, (StateCalls{"ledger cancel", kShownLine, "settle delivered"}));
  EXPECT_EQ(a.tracker().terminal(), std::optional<SemanticEarlyPlaybackTerminal>(SemanticResponseStreamRevocation::finalMismatch));
}

// The route moved while the early clause played: what was not yet heard is not said on the new route, however the
// clause ended; the answer is shown instead.
TEST(SemanticEarlySpeechTest, AnAnswerWhoseRouteMovedWhileItsClausePlayedIsShownNotContinued) {
  const struct {
    const char* name;
    std::vector<std::string> deltas;
  } rows[] = {{"a rest left to say", {"Two plus two is four. ", "Four is even."}},
              {"the clause was the whole answer", {"Two plus two is four. "}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamedAnswer a;
    a.stream(row.deltas);
    ASSERT_EQ(a.early.size(), 1U);
    a.project();
    hear(a.tracker(), true);
    a.f.gateRouteGeneration = 5;
    a.main.runUntilIdle();
    EXPECT_TRUE(a.f.spoken.empty());
    EXPECT_TRUE(a.continuations.empty());
    EXPECT_EQ(a.f.slip->presented.size(), 1U);
    EXPECT_EQ(a.f.host.calls, (StateCalls{"ledger cancel", kShownLine, "settle delivered"}));
  }
}

// What the speech queue is handed: the clause's or the rest's speakable text under an authority that answers for
// exactly that text, and nothing for a bounded conversation's clause, whose answer then speaks no more early.
TEST(SemanticEarlySpeechTest, ClausesAndTheRestAreQueuedWithTheirAuthorityUnderTheirCorrelation) {
  StreamedAnswer a;
  a.stream({"Two plus two is four. ", "Four is even."});
  ASSERT_EQ(a.early.size(), 1U);
  std::vector<SpeechAnnouncement> queued;
  // Each clause heard is related to its response's first-talk sample, which the sealed answer registers.
  struct Relations final : SpeechPerformanceRecording {
    void registerSample(std::string_view, Pending) override {}
    void firstPlayedSample(const std::string&, std::uint64_t) override {}
    void cancel(const std::string&) override {}
    void relate(const std::string& played, const std::string& sample) override {
      related.push_back(played + " -> " + sample);
    }
    void recordBargeIn(const std::string&, std::uint64_t, std::uint64_t) override {}
    std::vector<std::string> related;
  } relations;
  SemanticSpeechAnnouncements announcements(SemanticSpeechAnnouncements::Dependencies{
      [&queued](SpeechAnnouncement announcement) { queued.push_back(std::move(announcement)); },
      [&a](const std::string&, const ResolvedVoiceSnapshot& voice, PrivacyEffectPermit permit) {
        return std::optional(SemanticSpeechRuntimeState{a.f.mode, permit.epoch, a.f.environmentOf(a.f.route), voice});
      },
      {},
      &relations});
  const PrivacyEffectPermit permit = *a.f.fence.currentPermit();
  SemanticEarlySpeechProjection third = a.early[0];
  third.clauseSequence = 3;
  announcements.projectSemanticEarlySpeech(third, "What is two plus two?", kTurn, std::nullopt, permit);
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].correlationID, "semantic_" + third.responseID + "_early_3");
  EXPECT_EQ(queued[0].priority, SpeechQueuePriority::interaction);
  ASSERT_NE(queued[0].semanticResponseAuthority, nullptr);
  EXPECT_EQ(queued[0].semanticResponseAuthority->earlyPlaybackTracker(), third.playbackTracker.get());
  EXPECT_TRUE(queued[0].semanticResponseAuthority->authorizes(queued[0].text, a.f.voice()));

  a.project();
  hear(a.tracker(), true);
  a.main.runUntilIdle();
  ASSERT_EQ(a.continuations, std::vector<std::string>{" Four is even."});
  // The rest as the projection hands it over, queued in its speakable form.
  announcements.projectSemanticContinuation(
      SemanticSealedSpeechProjection{a.f.ports.retained.at(0).envelope, SemanticSealedSpeechKind::fullContinuation,
                                     " Four is even.", "Two plus two is four.", "en", a.f.voice(), a.early[0].authority},
      permit);
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[1].correlationID, "semantic_" + third.responseID + "_continuation");
  EXPECT_EQ(queued[1].text, "Four is even.");
  EXPECT_EQ(queued[1].semanticResponseAuthority->earlyPlaybackTracker(), nullptr);
  EXPECT_TRUE(queued[1].semanticResponseAuthority->authorizes(queued[1].text, a.f.voice()));
  EXPECT_TRUE(announcements.continuationEnded(queued[1].correlationID));
  const std::string response = "response_" + third.responseID;
  EXPECT_EQ(relations.related, (std::vector<std::string>{queued[0].correlationID + " -> " + response,
                                                         queued[1].correlationID + " -> " + response}));

  BoundedConversationTurnHandle conversation;
  conversation.generation = 1;
  announcements.projectSemanticEarlySpeech(third, "What is two plus two?", kTurn, conversation, permit);
  EXPECT_EQ(queued.size(), 2U);
  EXPECT_EQ(third.authority->state().revocation, SemanticResponseStreamRevocation::cancelled);
}

}  // namespace
}  // namespace roridud::spoken_answer_test
