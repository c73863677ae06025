#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Uuid.hpp"
#include "mcp/client/MCPAdmittedTransport.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"

namespace roridud {

class HttpClient;
class MCPAuthorizationProviding;

// The checks on what a server says about its session.
struct MCPHTTPResponsePolicy {
  static constexpr std::size_t maximumSessionIDBytes = 512;
  // Absent stays absent; a present id must be 1 to 512 characters of printable ASCII without space, else
  // MCPTransportFailure(malformedResponse).
  [[nodiscard]] static std::optional<std::string> validatedSessionID(const std::optional<std::string>& value);
};

// An MCP server reached over Streamable HTTP: every request and notification is one POST of one JSON object to
// the server's single endpoint, answered by one JSON object or by an event stream whose "data:" lines carry
// JSON objects. Each call is one self-contained exchange: no standing event stream, no resumption, no session
// termination. What lasts between calls is the next request id, the server's session id ("Mcp-Session-Id",
// learned from a successful answer and sent back with every later POST) and the connection generation, which
// grows by one each time a successful answer brings a session id other than the one held. Effect authorizations
// are bound to that generation: an exchange admitted under an older one fails when it finishes.
//
// The endpoint is "https" on any host, or "http" on "localhost", "127.0.0.1" or "::1" only; no user, password,
// query or fragment. Redirects are never followed (the HttpClient port hands the 3xx answer over, refused by its
// status), and an answer for any other URL than the request's is refused. Bounds: a request body of 65,536
// bytes, an answer of 524,288 bytes (announced or read), 32 header fields and 16,384 header bytes, a session id
// of 512 bytes, a call timeout clamped to 1 to 30,000 ms.
//
// Errors: MCPTransportFailure, the admissions' own refusals and the token provider's unchanged, and an
// Error<HttpTransportError> of the HTTP client other than a timeout unchanged (a client timeout, the racing
// timer and the caller's cancellation all end the call as timedOut).
//
// Threading: any thread, calls at once; several exchanges may be in flight. `lock_` guards the fields below it
// and is never held across the network, a token lookup or a suspension; for a typed call the admission (a
// write's `onEffectEntered` included) runs under it, so those must not call back into the transport. Answers
// arrive on the HTTP client's thread and are handed to the calling task; timers run on one process-wide queue.
class MCPStreamableHTTPTransport final : public MCPAdmittedTransport,
                                         public std::enable_shared_from_this<MCPStreamableHTTPTransport> {
 public:
  static constexpr std::size_t maximumRequestBytes = 65'536;
  static constexpr std::size_t maximumResponseBytes = 524'288;
  static constexpr std::int64_t maximumTimeoutMilliseconds = 30'000;
  static constexpr long long maximumHeaderFields = 32;
  static constexpr long long maximumHeaderBytes = 16'384;
  // The whole-exchange budget of the HTTP client the composition makes for MCP sources.
  static constexpr std::chrono::milliseconds sessionResourceTimeout{5'000};

  // What one exchange yields.
  struct BoundedHTTPResponse {
    std::string data;
    std::int64_t statusCode = 0;
    std::optional<std::string> sessionID;
  };

  // Throws MCPTransportFailure(invalidEndpoint) unless `isAllowed(endpoint)`, and std::invalid_argument without
  // `session`, which carries every exchange (the composition's client, made with `sessionResourceTimeout`).
  // `authorization` is asked for a token under `authReference` for every POST when a reference is given.
  [[nodiscard]] static std::shared_ptr<MCPStreamableHTTPTransport> make(
      std::string endpoint, std::optional<std::string> authReference,
      std::shared_ptr<const MCPAuthorizationProviding> authorization, std::shared_ptr<HttpClient> session);

  [[nodiscard]] static bool isAllowed(std::string_view endpoint);
  // The answer to `expectedID` (a JSONRPCIdentifier key) in a body: the body itself when it is one JSON value
  // (which must then be that answer), else the last matching "data:" payload of an event stream; nothing when
  // there is none.
  [[nodiscard]] static std::optional<JSONValue> decodeResponse(std::string_view data, const std::string& expectedID);
  // "scheme:host:port" in lower case (the scheme's default port when none is written), or nothing for an
  // identity over 128 bytes or with a character other than ASCII letters, digits, ".", "_", ":" and "-".
  [[nodiscard]] static std::optional<std::string> serverIdentity(std::string_view endpoint);

  [[nodiscard]] PersonalContextTransport kind() const override { return PersonalContextTransport::streamableHTTP; }
  [[nodiscard]] std::uint64_t connectionGeneration() const override;
  [[nodiscard]] std::optional<std::string> observedExecutableDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedExecutableIdentityDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedExecutablePath() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArguments() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentDigests() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentIdentityDigests() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> observedLaunchCWD() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedLaunchCWDIdentityDigest() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedEndpoint() const override { return endpoint_; }
  [[nodiscard]] std::optional<std::string> observedAuthReference() const override { return authReference_; }
  [[nodiscard]] std::optional<std::string> observedServerIdentity() const override { return serverIdentity(endpoint_); }

  [[nodiscard]] Task<void> notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                  CancellationToken cancellation = {}) override;

  // The exchanges admitted and not yet finished (for tests that check nothing is left behind).
  [[nodiscard]] std::size_t activeRequestCount() const;

 private:
  struct Exchange;
  using Admission = MCPEffectAdmission;

  MCPStreamableHTTPTransport(std::string endpoint, std::optional<std::string> authReference,
                             std::shared_ptr<const MCPAuthorizationProviding> authorization,
                             std::shared_ptr<HttpClient> session);

  Task<JSONValue> send(std::string method, JSONValue params, std::int64_t timeoutMilliseconds, Admission admission,
                       CancellationToken cancellation) override;
  // One exchange of `payload`, admitted under `admission` when it has one; the response body.
  Task<std::string> post(JSONValue payload, std::int64_t timeoutMilliseconds, Admission admission,
                         CancellationToken cancellation);

  const std::string endpoint_;
  const std::optional<std::string> authReference_;
  const std::shared_ptr<const MCPAuthorizationProviding> authorization_;
  const std::shared_ptr<HttpClient> session_;

  mutable std::mutex lock_;
  std::int64_t nextID_ = 1;
  std::optional<std::string> sessionID_;
  std::uint64_t generation_ = 1;
  std::map<Uuid, std::shared_ptr<Exchange>> activeRequests_;
};

}  // namespace roridud
