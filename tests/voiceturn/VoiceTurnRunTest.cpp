/*
 * Runs whole voice turns against a scripted agent and compares how each ends, usually as a
 * one-line label of the terminal outcome. A test gives the transport a function that turns a
 * request into steps (events, pauses or failures), starts the turn, and then reads the outcome,
 * the requests sent, the searches executed and what the early-speech session saw. RunFixture tests
 * advance a clock by hand, so deadlines are checked to the millisecond without waiting. Table
 * cases build a new fixture each, because the recorded requests, searches and revocations
 * accumulate. The last test uses a real thread pool and the system clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "VoiceTurnRunTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace voice_turn_test;
using namespace std::chrono_literals;
using Label = std::string;

// The label holds the kind of outcome and its deciding fields, as in "failed
// code=agent_plan_invalid", so one string comparison checks both and reads well on failure.
Label labelOf(const VoiceTurnTerminalOutcome& outcome) { return VoiceTurnTerminalOutcomeLabel::of(outcome); }

std::shared_ptr<ScriptedTransport> scripted(ScriptedTransport::Script script) {
  return std::make_shared<ScriptedTransport>(std::move(script));
}

TEST(VoiceTurnRun, TheDictationAndSafetyLanesNeverReachTheAgentLoop) {
  struct Case {
    const char* transcript;
    VoiceTurnCommitLane lane;
    std::optional<double> confidence;
    Label expected;
  };
  // The first two cases differ only in lane: the same confident transcript goes to the validated
  // target from dictation and to the result slip from the safety stop. In the last two the
  // transcript is a command, "mute" and "switch to a male voice", with no confidence given. The
  // first gets past the confidence check and fails later, for want of an executor; the second is
  // stopped at the check.
  const std::vector<Case> cases = {
      {"Meeting moved to Friday", VoiceTurnCommitLane::dictation, 0.9,
       "write_artifact surface=validated_target source=fidelity"},
      {"Meeting moved to Friday", VoiceTurnCommitLane::safetyStop, 0.9, "write_artifact surface=result_slip source=fidelity"},
      // A spoken control: the quieter ones pass without confidence, the others do not.
      {"静音", VoiceTurnCommitLane::dictation, std::nullopt, "failed code=host_control_executor_unavailable"},
      {"换成男声", VoiceTurnCommitLane::dictation, std::nullopt, "failed code=host_control_authority_insufficient"},
  };
  for (const Case& c : cases) {
    RunFixture fixture(std::make_shared<RefusingTransport>());
    auto in = fixture.input(c.transcript, c.lane);
    in.transcriptConfidence = c.confidence;
    in.writeIntentKind = VoiceTurnWriteIntentKind::fidelityArtifact;
    // Attached before the turn starts, since the session is how the test learns that early speech
    // was withdrawn.
    fixture.orchestrator.semanticResponseSession = fixture.session;
    EXPECT_EQ(labelOf(fixture.runToEnd(in)), c.expected) << c.transcript;
    // Whatever the lane, early speech of this turn is withdrawn: no answer is delivered.
    EXPECT_EQ(fixture.session->revocations,
              std::vector<SemanticResponseStreamRevocation>{SemanticResponseStreamRevocation::terminalError});
  }
}

TEST(VoiceTurnRun, ADirectAnswerIsFedToEarlySpeechAndHandsItsCompletionOver) {
  RunFixture fixture(scripted([](const AgentLoopRequest& request, std::size_t) {
    return directAnswer(request, {"You have ", "a standup ", "at 10."});
  }));
  fixture.orchestrator.semanticResponseSession = fixture.session;
  const auto outcome = fixture.runToEnd(fixture.input());
  const auto* response = std::get_if<VoiceTurnResponse>(&outcome.value);
  ASSERT_TRUE(response) << labelOf(outcome);
  EXPECT_EQ(response->canonicalText, "You have a standup at 10.");
  EXPECT_EQ(response->requestedSurface, AgentLoopRequestedSurface::voice);
  ASSERT_TRUE(response->terminalReceiptProof);
  EXPECT_TRUE(response->terminalReceiptProof->isSelfConsistent());
  EXPECT_EQ(response->semanticResponseCompletion, fixture.session->handle);
  // What follows the answer, the wait for its early clause, ends with the turn's budget.
  const auto in = fixture.input();
  // Milliseconds to nanoseconds in 64 bits: 30,000 times 1,000,000 is 30,000,000,000, which does
  // not fit a 32-bit integer.
  EXPECT_EQ(response->budgetEndsAtNanoseconds,
            std::optional(in.budgetStartedAtNanoseconds + std::uint64_t{30'000} * 1'000'000));
  // The session gets the plan before the first piece and the completion last; the pieces arrive as
  // sent, not joined.
  EXPECT_EQ(fixture.session->seen, (std::vector<std::string>{"plan", "delta:You have ", "delta:a standup ",
                                                             "delta:at 10.", "completion"}));
  EXPECT_TRUE(fixture.session->revocations.empty());
  // The first round's request: round 0, the whole budget, the input's transcript and context.
  const auto requests = std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].identity().round(), 0);
  EXPECT_EQ(requests[0].deadlineMilliseconds(), 30'000);
}

TEST(VoiceTurnRun, SealedEventsAreNeverSpokenEarly) {
  RunFixture fixture(scripted([](const AgentLoopRequest& request, std::size_t) {
    std::vector<Step> steps = directAnswer(request, {"Fine."});
    // Marks the whole round, plan included, as sealed. The session then sees neither plan nor
    // pieces, only the completion, while the turn still delivers its answer.
    for (auto& step : steps) step.source = AgentLoopEventDeliverySource::sealedOnly;
    return steps;
  }));
  fixture.orchestrator.semanticResponseSession = fixture.session;
  EXPECT_EQ(labelOf(fixture.runToEnd(fixture.input())), "response_delivery");
  EXPECT_EQ(fixture.session->seen, std::vector<std::string>{"completion"});
}

TEST(VoiceTurnRun, ThePlanMustArriveWithinSixSecondsOfTheLoopStart) {
  // The plan is held: at 5,999 ms the round still waits, at 6,000 ms the user's own words are written instead.
  RunFixture fixture(scripted([](const AgentLoopRequest& request, std::size_t) {
    // The pause goes in front of the plan, so the request has been sent but the round has produced
    // nothing when time runs out.
    std::vector<Step> steps{Step::pause()};
    for (auto& step : directAnswer(request, {"Late."})) steps.push_back(step);
    return steps;
  }));
  fixture.orchestrator.semanticResponseSession = fixture.session;
  fixture.start(fixture.input());
  fixture.advance(5'999ms);
  EXPECT_FALSE(fixture.outcome);
  fixture.advance(1ms);
  ASSERT_TRUE(fixture.outcome);
  EXPECT_EQ(labelOf(*fixture.outcome), "write_artifact surface=result_slip source=fidelity");
  // Falling back must also let go of the stalled stream, or round 0 would go on behind a finished
  // turn.
  EXPECT_TRUE(std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->abandoned(0));
  EXPECT_EQ(fixture.session->revocations,
            std::vector<SemanticResponseStreamRevocation>{SemanticResponseStreamRevocation::terminalError});
}

TEST(VoiceTurnRun, TheMilestoneCountsFromTheLoopStartInWholeMilliseconds) {
  // Readings of the turn's clock: the loop starts, then `gap` later the milestone is computed.
  struct Case {
    std::uint64_t gapNanoseconds;
    std::optional<std::chrono::milliseconds> milestone;  // none: the turn falls back before sending
  };
  // The elapsed time is cut down to whole milliseconds before it is taken from 6,000: 999,999 ns
  // counts as 0 and leaves 6,000 ms, 1,000,001 ns counts as 1 and leaves 5,999. At 5,900,999,999
  // ns exactly 100 ms remain and the round is still sent; one nanosecond more leaves 99 and the
  // turn falls back without a request.
  const std::vector<Case> cases = {{0, 6'000ms}, {999'999, 6'000ms}, {1'000'001, 5'999ms}, {5'900'999'999, 100ms},
                                   {5'901'000'000, std::nullopt}};
  for (const Case& c : cases) {
    RunFixture fixture(scripted([](const AgentLoopRequest&, std::size_t) { return std::vector<Step>{Step::pause()}; }));
    // Shared, so that copies of the clock function go on with one count.
    auto readings = std::make_shared<int>(0);
    const std::uint64_t base = static_cast<std::uint64_t>(fixture.clock.uptime().count());
    // Budget start, budget check, loop start and request stamp read `base`; the milestone reads `base + gap`.
    fixture.orchestrator.monotonicNowNanoseconds = [&fixture, readings, base, gap = c.gapNanoseconds] {
      const std::uint64_t now = static_cast<std::uint64_t>(fixture.clock.uptime().count());
      // The budget start comes from the input, so the calls counted here are the budget check, the
      // loop start, the request stamp and, fourth, the milestone. Only that one is shifted by the
      // gap. A clock reading added to or removed from the run before the milestone changes this
      // number.
      return ++*readings == 4 ? base + gap + (now - base) : now;
    };
    auto in = fixture.input();
    in.budgetStartedAtNanoseconds = base;
    fixture.start(in);
    const auto requests = std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->requests();
    if (!c.milestone) {
      ASSERT_TRUE(fixture.outcome) << c.gapNanoseconds;
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(labelOf(*fixture.outcome), "write_artifact surface=result_slip source=fidelity");
      continue;
    }
    // Stops one millisecond short and then crosses, which pins the timer to the exact value.
    fixture.advance(*c.milestone - 1ms);
    EXPECT_FALSE(fixture.outcome) << c.gapNanoseconds;
    fixture.advance(1ms);
    EXPECT_TRUE(fixture.outcome) << c.gapNanoseconds;
  }
}

// The 30 s budget ends the turn at its last millisecond, whether the answer or a tool is late.
TEST(VoiceTurnRun, ATurnThatOverrunsTheBudgetFails) {
  struct Case {
    const char* name;
    ScriptedTransport::Script script;
    bool holdSearch;
    Label expected;
  };
  const Case cases[] = {
      {"an accepted plan whose answer is late",
       [](const AgentLoopRequest& request, std::size_t) {
         std::vector<Step> steps = directAnswer(request, {"Slow."});
         // Puts the pause after the first step, the plan, so the six-second limit on the plan is
         // met and only the budget can end the turn.
         steps.insert(steps.begin() + 1, Step::pause());
         return steps;
       },
       false, "failed code=agent_response_deadline_exceeded"},
      {"a tool round whose search is held",
       [](const AgentLoopRequest& request, std::size_t) { return toolRequest(request, {scriptedSearch()}); }, true,
       "failed code=agent_tool_execution_deadline_exceeded"},
  };
  for (const Case& c : cases) {
    RunFixture fixture(scripted(c.script));
    // A held search keeps the turn in its tool phase until the budget runs out; the failure code
    // then names tool execution instead of the response.
    fixture.search->held = c.holdSearch;
    fixture.start(fixture.input());
    fixture.advance(29'999ms);
    EXPECT_FALSE(fixture.outcome) << c.name;
    fixture.advance(1ms);
    ASSERT_TRUE(fixture.outcome) << c.name;
    EXPECT_EQ(labelOf(*fixture.outcome), c.expected) << c.name;
  }
}

TEST(VoiceTurnRun, RoundFailuresAreToldByWhetherThePlanHadArrived) {
  using Build = std::function<std::vector<Step>(const AgentLoopRequest&)>;
  struct Case {
    const char* name;
    Build build;
    Label expected;
  };
  // Until a plan is accepted, an empty stream or a transport failure still writes the user's own
  // words; after it, such trouble ends the turn as failed. A cancelled transport ends as
  // cancelled, and a plan that contradicts its request fails outright instead of falling back. The
  // confidence bound is inclusive: 0.7499 falls back, 0.75 delivers the answer.
  const std::vector<Case> cases = {
      {"empty stream", [](const AgentLoopRequest&) { return std::vector<Step>{}; },
       "write_artifact surface=result_slip source=fidelity"},
      {"transport failure before any event",
       [](const AgentLoopRequest&) { return std::vector<Step>{Step::fail(AgentLoopTransportError("agent_transport_failed"))}; },
       "write_artifact surface=result_slip source=fidelity"},
      {"transport cancelled",
       [](const AgentLoopRequest&) { return std::vector<Step>{Step::fail(AgentLoopTransportError("agent_transport_cancelled"))}; },
       "cancelled"},
      {"transport deadline after the plan",
       [](const AgentLoopRequest& r) {
         RoundBuilder round(r, planJSON());
         return std::vector<Step>{Step::of(round.plan()), Step::fail(AgentLoopTransportError("agent_deadline_exceeded"))};
       },
       "failed code=agent_response_deadline_exceeded"},
      {"another error after the plan",
       [](const AgentLoopRequest& r) {
         RoundBuilder round(r, planJSON());
         // An error that is not a transport error gets the general code, and its text "socket"
         // stays out of the outcome.
         return std::vector<Step>{Step::of(round.plan()), Step::fail(std::runtime_error("socket"))};
       },
       "failed code=agent_response_unavailable"},
      {"an agent error after the plan",
       [](const AgentLoopRequest& r) {
         RoundBuilder round(r, planJSON());
         // The code carried by an agent error event is passed through as the failure code.
         return std::vector<Step>{Step::of(round.plan()), Step::of(round.error("gateway_overloaded"))};
       },
       "failed code=gateway_overloaded"},
      {"a plan that does not bind to the request",
       [](const AgentLoopRequest& r) {
         RoundBuilder round(r, planJSON());
         auto plan = round.plan();
         // Changed after the event was built, so its other fields stay as they were and only the
         // tie to the transcript breaks.
         plan.transcriptSHA256 = std::string(64, '0');
         return std::vector<Step>{Step::of(plan)};
       },
       "failed code=agent_plan_invalid"},
      {"a plan of low confidence", [](const AgentLoopRequest& r) { return directAnswer(r, {"Hm."}, planJSON({{"confidence", 0.7499}})); },
       "write_artifact surface=result_slip source=fidelity"},
      {"a plan of exactly enough confidence",
       [](const AgentLoopRequest& r) { return directAnswer(r, {"Ok."}, planJSON({{"confidence", 0.75}})); },
       "response_delivery"},
  };
  for (const Case& c : cases) {
    RunFixture fixture(scripted([&c](const AgentLoopRequest& request, std::size_t) { return c.build(request); }));
    EXPECT_EQ(labelOf(fixture.runToEnd(fixture.input())), c.expected) << c.name;
  }
}

TEST(VoiceTurnRun, ToolsRunInParallelAndTheirResultsChainIntoTheNextRound) {
  RunFixture fixture(scripted([](const AgentLoopRequest& request, std::size_t index) {
    if (index == 0) return toolRequest(request, {scriptedSearch("calendar")});
    return directAnswer(request, {"Standup at 10."});
  }));
  fixture.search->held = true;
  fixture.start(fixture.input());
  // The call has reached the executor and is waiting there, so no outcome may exist yet.
  ASSERT_EQ(fixture.search->executed.size(), 1U);
  EXPECT_FALSE(fixture.outcome);
  fixture.search->waiting.front().resolve();
  fixture.executor.runUntilIdle();
  ASSERT_TRUE(fixture.outcome);
  const auto* response = std::get_if<VoiceTurnResponse>(&fixture.outcome->value);
  ASSERT_TRUE(response) << labelOf(*fixture.outcome);
  // The snapshot and the evidence stem from the search in round 0 and must survive into the answer
  // of round 1.
  EXPECT_EQ(response->contextSnapshotID, "ctxsnap_0123456789abcdef");
  EXPECT_EQ(response->evidenceRefs, std::vector<std::string>{"ctxev_00000000000000a1"});

  const auto requests = std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].identity().round(), 1);
  // Rounds of one turn must not share an attempt ID.
  EXPECT_NE(requests[1].identity().attemptID(), requests[0].identity().attemptID());
  ASSERT_EQ(requests[1].priorRounds().size(), 1U);
  const auto& results = requests[1].priorRounds()[0].toolResults();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].status, AgentLoopToolResultStatus::ok);
  EXPECT_EQ(results[0].receiptDigest, std::string(64, 'e'));
  // The later round has no milestone, only the budget: 30 s less nothing spent.
  EXPECT_EQ(requests[1].deadlineMilliseconds(), 30'000);
}

TEST(VoiceTurnRun, ToolRoundsEndInReviewsAndLimits) {
  using Script = ScriptedTransport::Script;
  struct Case {
    const char* name;
    Script script;
    Label expected;
    std::size_t searches;
    // Used where a case gives no transcript. It holds no wish to have something remembered, which
    // the unrequested memory proposal relies on.
    std::string transcript = "What is on my calendar today";
  };
  // A task proposal ends the turn in a review, and the search asked for beside it is not run. The
  // search limit is one per turn: two in one round are refused before either runs, while one in
  // each of two rounds lets the first run and refuses the second. A lone memory proposal reaches
  // its review only when the transcript asks for something to be remembered.
  const std::vector<Case> cases = {
      {"a search and a task proposal",
       [](const AgentLoopRequest& r, std::size_t) { return toolRequest(r, {scriptedSearch(), scriptedTask()}); },
       "task_review proposals=1", 0},
      {"a search and a memory proposal",
       [](const AgentLoopRequest& r, std::size_t) { return toolRequest(r, {scriptedSearch(), scriptedMemory()}); },
       "failed code=agent_visible_review_invalid", 0},
      {"two searches in one round",
       [](const AgentLoopRequest& r, std::size_t) { return toolRequest(r, {scriptedSearch("a"), scriptedSearch("b")}); },
       "failed code=agent_context_search_limit", 0},
      {"three calls, then two",
       [](const AgentLoopRequest& r, std::size_t i) {
         return i == 0 ? toolRequest(r, {scriptedSearch(), scriptedSearch("x"), scriptedSearch("y")}) : toolRequest(r, {scriptedSearch("z"), scriptedTask()});
       },
       "failed code=agent_context_search_limit", 0},
      {"a search in each of two rounds",
       [](const AgentLoopRequest& r, std::size_t i) {
         // The limit outlives the round: a search in round 1 is refused although it is the only
         // one there and its argument differs.
         return i == 0 ? toolRequest(r, {scriptedSearch("a")}) : toolRequest(r, {scriptedSearch("b")});
       },
       "failed code=agent_context_search_limit", 1},
      {"a memory proposal the user asked for",
       [](const AgentLoopRequest& r, std::size_t) { return toolRequest(r, {scriptedMemory()}); }, "memory_review", 0,
       "Please remember that my badge number is 12"},
      {"a memory proposal the user did not ask for",
       [](const AgentLoopRequest& r, std::size_t) { return toolRequest(r, {scriptedMemory()}); },
       "failed code=agent_visible_review_invalid", 0},
      {"the same search again, then an answer",
       [](const AgentLoopRequest& r, std::size_t i) {
         if (i == 2) return directAnswer(r, {"Done."});
         // Round 1 brings a task proposal, which closes the turn in review after the one search of
         // round 0.
         return i == 0 ? toolRequest(r, {scriptedSearch("a")}) : toolRequest(r, {scriptedTask()});
       },
       "task_review proposals=1", 1},
  };
  for (const Case& c : cases) {
    RunFixture fixture(std::make_shared<ScriptedTransport>(c.script));
    EXPECT_EQ(labelOf(fixture.runToEnd(fixture.input(c.transcript))), c.expected) << c.name;
    // Tells a call refused up front from one that ran before the turn ended; the label alone
    // cannot.
    EXPECT_EQ(fixture.search->executed.size(), c.searches) << c.name;
  }
}

TEST(VoiceTurnRun, MoreThanFourCallsInATurnOrAThirdToolRoundEndTheTurn) {
  // Malformed task proposals are denied and answered with their reason.
  const auto denied = [](std::string draft) {
    // The draft here is a bare string, which is turned down as invalid arguments. It is pasted in
    // without escaping, so it must not hold quotes or backslashes.
    return ScriptedCall{ProductionVoiceTurnCapabilityContract::taskProposal(), "{\"draft\":\"" + draft + "\"}"};
  };
  // Three calls, then two: the round's own budget of four refuses the fifth before the gate sees it.
  RunFixture five(scripted([&](const AgentLoopRequest& r, std::size_t i) {
    // Denied calls count towards the limit too: these three and the two of the next round make
    // five.
    if (i == 0) return toolRequest(r, {denied("a"), denied("b"), denied("c")});
    return toolRequest(r, {scriptedSearch("y"), scriptedSearch("z")});
  }));
  EXPECT_EQ(labelOf(five.runToEnd(five.input())), "failed code=agent_tool_call_invalid");
  const auto requests = std::dynamic_pointer_cast<ScriptedTransport>(five.transport)->requests();
  ASSERT_EQ(requests.size(), 2U);
  const auto& results = requests[1].priorRounds()[0].toolResults();
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].status, AgentLoopToolResultStatus::denied);
  EXPECT_EQ(results[0].outputJSON, R"({"reason":"task_proposal_arguments_invalid"})");
  // The last round is refused as a whole: even its first search, only the fourth call of the turn,
  // is not executed.
  EXPECT_TRUE(five.search->executed.empty());

  // A third round that asks for tools again.
  RunFixture third(scripted([&](const AgentLoopRequest& r, std::size_t i) {
    // Indexes 0, 1 and 2 give the drafts "a", "b" and "c", so the rounds do not repeat one
    // another.
    return toolRequest(r, {denied(std::string(1, static_cast<char>('a' + i)))});
  }));
  EXPECT_EQ(labelOf(third.runToEnd(third.input())), "failed code=agent_tool_loop_limit");
}

// Rounds that end without text (a plan-only final), and the one route that writes generated text.
std::vector<Step> planOnly(const AgentLoopRequest& request, std::string plan) {
  // The steps below sit in a braced list, which is evaluated left to right, so the plan takes
  // sequence 0 and the final takes 1. As plain function arguments their order would not be
  // guaranteed.
  RoundBuilder round(request, std::move(plan));
  return {Step::of(round.plan()), Step::of(round.final(AgentLoopFinalStatus::planOnly))};
}

TEST(VoiceTurnRun, PlanOnlyRoundsAndGeneratedWritesFollowTheirRules) {
  const auto hostTerminal = [](json::Value changes) {
    json::Value plan{{"next", "host_terminal"}, {"requested_surface", "auto"}};
    // Two merges in turn: changes override these defaults, and the result overrides the standard
    // plan, so a case need name only what it is about.
    for (auto it = changes.begin(); it != changes.end(); ++it) plan[it.key()] = it.value();
    return planJSON(plan);
  };
  const auto transition = [&](const char* action) {
    return hostTerminal({{"outcome", "converse"}, {"session_transition", {{"action", action}, {"conversation_id", nullptr}}}});
  };
  const std::string generated = planJSON({{"outcome", "write"}, {"next", "generated_write_artifact"}, {"requested_surface", "text"}});
  struct Case {
    const char* name;
    std::function<std::vector<Step>(const AgentLoopRequest&)> round;
    std::string transcript;
    std::optional<double> confidence;
    VoiceTurnWriteIntentKind intent;
    Label expected;
  };
  const auto ambiguous = VoiceTurnWriteIntentKind::ambiguous;
  const auto generate = VoiceTurnWriteIntentKind::generatedArtifact;
  // With no transcript confidence, ending a session is allowed but starting one is not. Generated
  // text goes to the validated target at confidence 0.9 and to the result slip at 0.5, so doubt
  // changes the place and not the source. The plan must also fit the intent: where text was to be
  // generated, a plain answer fails the turn.
  const std::vector<Case> cases = {
      {"a planned control the user did not say",
       [&](const AgentLoopRequest& r) {
         // The plan proposes a volume change while the transcript asks about a calendar; the
         // model's word alone does not authorize a control.
         return planOnly(r, hostTerminal({{"outcome", "control"}, {"host_control_proposal", {{"kind", "volume"}, {"value", "up"}}}}));
       },
       "What is on my calendar today", 0.9, ambiguous, "failed code=host_control_not_authorized"},
      {"ending a session needs no confidence", [&](const AgentLoopRequest& r) { return planOnly(r, transition("end")); },
       "That is all", std::nullopt, ambiguous, "session_transition action=end"},
      {"starting one does", [&](const AgentLoopRequest& r) { return planOnly(r, transition("start")); }, "Let us talk",
       std::nullopt, ambiguous, "failed code=session_transition_authority_insufficient"},
      {"a write plan for an exact dictation", [&](const AgentLoopRequest& r) {
         return planOnly(r, planJSON({{"outcome", "write"}, {"next", "write_artifact"}, {"requested_surface", "text"}}));
       },
       "Meeting moved to Friday", 0.9, VoiceTurnWriteIntentKind::fidelityArtifact,
       "write_artifact surface=result_slip source=fidelity"},
      {"generated text", [&](const AgentLoopRequest& r) { return directAnswer(r, {"Dear Anna, ", "thank you for dinner."}, generated); },
       "Write a thank-you note to Anna", 0.9, generate, "write_artifact surface=validated_target source=generated"},
      {"generated text without a confident transcript",
       [&](const AgentLoopRequest& r) { return directAnswer(r, {"Dear Anna, ", "thank you for dinner."}, generated); },
       "Write a thank-you note to Anna", 0.5, generate, "write_artifact surface=result_slip source=generated"},
      {"an answer where text was to be generated", [&](const AgentLoopRequest& r) { return directAnswer(r, {"Hi."}); },
       "Write a thank-you note to Anna", 0.9, generate, "failed code=agent_generated_write_route_invalid"},
  };
  for (const Case& c : cases) {
    RunFixture fixture(scripted([&c](const AgentLoopRequest& request, std::size_t) { return c.round(request); }));
    auto in = fixture.input(c.transcript);
    in.transcriptConfidence = c.confidence;
    in.writeIntentKind = c.intent;
    EXPECT_EQ(labelOf(fixture.runToEnd(in)), c.expected) << c.name;
  }
}

TEST(VoiceTurnRun, ACancelledTurnStopsItsRoundAndItsEarlySpeech) {
  RunFixture fixture(scripted([](const AgentLoopRequest&, std::size_t) { return std::vector<Step>{Step::pause()}; }));
  fixture.orchestrator.semanticResponseSession = fixture.session;
  fixture.start(fixture.input());
  // The cancel comes while the round is paused; the executor must then run for the turn to unwind
  // and record its outcome.
  fixture.turn.cancel();
  fixture.executor.runUntilIdle();
  ASSERT_TRUE(fixture.outcome);
  EXPECT_EQ(labelOf(*fixture.outcome), "cancelled");
  // The session is told the real reason, cancelled, and not the terminal error that a fallback or
  // failure gives.
  EXPECT_EQ(fixture.session->revocations,
            std::vector<SemanticResponseStreamRevocation>{SemanticResponseStreamRevocation::cancelled});
  EXPECT_TRUE(std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->abandoned(0));
}

TEST(VoiceTurnRun, ASpokenOverrideAnswersTheRestOfTheUtterance) {
  RunFixture fixture(scripted([](const AgentLoopRequest& request, std::size_t) {
    return directAnswer(request, {"Sunny."});
  }));
  // The transcript says "answer in text, what will the weather be like tomorrow". The leading
  // instruction is taken off and becomes the surface override, and only the question reaches the
  // agent.
  const auto outcome = fixture.runToEnd(fixture.input("用文字回答，明天天气怎么样"));
  const auto* response = std::get_if<VoiceTurnResponse>(&outcome.value);
  ASSERT_TRUE(response) << labelOf(outcome);
  // The spoken override wins over the standard plan, which asks for voice.
  EXPECT_EQ(response->requestedSurface, AgentLoopRequestedSurface::text);
  const auto requests = std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].authoritativeTranscript().text(), "明天天气怎么样");
  EXPECT_EQ(requests[0].context().surfaceOverride(), AgentLoopRequestedSurface::text);
}

VoiceTurnPreparedFirstRound preparedRound(const VoiceTurnOrchestratorInput& in, VoiceTurnPreparedFirstRound::Resolution resolution) {
  // Takes conversation, turn, generation and budget start from the input, so the round counts as
  // this turn's; the end of the next test breaks that tie on purpose.
  AgentLoopShadowRequest request(AgentLoopIdentity(in.conversationID, in.turnID, in.generation, 0, kAttempt), 5'000, 1,
                                 AgentLoopSpeculativeTranscript(in.authoritativeTranscript.text(), "en"), in.context);
  return {std::move(request), in.budgetStartedAtNanoseconds, std::move(resolution)};
}

AgentLoopShadowResult shadowAnswer(AgentLoopShadowDisposition disposition, std::string text, double confidence = 0.9) {
  const AgentLoopShadowEventBinding binding{AgentLoopIdentity(kStandaloneTurn, kStandaloneTurn, 3, 0, kAttempt),
                                            AgentLoopShadowInputAuthority::speculative, 1, "", 11, "", 0};
  // Hashed before the text is moved into the final event; the other way round would hash a
  // moved-from string.
  std::string sha = crypto::sha256Hex(std::string_view(text));
  AgentLoopShadowFinalEvent final{binding, "call.0", "resp.0", AgentLoopShadowFinalStatus::completed, std::move(text),
                                  std::move(sha), std::nullopt};
  return {AgentLoopShadowPlanEvent{binding, "call.0", disposition, "en", confidence}, {}, std::move(final)};
}

TEST(VoiceTurnRun, APreparedFirstRoundDecidesHowTheTurnGoesOn) {
  using Resolution = VoiceTurnPreparedFirstRound::Resolution;
  // Each agent round fails before its plan, so a turn that still needs the agent shows it in the
  // round count, and the label tells whether falling back was still allowed.
  const auto failing = [](const AgentLoopRequest&, std::size_t) {
    return std::vector<Step>{Step::fail(AgentLoopTransportError("agent_transport_failed"))};
  };
  struct Case {
    const char* name;
    Resolution resolution;
    Label expected;
    std::size_t rounds;
  };
  // Zero rounds means the prepared result settled the turn by itself. To the question 2 plus 2 the
  // answer "4" is admitted and delivered, while "5" is not, and the turn asks the agent. After
  // that refusal the failed round ends as agent_plan_unavailable, whereas after a deferral it
  // still writes the user's words. A confidence of 0.74 lies below the 0.75 bound and writes at
  // once.
  const std::vector<Case> cases = {
      {"plan unavailable", VoiceTurnPreparedFirstRound::PlanUnavailable{},
       "write_artifact surface=result_slip source=fidelity", 0},
      // A round that failed after its plan: a later pre-plan failure no longer writes.
      {"response unavailable", VoiceTurnPreparedFirstRound::ResponseUnavailable{}, "failed code=agent_plan_unavailable", 1},
      {"an admitted direct answer", shadowAnswer(AgentLoopShadowDisposition::lowRiskDirectResponse, "4"),
       "response_delivery", 0},
      {"a direct answer that is not admitted", shadowAnswer(AgentLoopShadowDisposition::lowRiskDirectResponse, "5"),
       "failed code=agent_plan_unavailable", 1},
      {"low confidence", shadowAnswer(AgentLoopShadowDisposition::deferAuthoritative, "", 0.74),
       "write_artifact surface=result_slip source=fidelity", 0},
      {"deferred", shadowAnswer(AgentLoopShadowDisposition::deferAuthoritative, ""),
       "write_artifact surface=result_slip source=fidelity", 1},
  };
  for (const Case& c : cases) {
    RunFixture fixture(scripted(failing));
    auto in = fixture.input("What is 2 plus 2");
    fixture.start(in, preparedRound(in, c.resolution));
    ASSERT_TRUE(fixture.outcome) << c.name;
    EXPECT_EQ(labelOf(*fixture.outcome), c.expected) << c.name;
    EXPECT_EQ(std::dynamic_pointer_cast<ScriptedTransport>(fixture.transport)->requests().size(), c.rounds) << c.name;
    if (const auto* response = std::get_if<VoiceTurnResponse>(&fixture.outcome->value)) {
      EXPECT_EQ(response->canonicalText, "4");
      // The answer came from the prepared round and not from an agent round, so it carries no
      // terminal proof.
      EXPECT_FALSE(response->terminalReceiptProof);
    }
  }
  // A round prepared for another budget start is not this turn's.
  RunFixture other(scripted(failing));
  auto in = other.input("What is 2 plus 2");
  auto prepared = preparedRound(in, shadowAnswer(AgentLoopShadowDisposition::lowRiskDirectResponse, "4"));
  // One nanosecond is enough: the answer "4", delivered in the table above, is now ignored and the
  // turn ends in the fallback.
  prepared.budgetStartedAtNanoseconds += 1;
  other.start(in, prepared);
  EXPECT_EQ(labelOf(*other.outcome), "write_artifact surface=result_slip source=fidelity");
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Reads that answer on worker threads of their own, the last call first.
class WorkerReads final : public AgentToolExecuting {
 public:
  // The pool must outlive these sequences; the test declares it first, so it is destroyed last.
  explicit WorkerReads(ThreadPool& pool) {
    for (int i = 0; i < 3; ++i) workers_.push_back(std::make_unique<SequencedExecutor>(pool, "read"));
  }
  Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call, CancellationToken) override {
    // The digit that ends the name selects the worker: read_2 gives 2. A name ending in anything
    // but 0, 1 or 2 would index outside the vector.
    const auto slot = static_cast<std::size_t>(call.name.back() - '0');
    co_return co_await read(call.requestID, slot).on(*workers_[slot]);
  }

 private:
  // Static and with its arguments by value, so the task running on the other thread touches no
  // member of the object.
  static Task<AgentToolExecutionResult> read(std::string requestID, std::size_t slot) {
    // Slots 0, 1 and 2 sleep 9, 6 and 3 ms. The slot is unsigned, so a value above 3 would wrap to
    // a huge pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (3 - slot)));
    co_return AgentToolExecutionResult{AgentLoopToolResultStatus::ok, JSONValue::from(json::Value{{"id", requestID}}),
                                       std::nullopt};
  }
  std::vector<std::unique_ptr<SequencedExecutor>> workers_;
};

TEST(VoiceTurnRunThreads, ParallelReadsOnWorkerThreadsComeBackInCallOrder) {
  ThreadPool pool("turn", 4);
  SequencedExecutor turnExecutor(pool, "turn");
  std::vector<AgentLoopCapability> reads;
  std::vector<ScriptedCall> calls;
  for (int i = 0; i < 3; ++i) {
    reads.push_back({"calendar.read" + std::to_string(i), "read_" + std::to_string(i), "Reads.", AgentLoopActionClass::read});
    calls.push_back({reads.back(), "{}"});
  }
  // Captures the call list by reference; the list is complete before the first turn and does not
  // change afterwards. The round in the request's identity picks the script, since one transport
  // serves all five turns.
  auto transport = std::make_shared<ScriptedTransport>([&calls](const AgentLoopRequest& r, std::size_t) {
    return r.identity().round() == 0 ? toolRequest(r, calls) : directAnswer(r, {"Read."});
  });
  VoiceTurnOrchestrator orchestrator;
  orchestrator.transport = transport;
  orchestrator.authorizationGate =
      std::make_shared<ToolAuthorizationGate>(std::make_shared<ReviewEffectsToolAuthorizationPolicy>(), "secret");
  orchestrator.toolExecutor = std::make_shared<WorkerReads>(pool);
  // Has to be the clock that also stamps the budget start of each input below, or the remaining
  // time would be meaningless.
  orchestrator.clock = &SystemClock::shared();
  orchestrator.executor = &turnExecutor;

  for (int turn = 0; turn < 5; ++turn) {
    // The capability digest is computed from the same list that is passed as the capabilities, so
    // the two agree. Each turn gets a new budget start.
    VoiceTurnOrchestratorInput input{kStandaloneTurn,
                                     kStandaloneTurn,
                                     3,
                                     AgentLoopAuthoritativeTranscript("Read it", "en", AgentLoopTranscriptSource::streaming),
                                     0.9,
                                     AgentLoopContext(11, {}, {}, std::nullopt, AgentLoopResponseMode::automatic,
                                                      std::nullopt, {}, *AgentLoopValidation::capabilityDigest(reads), reads),
                                     std::nullopt,
                                     std::nullopt,
                                     VoiceTurnWriteIntentKind::ambiguous,
                                     VoiceTurnCommitLane::intent,
                                     static_cast<std::uint64_t>(SystemClock::shared().uptime().count()),
                                     30'000};
    // Hands the outcome from the turn's sequence to the test thread. A promise can be set only
    // once, so each turn has its own.
    std::promise<VoiceTurnTerminalOutcome> done;
    auto future = done.get_future();
    spawn<VoiceTurnTerminalOutcome>(turnExecutor, orchestrator.run(std::move(input), std::nullopt, {}),
                                    [&done](Outcome<VoiceTurnTerminalOutcome> outcome) { done.set_value(std::move(outcome).value()); });
    ASSERT_EQ(future.wait_for(testing::processBudget), std::future_status::ready);
    EXPECT_EQ(labelOf(future.get()), "response_delivery");
  }
  const auto requests = transport->requests();
  // Five turns of two rounds each. Index 1 is therefore the second round of the first turn, the
  // one that carries the three results.
  ASSERT_EQ(requests.size(), 10U);
  const auto& results = requests[1].priorRounds().at(0).toolResults();
  ASSERT_EQ(results.size(), 3U);
  // Each output repeats the ID of the call that produced it, so a result filed under another call
  // would show.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].outputJSON, R"({"id":")" + results[i].requestID + "\"}");
}

}  // namespace
}  // namespace roridud
