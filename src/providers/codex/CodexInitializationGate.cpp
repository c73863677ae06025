/*
 * Gives each caller of `initialize` a generation whose handshake has succeeded, either at once
 * from the recorded one or by waiting on a shared flight that the first caller starts on the
 * gate's queue. The flight runs `performHandshake`, where the request work, a deadline timer and a
 * cancellation hook compete for one race. Its result is copied to each waiter, and the first
 * waiter to resume records the generation and clears the flight under `lock_`. The live generation
 * is read again after the wait, because the child may have been replaced meanwhile.
 */
#include "providers/codex/CodexInitializationGate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "agents/model/SessionProviderError.hpp"
#include "base/Uuid.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Promise.hpp"
#include "providers/codex/CodexAsyncRace.hpp"
#include "providers/codex/CodexErrors.hpp"

namespace roridud {

namespace {

JSONValue initializeParams() {
  return JSONValue::object(
      {{"clientInfo", JSONValue::object({{"name", JSONValue::string("roridud")},
                                         {"title", JSONValue::string("Roridud Voice Agent")},
                                         {"version", JSONValue::string("3.5.0")}})},
       {"capabilities", JSONValue::object({{"experimentalApi", JSONValue::boolean(false)}})}});
}

// Parameters are taken by value because this runs detached: the coroutine must keep the transport
// and the race alive even after `performHandshake` has returned. Each ending goes into the race,
// since the spawn's completion handler ignores the outcome.
Task<void> handshakeWork(std::shared_ptr<CodexRPCTransport> transport,
                         std::shared_ptr<CodexAsyncRace<std::uint64_t>> race, CancellationToken token) {
  try {
    const CodexRPCResult answer = co_await transport->requestInternal("initialize", initializeParams(), std::nullopt, token);
    if (answer.generation == 0) {
      (void)race->resolve(Outcome<std::uint64_t>::failure(
          std::make_exception_ptr(codexUnavailable("Codex transport retired during initialization."))));
      co_return;
    }
    co_await transport->notify("initialized", JSONValue::object({}), answer.generation, token);
    // The child may be replaced while the notification is awaited. If generation 3 answered and 4
    // is live now, the handshake belongs to a child that is gone, so the race gets a failure.
    if (transport->currentGeneration() == answer.generation) {
      (void)race->resolve(Outcome<std::uint64_t>::success(answer.generation));
    } else {
      (void)race->resolve(Outcome<std::uint64_t>::failure(
          std::make_exception_ptr(codexUnavailable("Codex transport generation changed during initialization."))));
    }
  } catch (...) {
    (void)race->resolve(Outcome<std::uint64_t>::failure(std::current_exception()));
  }
}

// A failure of its own for each caller, so that no exception object is shared between the threads they resume on.
Outcome<std::uint64_t> copyOf(const Outcome<std::uint64_t>& outcome) {
  if (!outcome.hasError()) return outcome;
  try {
    // The stored pointer hides its type; rethrowing lets the handlers name it and build a new
    // object from it.
    std::rethrow_exception(outcome.error());
  } catch (const SessionProviderError& error) {
    return Outcome<std::uint64_t>::failure(std::make_exception_ptr(error));
  } catch (const Error<AsyncError>& error) {
    return Outcome<std::uint64_t>::failure(std::make_exception_ptr(error));
  } catch (...) {
    return Outcome<std::uint64_t>::failure(std::current_exception());
  }
}

}  // namespace

// One handshake shared by every caller that joins it: each waits on a promise of its own.
struct CodexInitializationGate::InFlightHandshake {
  Uuid id = Uuid::random();
  std::mutex lock;
  // Empty while the handshake runs. `finish` fills it and it stays, so a caller that joins late
  // still gets an answer.
  std::optional<Outcome<std::uint64_t>> outcome;
  std::vector<Promise<std::uint64_t>> waiters;

  Future<std::uint64_t> join() {
    Promise<std::uint64_t> waiter;
    Future<std::uint64_t> future = waiter.future();
    // Checking the outcome and adding the waiter must be one step against `finish`. Otherwise a
    // waiter added just after the list was taken would never be settled.
    const std::lock_guard guard(lock);
    if (outcome) {
      (void)waiter.trySettle(copyOf(*outcome));
    } else {
      waiters.push_back(std::move(waiter));
    }
    return future;
  }

  void finish(Outcome<std::uint64_t> result) {
    std::vector<Promise<std::uint64_t>> taken;
    std::vector<Outcome<std::uint64_t>> copies;
    {
      const std::lock_guard guard(lock);
      outcome = result;
      taken = std::move(waiters);
      for (std::size_t i = 0; i < taken.size(); ++i) copies.push_back(copyOf(result));
    }
    // Settled after the lock is released, so nothing a promise sets off runs while `lock` is held.
    for (std::size_t i = 0; i < taken.size(); ++i) (void)taken[i].trySettle(std::move(copies[i]));
  }
};

// A timeout of 4 gives 32 seconds; from 7.5 upwards the cap of 60 applies.
double CodexInitializationGate::startBound(double timeout) { return std::min(60.0, timeout * 8); }

// Finiteness is tested first because NaN passes through `std::clamp` unchanged. Infinity also
// becomes 4, not the upper limit.
CodexInitializationGate::CodexInitializationGate(double timeout, Clock& clock)
    : timeout_(std::isfinite(timeout) ? std::clamp(timeout, 0.01, 60.0) : 4.0),
      clock_(clock),
      queue_("codex-initialization") {}

Task<std::uint64_t> CodexInitializationGate::initialize(std::shared_ptr<CodexRPCTransport> transport,
                                                        CancellationToken token) {
  token.throwIfCancelled();
  const std::uint64_t current = transport->currentGeneration();
  std::shared_ptr<InFlightHandshake> flight;
  bool start = false;
  {
    const std::lock_guard guard(lock_);
    // Zero never takes this shortcut: with no generation to match, the handshake has to run.
    if (current != 0 && initializedGeneration_ == current) co_return current;
    if (!inFlightHandshake_) {
      inFlightHandshake_ = std::make_shared<InFlightHandshake>();
      start = true;
    }
    flight = inFlightHandshake_;
  }
  Future<std::uint64_t> joined = flight->join();
  if (start) {
    // No token is passed, so one caller's cancellation cannot end the handshake for the rest. The
    // callback holds the flight, which therefore outlives its removal from the gate.
    spawn<std::uint64_t>(queue_, performHandshake(transport, timeout_, clock_, queue_),
                         [flight](Outcome<std::uint64_t> outcome) { flight->finish(std::move(outcome)); });
  }
  std::uint64_t generation = 0;
  try {
    generation = co_await std::move(joined);
  } catch (...) {
    const std::lock_guard guard(lock_);
    // Another waiter may have cleared this flight already and a new caller started the next one.
    // Without the comparison, that newer flight would be dropped.
    if (inFlightHandshake_ == flight) inFlightHandshake_.reset();
    throw;
  }
  {
    const std::lock_guard guard(lock_);
    if (inFlightHandshake_ == flight) {
      initializedGeneration_ = generation;
      inFlightHandshake_.reset();
    }
  }
  // Checked after the generation is recorded, so a cancelled caller still leaves the result for
  // later ones.
  token.throwIfCancelled();
  if (transport->currentGeneration() == generation) co_return generation;
  {
    const std::lock_guard guard(lock_);
    // Cleared only if it still names this generation, since a newer handshake may have recorded
    // its own.
    if (initializedGeneration_ == generation) initializedGeneration_.reset();
  }
  throw codexUnavailable("Codex transport generation changed after initialization.");
}

Task<std::uint64_t> CodexInitializationGate::performHandshake(std::shared_ptr<CodexRPCTransport> transport,
                                                              double timeout, Clock& clock, Executor& executor,
                                                              CancellationToken token) {
  // Shared ownership lets a losing party resolve late, after this coroutine has ended, without
  // touching freed memory.
  auto race = std::make_shared<CodexAsyncRace<std::uint64_t>>();
  CancellationSource work;
  spawn<void>(executor, handshakeWork(transport, race, work.token()), [](Outcome<void>) {});
  const auto deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(startBound(timeout)));
  TimerHandle timer = clock.scheduleAfter(deadline, executor, [race] {
    (void)race->resolve(
        Outcome<std::uint64_t>::failure(std::make_exception_ptr(CodexInitializationDeadlineExceeded{})));
  });
  CancellationRegistration registration = token.onCancel([race] {
    (void)race->resolve(
        Outcome<std::uint64_t>::failure(std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled))));
  });
  // The handlers only note how the race ended, so the cleanup below runs for success, failure,
  // deadline and cancellation alike.
  bool deadlineExceeded = false;
  std::exception_ptr failure;
  std::uint64_t generation = 0;
  try {
    generation = co_await race->value();
  } catch (const CodexInitializationDeadlineExceeded&) {
    deadlineExceeded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  registration.reset();
  timer.cancel();
  work.cancel();
  // Only a missed deadline shuts the transport down; other failures and cancellation are passed on
  // and leave it as it is.
  if (deadlineExceeded) {
    transport->shutdown();
    throw codexUnavailable("Codex app-server initialization timed out.");
  }
  if (failure) std::rethrow_exception(failure);
  co_return generation;
}

}  // namespace roridud
