/*
 * Follows a finished answer through the projection to its end: spoken, shown on the slip, aborted,
 * dropped or refused. Most tests build a fixture, bend one condition, project the answer and
 * compare the host's entries, whose order is part of the expectation. Three roads lead to
 * different traces: the coordinator's delivery ends in a settlement, a turn that has moved on
 * leaves just a revocation, and a refused admission goes to the host's own result slip. The last
 * test stands apart and drives the session transition projection with nothing but a callback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SpokenAnswerFixture.hpp"
#include "spokenanswer/BoundedSessionTransitionProjection.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"

namespace roridud::spoken_answer_test {
namespace {

using Calls = std::vector<std::string>;
const std::string kAnswer = "Two plus two is four.";
// This and the next constant follow the pattern in which RecordingHost::setState writes its
// entries, so whole strings can be compared.
const std::string kSpoken = std::string("speaking ") + std::string(UnifiedResponseProjection::kSpeakingShort);
const std::string kShown = std::string("idle ") + std::string(UnifiedResponseProjection::kShownOnly);

TEST(UnifiedResponseProjectionTest, AnAnswerIsSpokenUnderItsPermitAndSettledOnce) {
  SpokenAnswerFixture f;
  f.project(f.answer());

  ASSERT_EQ(f.spoken.size(), 1U);
  EXPECT_EQ(f.spoken[0].text(), kAnswer);
  ASSERT_NE(f.registeredPermit, nullptr) << "the speech port finds the permit while the coordinator runs";
  EXPECT_EQ(f.registeredPermit->purpose(), TurnVoiceAudioPermitPurpose::standard);
  // Asked after the delivery has ended: the permit is still alive because the fixture holds a
  // shared pointer to it, although its registration is gone.
  EXPECT_TRUE(f.registeredPermit->permitsAudioPolicy(f.audioPolicy()));
  ASSERT_TRUE(f.registeredSelection);
  EXPECT_EQ(f.registeredSelection->turn, kTurn);
  EXPECT_EQ(f.registeredSelection->turnOverride, VoiceProfileID::malePrimary);
  EXPECT_TRUE(f.registrations.empty()) << "the registrations live only around the delivery";
  // The whole list is compared, so a second settlement or a further state change would fail here
  // too.
  EXPECT_EQ(f.host.calls, (Calls{"ledger cancel", kSpoken, "settle delivered"}));
  EXPECT_EQ(f.ports.retained.size(), 1U) << "the answer is kept among the recent results";
}

// A mode override shapes the plan; the permit is checked against the stored mode when the audio plays. A one-shot
// reply on a silent store is therefore spoken even when the agent asked for `auto`.
TEST(UnifiedResponseProjectionTest, AnAnswerUnderAModeOverrideIsSpokenWhenTheStoreAllowsIt) {
  SpokenAnswerFixture f;
  // The generation stays 9, so the coordinator still takes the mode as current. What changes is
  // that audioPolicy() now reports semantic audio as not allowed, and the permit has to accept
  // that policy all the same.
  f.mode = {ResponseMode::silent, 9};
  VoiceTurnResponse response = f.answer();
  response.responseModeOverride = AgentLoopResponseMode::automatic;
  // The intent makes the difference: the same override on a silent store without it ends on the
  // slip, as a row of the next test shows.
  response.semanticAudioIntent = TurnSemanticAudioIntent::silentOneShot;
  f.project(response);

  ASSERT_EQ(f.spoken.size(), 1U);
  ASSERT_NE(f.registeredPermit, nullptr);
  EXPECT_EQ(f.registeredPermit->purpose(), TurnVoiceAudioPermitPurpose::silentOneShot);
  EXPECT_TRUE(f.registeredPermit->permitsAudioPolicy(f.audioPolicy()))
      << "the permit must still match the store at the moment of audio";
  EXPECT_EQ(f.host.calls.back(), "settle delivered");
}

// One way to lose the voice. The change may edit the fixture or the response, and both are in
// place before the answer is projected.
struct Shown {
  const char* name;
  std::function<void(SpokenAnswerFixture&, VoiceTurnResponse&)> change;
};

// Whatever takes the voice away leaves the answer on the result slip, kept and reopenable.
TEST(UnifiedResponseProjectionTest, AnAnswerThatMayNotBeHeardIsShownAndKept) {
  // The rows take the voice away at different points: stored mode, override, route, language or an
  // attached completion handle. The expected trace is the same for all of them, so the outcome
  // does not depend on the cause.
  const Shown cases[] = {
      {"silent mode", [](auto& f, auto&) { f.mode.mode = ResponseMode::silent; }},
      {"silent override on an auto store", [](auto&, auto& r) { r.responseModeOverride = AgentLoopResponseMode::silent; }},
      {"auto override on a silent store",
       [](auto& f, auto& r) {
         f.mode.mode = ResponseMode::silent;
         r.responseModeOverride = AgentLoopResponseMode::automatic;
       }},
      {"route without identity", [](auto& f, auto&) { f.route.identity.reset(); }},
      {"no voice for the language", [](auto&, auto& r) { r.language = "ja"; }},
      {"early speech cannot be reconciled",
       [](auto&, auto& r) {
         // A handle that satisfies the interface and does nothing when revoked. The row changes
         // nothing else, so its presence on the response is what keeps the answer from being
         // spoken.
         struct Handle final : SemanticResponseCompletionHandle {
           void revokeImmediately(SemanticResponseStreamRevocation) override {}
         };
         r.semanticResponseCompletion = std::make_shared<Handle>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpokenAnswerFixture f;
    VoiceTurnResponse response = f.answer();
    c.change(f, response);
    f.project(response);
    EXPECT_TRUE(f.spoken.empty());
    ASSERT_EQ(f.slip->presented.size(), 1U);
    EXPECT_EQ(f.slip->presented[0].envelope.canonicalText(), kAnswer);
    EXPECT_EQ(f.ports.retained.size(), 1U);
    EXPECT_EQ(f.host.calls, (Calls{"ledger cancel", kShown, "settle delivered"}));
    EXPECT_TRUE(f.registrations.empty());
  }
}

TEST(UnifiedResponseProjectionTest, APlannedVoiceThatTheGateNoLongerAllowsBecomesTheSlip) {
  SpokenAnswerFixture f;
  // The route moved between planning and delivery: the gate's route generation is no longer the permit's.
  f.gateRouteGeneration = 5;
  f.project(f.answer());
  EXPECT_TRUE(f.spoken.empty());
  EXPECT_EQ(f.slip->presented.size(), 1U);
  // No speaking entry may appear, although speech was planned: the state shown to the user follows
  // what was delivered. The trace equals that of an answer planned for the slip.
  EXPECT_EQ(f.host.calls, (Calls{"ledger cancel", kShown, "settle delivered"}));
}

TEST(UnifiedResponseProjectionTest, ADeliveryThatCannotBeKeptOrIsRefusedSettlesAborted) {
  {
    SCOPED_TRACE("slip answer not kept");
    SpokenAnswerFixture f;
    // Silent mode makes the slip the surface, and the unavailable receipt then means that the
    // answer could not be kept for it.
    f.mode.mode = ResponseMode::silent;
    f.ports.receipt = ResponseRetentionReceipt::unavailable;
    f.project(f.answer());
    // The missing result is reported after the turn has been settled as aborted, and no idle entry
    // claims that the answer was shown.
    EXPECT_EQ(f.host.calls,
              (Calls{"revoke semantic session", "ledger cancel", "settle aborted", "recent result unavailable"}));
    EXPECT_EQ(f.coordinator.activeAuthorityCount(), 0U) << "never left as a slip that cannot be reopened";
  }
  {
    SCOPED_TRACE("screen locked: the policy plans no surface at all");
    SpokenAnswerFixture f;
    // The lock reaches both the issuer and the projection through environmentOf(). Unlike the
    // other two aborts in this test, this one revokes no semantic session.
    f.locked = true;
    f.project(f.answer());
    EXPECT_TRUE(f.spoken.empty());
    EXPECT_TRUE(f.slip->presented.empty());
    EXPECT_EQ(f.host.calls, (Calls{"ledger cancel", "settle aborted"}));
  }
  {
    SCOPED_TRACE("mode changed during the turn");
    SpokenAnswerFixture f;
    // Just the generation that the coordinator compares with moves to 10. The plan still carries 9
    // from the fixture's mode, hence the stale generation in the log.
    f.currentModeGeneration = 10;
    f.project(f.answer());
    EXPECT_TRUE(f.spoken.empty());
    EXPECT_TRUE(f.slip->presented.empty());
    EXPECT_EQ(f.host.calls, (Calls{"revoke semantic session", "ledger cancel", "settle aborted"}));
    ASSERT_FALSE(f.host.logs.empty());
    EXPECT_EQ(f.host.logs.back(), std::string(UnifiedResponseProjection::kRejectedLog) + "staleModeGeneration");
  }
}

// A bounded conversation's answer enters its history only when the user met it: a spoken one is handed to the
// conversation's playback before it is queued; one only shown completes the conversation's turn after it was
// delivered and settled, and one whose delivery was refused or could not be kept never does.
TEST(UnifiedResponseProjectionTest, AConversationsAnswerEntersItsHistoryOnlyOnceDelivered) {
  const std::string reply = "conversation reply " + kAnswer;
  // The two failing rows contain "cancel playback", which the same failures outside a
  // conversation, in the test above, do not. No reply entry appears in them, so the history stays
  // without the answer.
  const struct {
    const char* name;
    std::function<void(SpokenAnswerFixture&)> change;
    Calls expected;
  } rows[] = {
      {"spoken", [](auto&) {}, {reply + " spoken", "ledger cancel", kSpoken, "settle delivered"}},
      {"shown", [](auto& f) { f.mode.mode = ResponseMode::silent; },
       {"ledger cancel", kShown, "settle delivered", reply + " shown"}},
      {"mode changed during the turn",
       [](auto& f) {
         f.mode.mode = ResponseMode::silent;
         f.currentModeGeneration = 10;
       },
       {"revoke semantic session", "ledger cancel", "settle aborted", "cancel playback"}},
      {"not kept for the slip",
       [](auto& f) {
         f.mode.mode = ResponseMode::silent;
         f.ports.receipt = ResponseRetentionReceipt::unavailable;
       },
       {"revoke semantic session", "ledger cancel", "settle aborted", "cancel playback", "recent result unavailable"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpokenAnswerFixture f;
    // The handle carries the id and generation of kTurn, which ties the conversation to the
    // answered turn. The two other IDs are random because no expectation depends on their values.
    const BoundedConversationTurnHandle handle{Uuid::random(), kTurn.id, kTurn.generation, Uuid::random()};
    f.host.conversation = handle;
    // The host's conversation and the answer's request to continue it have to agree. Without this
    // line the response would keep its plain outcome and be refused with the conversation binding
    // reason.
    f.converse(handle);
    row.change(f);
    f.project(f.answer());
    EXPECT_EQ(f.host.calls, row.expected);
  }
}

TEST(UnifiedResponseProjectionTest, AnAnswerWhoseTurnMovedOnLeavesNoTrace) {
  // Each row breaks one condition and leaves the rest intact: the session turn keeps its id but
  // has generation 3 instead of 2, the pending turn is missing while the session turn still
  // matches, or the fence has moved past the permit.
  const std::pair<const char*, std::function<void(SpokenAnswerFixture&)>> moves[] = {
      {"another session turn", [](auto& f) { f.host.sessionTurn = TurnReference{kTurn.id, 3, TurnMode::dictate}; }},
      {"no pending dictation", [](auto& f) { f.host.pendingTurn.reset(); }},
      {"privacy boundary", [](auto& f) { f.fence.revoke(); }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    SpokenAnswerFixture f;
    // Fetched before the move, so the last row hands over a stale permit; project() would ask the
    // fence again at the time of the call.
    const PrivacyEffectPermit permit = *f.fence.currentPermit();
    move(f);
    f.projection.projectUnifiedResponse(f.answer(), f.source(), kTurn, permit);
    // Neither a ledger cancel nor a settlement may follow, since the answer no longer belongs to
    // the current turn.
    EXPECT_EQ(f.host.calls, (Calls{"revoke semantic session"}));
    EXPECT_TRUE(f.spoken.empty());
    EXPECT_TRUE(f.slip->presented.empty());
  }
}

// One way to fail admission. The expected text is compared with the host's last entry alone, so a
// row says nothing about entries before it.
struct Refusal {
  const char* name;
  std::function<void(SpokenAnswerFixture&, VoiceTurnResponse&)> change;
  std::string expected;
};

// An answer that fails the local terminal contract is never spoken: its text goes to the slip with the reason.
TEST(UnifiedResponseProjectionTest, AdmissionRefusalsKeepTheTextOnTheSlip) {
  const std::string answerSlip = "result slip " + kAnswer + " | ";
  const Refusal cases[] = {
      {"source identifier with an edge space",
       [](auto&, auto& r) { r.sourceAvailability.push_back({" calendar", AgentLoopSourceRequirement::required}); },
       answerSlip + std::string(UnifiedResponseProjection::kSourceAvailabilityInvalid)},
      {"write outcome", [](auto&, auto& r) { r.outcome = AgentLoopOutcome::write; },
       answerSlip + std::string(UnifiedResponseProjection::kOutcomeInvalid)},
      {"local evidence without its snapshot", [](auto&, auto& r) { r.evidenceRefs = {"ctxev_1"}; },
       answerSlip + std::string(UnifiedResponseProjection::kEvidenceSnapshotMissing)},
      {"snapshot the turn never stored",
       [](auto&, auto& r) {
         // Naming a snapshot is not enough: RecordingHost::authorizesContextEvidence() returns
         // false, so the reason changes from a missing snapshot to an invalid binding.
         r.contextSnapshotID = "ctxsnap_1";
         r.evidenceRefs = {"ctxev_1"};
       },
       answerSlip + std::string(UnifiedResponseProjection::kEvidenceBindingInvalid)},
      {"answer outcome inside a bounded conversation",
       [](auto& f, auto&) {
         // Sets the host's side without calling converse(), so a conversation is active while the
         // response does not ask to continue it.
         f.host.conversation = BoundedConversationTurnHandle{Uuid::random(), kTurn.id, kTurn.generation, Uuid::random()};
       },
       answerSlip + std::string(UnifiedResponseProjection::kConversationBindingInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpokenAnswerFixture f;
    VoiceTurnResponse response = f.answer();
    c.change(f, response);
    f.project(response);
    ASSERT_FALSE(f.host.calls.empty());
    EXPECT_EQ(f.host.calls.back(), c.expected);
    EXPECT_TRUE(f.spoken.empty());
    // The refused text goes through the host's projectUnifiedResultSlip() and not through the
    // coordinator, so nothing may reach the coordinator's retention port.
    EXPECT_TRUE(f.ports.retained.empty()) << "the slip's own road keeps it";
  }
}

TEST(UnifiedResponseProjectionTest, OtherEvidenceAndAnActOutcomeAreDeliveredAsSealed) {
  SpokenAnswerFixture f;
  VoiceTurnResponse response = f.answer();
  // Unlike "ctxev_1" in the test above, this reference is admitted without a snapshot. The act
  // outcome is admitted too, where write was refused, and is sealed as a tool event.
  response.evidenceRefs = {"web_1"};
  response.outcome = AgentLoopOutcome::act;
  f.project(response);
  ASSERT_EQ(f.ports.retained.size(), 1U);
  EXPECT_EQ(f.ports.retained[0].envelope.outcome(), ResponseOutcome::toolEvent);
  EXPECT_EQ(f.host.calls.back(), "settle delivered");
}

// No bounded session runs in this program: every transition keeps the transcript on the slip with the reason.
TEST(BoundedSessionTransitionProjectionTest, EveryRequestIsRefusedToTheSlip) {
  using Action = AgentLoopSessionAction;
  const std::string refused(BoundedSessionTransitionProjection::kRefused);
  // The columns are the outcome, the requested action, the raw transcript and the expected reason.
  // The outcome and the action vary independently, and "answer" with a start shows that an outcome
  // unrelated to sessions is refused as well.
  const std::tuple<AgentLoopOutcome, std::optional<Action>, std::string, std::string> cases[] = {
      {AgentLoopOutcome::converse, std::nullopt, "raw", std::string(BoundedSessionTransitionProjection::kIncomplete)},
      {AgentLoopOutcome::converse, Action::start, "raw", refused},
      {AgentLoopOutcome::converse, Action::end, "raw", refused},
      {AgentLoopOutcome::record, Action::start, "raw", refused},
      {AgentLoopOutcome::record, Action::end, "", refused},
      {AgentLoopOutcome::converse, Action::continueSession, "raw", refused},
      {AgentLoopOutcome::answer, Action::start, "raw", refused},
  };
  for (const auto& [outcome, action, raw, detail] : cases) {
    std::vector<std::string> slips;
    // The callback stands in for the host's slip. The list is declared before the projection
    // because the lambda writes to it by reference.
    BoundedSessionTransitionProjection projection([&slips](const std::string& text, const TurnFinalResult&,
                                                           const TurnReference&, const std::string& why) {
      slips.push_back(text + " | " + why);
    });
    VoiceTurnSessionTransition transition{outcome, std::nullopt};
    // A row without an action leaves the transition unset, which is the one case reported as
    // incomplete rather than refused.
    if (action) transition.transition = AgentLoopSessionTransition{*action, std::nullopt};
    TurnFinalResult result;
    result.rawText = raw;
    result.finalText = "final";
    projection.project(transition, result, kTurn);
    // The raw transcript is preferred and the final text replaces it when it is empty: the record
    // row with Action::end gives "final | " followed by the reason. Comparing with a list of one
    // also requires that a request produces a single slip.
    EXPECT_EQ(slips, (std::vector<std::string>{(raw.empty() ? "final" : raw) + " | " + detail}));
  }
}

}  // namespace
}  // namespace roridud::spoken_answer_test
