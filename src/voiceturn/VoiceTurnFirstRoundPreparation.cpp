/*
 * Prepares the first round of a turn ahead of need by running one shadow request under a time
 * budget. `prepareFirstRound` checks the budget, rebuilds the request with the time that is left,
 * and races `runShadowRound` against a deadline and a plan milestone. The round's task and the
 * milestone check share one progress flag, which also decides afterwards whether the plan or only
 * the response is reported as unavailable. An empty result means that nothing was prepared, and it
 * is kept distinct from a round that ran and failed.
 */
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/async/AsyncError.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {

namespace first_round_preparation {
namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// Measured from the start of the budget, not from the moment the request is sent.
constexpr std::uint64_t kShadowPlanMilestoneNanoseconds = 6'000 * kNanosecondsPerMillisecond;
// Starting later leaves the plan less than 100 ms, too little for a round to be worth sending.
constexpr std::uint64_t kLatestStartNanoseconds = 5'901 * kNanosecondsPerMillisecond;

// The transport never put the round on the wire: nothing was prepared, not even an unavailable plan.
constexpr std::array<std::string_view, 3> kNotSentCodes{agent_transport_error::shadowWsUnavailable,
                                                        agent_transport_error::shadowWsSendFailed,
                                                        agent_transport_error::shadowFeatureNotNegotiated};

// Shared by the round's task and the milestone check.
// Threading: any thread; `lock_` guards the flag.
class VoiceTurnShadowProgress {
 public:
  // The flag only ever goes from false to true, so repeated calls are harmless.
  void validatePlan() {
    std::lock_guard lock(lock_);
    validatedPlan_ = true;
  }
  [[nodiscard]] bool validatedPlan() const {
    std::lock_guard lock(lock_);
    return validatedPlan_;
  }

 private:
  mutable std::mutex lock_;
  bool validatedPlan_ = false;
};

// Only `result` and the two failed kinds become a resolution; `notAttempted` and `cancelled` make
// `prepareFirstRound` return empty.
enum class AttemptKind : std::uint8_t { result, notAttempted, cancelled, failedBeforePlan, failedAfterPlan };

struct VoiceTurnShadowRoundAttempt {
  AttemptKind kind = AttemptKind::notAttempted;
  // Set only for `AttemptKind::result`, so check the kind before dereferencing it.
  std::optional<AgentLoopShadowResult> result;
};

// Maps an exception to an attempt kind. Cancellation is tested first, so that it is never counted
// as a failed round, and the progress flag then splits the remaining failures into before and
// after the plan.
VoiceTurnShadowRoundAttempt classifyShadowAttempt(const std::exception_ptr& error, const VoiceTurnShadowProgress& progress) {
  if (isAsyncCancellation(error)) return {AttemptKind::cancelled, std::nullopt};
  const bool planned = progress.validatedPlan();
  const VoiceTurnShadowRoundAttempt failed{planned ? AttemptKind::failedAfterPlan : AttemptKind::failedBeforePlan,
                                           std::nullopt};
  try {
    std::rethrow_exception(error);
  } catch (const AgentLoopTransportError& transportError) {
    for (std::string_view code : kNotSentCodes) {
      // These codes win even over a recorded plan, whereas other transport errors count as
      // failures.
      if (transportError.code() == code) return {AttemptKind::notAttempted, std::nullopt};
    }
    return failed;
  } catch (const AgentLoopShadowRemoteError& remote) {
    // A remote error counts as not attempted only if the provider had not started and no plan had
    // arrived; either one makes it a real failure.
    if (!remote.providerStarted() && !planned) return {AttemptKind::notAttempted, std::nullopt};
    return failed;
  } catch (...) {
    return failed;
  }
}

// Every exception thrown in the body is turned into an attempt kind. An exception that escaped
// would leave the bounded operation without a value, and the caller would then wait for the
// deadline or milestone. The shared pointers are taken by value because this task can outlive the
// caller that started it.
Task<VoiceTurnShadowRoundAttempt> runShadowRound(CancellationToken token, std::shared_ptr<const AgentLoopShadowRequest> request,
                                                 std::shared_ptr<AgentLoopShadowTransporting> transport,
                                                 std::shared_ptr<VoiceTurnShadowProgress> progress,
                                                 std::function<void()> onValidatedDirectPlan) {
  std::exception_ptr error;
  try {
    // Construction and opening the stream sit inside the try block, so their failures are
    // classified like any other.
    AgentLoopShadowEventAccumulator accumulator(*request);
    AgentLoopShadowEventStream stream = transport->shadowEvents(*request);
    while (true) {
      token.throwIfCancelled();
      std::optional<AgentLoopShadowEvent> next = co_await stream.next(token);
      if (!next) break;
      // Checked again after the wait, because cancellation may have arrived meanwhile; a losing
      // task is not awaited, and it must not trigger early speech for an event that came too late.
      token.throwIfCancelled();
      const auto* plan = std::get_if<AgentLoopShadowPlanEvent>(&*next);
      const bool isPlan = plan != nullptr;
      // A direct answer may start its early speech before the accumulator has seen the plan; the milestone then
      // counts it as arrived even when the accumulator refuses it.
      if (isPlan && plan->disposition == AgentLoopShadowDisposition::lowRiskDirectResponse) {
        if (onValidatedDirectPlan) onValidatedDirectPlan();
        progress->validatePlan();
      }
      // `next` is moved from here, so `plan` points into a moved-from event afterwards; `isPlan`
      // keeps the answer needed below.
      accumulator.accept(std::move(*next));
      // Other plans count only once the accumulator has accepted them; if `accept` throws, the
      // attempt is classified as failing before the plan.
      if (isPlan) progress->validatePlan();
    }
    co_return VoiceTurnShadowRoundAttempt{AttemptKind::result, accumulator.finish()};
  } catch (...) {
    error = std::current_exception();
  }
  co_return classifyShadowAttempt(error, *progress);
}

}  // namespace
}  // namespace first_round_preparation

namespace frp = first_round_preparation;

// The checks run before any work is started, and each failed one returns empty. Past them, the
// outcome of the bounded operation is translated into a resolution.
Task<std::optional<VoiceTurnPreparedFirstRound>> VoiceTurnOrchestrator::prepareFirstRound(
    AgentLoopShadowRequest request, std::optional<std::uint64_t> budgetStartedAtNanoseconds,
    std::function<void()> onValidatedDirectPlan, CancellationToken cancellation) const {
  using Prepared = std::optional<VoiceTurnPreparedFirstRound>;
  if (cancellation.isCancelled() || !shadowTransport) co_return Prepared{};
  // Without a given start the budget begins now. `now` is read second, so on a monotonic clock it
  // is not earlier than `start`.
  const std::uint64_t start = budgetStartedAtNanoseconds ? *budgetStartedAtNanoseconds : nowNanoseconds();
  const std::uint64_t now = nowNanoseconds();
  const VoiceTurnAgentBudgetDecision budget =
      agentBudgetPolicy.decision(static_cast<int>(request.deadlineMilliseconds()), start, now);
  if (budget.kind != VoiceTurnAgentBudgetDecision::Kind::remaining || now < start) co_return Prepared{};
  // Time already used shortens both the deadline and the milestone: 2.5 ms elapsed leaves a
  // milestone of 5,998 ms, since 5,997.5 is rounded up.
  const std::uint64_t elapsed = now - start;
  if (elapsed >= frp::kLatestStartNanoseconds) co_return Prepared{};
  // The time left until the milestone, rounded up to a whole millisecond.
  const int milestone = elapsed < frp::kNanosecondsPerMillisecond
                            ? 6'000
                            : static_cast<int>((frp::kShadowPlanMilestoneNanoseconds + frp::kNanosecondsPerMillisecond - 1 - elapsed) /
                                               frp::kNanosecondsPerMillisecond);
  if (request.identity().round() != 0) co_return Prepared{};
  // The remaining budget becomes the deadline of the new request, so it has to lie within the
  // range a request allows.
  if (budget.milliseconds < AgentLoopShadowRequest::minimumDeadlineMilliseconds ||
      budget.milliseconds > AgentLoopShadowRequest::maximumDeadlineMilliseconds) {
    co_return Prepared{};
  }
  // The request re-validates itself (attempt, context bounds, encoded size) with the remaining budget as deadline.
  std::shared_ptr<const AgentLoopShadowRequest> sent;
  try {
    // Everything but the deadline is copied from the given request. A constructor that throws ends
    // in an empty result, before anything is sent.
    sent = std::make_shared<const AgentLoopShadowRequest>(request.identity(), budget.milliseconds,
                                                          request.speculationAttempt(), request.speculativeTranscript(),
                                                          request.context());
  } catch (...) {
    co_return Prepared{};
  }

  // Shared ownership keeps the flag valid for a losing task that is still running after this
  // coroutine has returned.
  auto progress = std::make_shared<frp::VoiceTurnShadowProgress>();
  using Bounded = VoiceTurnBoundedOperationOutcome<frp::VoiceTurnShadowRoundAttempt>;
  // Captures the shared objects and the callback by value rather than `this`, so the operation
  // does not depend on the orchestrator's lifetime.
  UniqueFunction<Task<frp::VoiceTurnShadowRoundAttempt>(CancellationToken)> operation =
      [sent, transport = shadowTransport, progress, onValidatedDirectPlan](CancellationToken token) {
        return frp::runShadowRound(std::move(token), sent, transport, progress, onValidatedDirectPlan);
      };
  // Built outside the awaited expression: GCC 12 destroys a lambda temporary of a co_await expression twice.
  std::function<bool()> milestoneSatisfied = [progress] { return progress->validatedPlan(); };
  Bounded outcome = co_await runBoundedOperation<frp::VoiceTurnShadowRoundAttempt>(
      cancellation, static_cast<int>(sent->deadlineMilliseconds()), milestone, std::move(milestoneSatisfied),
      std::move(operation));

  std::optional<VoiceTurnPreparedFirstRound::Resolution> resolution;
  switch (outcome.kind()) {
    case Bounded::Kind::cancelled:
      break;
    case Bounded::Kind::deadlineExceeded:
      // The deadline and a missed milestone arrive as the same outcome, so the flag is read again
      // here: with a plan recorded only the response is missing, otherwise the plan itself is.
      if (progress->validatedPlan()) {
        resolution = VoiceTurnPreparedFirstRound::ResponseUnavailable{};
      } else {
        resolution = VoiceTurnPreparedFirstRound::PlanUnavailable{};
      }
      break;
    case Bounded::Kind::value: {
      // The result is present exactly for the `value` outcome, which makes this dereference valid.
      frp::VoiceTurnShadowRoundAttempt& attempt = *outcome.result();
      switch (attempt.kind) {
        case frp::AttemptKind::result:
          resolution = std::move(*attempt.result);
          break;
        case frp::AttemptKind::failedBeforePlan:
          resolution = VoiceTurnPreparedFirstRound::PlanUnavailable{};
          break;
        case frp::AttemptKind::failedAfterPlan:
          resolution = VoiceTurnPreparedFirstRound::ResponseUnavailable{};
          break;
        // No resolution is set for these two, so they end like a cancelled outcome.
        case frp::AttemptKind::notAttempted:
        case frp::AttemptKind::cancelled:
          break;
      }
      break;
    }
  }
  if (!resolution) co_return Prepared{};
  // Returns the request as it was sent, with the shortened deadline, together with the start its
  // budget was measured from.
  co_return VoiceTurnPreparedFirstRound{*sent, start, std::move(*resolution)};
}

}  // namespace roridud
