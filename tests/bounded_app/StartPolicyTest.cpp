// The start policies: a bridge's start result taken only as exactly the start asked for, a voice turn's final
// transcript admitted to start or end a recording only when it is whole and names a recording, and the authority
// mirror that only moves forward.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bounded/app/BoundedSessionStartPolicy.hpp"
#include "bounded/bridge/BoundedConversationBridgeValues.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {
namespace {

const Uuid sessionA = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid sessionB = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");

// The baseline that the cases spoil one detail at a time: the started segment and the snapshot's
// current segment are the same handle, and session and generation 4 agree with it throughout.
BoundedRecordingBridgeResult startedRecording() {
  const BoundedRecordingSegmentHandle started{sessionA, *Uuid::parse("00000000-0000-4000-8000-0000000000a2"), 0, 4};
  BoundedRecordingBridgeResult result;
  result.snapshot.phase = BoundedRecordingBridgePhase::recording;
  result.snapshot.sessionID = sessionA;
  result.snapshot.currentSegment = started;
  result.snapshot.authorityGeneration = 4;
  result.startedSegment = started;
  return result;
}

TEST(StartPolicy, ARecordingStartIsTakenOnlyWhenItIsExactlyTheStartAskedFor) {
  using Edit = std::function<void(BoundedRecordingBridgeResult&)>;
  // `current` and `valid` are passed to the policy as they stand; `accepted` is the expected
  // verdict. An empty expectedSession means that no particular session was asked for, so the
  // result's session is not held against one.
  struct Case {
    const char* name;
    Edit edit;
    std::optional<Uuid> expectedSession;
    bool current, valid, accepted;
  };
  const Edit none = [](BoundedRecordingBridgeResult&) {};
  // The first two rows are the accepted ones. Each later row breaks a single condition, so a wrong
  // acceptance points at the check that let it through. In the ordinal row, for instance,
  // startedSegment keeps ordinal 0 while the current segment says 1.
  const Case cases[] = {
      {"as started", none, std::nullopt, true, true, true},
      {"resume of the same session", none, sessionA, true, true, true},
      {"resume of another session", none, sessionB, true, true, false},
      {"turn no longer current", none, std::nullopt, false, true, false},
      {"privacy no longer valid", none, std::nullopt, true, false, false},
      {"checkpointing", [](auto& r) { r.snapshot.phase = BoundedRecordingBridgePhase::checkpointing; }, std::nullopt,
       true, true, false},
      {"failure", [](auto& r) { r.failure = BoundedRecordingBridgeFailure::of(BoundedRecordingBridgeFailure::Kind::runtime); },
       std::nullopt, true, true, false},
      {"other generation", [](auto& r) { r.snapshot.authorityGeneration = 5; }, std::nullopt, true, true, false},
      {"no started segment", [](auto& r) { r.startedSegment.reset(); }, std::nullopt, true, true, false},
      {"current differs in ordinal", [](auto& r) { r.snapshot.currentSegment->ordinal = 1; }, std::nullopt, true, true,
       false},
      {"snapshot of another session", [](auto& r) { r.snapshot.sessionID = sessionB; }, std::nullopt, true, true,
       false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's edit cannot leak into the next.
    auto result = startedRecording();
    c.edit(result);
    EXPECT_EQ(BoundedSessionStartReceiptPolicy::acceptsRecording(result, 4, c.expectedSession, c.current, c.valid),
              c.accepted)
        << c.name;
  }
}

TEST(StartPolicy, AConversationStartIsTakenOnlyWithItsOpenedCaptureAsTheCurrentTurn) {
  // The turn's generation is 3 while the authority generation below is 2. Keeping them apart shows
  // which one the policy compares: asking with 3 is refused even though it equals the turn's
  // number.
  const BoundedConversationTurnHandle turn{sessionA, sessionB, 3, *Uuid::parse("00000000-0000-4000-8000-0000000000c1")};
  BoundedConversationBridgeResult result;
  result.snapshot.phase = BoundedConversationBridgePhase::capturing;
  result.snapshot.sessionID = sessionA;
  result.snapshot.currentTurn = turn;
  result.snapshot.authorityGeneration = 2;
  result.nextCapture = turn;
  EXPECT_TRUE(BoundedSessionStartReceiptPolicy::acceptsConversation(result, 2, true, true));
  EXPECT_FALSE(BoundedSessionStartReceiptPolicy::acceptsConversation(result, 3, true, true));
  // Changes just the snapshot's copy: nextCapture still says generation 3 while the current turn
  // says 4, so the two no longer name the same turn.
  auto otherTurn = result;
  otherTurn.snapshot.currentTurn->generation = 4;
  EXPECT_FALSE(BoundedSessionStartReceiptPolicy::acceptsConversation(otherTurn, 2, true, true));
  auto otherSession = result;
  otherSession.snapshot.sessionID = sessionB;
  EXPECT_FALSE(BoundedSessionStartReceiptPolicy::acceptsConversation(otherSession, 2, true, true));
}

TEST(StartPolicy, OnlyAWholeTranscriptOfTheSourceTurnThatAsksForARecordingIsAdmitted) {
  const TurnReference source{sessionA, 3, TurnMode::dictate};
  // Returns a fresh transcript that matches the source turn in id and generation, so an edited
  // copy never affects another row.
  const auto final = [&] {
    TurnFinalResult result;
    result.turnID = source.id;
    result.generation = source.generation;
    result.resultID = "result-1";
    result.authoritative = true;
    result.complete = true;
    result.transcriptSource = AgentLoopTranscriptSource{};
    return result;
  };
  // The matching half of the baseline: a record outcome with a start action and no conversation
  // named.
  const VoiceTurnSessionTransition record{AgentLoopOutcome::record,
                                          AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
  using Edit = std::function<void(TurnFinalResult&, VoiceTurnSessionTransition&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool admitted;
  };
  // The rows for the result id fix its limits: 256 bytes pass, while 257 and 0 are refused. The
  // other refusals each spoil one field of either the transcript or the transition, leaving the
  // rest as admitted in the first row.
  const Case cases[] = {
      {"whole", [](auto&, auto&) {}, true},
      {"result id of 256 bytes", [](auto& f, auto&) { f.resultID = std::string(256, 'r'); }, true},
      {"result id of 257 bytes", [](auto& f, auto&) { f.resultID = std::string(257, 'r'); }, false},
      {"empty result id", [](auto& f, auto&) { f.resultID.clear(); }, false},
      {"risk flag", [](auto& f, auto&) { f.riskFlags = {"pii"}; }, false},
      {"no transcript source", [](auto& f, auto&) { f.transcriptSource.reset(); }, false},
      {"other generation", [](auto& f, auto&) { f.generation = 4; }, false},
      {"not authoritative", [](auto& f, auto&) { f.authoritative = false; }, false},
      {"incomplete", [](auto& f, auto&) { f.complete = false; }, false},
      {"degraded", [](auto& f, auto&) { f.degraded = true; }, false},
      {"needs confirmation", [](auto& f, auto&) { f.requiresConfirmation = true; }, false},
      {"converse outcome", [](auto&, auto& t) { t.outcome = AgentLoopOutcome::converse; }, false},
      {"no transition", [](auto&, auto& t) { t.transition.reset(); }, false},
      {"transition ends", [](auto&, auto& t) { t.transition->action = AgentLoopSessionAction::end; }, false},
      {"names a conversation", [](auto&, auto& t) { t.transition->conversationID = "c"; }, false},
  };
  for (const Case& c : cases) {
    auto f = final();
    auto t = record;
    c.edit(f, t);
    EXPECT_EQ(BoundedRecordingAppTransitionAdmissionPolicy::admits(AgentLoopSessionAction::start, source, f, t),
              c.admitted)
        << c.name;
  }
  // Here the requested action and the transition agree, and the transcript is whole, yet the
  // answer is still no. Agreement alone is therefore not enough: continuing a session is not an
  // action this policy admits.
  auto ending = record;
  ending.transition->action = AgentLoopSessionAction::continueSession;
  EXPECT_FALSE(BoundedRecordingAppTransitionAdmissionPolicy::admits(AgentLoopSessionAction::continueSession, source,
                                                                    final(), ending));
}

// The result says whether the offered generation was acceptable, not whether the value changed.
// Starting from 5, offers of 3 and 0 are refused and leave 5 in place, a repeated 5 is accepted,
// and 7 is accepted and stored. A caller must therefore not read true as news. The last check pins
// the default at 1, so a mirror that was given no generation does not start from 0.
TEST(StartPolicy, TheAuthorityMirrorOnlyMovesForward) {
  BoundedSessionAuthorityGenerationMirror mirror{5};
  EXPECT_FALSE(mirror.advance(3));
  EXPECT_FALSE(mirror.advance(0));
  EXPECT_EQ(mirror.value, 5u);
  EXPECT_TRUE(mirror.advance(5));
  EXPECT_TRUE(mirror.advance(7));
  EXPECT_EQ(mirror.value, 7u);
  EXPECT_EQ(BoundedSessionAuthorityGenerationMirror{}.value, 1u);
}

}  // namespace
}  // namespace roridud
