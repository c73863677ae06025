/*
 * Runs a real supervisor and session fabric against a provider the test controls, on executors and
 * a clock that move only when told to. Calls are spawned on `tasks`, transitions arrive on
 * `callbacks` and end in the log, and pump() drains both until nothing is left. A dispatch stays
 * suspended until the test accepts or fails it, which fixes the moment of every acknowledgement.
 * build() may be called again to change the provider or the limits. windDown() must run before the
 * harness is destroyed, since the supervisor holds pointers and functions that refer to its
 * members.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/fabric/SessionFabric.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "agents/provider/ProviderTransportRetirement.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "runtime/supervision/RunSupervisor.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"

namespace roridud::supervision_test {

// The nine lowest bits set. Tests take a capability away by clearing its bit.
constexpr std::uint16_t allCapabilities = 0x1FF;

using State = AgentRunLifecycleState;
using Case = RunSupervisorError::Case;

// One dispatch the scripted provider received; the test decides how it ends.
struct ScriptedDispatch {
  ProviderDispatchRequest request;
  SessionProvider::EventSink sink;
  Promise<ProviderDispatchAcknowledgement> outcome;

  // Copies the run and operation from the request, so the acknowledgement matches the dispatch it
  // answers.
  [[nodiscard]] ProviderDispatchAcknowledgement acknowledgement(std::string providerRunID = "turn-1") const {
    return {.runID = request.runID,
            .operationID = request.operationID,
            .providerRunID = std::move(providerRunID),
            .providerOperationID = "provider-op",
            .acceptedAt = Date{1000},
            .sourceCursor = std::nullopt};
  }
  // The result of trySettle is dropped because a dispatch may be settled twice: windDown() fails
  // every recorded dispatch, including those a test has already accepted.
  void accept(std::string providerRunID = "turn-1") { (void)outcome.trySettle(Outcome<ProviderDispatchAcknowledgement>::success(acknowledgement(std::move(providerRunID)))); }
  template <class E>
  void fail(E error) {
    (void)outcome.trySettle(Outcome<ProviderDispatchAcknowledgement>::failure(std::make_exception_ptr(error)));
  }
};

// A provider the test scripts: dispatches wait for the test, after entering their effect unless told not to;
// answers, approvals and interrupts succeed or fail as set. Threading: `mutex` guards the recorded calls.
class ScriptedProvider : public SessionProvider {
 public:
  explicit ScriptedProvider(std::string id = "codex", std::uint16_t capabilities = allCapabilities)
      : id_(std::move(id)), capabilities_{capabilities} {}

  std::string providerID() const override { return id_; }
  SessionProviderCapabilities capabilities() const override { return capabilities_; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization>) override {
    // Not a coroutine, so this throws from the call itself and not when the task is awaited.
    throw SessionProviderError(SessionProviderError::Case::unsupported, "create");
  }
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request, EventSink onEvent) override {
    auto dispatch = std::make_shared<ScriptedDispatch>(ScriptedDispatch{request, std::move(onEvent), {}});
    // Taken before the dispatch is published and handed to the hook, so that either may settle it
    // at once and the wait below still gets the outcome.
    Future<ProviderDispatchAcknowledgement> outcome = dispatch->outcome.future();
    {
      // The lock ends with this block. A hook may call dispatchCount(), which takes the same
      // mutex, and a coroutine must not suspend while it holds a lock that could be released on
      // another thread.
      std::lock_guard guard(mutex);
      dispatches.push_back(dispatch);
    }
    // Comes after the recording, so a dispatch counts as received even if entering the effect
    // throws.
    if (enterDispatchEffect) request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);
    if (duringDispatch) duringDispatch(*dispatch);
    // Suspends until the test settles the outcome. A failure is rethrown here and becomes the
    // provider's error.
    co_return co_await std::move(outcome);
  }
  Task<void> answer(ProviderApprovalRequest request, std::string turn) override {
    {
      std::lock_guard guard(mutex);
      answers.emplace_back(request, std::move(turn));
    }
    // The order is record, hook, failure. A failed call still appears in `answers`, and the hook
    // can report events before the outcome is known or change the flag in time. approve() and
    // interrupt() keep the same order.
    if (duringInteraction) duringInteraction();
    if (interactionFails) throw SessionProviderError(SessionProviderError::Case::processFailed, "The answer was lost.");
    co_return;
  }
  Task<void> approve(ProviderApprovalRequest request) override {
    {
      std::lock_guard guard(mutex);
      approvals.push_back(request);
    }
    if (duringInteraction) duringInteraction();
    if (interactionFails) throw SessionProviderError(SessionProviderError::Case::processFailed, "The approval was lost.");
    co_return;
  }
  Task<void> interrupt(AgentRunID runID, std::string providerRunID, AgentOperationID) override {
    {
      std::lock_guard guard(mutex);
      interrupts.emplace_back(std::move(runID), std::move(providerRunID));
    }
    if (duringInterrupt) duringInterrupt();
    if (interruptFails) throw SessionProviderError(SessionProviderError::Case::processFailed, "No answer.");
    co_return;
  }
  Task<SessionProviderHealth> health() override {
    // Lets a test act in the middle of a start, between the call and the admission of the run.
    if (duringHealth) duringHealth();
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = Date{}, .detail = ""};
  }

  std::shared_ptr<ScriptedDispatch> dispatchNumber(std::size_t index) {
    std::lock_guard guard(mutex);
    // An index out of range gives null. The harness's accept() dereferences the result, so its
    // index must be below dispatchCount().
    return index < dispatches.size() ? dispatches[index] : nullptr;
  }
  std::size_t dispatchCount() {
    std::lock_guard guard(mutex);
    return dispatches.size();
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedDispatch>> dispatches;
  std::vector<std::pair<ProviderApprovalRequest, std::string>> answers;
  std::vector<ProviderApprovalRequest> approvals;
  std::vector<std::pair<AgentRunID, std::string>> interrupts;
  std::atomic<bool> enterDispatchEffect{true};
  // Set these flags and hooks between pumps: they are neither atomic nor guarded by `mutex`.
  bool interactionFails = false;
  bool interruptFails = false;
  std::function<void(ScriptedDispatch&)> duringDispatch;
  std::function<void()> duringInteraction;
  std::function<void()> duringInterrupt;
  std::function<void()> duringHealth;

 private:
  std::string id_;
  SessionProviderCapabilities capabilities_;
};

// The same provider, able to retire the transport of an unacknowledged dispatch as the test scripts it.
class RecoveringProvider : public ScriptedProvider, public ProviderDispatchTimeoutRecovering {
 public:
  using ScriptedProvider::ScriptedProvider;
  ProviderTransportRetirement prepareTransportGenerationRetirement(const AgentRunID& runID,
                                                                   const AgentOperationID& operationID) override {
    ++retirementsPrepared;
    // The test's function decides if one is set. Otherwise only the run itself is affected and the
    // retirement is proven at once, so a missed deadline leaves just the user's interrupt to wait
    // for.
    if (retirementFor) return retirementFor(runID, operationID);
    return {.affectedRunIDs = {runID}, .retire = [] { return true; }, .confirmation = {}};
  }
  std::function<ProviderTransportRetirement(const AgentRunID&, const AgentOperationID&)> retirementFor;
  std::atomic<int> retirementsPrepared{0};
};

// Every transition each run's handler saw, in the order seen. Threading: `mutex` guards the map.
class TransitionLog {
 public:
  RunSupervisor::TransitionHandler handler() {
    // Captures the log by address, so the log has to outlive every supervisor that holds this
    // handler.
    return [this](const AgentRunTransition& transition) {
      {
        std::lock_guard guard(mutex_);
        seen_.push_back(transition);
      }
      // Called after the lock is released, so that it can read the log or cause further
      // transitions without blocking on `mutex_`.
      if (alsoCall) alsoCall(transition);
    };
  }
  // Runs after each transition was recorded, as the run's owner would, on the transitions queue.
  std::function<void(const AgentRunTransition&)> alsoCall;
  // Returns copies. A result taken before a call keeps its size, which the tests use to count what
  // the call added.
  std::vector<AgentRunTransition> of(const AgentRunID& runID) const {
    std::lock_guard guard(mutex_);
    std::vector<AgentRunTransition> found;
    for (const AgentRunTransition& transition : seen_) {
      if (transition.current.runID == runID) found.push_back(transition);
    }
    return found;
  }
  std::vector<AgentRunTransition> all() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  std::vector<AgentRunLifecycleState> statesOf(const AgentRunID& runID) const {
    std::vector<AgentRunLifecycleState> states;
    // Takes no lock of its own: of() already locks, and locking `mutex_` twice on one thread would
    // be undefined.
    for (const AgentRunTransition& transition : of(runID)) states.push_back(transition.current.state);
    return states;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AgentRunTransition> seen_;
};

// Bound to the dispatch scope and new on every call, so cancelling one start's authorization does
// not touch another's.
inline std::shared_ptr<ProviderEffectAuthorization> dispatchAuthorization() {
  auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  authorization->bind(ProviderEffectScope::dispatch);
  return authorization;
}

template <class T>
std::exception_ptr errorOf(const std::optional<Outcome<T>>& outcome) {
  return outcome && outcome->hasError() ? outcome->error() : nullptr;
}

// The run supervisor over a real session fabric, on manual executors and a manual clock, with one scripted
// provider and a few bindings of it.
class SupervisorHarness : public ::testing::Test {
 protected:
  using Limits = std::function<void(RunSupervisor::Configuration&)>;

  void SetUp() override { build(std::make_shared<RecoveringProvider>()); }

  void TearDown() override { windDown(); }

  // Ends the supervisor and every dispatch the provider still holds, and lets every deadline and watcher run
  // out, so that no task is left suspended on a manual executor.
  void windDown() {
    supervisor.reset();
    for (const auto& dispatch : provider->dispatches) {
      dispatch->fail(SessionProviderError(SessionProviderError::Case::unavailable, "The test ended."));
    }
    // 25 hours is longer than the 24-hour upper bound of the acknowledgement deadline. Several
    // rounds are run because a task woken in one round may begin another wait.
    for (int round = 0; round < 4; ++round) {
      clock.advance(std::chrono::hours(25));
      pump();
    }
  }

  // Replaces everything that belongs to one supervisor. The log and `runCounter` are kept, so run
  // identifiers go on counting across builds. A test that has used the previous supervisor should
  // call windDown() first.
  void build(std::shared_ptr<ScriptedProvider> scripted, const Limits& limits = {}) {
    provider = std::move(scripted);
    fabric = std::make_shared<SessionFabric>(30.0, [] { return Date{5000}; }, [](const std::string&) { return true; });
    fabric->registerProvider(provider);
    // The old bindings belong to the previous fabric and would not be known to the new one.
    bindings.clear();
    for (int index = 0; index < 8; ++index) bindings.push_back(bindingNamed("thread-" + std::to_string(index)));
    RunSupervisor::Configuration configuration{.fabric = fabric,
                                               .callbackQueue = callbackExecutor,
                                               .taskExecutor = &tasks,
                                               .clock = &clock,
                                               .trace = &trace,
                                               .runIDFactory = [this] {
                                                 char raw[16];
                                                 // Zero-padding makes identifiers sort in the order
                                                 // they were made up to run_9999: run_0002 comes
                                                 // before run_0010, while run_2 would come after
                                                 // run_10. Even the longest int fits in the 16
                                                 // characters.
                                                 std::snprintf(raw, sizeof raw, "run_%04d", ++runCounter);
                                                 return AgentRunID(raw);
                                               },
                                               .operationIDFactory = {},
                                               .now = [this] { return Date{wallSeconds.load()}; }};
    // Applied last, so a test can override any of the defaults above before the supervisor is
    // made.
    if (limits) limits(configuration);
    supervisor = RunSupervisor::make(std::move(configuration));
  }

  SessionBinding bindingNamed(const std::string& thread) {
    return fabric->ingest(ProviderSessionDescriptor{.providerID = provider->providerID(),
                                                    .providerSessionID = thread,
                                                    .deviceID = "laptop",
                                                    .cwd = "/tmp",
                                                    .projectTitle = "Roridud",
                                                    .lastActivity = Date{1},
                                                    .providerStatus = "idle"});
  }

  // Runs both executors until neither has anything left.
  void pump() {
    // The sum drains both executors in each round, where a logical or would skip the second. The
    // loop ends after a round in which neither had work, since each may feed the other.
    while (tasks.runUntilIdle() + callbacks.runUntilIdle() > 0) {
    }
  }

  // Empty when the start is still suspended after the pump, otherwise its value or error. Callers
  // have to check both.
  std::optional<Outcome<AgentRunID>> tryStart(const SessionBinding& binding,
                                              std::shared_ptr<ProviderEffectAuthorization> authorization = nullptr,
                                              CancellationToken cancellation = {}) {
    // Shared with the callback because the task may finish after this function has returned, for
    // instance during windDown().
    auto result = std::make_shared<std::optional<Outcome<AgentRunID>>>();
    spawn<AgentRunID>(tasks,
                      supervisor->start(AgentTaskID("task-" + std::to_string(runCounter + 1)),
                                        SessionBindingSelector::binding(binding.id), "Fix the build",
                                        authorization ? authorization : dispatchAuthorization(), log.handler(),
                                        cancellation),
                      [result](Outcome<AgentRunID> outcome) { result->emplace(std::move(outcome)); });
    pump();
    return *result;
  }

  AgentRunID start(const SessionBinding& binding) {
    auto outcome = tryStart(binding);
    if (!outcome || outcome->hasError()) {
      // A fatal assertion needs a function that returns void, so the failure is only recorded and
      // a placeholder identifier is returned.
      ADD_FAILURE() << "the start failed";
      return AgentRunID("none");
    }
    return std::move(*outcome).value();
  }

  // The error of a finished task of the supervisor's, as E.
  template <class E, class T>
  std::optional<E> failure(const std::optional<Outcome<T>>& outcome) {
    // Empty stands for three cases: the task is unfinished, it succeeded, or its error has another
    // type. A comparison with an expected error fails in all of them.
    if (!outcome || !outcome->hasError()) return std::nullopt;
    try {
      // The outcome carries an exception pointer, and rethrowing it is the way to get back a typed
      // error.
      std::rethrow_exception(outcome->error());
    } catch (const E& error) {
      return error;
    } catch (...) {
      return std::nullopt;
    }
  }

  template <class T>
  std::optional<Outcome<T>> run(Task<T> task) {
    // Shared for the same reason as in tryStart(): a suspended task may outlive this call.
    auto result = std::make_shared<std::optional<Outcome<T>>>();
    spawn<T>(tasks, std::move(task), [result](Outcome<T> outcome) { result->emplace(std::move(outcome)); });
    pump();
    return *result;
  }

  std::optional<Outcome<void>> interrupt(const AgentRunID& runID) { return run(supervisor->interrupt(runID)); }

  // Accepts the nth dispatch and lets the acknowledgement through.
  void accept(std::size_t dispatch, std::string providerRunID = "turn-1") {
    provider->dispatchNumber(dispatch)->accept(std::move(providerRunID));
    pump();
  }

  void passDeadline() {
    // Twelve simulated seconds reach the acknowledgement deadline that build() leaves at the
    // configuration's own value. A longer one set through `limits` would need a larger step.
    clock.advance(std::chrono::seconds(12));
    pump();
  }

  ProviderEventEnvelope event(const AgentRunID& runID, std::string eventID, std::int64_t sequence,
                              AgentEventKind kind = AgentEventKind::progress) {
    // The binding and operation come from the run's snapshot, so the event carries the identity
    // the supervisor expects. The run must still be known: the snapshot is dereferenced without a
    // check.
    const auto current = supervisor->snapshot(runID);
    return ProviderEventEnvelope{.eventID = std::move(eventID),
                                 .bindingID = current->bindingID,
                                 .runID = runID,
                                 .operationID = current->operationID,
                                 .sourceSequence = sequence,
                                 .sourceCursor = std::nullopt,
                                 .kind = kind,
                                 .safeDetail = "Working",
                                 .requestID = std::nullopt,
                                 .actionClass = std::nullopt,
                                 .interactionSchema = std::nullopt,
                                 .resolvedInteractionEventID = std::nullopt,
                                 .transportRetirementConfirmed = std::nullopt,
                                 .occurredAt = Date{1000}};
  }

  // Another prompt makes another schema under the same question identifier, which is enough for an
  // answer to be refused as a mismatch.
  static ProviderInteractionSchema questionSchema(std::string prompt = "Which branch?") {
    return ProviderQuestionInteractionSchema{.questionID = "q1",
                                             .header = "Branch",
                                             .prompt = std::move(prompt),
                                             .options = {},
                                             .allowsOther = false,
                                             .isSecret = false};
  }
  static ProviderInteractionSchema approvalSchema() {
    return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                             .prompt = "Run the tests?",
                                             .oneShotDecision = ProviderApprovalOneShotDecision::accept};
  }

  // A question or approval with exact authority.
  ProviderEventEnvelope interaction(const AgentRunID& runID, std::string eventID, std::int64_t sequence,
                                    AgentEventKind kind = AgentEventKind::question) {
    ProviderEventEnvelope asked = event(runID, std::move(eventID), sequence, kind);
    // Derived from the event identifier, so "q1" gives "req-q1". Two interactions with different
    // event identifiers therefore never share a request.
    asked.requestID = "req-" + asked.eventID;
    asked.actionClass = kind == AgentEventKind::question ? "question" : "command";
    // Every kind other than `question` gets the approval schema and the "command" class, so pass
    // only `question` or `approval`.
    asked.interactionSchema = kind == AgentEventKind::question ? questionSchema() : approvalSchema();
    return asked;
  }

  // The event that settles `opened`.
  ProviderEventEnvelope settling(const ProviderEventEnvelope& opened, std::string eventID, std::int64_t sequence,
                                 AgentEventKind kind = AgentEventKind::interactionResolved) {
    // Starts from a copy so that run, operation and request stay those of the opened interaction.
    // For settling(again, "r2", 3) the new event is r2 and it names q2 as resolved.
    ProviderEventEnvelope settled = opened;
    settled.eventID = std::move(eventID);
    settled.sourceSequence = sequence;
    settled.kind = kind;
    settled.resolvedInteractionEventID = opened.eventID;
    return settled;
  }

  // For use from the test body. Code that already runs inside a pump calls receive() itself and
  // leaves the draining to that pump.
  void send(const ProviderEventEnvelope& sent) {
    supervisor->receive(sent);
    pump();
  }

  // The run must be known and its snapshot not evicted, since the result is dereferenced.
  AgentRunLifecycleState stateOf(const AgentRunID& runID) { return supervisor->snapshot(runID)->state; }

  // Kept apart from `callbacks` so that a test can move calls and transitions forward
  // independently.
  ManualExecutor tasks;
  ManualExecutor callbacks;
  // Where transitions are handed out; a test of back-pressure sets a queue with a thread of its own.
  Executor* callbackExecutor = &callbacks;
  ManualClock clock;
  // Built from `clock`, so it has to be declared after it.
  RuntimeTrace trace{clock};
  std::atomic<double> wallSeconds{1000};
  int runCounter = 0;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<SessionFabric> fabric;
  std::vector<SessionBinding> bindings;
  std::shared_ptr<RunSupervisor> supervisor;
  // Declared last and so destroyed first, while the supervisor's handlers point into it.
  // TearDown() has let go of the supervisor by then.
  TransitionLog log;
};

}  // namespace roridud::supervision_test
