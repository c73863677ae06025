/*
 * Plays the part of an MCP server in tests: requests are answered by a function the test supplies,
 * and the messages sent are kept in a log. Plain requests and notifications are logged at once,
 * while context searches, memory mutations and memory reconciliations are logged from the callback
 * given to their admission, so the log shows what an admission let out. A test sets the answer
 * function and the launch fields first, runs the code under test, then reads the log. A mutex
 * guards the log and the generation is atomic; the other public fields have no lock, so set them
 * before other threads use the transport.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/client/MCPEffectAdmissions.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"

namespace roridud::testing {

// A transport whose server is a function: each request is answered (or failed) by `answer`, and every message
// that left is recorded. A context search leaves only inside its admission, as the real transports send it.
class ScriptedTransport final : public MCPJSONRPCTransport,
                                public MCPContextSearchTransport,
                                public MCPMemoryMutationTransport,
                                public MCPMemoryReconciliationTransport {
 public:
  // One logged message. The timeout is kept as the caller passed it, for tests to check; nothing
  // here waits on it.
  struct Sent {
    std::string method;
    JSONValue params;
    std::int64_t timeoutMilliseconds = 0;
  };
  // Answers a request (throws to fail it); notifications are recorded only.
  std::function<JSONValue(const Sent&)> answer;
  // Read afresh by connectionGeneration() and by each admission, so a test can raise it between
  // calls to look like a reconnected server.
  std::atomic<std::uint64_t> generation{1};
  PersonalContextTransport transportKind = PersonalContextTransport::stdio;
  // What it reports of the server's launch (set before use; none by default).
  std::optional<std::string> executablePath;
  std::optional<std::vector<std::string>> launchArguments;
  std::optional<std::vector<std::string>> launchArgumentDigests;
  std::optional<std::string> launchCWD;

  [[nodiscard]] std::vector<Sent> sent() const {
    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // recording.
    std::lock_guard lock(mutex_);
    return sent_;
  }
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> names;
    // Walks the copy from sent(), so the lock is not held while the names are gathered.
    for (const Sent& message : sent()) names.push_back(message.method);
    return names;
  }

  [[nodiscard]] PersonalContextTransport kind() const override { return transportKind; }
  [[nodiscard]] std::uint64_t connectionGeneration() const override { return generation.load(); }
  // The digest, endpoint, auth and server identity getters report nothing observed; only the
  // launch path, arguments, argument digests and folder can be set.
  [[nodiscard]] std::optional<std::string> observedExecutableDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedExecutableIdentityDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedExecutablePath() const override { return executablePath; }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArguments() const override {
    return launchArguments;
  }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentDigests() const override {
    return launchArgumentDigests;
  }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentIdentityDigests() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> observedLaunchCWD() const override { return launchCWD; }
  [[nodiscard]] std::optional<std::string> observedLaunchCWDIdentityDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedEndpoint() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedAuthReference() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedServerIdentity() const override { return std::nullopt; }

  Task<JSONValue> request(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                          CancellationToken) override {
    // Recorded before it is answered, so a request whose answer throws still shows in the log. An
    // unset answer function throws std::bad_function_call at this point, also after recording.
    const Sent message{std::move(method), std::move(params), timeoutMilliseconds};
    record(message);
    co_return answer(message);
  }
  Task<void> notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                    CancellationToken) override {
    record(Sent{std::move(method), std::move(params), timeoutMilliseconds});
    co_return;
  }
  Task<JSONValue> requestContextSearch(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                       std::shared_ptr<const ContextSearchEffectAuthorization> authorization,
                                       CancellationToken cancellation) override {
    const Sent message{std::move(method), std::move(params), timeoutMilliseconds};
    // The admission takes the whole JSON-RPC message, so the envelope is built here. The id is a
    // constant 1, and the log keeps only method, params and timeout.
    const JSONValue payload = JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                                                 {"id", JSONValue::number(1)},
                                                 {"method", JSONValue::string(message.method)},
                                                 {"params", message.params}});
    // The message is logged inside the admission's callback. If withAdmission throws, the answer
    // function is not reached, and a test sees no sent message unless the callback had already
    // run.
    MCPContextSearchAdmission{authorization}.withAdmission(
        payload, generation.load(), [&] { record(message); }, cancellation);
    co_return answer(message);
  }
  Task<JSONValue> requestMemoryMutation(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                        std::shared_ptr<const MemoryWriteEffectAuthorization> authorization,
                                        std::function<void()> onEffectEntered, CancellationToken cancellation) override {
    const Sent message{std::move(method), std::move(params), timeoutMilliseconds};
    // Unlike the search, this admission takes method and params separately, with no envelope. The
    // caller's onEffectEntered goes to the admission, and this transport does not call it itself.
    MCPMemoryMutationAdmission{authorization, std::move(onEffectEntered)}.withAdmission(
        message.method, message.params, generation.load(), [&] { record(message); }, cancellation);
    co_return answer(message);
  }
  Task<JSONValue> requestMemoryReconciliation(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                              std::shared_ptr<const MemoryReconcileAuthorization> authorization,
                                              CancellationToken cancellation) override {
    const Sent message{std::move(method), std::move(params), timeoutMilliseconds};
    const JSONValue payload = JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                                                 {"id", JSONValue::number(1)},
                                                 {"method", JSONValue::string(message.method)},
                                                 {"params", message.params}});
    // Same pattern as the context search: the generation is read at the moment of admission, and
    // the answer comes only after withAdmission has returned.
    MCPMemoryReconciliationAdmission{authorization}.withAdmission(
        payload, generation.load(), [&] { record(message); }, cancellation);
    co_return answer(message);
  }

 private:
  // Holds the lock for the append alone. The answer function runs after it is released, so an
  // answer may call sent() or methods() without deadlock.
  void record(const Sent& message) {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
  }
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// An initialize answer of the stable version with a tools capability.
inline JSONValue initializeAnswer(std::string_view extra = "") {
  // `extra` is pasted between two members, so it must be empty or hold whole members with a
  // trailing comma, such as "instructions":"x", or the parse fails.
  return JSONValue::parse(std::string(R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)") +
                          std::string(extra) + R"("serverInfo":{"name":"notes","version":"1.0"}})");
}

}  // namespace roridud::testing
