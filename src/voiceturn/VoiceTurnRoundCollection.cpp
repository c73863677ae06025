/*
 * Collects one agent-loop round and turns its ending into a result or an exception. consumeRound
 * reads the event stream, feeds the accumulator and passes incrementally delivered events on to
 * the speech session; it returns its failures as an Attempt, which collectRoundBeforeDeadline
 * unpacks once the bounded runner has settled on a value, the deadline or cancellation. A shared
 * progress object links the two: the consumer records the plan there, the milestone check reads
 * it, and it decides how a failure or a missed deadline is reported.
 */
#include <exception>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "foundation/Log.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {

namespace {

using Attempt = VoiceTurnAgentRoundAttempt;

Attempt failure(Attempt::Kind kind, std::string code = {}) { return {kind, std::nullopt, std::move(code)}; }

// The round's events with how each was delivered; a plain transport's count as sealed.
SourcedAgentLoopEventStream openRound(AgentLoopTransporting& transport, const AgentLoopRequest& request) {
  // Marking a plain transport's events as sealed also keeps them from the speech session, because
  // consumeRound projects incremental events only.
  if (auto* sourced = dynamic_cast<SourcedAgentLoopTransporting*>(&transport)) return sourced->sourcedEvents(request);
  return mapAsyncStream<SourcedAgentLoopEvent>(transport.events(request), [](AgentLoopEvent event) {
    return SourcedAgentLoopEvent{std::move(event), AgentLoopEventDeliverySource::sealedOnly};
  });
}

// First match wins: the phase decides how a failure is told.
Attempt classify(const std::exception_ptr& error, bool planObserved) {
  // Tested first, as a cancellation would otherwise end in the last handler and be told as a
  // failed round.
  if (isAsyncCancellation(error)) return failure(Attempt::Kind::cancelled);
  try {
    std::rethrow_exception(error);
  } catch (const AgentLoopTransportError& transportError) {
    // The transport's own cancellation keeps its kind whether or not a plan had arrived, and later
    // surfaces as a transport error instead of the task's cancellation.
    if (transportError.code() == agent_transport_error::cancelled) return failure(Attempt::Kind::transportCancelled);
    if (!planObserved) return failure(Attempt::Kind::unavailable);
    // After a plan, the transport's deadline code is replaced by one that says the response ran
    // out of time; other codes pass through unchanged.
    return failure(Attempt::Kind::acceptedPlanFailure, transportError.code() == "agent_deadline_exceeded"
                                                           ? std::string("agent_response_deadline_exceeded")
                                                           : transportError.code());
  } catch (const AgentLoopProtocolError& protocolError) {
    return failure(planObserved ? Attempt::Kind::acceptedPlanFailure : Attempt::Kind::protocolFailure,
                   protocolError.code());
  } catch (...) {
    return planObserved ? failure(Attempt::Kind::acceptedPlanFailure, "agent_response_unavailable")
                        : failure(Attempt::Kind::unavailable);
  }
}

Task<Attempt> consumeRound(CancellationToken token, AgentLoopRequest request,
                           std::shared_ptr<VoiceTurnAgentRoundProgress> progress,
                           std::shared_ptr<AgentLoopTransporting> transport,
                           std::shared_ptr<SemanticAgentLoopResponseSession> session) {
  std::exception_ptr error;
  try {
    AgentLoopEventAccumulator accumulator(request);
    SourcedAgentLoopEventStream stream = openRound(*transport, request);
    // What the stream delivered, for the log when it ends before its round is whole: that is all there is to tell
    // what was lost on the way.
    std::size_t delivered = 0;
    std::size_t incremental = 0;
    bool finalDelivered = false;
    while (true) {
      token.throwIfCancelled();
      std::optional<SourcedAgentLoopEvent> next = co_await stream.next(token);
      if (!next) break;
      // Checked again after the wait, so that an event arriving as the round is cancelled reaches
      // neither the accumulator nor the session.
      token.throwIfCancelled();
      ++delivered;
      if (next->source == AgentLoopEventDeliverySource::incremental) ++incremental;
      // Once true it stays true. An error event counts as an ending too, so the log below is for
      // streams that stopped with neither.
      finalDelivered = finalDelivered || std::holds_alternative<AgentLoopResponseFinalEvent>(next->event) ||
                       std::holds_alternative<AgentLoopErrorEvent>(next->event);
      const bool isPlan = std::holds_alternative<AgentLoopTurnPlanEvent>(next->event);
      // Recorded before the accumulator sees the plan: if accepting it throws, the failure is
      // still classified as one that came after a plan.
      if (isPlan) progress->observePlan();
      // Only incremental events may be heard early; the session sees them after the accumulator accepted them.
      const bool project = session && next->source == AgentLoopEventDeliverySource::incremental &&
                           !std::holds_alternative<AgentLoopToolCallEvent>(next->event) &&
                           !std::holds_alternative<AgentLoopResponseFinalEvent>(next->event);
      std::optional<AgentLoopEvent> projected;
      // Copied now because the next step moves the event into the accumulator.
      if (project) projected = next->event;
      accumulator.accept(std::move(next->event));
      // Reached only if the accumulator did not throw. The milestone waits for this flag, so a
      // plan that was seen but refused does not satisfy it.
      if (isPlan) progress->acceptPlan();
      if (!projected) continue;
      if (const auto* plan = std::get_if<AgentLoopTurnPlanEvent>(&*projected)) {
        co_await session->acceptPlan(*plan, request);
      } else if (const auto* delta = std::get_if<AgentLoopResponseDeltaEvent>(&*projected)) {
        co_await session->acceptDelta(*delta, request);
      } else {
        // Plans and deltas are handled above, and tool calls and final responses were never
        // projected; what is left, such as an error event, revokes the speech.
        session->revokeImmediately(SemanticResponseStreamRevocation::terminalError);
      }
    }
    if (!finalDelivered) {
      Log::write("agent.loop 事件流在终态前结束：round " + std::to_string(request.identity().round()) + " · " +
                 std::to_string(delivered) + " 个事件（" + std::to_string(incremental) + " 个逐条送达）· 计划" +
                 (progress->planObserved() ? "已到" : "未到") + " · 下一序号 " +
                 std::to_string(accumulator.nextSequence()));
    }
    // Called inside the try, so an exception from finish is classified like one from the stream.
    co_return Attempt{Attempt::Kind::result, accumulator.finish(), {}};
  } catch (...) {
    error = std::current_exception();
  }
  co_return classify(error, progress->planObserved());
}

}  // namespace

Task<AgentLoopRoundResult> VoiceTurnOrchestrator::collectRoundBeforeDeadline(
    CancellationToken caller, AgentLoopRequest request, std::optional<int> initialPlanDeadlineMilliseconds,
    bool permitsSemanticProjection) const {
  auto progress = std::make_shared<VoiceTurnAgentRoundProgress>();
  // Read before `request` is moved into the shared copy below.
  const int deadline = static_cast<int>(request.deadlineMilliseconds());
  std::function<bool()> milestoneSatisfied;
  // Without a plan deadline the check stays empty and the runner is given no milestone either.
  if (initialPlanDeadlineMilliseconds) milestoneSatisfied = [progress] { return progress->validatedPlanAccepted(); };
  // A null session turns projection off in consumeRound; the round is still collected in full.
  std::shared_ptr<SemanticAgentLoopResponseSession> session =
      permitsSemanticProjection ? semanticResponseSession : nullptr;
  // Built outside the awaited expression: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto shared = std::make_shared<const AgentLoopRequest>(std::move(request));
  UniqueFunction<Task<Attempt>(CancellationToken)> operation =
      [shared, progress, transport = transport, session](CancellationToken token) {
        return consumeRound(std::move(token), *shared, progress, transport, session);
      };
  VoiceTurnBoundedOperationOutcome<Attempt> outcome = co_await runBoundedOperation<Attempt>(
      caller, deadline, initialPlanDeadlineMilliseconds, std::move(milestoneSatisfied), std::move(operation));
  using BoundedKind = VoiceTurnBoundedOperationOutcome<Attempt>::Kind;
  // A missed milestone ends here as well as the round's own deadline. The flag tells whether a
  // plan had arrived, even one not yet validated.
  if (outcome.kind() == BoundedKind::deadlineExceeded) throw VoiceTurnAgentRoundDeadlineError(progress->planObserved());
  if (outcome.kind() == BoundedKind::cancelled) throw Error<AsyncError>(AsyncError::cancelled);
  Attempt attempt = std::move(*outcome.result());
  switch (attempt.kind) {
    case Attempt::Kind::result:
      co_return std::move(*attempt.result);
    case Attempt::Kind::acceptedPlanFailure:
      throw VoiceTurnAgentAcceptedPlanError(attempt.code);
    case Attempt::Kind::protocolFailure:
      throw AgentLoopProtocolError(attempt.code);
    case Attempt::Kind::cancelled:
      throw Error<AsyncError>(AsyncError::cancelled);
    case Attempt::Kind::transportCancelled:
      throw AgentLoopTransportError(agent_transport_error::cancelled);
    case Attempt::Kind::unavailable:
      break;
  }
  // The unavailable kind carries no code, so different causes before a plan, such as a transport
  // failure or an unknown exception, share this one.
  throw AgentLoopTransportError("agent_plan_unavailable");
}

}  // namespace roridud
