#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/JSONRPCIdentifier.hpp"
#include "base/Json.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/SerialQueue.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"

namespace roridud {

namespace {

constexpr const char* kTypedOnly = "MCP tools/call requires typed role authorization.";

MCPTransportFailure requestUnavailable(const char* sentence) {
  return MCPTransportFailure(MCPTransportError::unavailable, sentence);
}

std::exception_ptr cancellationError() { return std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled)); }

// Request timers, cancellations and the handling of failed writes of every stdio transport: never a thread the
// transport owns, so that whichever of these jobs holds a transport last may end it.
SerialQueue& stdioRequestTimers() {
  static SerialQueue queue("mcp-stdio-timers");
  return queue;
}

// The reads a health check sends: a slow answer to one is a failed check, not a fault of the child, and its late
// answer is dropped like a slow search's.
bool isCheckRead(const std::string& method) {
  return method == "ping" || method == "initialize" || method == "tools/list";
}

std::int64_t clampedTimeout(std::int64_t milliseconds) {
  return std::clamp<std::int64_t>(milliseconds, 1, MCPStdioJSONRPCTransport::maximumTimeoutMilliseconds);
}

}  // namespace

std::string MCPStdioJSONRPCTransport::encodeLine(const JSONValue& message) {
  std::string line;
  try {
    line = message.encoded();
  } catch (const json::JsonException&) {
    throw MCPTransportFailure(MCPTransportError::requestTooLarge);
  }
  if (line.size() > maximumRequestBytes) throw MCPTransportFailure(MCPTransportError::requestTooLarge);
  line.push_back('\n');
  return line;
}

Task<JSONValue> MCPStdioJSONRPCTransport::send(std::string method, JSONValue params,
                                                      std::int64_t timeoutMilliseconds, Admission admission,
                                                      CancellationToken cancellation) {
  const std::shared_ptr<MCPStdioJSONRPCTransport> self = shared_from_this();
  const bool typed = !std::holds_alternative<std::monostate>(admission);
  if (!typed && method == "tools/call") throw requestUnavailable(kTypedOnly);
  cancellation.throwIfCancelled();
  if (const auto* search = std::get_if<MCPContextSearchAdmission>(&admission)) {
    search->preflight(method, params, cancellation);
  } else if (const auto* mutation = std::get_if<MCPMemoryMutationAdmission>(&admission)) {
    mutation->preflight(method, params, cancellation);
  } else if (const auto* reconciliation = std::get_if<MCPMemoryReconciliationAdmission>(&admission)) {
    reconciliation->preflight(method, params, cancellation);
  }
  cancellation.throwIfCancelled();
  ensureStarted();
  cancellation.throwIfCancelled();
  const std::int64_t timeout = clampedTimeout(timeoutMilliseconds);
  const Uuid token = Uuid::random();
  Promise<JSONValue> continuation;
  Future<JSONValue> answer = continuation.future();

  // Registration.
  std::int64_t id = 0;
  std::string key;
  int descriptor = -1;
  std::uint64_t generation = 0;
  std::shared_ptr<MCPStdioGenerationWriteLease> lease;
  {
    const std::lock_guard guard(lock_);
    cancellation.throwIfCancelled();
    if (pending_.size() >= maximumPending) throw MCPTransportFailure(MCPTransportError::tooManyPendingRequests);
    if (!verifiedRunningLocked()) throw requestUnavailable("MCP stdio input is closed.");
    id = nextID_++;
    auto idKey = JSONRPCIdentifier::key(JSONValue::number(static_cast<double>(id)));
    if (!idKey) throw requestUnavailable("MCP JSON-RPC request id could not be represented losslessly.");
    descriptor = duplicateInputLocked(lease);
    if (descriptor < 0) throw requestUnavailable("MCP stdio input is closed.");
    key = std::move(*idKey);
    generation = generation_;
    pending_.insert_or_assign(key, Pending{token, continuation, generation,
                                           std::holds_alternative<MCPContextSearchAdmission>(admission) ||
                                               (!typed && isCheckRead(method))});
  }
  const std::uint64_t deadline = MCPStdioBoundedWriter::uptimeNanoseconds() + static_cast<std::uint64_t>(timeout) * 1'000'000u;
  (void)stdioRequestTimers().postAfter(std::chrono::milliseconds(timeout), [weak = weak_from_this(), key, generation] {
    if (auto transport = weak.lock()) transport->expirePendingRequest(key, generation);
  });
  CancellationRegistration registration = cancellation.onCancel([weak = weak_from_this(), token] {
    stdioRequestTimers().post([weak, token] {
      if (auto transport = weak.lock()) transport->cancelPendingRequest(token);
    });
  });

  // The write decision and the hand-off, under the lock: a generation cannot be retired between the check that
  // it is current and the queueing of its line.
  std::exception_ptr failure;
  bool descriptorTaken = false;
  try {
    const JSONValue message = JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                                                 {"id", JSONValue::number(static_cast<double>(id))},
                                                 {"method", JSONValue::string(method)},
                                                 {"params", params}});
    std::string line = encodeLine(message);
    std::optional<Pending> superseded;
    {
      const std::lock_guard guard(lock_);
      const auto found = pending_.find(key);
      if (found == pending_.end() || found->second.token != token) {
        // The timer or the cancellation removed it and resumed it.
      } else if (found->second.processGeneration != generation || generation_ != generation ||
                 !verifiedRunningLocked()) {
        superseded = std::move(found->second);
        pending_.erase(found);
      } else {
        auto completion = [weak = weak_from_this(), key, token, generation](std::exception_ptr error) {
          if (!error) return;
          stdioRequestTimers().post([weak, key, token, generation, error] {
            if (auto transport = weak.lock()) transport->writeFailed(key, token, generation, error);
          });
        };
        const std::function<void()> handOff = [&] {
          descriptorTaken = true;
          writer_.enqueue(std::move(line), descriptor, lease, deadline, std::move(completion));
        };
        if (const auto* search = std::get_if<MCPContextSearchAdmission>(&admission)) {
          search->withAdmission(message, generation, handOff, cancellation);
        } else if (const auto* mutation = std::get_if<MCPMemoryMutationAdmission>(&admission)) {
          mutation->withAdmission(method, params, generation, handOff, cancellation);
        } else if (const auto* reconciliation = std::get_if<MCPMemoryReconciliationAdmission>(&admission)) {
          reconciliation->withAdmission(message, generation, handOff, cancellation);
        } else {
          handOff();
        }
      }
    }
    if (!descriptorTaken) {
      ::close(descriptor);
      descriptorTaken = true;
    }
    if (superseded) {
      (void)superseded->continuation.trySettle(Outcome<JSONValue>::failure(
          std::make_exception_ptr(requestUnavailable("MCP stdio request generation was superseded."))));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!descriptorTaken) ::close(descriptor);
    std::optional<Pending> own;
    {
      const std::lock_guard guard(lock_);
      const auto found = pending_.find(key);
      if (found != pending_.end() && found->second.token == token && found->second.processGeneration == generation) {
        own = std::move(found->second);
        pending_.erase(found);
      }
    }
    if (own) (void)own->continuation.trySettle(Outcome<JSONValue>::failure(failure));
  }
  JSONValue result = co_await std::move(answer);
  registration.reset();
  co_return result;
}

void MCPStdioJSONRPCTransport::writeFailed(const std::string& key, const Uuid& token, std::uint64_t generation,
                                           std::exception_ptr error) {
  std::optional<Pending> entry;
  {
    const std::lock_guard guard(lock_);
    const auto found = pending_.find(key);
    if (found != pending_.end() && found->second.token == token && found->second.processGeneration == generation) {
      entry = std::move(found->second);
      pending_.erase(found);
    }
  }
  // Even for an abandoned search: a line that did not leave whole leaves the child's input unusable. A line whose
  // deadline passed before it could leave is the request's timeout, whichever of the writer and the timer saw it
  // first, and retires the generation as the timer would.
  bool timedOut = false;
  try {
    std::rethrow_exception(error);
  } catch (const MCPTransportFailure& failure) {
    timedOut = failure.code() == MCPTransportError::timedOut;
  } catch (...) {
  }
  retireProcess(generation, requestUnavailable(timedOut ? "MCP stdio request generation timed out."
                                                        : "MCP stdio request write failed."));
  if (entry) (void)entry->continuation.trySettle(Outcome<JSONValue>::failure(std::move(error)));
}

void MCPStdioJSONRPCTransport::expirePendingRequest(const std::string& key, std::uint64_t processGeneration) {
  std::optional<Pending> entry;
  bool kept = false;
  {
    const std::lock_guard guard(lock_);
    const auto found = pending_.find(key);
    if (found == pending_.end() || found->second.processGeneration != processGeneration) return;
    entry = std::move(found->second);
    pending_.erase(found);
    kept = keepAbandonedLocked(key, *entry);
  }
  abandon(std::move(*entry), kept, "MCP stdio request generation timed out.",
          std::make_exception_ptr(MCPTransportFailure(MCPTransportError::timedOut)));
}

void MCPStdioJSONRPCTransport::cancelPendingRequest(const Uuid& token) {
  std::optional<Pending> entry;
  std::string key;
  bool kept = false;
  {
    const std::lock_guard guard(lock_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const auto& candidate) { return candidate.second.token == token; });
    if (found == pending_.end()) return;
    key = found->first;
    entry = std::move(found->second);
    pending_.erase(found);
    kept = keepAbandonedLocked(key, *entry);
  }
  abandon(std::move(*entry), kept, "MCP stdio request generation was cancelled.", cancellationError());
}

bool MCPStdioJSONRPCTransport::keepAbandonedLocked(const std::string& key, const Pending& entry) {
  // A slow search is not a fault of the child: its answer is awaited only to be dropped. A child that leaves more
  // searches unanswered than requests may wait has stopped answering, and is retired. Decided in the lock section
  // that took the request out of `pending_`: an answer read in between would otherwise be one never asked for, and
  // a child that was merely slow (node starting on a loaded machine) would be retired for it.
  if (!entry.abandonable || generation_ != entry.processGeneration || !process_ ||
      abandoned_.size() >= maximumPending) {
    return false;
  }
  abandoned_.insert(key);
  return true;
}

void MCPStdioJSONRPCTransport::abandon(Pending entry, bool kept, const char* retirement, std::exception_ptr error) {
  if (!kept) retireProcess(entry.processGeneration, requestUnavailable(retirement));
  (void)entry.continuation.trySettle(Outcome<JSONValue>::failure(std::move(error)));
}

Task<void> MCPStdioJSONRPCTransport::notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                            CancellationToken cancellation) {
  const std::shared_ptr<MCPStdioJSONRPCTransport> self = shared_from_this();
  if (method == "tools/call") throw requestUnavailable(kTypedOnly);
  cancellation.throwIfCancelled();
  ensureStarted();
  cancellation.throwIfCancelled();
  std::string line = encodeLine(JSONValue::object(
      {{"jsonrpc", JSONValue::string("2.0")}, {"method", JSONValue::string(method)}, {"params", params}}));
  int descriptor = -1;
  std::uint64_t generation = 0;
  std::shared_ptr<MCPStdioGenerationWriteLease> lease;
  {
    const std::lock_guard guard(lock_);
    if (!verifiedRunningLocked()) throw requestUnavailable("MCP stdio input is closed.");
    descriptor = duplicateInputLocked(lease);
    if (descriptor < 0) throw requestUnavailable("MCP stdio input is closed.");
    generation = generation_;
  }
  const std::int64_t timeout = clampedTimeout(timeoutMilliseconds);
  Promise<void> written;
  Future<void> done = written.future();
  CancellationRegistration registration = cancellation.onCancel([weak = weak_from_this(), generation, written] {
    stdioRequestTimers().post([weak, generation, written]() mutable {
      if (auto transport = weak.lock()) {
        transport->retireProcess(generation, requestUnavailable("MCP stdio notification generation was cancelled."));
      }
      (void)written.trySettle(Outcome<void>::failure(cancellationError()));
    });
  });
  {
    const std::lock_guard guard(lock_);
    if (cancellation.isCancelled() || generation_ != generation || !verifiedRunningLocked()) {
      ::close(descriptor);
      if (cancellation.isCancelled()) throw Error<AsyncError>(AsyncError::cancelled);
      throw requestUnavailable("MCP stdio notification generation was superseded.");
    }
    const std::uint64_t deadline =
        MCPStdioBoundedWriter::uptimeNanoseconds() + static_cast<std::uint64_t>(timeout) * 1'000'000u;
    writer_.enqueue(std::move(line), descriptor, lease, deadline,
                    [weak = weak_from_this(), generation, written](std::exception_ptr error) mutable {
                      if (!error) {
                        (void)written.trySettle(Outcome<void>::success());
                        return;
                      }
                      stdioRequestTimers().post([weak, generation, written, error]() mutable {
                        if (auto transport = weak.lock()) {
                          transport->retireProcess(generation,
                                                   requestUnavailable("MCP stdio notification write failed."));
                        }
                        (void)written.trySettle(Outcome<void>::failure(error));
                      });
                    });
  }
  co_await std::move(done);
  registration.reset();
  cancellation.throwIfCancelled();
}

}  // namespace roridud
