// The speculative first round under virtual time: what the budget lets it send, and what each way a shadow
// stream can end prepares.

#include <gtest/gtest.h>

#include "VoiceTurnRunTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {
namespace {

using namespace voice_turn_test;
using namespace std::chrono_literals;

// One step of a scripted shadow stream: an event, a pause the test never releases, or the end with an error.
struct ShadowStep {
  // Must be set when hold is false and failure is null, because the transport dereferences it
  // without asking.
  std::optional<AgentLoopShadowEvent> event;
  std::exception_ptr failure;
  // Looked at first, so it wins over a failure or an event in the same step.
  bool hold = false;
};

// Runs the script inside shadowEvents, so the events are already queued when the caller first
// reads the stream. It keeps the requests and the continuations, which lets a test see what
// deadline was sent and whether the consumer has gone.
class ScriptedShadowTransport final : public AgentLoopShadowTransporting {
 public:
  explicit ScriptedShadowTransport(std::function<std::vector<ShadowStep>(const AgentLoopShadowRequest&)> script)
      : script_(std::move(script)) {}

  AgentLoopShadowEventStream shadowEvents(const AgentLoopShadowRequest& request) override {
    sent.push_back(request);
    auto [stream, continuation] = AgentLoopShadowEventStream::make();
    continuations.push_back(continuation);
    for (ShadowStep& step : script_(request)) {
      // Returning without finish() leaves the stream open; the round can then end only from the
      // reading side, by a time limit or a cancellation.
      if (step.hold) return std::move(stream);
      if (step.failure) {
        continuation.finish(step.failure);
        return std::move(stream);
      }
      continuation.yield(*step.event);
    }
    // A script that runs out ends its stream without an error. Steps behind a hold or a failure
    // are not reached.
    continuation.finish();
    return std::move(stream);
  }

  std::vector<AgentLoopShadowRequest> sent;
  std::vector<AgentLoopShadowEventStream::Continuation> continuations;

 private:
  std::function<std::vector<ShadowStep>(const AgentLoopShadowRequest&)> script_;
};

// Echoes the request in the fields that tie an event to it and leaves only the sequence to the
// caller, so an odd sequence is then the one thing wrong with the event.
AgentLoopShadowEventBinding bindingFor(const AgentLoopShadowRequest& request, std::int64_t sequence) {
  return {request.identity(),         AgentLoopShadowInputAuthority::speculative,
          request.speculationAttempt(), request.speculativeTranscript().sha256(),
          request.context().privacyEpoch(), request.context().capabilityDigest(),
          sequence};
}

ShadowStep planStep(const AgentLoopShadowRequest& request, AgentLoopShadowDisposition disposition, std::int64_t sequence = 0) {
  return {AgentLoopShadowPlanEvent{bindingFor(request, sequence), "call.0", disposition, "en", 0.9}, nullptr};
}

// A full stream with sequences 0, 1 and 2. The final event repeats the delta's text and carries
// the SHA-256 of it, so text and digest agree for whatever text is given.
std::vector<ShadowStep> directAnswerSteps(const AgentLoopShadowRequest& request, const std::string& text) {
  return {planStep(request, AgentLoopShadowDisposition::lowRiskDirectResponse),
          {AgentLoopShadowDeltaEvent{bindingFor(request, 1), "call.0", "resp.0", 0, text}, nullptr},
          {AgentLoopShadowFinalEvent{bindingFor(request, 2), "call.0", "resp.0", AgentLoopShadowFinalStatus::completed,
                                     text, crypto::sha256Hex(std::string_view(text)), std::nullopt},
           nullptr}};
}

// Takes the error by its own type: a base class parameter would slice it, and the handlers could
// no longer tell a transport error from a protocol error.
template <class E>
ShadowStep failStep(E error) {
  return {std::nullopt, std::make_exception_ptr(std::move(error))};
}

class Preparation {
 public:
  explicit Preparation(std::function<std::vector<ShadowStep>(const AgentLoopShadowRequest&)> script)
      : fixture(std::make_shared<RefusingTransport>()),
        shadow(std::make_shared<ScriptedShadowTransport>(std::move(script))) {
    fixture.orchestrator.shadowTransport = shadow;
    // start() subtracts up to 5.95 s from the uptime and casts to unsigned; the head start keeps
    // the difference from going below zero.
    fixture.clock.advance(10s);
  }
  // A held round may still be suspended here, and its callbacks point into this object. Cancelling
  // and draining lets it finish while the members still exist.
  ~Preparation() {
    caller.cancel();
    fixture.executor.runUntilIdle();
  }

  AgentLoopShadowRequest request(std::int64_t deadline = 5'000, std::int64_t round = 0, std::int64_t attempt = 1) {
    const VoiceTurnOrchestratorInput in = fixture.input("what is two plus two");
    return {AgentLoopIdentity(in.conversationID, in.turnID, in.generation, round, kAttempt), deadline, attempt,
            AgentLoopSpeculativeTranscript("what is two plus two", "auto"), in.context};
  }

  // Starts the preparation `elapsed` after the budget started (absent: no budget start given).
  void start(AgentLoopShadowRequest sentRequest, std::optional<std::chrono::milliseconds> elapsed) {
    std::optional<std::uint64_t> budgetStart;
    if (elapsed) budgetStart = static_cast<std::uint64_t>((fixture.clock.uptime() - *elapsed).count());
    spawn<std::optional<VoiceTurnPreparedFirstRound>>(
        fixture.executor,
        fixture.orchestrator.prepareFirstRound(std::move(sentRequest), budgetStart, [this] { ++directPlans; },
                                               caller.token()),
        [this](Outcome<std::optional<VoiceTurnPreparedFirstRound>> done) { prepared.emplace(std::move(done).value()); });
    // Runs what is ready without moving the clock: if prepared is still empty afterwards, the
    // round is waiting for time to pass or for a cancellation.
    fixture.executor.runUntilIdle();
  }

  RunFixture fixture;
  std::shared_ptr<ScriptedShadowTransport> shadow;
  CancellationSource caller;
  // Counts runs of the direct plan callback. It fires even for a plan the accumulator then
  // refuses, as the wrong sequence case below expects.
  int directPlans = 0;
  // Set once the preparation ended: the outer optional.
  std::optional<std::optional<VoiceTurnPreparedFirstRound>> prepared;
};

// Names the inner optional, so a caller first has to assert that the outer one is set.
std::string resolutionName(const std::optional<VoiceTurnPreparedFirstRound>& round) {
  if (!round) return "none";
  if (std::holds_alternative<AgentLoopShadowResult>(round->resolution)) return "result";
  if (std::holds_alternative<VoiceTurnPreparedFirstRound::PlanUnavailable>(round->resolution)) return "planUnavailable";
  return "responseUnavailable";
}

TEST(VoiceTurnFirstRoundPreparation, TheBudgetDecidesTheSentDeadlineAndWhetherARoundStarts) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> elapsed;
    std::int64_t deadline;
    std::int64_t round;
    std::int64_t attempt;
    std::optional<std::int64_t> sentDeadline;
  };
  // With 2,500 ms used, 5,000 - 2,500 = 2,500 is sent. With 4,950 used only 50 would be left,
  // under the 100 ms floor, and with 5,950 nothing is, so no request goes out.
  const Case cases[] = {
      {"no budget start: the request's own deadline", std::nullopt, 5'000, 0, 1, 5'000},
      {"2.5 s into the budget: what is left", 2'500ms, 5'000, 0, 4, 2'500},
      {"5.95 s into the budget: too late", 5'950ms, 5'000, 0, 1, std::nullopt},
      {"a later round", std::nullopt, 5'000, 1, 1, std::nullopt},
      {"less than 100 ms left", 4'950ms, 5'000, 0, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preparation preparation([](const AgentLoopShadowRequest& r) { return directAnswerSteps(r, "4"); });
    std::optional<AgentLoopShadowRequest> request;
    try {
      request = preparation.request(c.deadline, c.round, c.attempt);
    } catch (const AgentLoopProtocolError&) {
      // The request itself refuses a round other than 0; the preparation never sees one.
      ASSERT_FALSE(c.sentDeadline);
      continue;
    }
    preparation.start(*request, c.elapsed);
    ASSERT_TRUE(preparation.prepared);
    if (!c.sentDeadline) {
      EXPECT_FALSE(*preparation.prepared);
      // An empty list shows that the refusal comes before the transport is asked. The preparation
      // still ends, with an empty inner optional.
      EXPECT_TRUE(preparation.shadow->sent.empty());
      continue;
    }
    ASSERT_EQ(preparation.shadow->sent.size(), 1U);
    EXPECT_EQ(preparation.shadow->sent[0].deadlineMilliseconds(), *c.sentDeadline);
    EXPECT_EQ(resolutionName(*preparation.prepared), "result");
  }
}

TEST(VoiceTurnFirstRoundPreparation, HowTheShadowStreamEndsDecidesTheResolution) {
  using Disposition = AgentLoopShadowDisposition;
  struct Case {
    const char* name;
    std::function<std::vector<ShadowStep>(const AgentLoopShadowRequest&)> script;
    std::string expected;
    int directPlans;
  };
  // A failure before a plan gives planUnavailable, one after a direct plan responseUnavailable. An
  // unavailable socket, a failed send and a remote error whose last flag is false give none
  // instead. A deferring plan is a complete result by itself and does not run the callback.
  const Case cases[] = {
      {"a complete direct answer", [](const auto& r) { return directAnswerSteps(r, "4"); }, "result", 1},
      {"the socket was unavailable before a plan",
       [](const auto&) { return std::vector{failStep(AgentLoopTransportError("agent_shadow_transport_ws_unavailable"))}; },
       "none", 0},
      {"another transport error before a plan",
       [](const auto&) { return std::vector{failStep(AgentLoopTransportError("agent_shadow_transport_ws_disconnected"))}; },
       "planUnavailable", 0},
      {"a protocol error after a direct plan",
       [](const auto& r) {
         return std::vector{planStep(r, Disposition::lowRiskDirectResponse), failStep(AgentLoopProtocolError("agent_shadow_stream_invalid"))};
       },
       "responseUnavailable", 1},
      {"a send failure after a plan still means nothing was prepared",
       [](const auto& r) {
         // The plan callback has run by now, so a caller can hear of a direct plan and still
         // receive no round.
         return std::vector{planStep(r, Disposition::lowRiskDirectResponse),
                            failStep(AgentLoopTransportError("agent_shadow_transport_ws_send_failed"))};
       },
       "none", 1},
      {"a direct plan the accumulator refuses (wrong sequence)",
       [](const auto& r) { return std::vector{planStep(r, Disposition::lowRiskDirectResponse, 7)}; }, "responseUnavailable", 1},
      {"the provider never started",
       [](const auto&) { return std::vector{failStep(AgentLoopShadowRemoteError("busy", true, false))}; }, "none", 0},
      {"the provider started and failed",
       [](const auto&) { return std::vector{failStep(AgentLoopShadowRemoteError("busy", true, true))}; }, "planUnavailable", 0},
      {"a deferring plan, then the stream ends",
       [](const auto& r) { return std::vector{planStep(r, Disposition::deferAuthoritative)}; }, "result", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preparation preparation(c.script);
    preparation.start(preparation.request(), std::nullopt);
    ASSERT_TRUE(preparation.prepared);
    EXPECT_EQ(resolutionName(*preparation.prepared), c.expected);
    EXPECT_EQ(preparation.directPlans, c.directPlans);
  }
}

TEST(VoiceTurnFirstRoundPreparation, TheMilestoneAndTheDeadlineCutAHangingRoundShort) {
  {
    SCOPED_TRACE("no plan by the milestone 3.5 s away");
    Preparation preparation([](const auto&) { return std::vector{ShadowStep{std::nullopt, nullptr, true}}; });
    preparation.start(preparation.request(), 2'500ms);
    // At 2.5 s into the budget 2,500 of the 5,000 ms remain, so the round must still be open after
    // 2,499 ms and end on the next one.
    preparation.fixture.advance(2'499ms);
    EXPECT_FALSE(preparation.prepared);
    preparation.fixture.advance(1ms);
    ASSERT_TRUE(preparation.prepared);
    EXPECT_EQ(resolutionName(*preparation.prepared), "planUnavailable");
    // The attempt was told to stop: its stream's consumer is gone.
    EXPECT_TRUE(preparation.shadow->continuations.at(0).isTerminated());
  }
  {
    SCOPED_TRACE("a plan, then nothing until the deadline");
    Preparation preparation([](const auto& r) {
      return std::vector{planStep(r, AgentLoopShadowDisposition::lowRiskDirectResponse), ShadowStep{std::nullopt, nullptr, true}};
    });
    preparation.start(preparation.request(), std::nullopt);
    // No budget start was given, so the request's full 5,000 ms apply. The plan did arrive, so
    // what is missing is the response.
    preparation.fixture.advance(5'000ms);
    ASSERT_TRUE(preparation.prepared);
    EXPECT_EQ(resolutionName(*preparation.prepared), "responseUnavailable");
  }
  {
    SCOPED_TRACE("the preparing task is cancelled");
    Preparation preparation([](const auto&) { return std::vector{ShadowStep{std::nullopt, nullptr, true}}; });
    preparation.start(preparation.request(), std::nullopt);
    // A cancelled caller gets no round at all, where running out of time would give
    // planUnavailable.
    preparation.caller.cancel();
    preparation.fixture.executor.runUntilIdle();
    ASSERT_TRUE(preparation.prepared);
    EXPECT_FALSE(*preparation.prepared);
  }
}

}  // namespace
}  // namespace roridud
