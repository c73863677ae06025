/*
 * Drives the turn controller through admission, the run, loss of ownership, cancellation and
 * speculative preparation, and checks what a recording application collected. A test sets state on
 * a fixture, starts a turn, drains two manual executors and compares the recorded calls, logs and
 * projected results. Tests that need a turn still in flight script an answer that pauses, change
 * something while it is held, then resume it. Two derived fixtures cover preparation: one plants a
 * prepared round by hand, the other records shadow rounds that stay open. Queued work waits until
 * settle() drains it, so where a test calls settle() decides what has happened by the time of a
 * check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UnifiedVoiceTurnTestSupport.hpp"
#include "base/Sha256Hex.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud::unified_turn_test {
namespace {

// Matches a fragment anywhere in a line, not the whole line, so a caller can name just the stable
// part of a log entry. A short fragment may also match an unrelated line.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const auto& line : lines) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// ---- Admission ----

TEST(UnifiedVoiceTurnAdmissionTest, EveryReachableRefusalIsReportedOnceWithItsCodeAndWritesNothing) {
  // A case breaks one thing in a turn that would otherwise be admitted, so the reported code can
  // come from that change alone. `arrange` gets the application, the result and the fence because
  // the broken condition may live in any of the three.
  struct Case {
    const char* expected;
    std::function<void(RecordingApplication&, TurnFinalResult&, PrivacyEffectFence&)> arrange;
  };
  const std::vector<Case> cases{
      {"abort risk_gate_invalid_contract 本轮转写结果不完整，请重试",
       [](RecordingApplication&, TurnFinalResult& r, PrivacyEffectFence&) { r.authoritative = false; }},
      {"abort transcript_source_missing 本轮转写来源不明，未写入目标",
       [](RecordingApplication&, TurnFinalResult& r, PrivacyEffectFence&) { r.transcriptSource.reset(); }},
      {"abort pending_dictation_missing", [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.pending.reset(); }},
      {"abort pending_dictation_turn_mismatch",
       [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.pending->turn.generation = 9; }},
      {"abort session_turn_owned_by_other_turn",
       [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.sessionTurn->generation = 9; }},
      {"abort session_turn_already_settled",
       [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.sessionTurn.reset(); }},
      {"abort turn_ledger_not_current",
       [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.ledgerCurrent = false; }},
      {"abort privacy_capture_blocked", [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.blocked = true; }},
      {"abort privacy_permit_missing", [](RecordingApplication& a, TurnFinalResult&, PrivacyEffectFence&) { a.permit.reset(); }},
      {"abort privacy_permit_rejected_effect",
       [](RecordingApplication&, TurnFinalResult&, PrivacyEffectFence& f) { f.revoke(); }},
      {"abort authoritative_text_empty 没有听到可写入的内容，请重试",
       [](RecordingApplication&, TurnFinalResult& r, PrivacyEffectFence&) {
         // The raw text is blank while the final text is full, which pins that emptiness is judged
         // on the raw words. A check of finalText would let this turn through.
         r.rawText = "   ";
         r.finalText = "a full final text";
       }},
  };
  // A fresh fixture for each case keeps a revoked fence or a cleared permit from leaking into the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ControllerFixture f;
    // An answer is scripted although none should be used: with a working transport in place, an
    // empty request list shows that admission stopped the turn, not that there was nowhere to send
    // it.
    f.answerWith("never");
    TurnFinalResult result = finalResult("What is on my calendar today");
    c.arrange(f.app, result, f.fence);
    f.start(result);
    // Exactly one recorded call covers both halves of the rule: the refusal is reported once, and
    // no processing notice, slip or projection is recorded beside it.
    ASSERT_EQ(f.app.calls.size(), 1U) << f.app.calls.front();
    // rfind with position 0 is a starts-with test. A case that lists just a code therefore leaves
    // the user-facing line after it unchecked, while a case with the Chinese text pins that too.
    EXPECT_EQ(f.app.calls.front().rfind(c.expected, 0), 0U) << f.app.calls.front();
    EXPECT_TRUE(f.scripted->requests().empty());
    EXPECT_FALSE(f.controller->pendingUnifiedVoiceTurn());
  }
}

// Secure input is checked ahead of the blocked capture, and it is handed over instead of refused.
// With both flags set, the opposite order would record "abort privacy_capture_blocked" in place of
// the boundary call.
TEST(UnifiedVoiceTurnAdmissionTest, SecureInputHandsTheTurnToItsBoundaryWithoutARefusalLine) {
  ControllerFixture f;
  f.app.secureInput = true;
  f.app.blocked = true;  // would be refused after the secure-input check
  f.start(finalResult("hello"));
  // Comparing the whole list, not searching it, also rules out an abort recorded before or after
  // the handover.
  EXPECT_EQ(f.app.calls, std::vector<std::string>{"secure input boundary"});
  EXPECT_TRUE(contains(f.app.logs, "听写交付中止：secure_input_active → 安全输入边界已接管"));
}

TEST(UnifiedVoiceTurnAdmissionTest, ARiskyTranscriptIsReviewedAndNeverRun) {
  // Two candidates: the panel when it shows, else the slip; a risk without candidates: the slip.
  struct Case {
    // Whether the result carries a transcript review with two candidates. Without one the panel is
    // not even tried, so `panelShows` has no effect in the third row.
    bool candidates;
    bool panelShows;
    std::vector<std::string> calls;
  };
  // The slip shows the words as transcribed, so the user can still read them, with a detail line
  // saying that nothing was run or written.
  const std::string slip = "result slip rm -rf ~/x | 转写质量需要确认；已保留原始文字，不会自动执行或写入";
  // The second row lists both calls because a panel that declines has still been asked:
  // presentTranscriptReview records itself, returns false, and the slip follows as the fallback.
  const Case cases[] = {
      {true, true, {"review panel"}},
      {true, false, {"review panel", slip}},
      {false, true, {slip}},
  };
  for (const Case& c : cases) {
    ControllerFixture f;
    f.answerWith("never");
    f.app.reviewPanelShows = c.panelShows;
    TurnFinalResult result = finalResult("rm -rf ~/x");
    // The result stays authoritative and complete, so it passes the contract check that refuses
    // incomplete results and is stopped by its risk marks instead.
    result.degraded = true;
    result.requiresConfirmation = true;
    result.riskFlags = {std::string(VoiceTurnASRRiskGate::protectedAtomConflictFlag)};
    if (c.candidates) {
      // make() returns an optional, and the assertion after it matters: a rejected review would
      // leave the result without candidates, and the case would quietly exercise the slip path
      // instead of the panel.
      result.transcriptReview = ASRTranscriptReview::make(
          ASRTranscriptReview::schemaV1, ASRTranscriptReview::dangerousAtomConflict, std::nullopt,
          {ASRTranscriptReviewCandidate{AgentLoopTranscriptSource::streaming, "rm -rf ~/x", 0.6},
           ASRTranscriptReviewCandidate{AgentLoopTranscriptSource::challenger, "remove the x folder", 0.9}});
      ASSERT_TRUE(result.transcriptReview.has_value());
    }
    f.start(result);
    EXPECT_EQ(f.app.calls, c.calls);
    EXPECT_TRUE(f.scripted->requests().empty());
  }
}

// Covers two gates in a row: the confidence gate decides whether local grammars are asked at all,
// then the commit lane decides which ones and in what order. Asking stops at the first grammar
// that consumes the text.
TEST(UnifiedVoiceTurnAdmissionTest, LocalGrammarsRunOnlyWhenConfidentAndInTheirLanesOrder) {
  struct Case {
    std::optional<VoiceTurnCommitLane> lane;
    std::optional<double> confidence;
    // The one grammar that will say yes. It may name a grammar the lane does not ask, as in the
    // dictation row with "approval": there just the correction grammar is tried, it declines, and
    // the turn goes on to its projection.
    std::string consumer;
    std::vector<std::string> tried;
    // Whether the controller itself records the delivery as settled. Consuming and settling
    // differ: a question reply ends the turn here without a "settle delivered" call, while a
    // refusal, a correction or a progress command adds one.
    bool settled;
  };
  const double nan = std::nan("");
  // The bound is 0.75 inclusive: 0.75 asks all five grammars in the first row and 0.7499 asks
  // none. An absent, NaN or infinite confidence counts as not confident. NaN and infinity need
  // their own rows because a plain comparison treats them differently: NaN >= 0.75 is false, but
  // INFINITY >= 0.75 is true.
  const Case cases[] = {
      {std::nullopt, 0.75, "", {"approval", "question", "refusal", "correction", "progress"}, false},
      {VoiceTurnCommitLane::intent, 0.9, "question", {"approval", "question"}, false},
      // A challenge no approval waits for ends here, settled, and never reaches the agent round.
      {VoiceTurnCommitLane::intent, 0.9, "refusal", {"approval", "question", "refusal"}, true},
      {VoiceTurnCommitLane::intent, 0.9, "progress", {"approval", "question", "refusal", "correction", "progress"}, true},
      {VoiceTurnCommitLane::dictation, 0.9, "approval", {"correction"}, false},
      {VoiceTurnCommitLane::dictation, 0.9, "correction", {"correction"}, true},
      {VoiceTurnCommitLane::safetyStop, 1.0, "correction", {}, false},
      {VoiceTurnCommitLane::intent, 0.7499, "approval", {}, false},
      {VoiceTurnCommitLane::intent, std::nullopt, "approval", {}, false},
      {VoiceTurnCommitLane::intent, nan, "approval", {}, false},
      {VoiceTurnCommitLane::intent, INFINITY, "approval", {}, false},
  };
  for (const Case& c : cases) {
    ControllerFixture f;
    f.answerWith("fine");
    // The lane is changed on the pending dictation, not on the result, since that is where the
    // turn reads it from.
    f.app.pending->commitLane = c.lane;
    f.app.consumingGrammar = c.consumer;
    f.start(finalResult("approve challenge abc123", c.confidence));
    EXPECT_EQ(f.app.grammarsTried, c.tried);
    EXPECT_EQ(contains(f.app.calls, "settle delivered"), c.settled);
    // Derived from the expected list, so a consumer that is not asked does not count. With the
    // safetyStop lane and "correction" the list is empty, `consumed` is false, and a projection is
    // expected.
    const bool consumed = std::find(c.tried.begin(), c.tried.end(), c.consumer) != c.tried.end();
    // Whatever no grammar consumed still reaches its projection (an answer, or a write on the other lanes).
    EXPECT_EQ(f.app.projected.empty(), consumed);
  }
}

// ---- The run: every way out of it ----

TEST(UnifiedVoiceTurnRunTest, EachBranchEndsWhereItShould) {
  struct Case {
    const char* name;
    std::function<void(ControllerFixture&, TurnFinalResult&)> arrange;
    std::vector<std::string> expectedCalls;
    // Whether a request got as far as the scripted transport. The dictation lane finishes with a
    // write and expects false even though a transport is available.
    bool reachedTransport;
  };
  const std::string big(262'145, 'a');
  // Outside QA, a turn that cannot be planned still ends in a projection to the result slip, so
  // the user's words survive. The same conditions in QA end in a failure code and project nothing,
  // which keeps a broken test run from looking like a delivery.
  const std::vector<Case> cases{
      {"B: no transport keeps the text on the slip",
       [](ControllerFixture& f, TurnFinalResult&) { f.transport = nullptr; },
       {"project write_artifact surface=result_slip source=fidelity"}, false},
      {"B in QA", [](ControllerFixture& f, TurnFinalResult&) { f.transport = nullptr; f.qaMode = true; },
       {"qa transcript note this", "qa fail agent_loop_transport_unavailable"}, false},
      {"A.4: QA observed another write effect", [](ControllerFixture& f, TurnFinalResult&) {
         // Both flags are needed: the ambiguity is reported through the QA interface, which the
         // fixture hands out while qaMode is set.
         f.qaMode = true;
         f.app.qaAmbiguous = true;
       },
       {"qa transcript note this", "qa fail write_mutation_policy_observation_mismatch"}, false},
      {"D: a confidence above 1", [](ControllerFixture&, TurnFinalResult& r) { r.transcriptConfidence = 1.0000001; },
       {"project write_artifact surface=result_slip source=fidelity"}, false},
      {"D: a negative confidence", [](ControllerFixture&, TurnFinalResult& r) { r.transcriptConfidence = -0.1; },
       {"project write_artifact surface=result_slip source=fidelity"}, false},
      {"D in QA", [](ControllerFixture& f, TurnFinalResult& r) { f.qaMode = true; f.app.qaConfidence = 2; (void)r; },
       {"qa transcript note this", "qa fail orchestrator_input_invalid"}, false},
      {"I: an intent turn ends in an agent round", [](ControllerFixture&, TurnFinalResult&) {},
       {"processing 正在理解并规划本轮…", "project response_delivery"}, true},
      {"I: the dictation lane ends in a write", [](ControllerFixture& f, TurnFinalResult&) {
         // The lane alone selects a write, and the token is what makes the surface
         // validated_target. The token carries kTurn's UUID and generation 2, so it belongs to the
         // turn being run.
         f.app.pending->commitLane = VoiceTurnCommitLane::dictation;
         f.app.token = VoiceTurnWriteAuthorityToken{kTurnUUID.lowercaseString(), 2, 5, std::string(64, 'd')};
       },
       {"processing 正在写入文字…", "project write_artifact surface=validated_target source=fidelity"}, false},
      {"I in QA notes the terminal", [](ControllerFixture& f, TurnFinalResult&) { f.qaMode = true; },
       {"qa transcript note this", "processing 正在理解并规划本轮…", "qa terminal response_delivery",
        "project response_delivery"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture f;
    f.answerWith("Noted.");
    TurnFinalResult result = finalResult("note this");
    c.arrange(f, result);
    f.start(result);
    std::vector<std::string> effects;
    // Drops the three notices for switching authorities off, which end in "off", so the expected
    // lists hold just the effects under test. An expected call containing those letters would be
    // filtered out too and could not match.
    for (const auto& call : f.app.calls) {
      if (call.find("off") == std::string::npos) effects.push_back(call);
    }
    EXPECT_EQ(effects, c.expectedCalls);
    EXPECT_EQ(f.scripted->requests().empty(), !c.reachedTransport);
    // Whatever branch was taken, the controller must have let go of both the pending turn and its
    // task. A leftover of either would show up as a turn still in progress.
    EXPECT_FALSE(f.controller->pendingUnifiedVoiceTurn());
    EXPECT_FALSE(f.controller->hasPendingTask());
  }
}

// Checks the content of the projected result, where the branch table compares just its label: the
// turn it was started for, the permit it was captured under and the write token have to arrive
// unchanged.
TEST(UnifiedVoiceTurnRunTest, TheProjectedOutcomeCarriesTheTurnThePermitAndAValidatedTargetToken) {
  ControllerFixture f;
  f.answerWith("unused");
  f.app.pending->commitLane = VoiceTurnCommitLane::dictation;
  const VoiceTurnWriteAuthorityToken token{kTurnUUID.lowercaseString(), 2, 5, std::string(64, 'd')};
  f.app.token = token;
  // The outer spaces are deliberate. The artifact's text is expected back with them, so trimming
  // along the way would fail this test.
  f.start(finalResult("  hello world  "));
  ASSERT_EQ(f.app.projected.size(), 1U);
  const UnifiedVoiceTurnResult& result = f.app.projected.front();
  EXPECT_EQ(result.expected, kTurn);
  EXPECT_EQ(result.privacyPermit, f.app.permit);
  // get_if gives null when the outcome holds another alternative, so the fatal assertion below has
  // to come before the artifact is read.
  const auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&result.outcome.value);
  ASSERT_NE(artifact, nullptr);
  EXPECT_EQ(artifact->surface, VoiceTurnWriteSurface::validatedTarget(token));
  EXPECT_EQ(artifact->text, "  hello world  ");
}

TEST(UnifiedVoiceTurnRunTest, TheRequestCarriesTheScopeAndTheBoundedConversationIsBoundOnlyToItsTurn) {
  ControllerFixture f;
  f.answerWith("Sure.");
  // The handle's generation, 2, equals that of kTurn, so it is passed on to the session factory.
  // The second half of the test uses 0 with the same UUIDs and gets no handle.
  f.app.scope.boundedConversationTurn = BoundedConversationTurnHandle{kTurnUUID, kTurnUUID, 2, kTurnUUID};
  f.start(finalResult("What is on my calendar today"));
  const std::vector<AgentLoopRequest> requests = f.scripted->requests();
  ASSERT_EQ(requests.size(), 1U);
  const AgentLoopRequest& request = requests.front();
  EXPECT_EQ(request.identity().turnID(), kTurnUUID.lowercaseString());
  EXPECT_EQ(request.identity().generation(), 2U);
  // The request's epoch is compared with the permit's, so a request built under one privacy epoch
  // cannot claim another.
  EXPECT_EQ(request.context().privacyEpoch(), f.app.permit->epoch);
  EXPECT_EQ(request.context().targetSummary(), std::optional<std::string>("captured_editable_target"));
  EXPECT_EQ(request.authoritativeTranscript().language(), "auto");
  ASSERT_EQ(f.boundHandles.size(), 1U);
  EXPECT_TRUE(f.boundHandles.front().has_value());
  // The session saw the answer's pieces.
  EXPECT_EQ(f.sessions.front()->seen.front(), "plan");

  ControllerFixture g;
  g.answerWith("Sure.");
  g.app.scope.boundedConversationTurn = BoundedConversationTurnHandle{kTurnUUID, kTurnUUID, 0, kTurnUUID};
  g.start(finalResult("What is on my calendar today"));
  // A session is still made for the mismatched handle, since the factory ran once; it just
  // receives an empty handle. The bounded conversation is lost, not the turn.
  ASSERT_EQ(g.boundHandles.size(), 1U);
  EXPECT_FALSE(g.boundHandles.front().has_value());
}

// The limit is 262,144 bytes (256 × 1,024) and is inclusive: that size passes, one byte more is
// logged as invalid input. The filler is a one-byte character, so string length and byte count
// agree.
TEST(UnifiedVoiceTurnRunTest, TheArtifactContractStopsAtItsByteLimit) {
  for (std::size_t bytes : {std::size_t{262'144}, std::size_t{262'145}}) {
    ControllerFixture f;
    f.answerWith("Noted.");
    f.app.pending->commitLane = VoiceTurnCommitLane::dictation;
    TurnFinalResult result = finalResult("note");
    // Just the final text grows; the raw text stays "note". The turn therefore passes admission,
    // and the size is judged on the text that would be written.
    result.finalText = std::string(bytes, 'a');
    f.start(result);
    const bool refused = contains(f.app.logs, std::string(UnifiedVoiceTurnController::kInvalidInputDetail));
    EXPECT_EQ(refused, bytes > 262'144);
  }
}

// The threshold is inclusive here as well: 0.75 activates the spoken override, 0.74 does not.
TEST(UnifiedVoiceTurnRunTest, ASpokenVoiceOverrideNeedsAConfidentTranscript) {
  for (double confidence : {0.74, 0.75}) {
    ControllerFixture f;
    // The paused answer keeps the turn running, so the override is read while the turn it belongs
    // to is still active.
    f.answerWith("Okay.", true);
    f.start(finalResult("用男声回答，今天天气怎么样", confidence));
    EXPECT_EQ(f.controller->activeVoiceTurnProfileOverride().has_value(), confidence >= 0.75) << confidence;
  }
}

// A write body is what follows a recognised opening phrase. The phrase matches whatever its letter
// case, the body keeps its own case, and the spaces between them are dropped: "type the following:
// spaced words" gives "spaced words". A question that merely contains "type" yields nothing.
TEST(UnifiedVoiceTurnRunTest, ExplicitWriteBodies) {
  struct Case {
    std::string text;
    std::optional<std::string> body;
  };
  // One character past 2,048. A body this long is turned down whole, not cut to fit.
  const std::string longBody(2'049, 'x');
  const Case cases[] = {
      {"请写下：明天上午十点开会", "明天上午十点开会"},
      {"PLEASE TYPE: Hello There", "Hello There"},
      {"type the following:   spaced words", "spaced words"},
      {"请写下：" + longBody, std::nullopt},
      {"what should I type", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UnifiedVoiceTurnController::explicitWriteBody(c.text), c.body) << c.text;
}

// ---- Ownership at the end of the run ----

TEST(UnifiedVoiceTurnRunTest, ARunThatLostItsTurnIsDiscardedAndItsEarlySpeechRevoked) {
  // `loss` is the reason expected in the discard log. Apart from the cancellation, the cases
  // change application or fence state without telling the controller, so it has to notice by
  // looking again when the run ends.
  struct Case {
    const char* loss;
    std::function<void(ControllerFixture&)> during;
  };
  const std::vector<Case> cases{
      {"task_cancelled", [](ControllerFixture& f) { f.controller->cancelPendingUnifiedVoiceTurn(std::nullopt); }},
      {"session_turn_settled_during_planning", [](ControllerFixture& f) { f.app.sessionTurn.reset(); }},
      {"session_turn_replaced_during_planning", [](ControllerFixture& f) { f.app.sessionTurn->generation = 3; }},
      {"pending_dictation_lost_during_planning", [](ControllerFixture& f) { f.app.pending.reset(); }},
      {"privacy_permit_revoked_during_planning", [](ControllerFixture& f) { f.fence.revoke(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    ControllerFixture f;
    // Holding the answer after its first step puts the change in the middle of the run: the
    // session already exists, but no outcome has been projected.
    f.answerWith("Late answer.", true);
    f.start(finalResult("What is on my calendar today"));
    // Fatal on purpose: if the run had already finished, `during` would change state too late and
    // the case would prove nothing.
    ASSERT_TRUE(f.controller->hasPendingTask());
    c.during(f);
    // The answer is allowed to finish normally, so the discard is due to the lost turn and not to
    // a failed round.
    f.scripted->resume();
    f.settle();
    EXPECT_TRUE(f.app.projected.empty());
    EXPECT_TRUE(contains(f.app.logs, std::string("统一回路结果丢弃：") + c.loss + " → 本轮不再写入目标"));
    ASSERT_EQ(f.sessions.size(), 1U);
    // Speech may have started from the early pieces, so dropping the result is not enough: the
    // session must also be told to withdraw what it was given.
    EXPECT_FALSE(f.sessions.front()->revocations.empty());
  }
}

// ---- Cancellation ----

TEST(UnifiedVoiceTurnCancellationTest, ANewPressRevokesEarlySpeechAtOnceAndTeardownLeavesNothingRunning) {
  ControllerFixture f;
  f.answerWith("Long answer.", true);
  f.start(finalResult("What is on my calendar today"));
  ASSERT_TRUE(f.controller->hasPendingTask());
  // A shared pointer of the test's own, so the session can still be inspected after the controller
  // has let go of it.
  auto session = f.sessions.front();

  // Another turn's cancellation leaves this one alone.
  f.controller->cancelPendingUnifiedVoiceTurn(TurnReference{kTurnUUID, 9, TurnMode::dictate});
  EXPECT_TRUE(f.controller->hasPendingTask());
  EXPECT_TRUE(session->revocations.empty());

  // No turn given means whichever turn is pending. The checks that follow run before settle(),
  // which pins that speech is revoked and authorities are switched off inside the call itself, not
  // when the cancelled task gets round to it.
  f.controller->cancelPendingUnifiedVoiceTurn(std::nullopt);
  EXPECT_EQ(session->revocations, std::vector{SemanticResponseStreamRevocation::cancelled});
  EXPECT_FALSE(f.controller->pendingUnifiedVoiceTurn());
  EXPECT_FALSE(f.controller->activeSemanticResponseSession());
  EXPECT_TRUE(contains(f.app.calls, "host control authority off"));
  EXPECT_TRUE(contains(f.app.calls, "projection task off"));
  // The cancelled round ends and its consumer is gone: nothing keeps running.
  f.settle();
  EXPECT_TRUE(f.scripted->abandoned(0));

  // Teardown while a turn runs: the task is cancelled and its late end only revokes its speech.
  ControllerFixture g;
  g.answerWith("Long answer.", true);
  g.start(finalResult("What is on my calendar today"));
  auto running = g.sessions.front();
  // The controller goes away before the scripted answer resumes, so the late pieces arrive with
  // their owner gone. They may still revoke the session's speech but must not project anything.
  g.controller.reset();
  g.scripted->resume();
  g.settle();
  EXPECT_FALSE(running->revocations.empty());
  EXPECT_TRUE(g.app.projected.empty());
  // Zero on both executors shows that no continuation of the destroyed controller's run is left
  // waiting to be called.
  EXPECT_EQ(g.main.pendingCount() + g.runs.pendingCount(), 0U);
}

// The quit's stop: the exit waits until the cancelled run has come back to main, where its frames end, and no turn
// starts after it.
TEST(UnifiedVoiceTurnCancellationTest, TheQuitsStopAnswersOnceTheCancelledRunHasComeBackToMain) {
  ControllerFixture f;
  f.answerWith("Long answer.", true);
  f.start(finalResult("What is on my calendar today"));
  ASSERT_TRUE(f.controller->hasPendingTask());
  int ended = 0;
  // The callback must not run inside stop() while a run is live: a caller that tears things down
  // in it would pull them from under frames that have yet to unwind on main.
  f.controller->stop([&ended] { ++ended; });
  EXPECT_EQ(ended, 0) << "answered before the run came back";
  f.settle();
  // Once, not merely at least once: the callback may trigger the exit, so a second call would
  // matter.
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(f.scripted->abandoned(0));
  EXPECT_EQ(f.main.pendingCount() + f.runs.pendingCount(), 0U);

  const std::size_t sessions = f.sessions.size();
  // An otherwise valid turn after the stop makes neither a task nor a session. A run accepted now
  // would outlive the answer already given to the caller.
  f.start(finalResult("What is on my calendar today"));
  EXPECT_FALSE(f.controller->hasPendingTask());
  EXPECT_EQ(f.sessions.size(), sessions);

  // Nothing running: the stop answers at once.
  ControllerFixture idle;
  idle.answerWith("Long answer.");
  int idleEnded = 0;
  idle.controller->stop([&idleEnded] { ++idleEnded; });
  EXPECT_EQ(idleEnded, 1);
}

// A run that ends before its first round reaches the transport still comes to exactly one terminal on main.
TEST(UnifiedVoiceTurnCancellationTest, ARunEndedBeforeItsRoundLeftStillEndsExactlyOnce) {
  struct Case {
    const char* name;
    // Two hooks, as the two cases act at different moments: one alters the pending dictation
    // before the start, the other acts after the start but before the queued task has run.
    std::function<void(ControllerFixture&)> beforeStart;
    std::function<void(ControllerFixture&)> beforeTheTaskRuns;
    std::string terminal;
    std::optional<std::string> loss;
  };
  const std::vector<Case> cases{
      {"cancelled before its task first ran", [](ControllerFixture&) {},
       [](ControllerFixture& f) { f.controller->cancelPendingUnifiedVoiceTurn(std::nullopt); }, "cancelled",
       "task_cancelled"},
      // The budget starts at the release; a release stamped ahead of the clock reads as the clock going backwards.
      {"committed ahead of the clock",
       [](ControllerFixture& f) {
         // The commit time is set one second past the clock's present reading, so the elapsed time
         // would come out negative. The run fails with a budget code instead of starting with too
         // much time.
         f.app.pending->committedAtNanoseconds = static_cast<std::uint64_t>((f.clock.uptime() + std::chrono::seconds(1)).count());
       },
       [](ControllerFixture&) {}, "failed code=agent_budget_clock_regression", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture f;
    f.answerWith("Never heard.");
    c.beforeStart(f);
    // Calls the controller directly, because the fixture's start() would also drain the executors
    // and leave no gap between queuing the task and its first step.
    f.controller->startUnifiedVoiceTurn(finalResult("What is on my calendar today"));
    c.beforeTheTaskRuns(f);
    f.settle();
    std::vector<std::string> terminals;
    for (const auto& line : f.app.logs) {
      // Collects each terminal line and compares the full list, so a second terminal would fail
      // the test where a search for the expected one would still pass.
      if (line.starts_with("统一回路终态：")) terminals.push_back(line);
    }
    EXPECT_EQ(terminals, std::vector<std::string>{"统一回路终态：" + c.terminal});
    EXPECT_EQ(contains(f.app.logs, "统一回路结果丢弃："), c.loss.has_value());
    if (c.loss) {
      EXPECT_TRUE(contains(f.app.logs, "统一回路结果丢弃：" + *c.loss + " → 本轮不再写入目标"));
    }
    // A failed run still owns its turn and projects its one outcome. A cancelled run has lost the
    // turn, so it projects nothing and logs a discard instead.
    EXPECT_EQ(f.app.projected.size(), c.loss ? 0U : 1U);
    EXPECT_TRUE(f.scripted->requests().empty());
    EXPECT_FALSE(f.controller->hasPendingTask());
    EXPECT_EQ(f.main.pendingCount() + f.runs.pendingCount(), 0U);
  }
}

}  // namespace
}  // namespace roridud::unified_turn_test

namespace roridud::unified_turn_test {
namespace {

using Handoff = NonblockingOptionalWorkHandoff<VoiceTurnPreparedFirstRound>;

// Plants a preparation directly in the controller, so a test picks the turn, the request's
// generation, its text and whether the worker has finished. The request and the claiming input are
// built from the same scope, which leaves those chosen values as the differences between them.
struct PreparationFixture : ControllerFixture {
  PreparationFixture() {
    UnifiedVoiceTurnRequestScope scope = unifiedVoiceTurnRequestScope(kTurn, true, 5, {});
    context = scope.context;
    conversation = scope.conversationID;
  }

  // The claiming side of the comparison: generation 2 and, unless a test says otherwise, the same
  // words that prepare() uses by default.
  VoiceTurnOrchestratorInput input(std::string text = "What is on my calendar today") const {
    return VoiceTurnOrchestratorInput{conversation, kTurnUUID.lowercaseString(), 2,
                                      AgentLoopAuthoritativeTranscript(text, "auto", AgentLoopTranscriptSource::streaming),
                                      0.9, context, text, std::nullopt, VoiceTurnWriteIntentKind::ambiguous,
                                      VoiceTurnCommitLane::intent, 77, 30'000};
  }

  // A preparation of `turn` whose request names `generation`; its worker publishes `published` (or keeps running,
  // having announced its protected route, when `running`).
  std::shared_ptr<Handoff> prepare(TurnReference turn, std::uint64_t generation, bool running, bool routePublished,
                                   std::string text = "What is on my calendar today") {
    // The request's generation is separate from the generation inside `turn`. That lets one test
    // make the request disagree while the turn matches, and another do the reverse.
    AgentLoopShadowRequest request(AgentLoopIdentity(conversation, kTurnUUID.lowercaseString(), generation, 0,
                                                     "9f0c2b1e-3d4a-4b5c-8d6e-7f8091a2b3c4"),
                                   1'000, 1, AgentLoopSpeculativeTranscript(text, "auto"), context);
    // Replaced on each prepare() call. The worker captures its own copy of the pointer, so the
    // flag it sets stays valid even if the fixture moves on to another preparation.
    cancelled = std::make_shared<bool>(false);
    auto handoff = std::make_shared<Handoff>(
        runs, [running, routePublished, request, gone = cancelled](CancellationToken token, std::function<void()> route)
                  -> Task<std::optional<VoiceTurnPreparedFirstRound>> {
          // The route is announced before the wait, so a worker can be seen as both routed and
          // unfinished, the combination one claim case is about.
          if (routePublished) route();
          if (running) {
            // Nothing settles this promise except cancellation, so the worker stays suspended for
            // as long as the test needs. The cancel callback marks the flag and fails the promise,
            // which lets the coroutine unwind instead of hanging in the executor.
            Promise<void> never;
            CancellationRegistration onCancel = token.onCancel([never, gone]() mutable {
              *gone = true;
              (void)never.trySettle(Outcome<void>::failure(std::make_exception_ptr(std::runtime_error("cancelled"))));
            });
            co_await never.future();
          }
          // The 5 is the budget start, and the claim test looks for it again to show that the
          // worker's own round came back.
          co_return VoiceTurnPreparedFirstRound{request, 5, VoiceTurnPreparedFirstRound::ResponseUnavailable{}};
        });
    controller->setPendingUnifiedVoiceTurnPreparation(PendingUnifiedVoiceTurnPreparation{turn, 1, request, handoff});
    // Drains the worker to its end or to its wait, so a claim made straight afterwards finds a
    // settled situation.
    settle();
    return handoff;
  }

  AgentLoopContext context = unifiedVoiceTurnRequestScope(kTurn, true, 5, {}).context;
  std::string conversation;
  std::shared_ptr<bool> cancelled;
};

// A claim does not wait. It returns a round if one is finished and matches the turn's generation
// and transcript; otherwise the turn does without.
TEST(UnifiedVoiceTurnPreparationTest, AClaimTakesOnlyARoundThatStillAgreesWithTheTurn) {
  enum class Expect { none, ready };
  struct Case {
    const char* name;
    std::uint64_t requestGeneration;
    std::string spoken;
    bool running;
    bool routePublished;
    Expect expect;
  };
  // The last row says "my calendar" where the claim says "my calendar today". A prefix is not
  // agreement: the prepared answer would be to a different question.
  const Case cases[] = {
      {"ready and agreeing", 2, "What is on my calendar today", false, false, Expect::ready},
      // Its plan was accepted but its answer is still on the way: the turn asks its own first round rather than
      // leave the question unanswered.
      {"still running behind its protected route", 2, "What is on my calendar today", true, true, Expect::none},
      {"still running without a route", 2, "What is on my calendar today", true, false, Expect::none},
      {"another generation", 3, "What is on my calendar today", false, false, Expect::none},
      {"another transcript", 2, "What is on my calendar", false, false, Expect::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    (void)f.prepare(kTurn, c.requestGeneration, c.running, c.routePublished, c.spoken);
    // Claiming uses the preparation up whether or not it returns a round, as the check on
    // hasPendingPreparation() confirms for all five rows.
    const auto claimed = f.controller->claimPendingUnifiedVoiceTurnPreparation(f.input(), kTurn);
    f.settle();
    EXPECT_FALSE(f.controller->hasPendingPreparation());
    switch (c.expect) {
      case Expect::none: EXPECT_FALSE(claimed.has_value()); break;
      case Expect::ready:
        ASSERT_TRUE(claimed.has_value());
        EXPECT_EQ(claimed->budgetStartedAtNanoseconds, 5U);
        break;
    }
    // A worker still running is cancelled by the claim, whatever it answered.
    if (c.running) {
      EXPECT_TRUE(*f.cancelled);
    }
  }
}

// Ownership is decided by the turn stored with the preparation. It has generation 7 here, while
// its request names 2 like the claiming input, so a controller that compared the request alone
// would hand it over.
TEST(UnifiedVoiceTurnPreparationTest, AnotherTurnsClaimOrCancellationLeavesThePreparationInPlace) {
  PreparationFixture f;
  const TurnReference other{kTurnUUID, 7, TurnMode::dictate};
  (void)f.prepare(other, 2, true, false);
  EXPECT_FALSE(f.controller->claimPendingUnifiedVoiceTurnPreparation(f.input(), kTurn).has_value());
  f.controller->cancelPendingUnifiedVoiceTurnPreparation(kTurn);
  // Cancelling a turn and cancelling its preparation are separate calls. Both take a turn, and
  // both must leave another turn's preparation running.
  f.controller->cancelPendingUnifiedVoiceTurn(kTurn);
  EXPECT_TRUE(f.controller->hasPendingPreparation());
  EXPECT_FALSE(*f.cancelled);
  // With no turn named, the preparation is dropped whoever owns it, and its worker is told to
  // stop.
  f.controller->cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
  f.settle();
  EXPECT_FALSE(f.controller->hasPendingPreparation());
  EXPECT_TRUE(*f.cancelled);
}

TEST(UnifiedVoiceTurnCancellationTest, ResponseVoicesOfTheCancelledTurnAloneAreWithdrawn) {
  ControllerFixture f;
  const TurnReference other{kTurnUUID, 7, TurnMode::dictate};
  f.answerWith("Long answer.", true);
  f.start(finalResult("What is on my calendar today"));
  // Two selections differing just in the turn they belong to. Cancelling kTurn must remove the
  // first and leave the second, so the turn decides and not the response's name.
  f.voices.setSelection("response-a", {kTurn, std::nullopt, std::nullopt});
  f.voices.setSelection("response-b", {other, std::nullopt, std::nullopt});
  f.controller->cancelPendingUnifiedVoiceTurn(kTurn);
  EXPECT_EQ(f.voices.selection("response-a"), nullptr);
  EXPECT_NE(f.voices.selection("response-b"), nullptr);
  // With no turn pending, a cancellation of any turn still empties every selection.
  f.controller->cancelPendingUnifiedVoiceTurn(std::nullopt);
  EXPECT_TRUE(f.voices.empty());
}

}  // namespace
}  // namespace roridud::unified_turn_test

namespace roridud::unified_turn_test {
namespace {

// A primary transport that also carries shadow rounds; every shadow round stays open until its consumer leaves.
class ShadowRecordingTransport final : public SourcedAgentLoopTransporting, public AgentLoopShadowTransporting {
 public:
  // Ordinary rounds fail at once. The speculation tests look at shadow rounds, and a turn sent
  // down the ordinary path by mistake would not be answered.
  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest&) override {
    return SourcedAgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
  AgentLoopEventStream events(const AgentLoopRequest&) override {
    return AgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
  AgentLoopShadowEventStream shadowEvents(const AgentLoopShadowRequest& request) override {
    // Keeping the continuation holds the round open and lets a test ask later whether its consumer
    // has gone. `sent` and `open` grow together, so one index refers to the same round in both.
    auto [stream, continuation] = AgentLoopShadowEventStream::make();
    sent.push_back(request);
    open.push_back(continuation);
    // The move is required: a name from a structured binding is not moved implicitly on return, so
    // leaving it out would ask for a copy.
    return std::move(stream);
  }
  std::vector<AgentLoopShadowRequest> sent;
  std::vector<AgentLoopShadowEventStream::Continuation> open;
};

struct SpeculationFixture : ControllerFixture {
  SpeculationFixture() {
    shadow = std::make_shared<ShadowRecordingTransport>();
    // The same object serves as the primary transport, and the controller finds the shadow ability
    // there. Replacing `transport` is therefore enough to take the ability away.
    transport = shadow;
    app.permit = fence.currentPermit();
  }
  // Unless told otherwise the digest is computed from the text, so the two agree. Passing another
  // digest imitates a transcript whose words and digest have come apart.
  void speak(std::uint64_t attempt, std::string text = "what is two plus two", std::optional<std::string> digest = {}) {
    const std::string sha = crypto::sha256Hex(std::string_view(text));
    controller->beginUnifiedVoiceTurnPreparation(TurnSpeculativeTranscript{kTurn, attempt, text, digest.value_or(sha)});
    settle();
  }
  std::shared_ptr<ShadowRecordingTransport> shadow;
};

TEST(UnifiedVoiceTurnSpeculationTest, ANewerAttemptReplacesThePreparationAndARefusedOneCancelsIt) {
  SpeculationFixture f;
  f.speak(1);
  // Repeating an attempt with the same words changes nothing: still one request, and its round is
  // not restarted.
  f.speak(1);
  ASSERT_EQ(f.shadow->sent.size(), 1U);
  EXPECT_EQ(f.shadow->sent[0].deadlineMilliseconds(), 5'000);
  EXPECT_EQ(f.shadow->sent[0].speculativeTranscript().language(), "auto");
  f.speak(2, "what is two plus two please");
  ASSERT_EQ(f.shadow->sent.size(), 2U);
  EXPECT_EQ(f.shadow->sent[1].speculationAttempt(), 2);
  // The first round's consumer has left while the second's is still listening, so a replaced
  // preparation does not keep its round alive.
  EXPECT_TRUE(f.shadow->open[0].isTerminated());
  EXPECT_FALSE(f.shadow->open[1].isTerminated());

  // Attempt 0 is not newer: the preparation stays.
  f.speak(0);
  EXPECT_TRUE(f.controller->hasPendingPreparation());
  struct Case {
    const char* name;
    std::uint64_t attempt;
    std::optional<std::string> digest;
  };
  // Both are refused after a good attempt 1. Attempt 3 is newer than 1, so it is the digest that
  // sinks it; attempt 5 carries a matching digest, so it is the number.
  for (const Case& c : {Case{"attempt 5", 5, std::nullopt}, Case{"a digest of other words", 3, std::string(64, 'a')}}) {
    SCOPED_TRACE(c.name);
    SpeculationFixture g;
    g.speak(1);
    ASSERT_TRUE(g.controller->hasPendingPreparation());
    g.speak(c.attempt, "what is two plus two", c.digest);
    // A refused transcript takes the running preparation with it and sends nothing new, unlike an
    // attempt that is merely old, which leaves it in place.
    EXPECT_FALSE(g.controller->hasPendingPreparation());
    EXPECT_EQ(g.shadow->sent.size(), 1U);
    EXPECT_TRUE(g.shadow->open[0].isTerminated());
  }
}

TEST(UnifiedVoiceTurnSpeculationTest, NothingIsPreparedForAnUtteranceThatIsNotAnAgentTurn) {
  struct Case {
    const char* name;
    std::function<void(SpeculationFixture&)> arrange;
  };
  const Case cases[] = {
      {"the dictation lane", [](auto& f) { f.app.pending->commitLane = VoiceTurnCommitLane::dictation; }},
      {"no lane", [](auto& f) { f.app.pending->commitLane = std::nullopt; }},
      {"a long dictation's continuation", [](auto& f) { f.app.continuationArmed = true; }},
      {"secure input", [](auto& f) { f.app.secureInput = true; }},
      {"the synthetic QA mode", [](auto& f) { f.qaMode = true; }},
      {"a stale ledger", [](auto& f) { f.app.ledgerCurrent = false; }},
      {"a transport without shadow rounds", [](auto& f) { f.answerWith("4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeculationFixture f;
    c.arrange(f);
    f.speak(1);
    EXPECT_FALSE(f.controller->hasPendingPreparation());
    EXPECT_TRUE(f.shadow->sent.empty());
  }
  // A declining transcript leaves an existing preparation alone.
  SpeculationFixture f;
  f.speak(1);
  // Changed after the first preparation is under way. The second transcript is declined before it
  // can replace anything, so the round opened for attempt 1 stays open.
  f.app.pending->commitLane = VoiceTurnCommitLane::dictation;
  f.speak(2);
  EXPECT_TRUE(f.controller->hasPendingPreparation());
  EXPECT_FALSE(f.shadow->open[0].isTerminated());
}

}  // namespace
}  // namespace roridud::unified_turn_test
