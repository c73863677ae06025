/*
 * Performs the MCP handshake for a transport connection and remembers the result, keyed by the
 * transport's connection generation. While the generation stays the same, capabilities returns the
 * remembered result; otherwise it sends initialize with retries, then the initialized
 * notification, then the tool listing, and stores the outcome last. liveCapabilities lists the
 * tools again on an initialized connection and otherwise goes through capabilities. The mutex
 * guards the two remembered fields and is never held across a co_await. A refused answer throws
 * before the remembered state is changed.
 */
#include "mcp/source/MCPInitializationGate.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/SleepFor.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPConnectionValueChecks.hpp"
#include "mcp/source/MCPSourceJSON.hpp"

namespace roridud {

namespace {

using mcp_source_json::member;

[[noreturn]] void refuseAnswer() { throw MCPTransportFailure(MCPTransportError::malformedResponse); }

std::int64_t elapsedMilliseconds(const Clock& clock, std::chrono::nanoseconds start) {
  // The cast cuts off fractions, so 1.9 milliseconds count as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.uptime() - start).count();
}

// Every scalar of valid UTF-8 passes `allowed`.
template <class Predicate>
bool everyScalar(std::string_view text, Predicate allowed) {
  const auto scalars = text::decodeUtf8(text);
  // Text that is not valid UTF-8 fails. An empty text would pass, which is why the callers reject
  // it first.
  return scalars && std::ranges::all_of(*scalars, allowed);
}

}  // namespace

MCPInitializationGate::MCPInitializationGate(Clock& clock) : clock_(clock) {}

std::optional<std::uint64_t> MCPInitializationGate::initializedGeneration() const {
  std::lock_guard lock(mutex_);
  return initializedGeneration_;
}

bool MCPInitializationGate::validServerIdentityComponent(std::string_view value) {
  // A colon is refused because it joins name and version: "a:b" with "1" and "a" with "b:1" would
  // otherwise both become "a:b:1".
  if (value.empty() || value.size() > maximumIdentityComponentBytes || value.find(':') != std::string_view::npos) {
    return false;
  }
  // The review's own rule for an identity: a name the handshake accepts can always be written into a review.
  return MCPConnectionValueChecks::validServerIdentity(value);
}

bool MCPInitializationGate::validCursor(std::string_view value) {
  // The limit is in bytes, while the rule below looks at decoded characters.
  if (value.empty() || value.size() > maximumCursorBytes) return false;
  return everyScalar(value, [](char32_t c) { return c != 0 && !text::isControl(c) && !text::isNewline(c); });
}

bool MCPInitializationGate::validToolName(std::string_view value) {
  if (value.empty() || value.size() > maximumToolNameBytes) return false;
  // Letters and digits pass along with the four punctuation marks, so "memory.write" is accepted
  // and a name with a space is not.
  return everyScalar(value, [](char32_t c) {
    return c == U'.' || c == U'_' || c == U':' || c == U'-' || (c != 0 && text::isAlphanumeric(c));
  });
}

// An identity that is missing or breaks a rule gives nullopt and does not fail the handshake. Only
// a caller that needs one, such as liveConnectionObservation, has to refuse.
std::optional<std::string> MCPInitializationGate::serverIdentity(const JSONValue* serverInfo) {
  if (serverInfo == nullptr) return std::nullopt;
  const json::Value* name = member(serverInfo->value(), "name");
  const json::Value* version = member(serverInfo->value(), "version");
  if (name == nullptr || version == nullptr || !name->is_string() || !version->is_string()) return std::nullopt;
  const auto& nameText = name->get_ref<const std::string&>();
  const auto& versionText = version->get_ref<const std::string&>();
  if (!validServerIdentityComponent(nameText) || !validServerIdentityComponent(versionText)) return std::nullopt;
  // Name "notes" and version "1.2" give "notes:1.2". The joined text has a length limit of its own
  // and is checked again as a whole.
  std::string identity = nameText + ":" + versionText;
  if (identity.size() > maximumIdentityBytes || !MCPConnectionValueChecks::validServerIdentity(identity)) {
    return std::nullopt;
  }
  return identity;
}

Task<MCPNegotiatedCapabilities> MCPInitializationGate::capabilities(std::shared_ptr<MCPJSONRPCTransport> transport,
                                                                    std::string requestedVersion,
                                                                    std::int64_t timeoutMilliseconds,
                                                                    CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  {
    // Read before the lock is taken, so the transport is not called with the mutex held.
    const std::uint64_t generation = transport->connectionGeneration();
    std::lock_guard lock(mutex_);
    // Generation 0 never matches, so a transport reporting it goes through the whole handshake.
    if (generation != 0 && initializedGeneration_ == generation && negotiated_) co_return *negotiated_;
  }
  const JSONValue result = co_await initializeWithRetry(transport, requestedVersion, timeoutMilliseconds, cancellation);
  cancellation.throwIfCancelled();
  const json::Value& answer = result.value();
  const json::Value* version = member(answer, "protocolVersion");
  const json::Value* capabilities = member(answer, "capabilities");
  // The server must answer with exactly the version that was asked for; a counter-offer is
  // refused, not negotiated further. The capabilities may be an empty object but must be there.
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != requestedVersion ||
      capabilities == nullptr || !capabilities->is_object()) {
    refuseAnswer();
  }
  const json::Value* serverInfo = member(answer, "serverInfo");
  const JSONValue serverInfoValue = serverInfo == nullptr ? JSONValue() : JSONValue::from(*serverInfo);
  // The tools stay empty until they are listed below. The last field records only whether a
  // "resources" member exists, whatever it holds.
  MCPNegotiatedCapabilities negotiated{requestedVersion,
                                       serverIdentity(serverInfo == nullptr ? nullptr : &serverInfoValue),
                                       {},
                                       capabilities->contains("resources")};
  const bool listsTools = capabilities->contains("tools");

  // MCP expects this notification after the initialize answer and before ordinary requests, so it
  // must stay ahead of the tool listing.
  co_await transport->notify("notifications/initialized", JSONValue::object({}), timeoutMilliseconds, cancellation);
  cancellation.throwIfCancelled();
  // A server that does not announce tools is not asked for them and is remembered with an empty
  // tool map.
  if (listsTools) negotiated.tools = co_await listTools(transport, timeoutMilliseconds, cancellation);

  const std::uint64_t generation = transport->connectionGeneration();
  std::lock_guard lock(mutex_);
  // Reached only after every step has succeeded. A handshake that fails half way leaves the
  // earlier entry as it was, and that entry answers only for its own generation.
  initializedGeneration_ = generation;
  negotiated_ = negotiated;
  co_return negotiated;
}

Task<MCPNegotiatedCapabilities> MCPInitializationGate::liveCapabilities(std::shared_ptr<MCPJSONRPCTransport> transport,
                                                                        std::string requestedVersion,
                                                                        std::int64_t timeoutMilliseconds,
                                                                        CancellationToken cancellation) {
  // Remembered so that it can be compared after the listing, which may suspend for as long as the
  // request takes.
  const std::uint64_t generation = transport->connectionGeneration();
  bool initialized = false;
  {
    std::lock_guard lock(mutex_);
    initialized = generation != 0 && initializedGeneration_ == generation && negotiated_;
  }
  // The full handshake already lists the tools, so nothing is left to refresh on this path.
  if (!initialized) {
    co_return co_await capabilities(std::move(transport), std::move(requestedVersion), timeoutMilliseconds,
                                    std::move(cancellation));
  }
  std::map<std::string, MCPNegotiatedTool> tools = co_await listTools(transport, timeoutMilliseconds, cancellation);
  const std::uint64_t after = transport->connectionGeneration();
  std::lock_guard lock(mutex_);
  // Tools listed on generation 4 must not be joined to an identity negotiated on generation 3. The
  // second condition covers another caller having cleared the entry during the await. Both fields
  // are cleared together, so the next call starts with a handshake.
  if (after != generation || !negotiated_) {
    initializedGeneration_.reset();
    negotiated_.reset();
    throw MCPTransportFailure(MCPTransportError::unavailable, "MCP generation changed during capability observation.");
  }
  // Only the tools are replaced; version, identity and the resources flag remain those of the
  // handshake.
  negotiated_->tools = std::move(tools);
  co_return *negotiated_;
}

Task<JSONValue> MCPInitializationGate::initializeWithRetry(std::shared_ptr<MCPJSONRPCTransport> transport,
                                                           std::string requestedVersion,
                                                           std::int64_t ordinaryRequestTimeoutMilliseconds,
                                                           CancellationToken cancellation) {
  // The budget runs from here and covers the waits between attempts as well as the attempts.
  const std::chrono::nanoseconds start = clock_.uptime();
  // Starts as a timeout so that there is something to throw if the budget is spent before an
  // attempt has failed.
  MCPTransportFailure pending(MCPTransportError::timedOut);
  cancellation.throwIfCancelled();
  const JSONValue params = JSONValue::object(
      {{"protocolVersion", JSONValue::string(requestedVersion)},
       {"capabilities", JSONValue::object({})},
       {"clientInfo", JSONValue::object({{"name", JSONValue::string(std::string(clientName))},
                                         {"version", JSONValue::string(std::string(clientVersion))}})}});
  for (int attempt = 1;; ++attempt) {
    const std::int64_t elapsed = elapsedMilliseconds(clock_, start);
    if (elapsed >= initializeBudgetMilliseconds) throw pending;
    // The ordinary timeout is first brought into the range for one attempt and then cut to what is
    // left of the budget. If that gives 5000 and 1200 milliseconds remain, the attempt gets 1200.
    const std::int64_t timeout =
        std::max<std::int64_t>(1, std::min(std::clamp(ordinaryRequestTimeoutMilliseconds, minimumAttemptMilliseconds,
                                                      maximumAttemptMilliseconds),
                                           initializeBudgetMilliseconds - elapsed));
    try {
      co_return co_await transport->request("initialize", params, timeout, cancellation);
    } catch (const MCPTransportFailure& failure) {
      // Only a timeout is worth another attempt; anything else says the server will not answer differently.
      if (failure.code() != MCPTransportError::timedOut || attempt >= 3) throw;
      // Kept for after the handler, because C++ does not allow the co_await of the backoff inside
      // a catch block.
      pending = failure;
    }
    const std::int64_t backoff = attempt == 1 ? firstBackoffMilliseconds : secondBackoffMilliseconds;
    const std::int64_t now = elapsedMilliseconds(clock_, start);
    // A wait that would use up the rest of the budget is not begun. With a budget of 100, 80
    // elapsed and a backoff of 20, the last timeout is thrown at once.
    if (now >= initializeBudgetMilliseconds || now + backoff >= initializeBudgetMilliseconds) throw pending;
    co_await sleepFor(clock_, std::chrono::milliseconds(backoff), cancellation);
    cancellation.throwIfCancelled();
  }
}

Task<std::map<std::string, MCPNegotiatedTool>> MCPInitializationGate::listTools(
    std::shared_ptr<MCPJSONRPCTransport> transport, std::int64_t timeoutMilliseconds, CancellationToken cancellation) {
  std::map<std::string, MCPNegotiatedTool> tools;
  std::set<std::string> seenCursors;
  int pages = 1;
  JSONValue params = JSONValue::object({});
  for (;;) {
    const JSONValue page = co_await transport->request("tools/list", params, timeoutMilliseconds, cancellation);
    const json::Value* listed = member(page.value(), "tools");
    // Both limits are tested before an entry of the page is read. Testing the page alone first
    // also keeps the sum from overflowing.
    if (listed == nullptr || !listed->is_array() || listed->size() > maximumTools ||
        tools.size() + listed->size() > maximumTools) {
      refuseAnswer();
    }
    for (const json::Value& entry : *listed) {
      const json::Value* name = member(entry, "name");
      if (name == nullptr || !name->is_string()) refuseAnswer();
      const auto& nameText = name->get_ref<const std::string&>();
      // Names must be unique across all pages, so a later page cannot replace the schemas of a
      // tool already listed.
      if (!validToolName(nameText) || tools.contains(nameText)) refuseAnswer();
      const json::Value* input = member(entry, "inputSchema");
      if (input == nullptr || !input->is_object()) refuseAnswer();
      auto inputDigest = MCPConnectionSchemaDigest::sha256(*input);
      if (!inputDigest) refuseAnswer();
      // Stays empty when the tool has no output schema, which is allowed. One that is present must
      // be an object that can be digested.
      std::optional<std::string> outputDigest;
      if (const json::Value* output = member(entry, "outputSchema")) {
        if (!output->is_object()) refuseAnswer();
        outputDigest = MCPConnectionSchemaDigest::sha256(*output);
        if (!outputDigest) refuseAnswer();
      }
      tools.emplace(nameText, MCPNegotiatedTool{nameText, std::move(inputDigest), std::move(outputDigest)});
    }
    const json::Value* next = member(page.value(), "nextCursor");
    // A page without a cursor is the regular end of the listing.
    if (next == nullptr) co_return tools;
    if (!next->is_string()) refuseAnswer();
    const auto& cursor = next->get_ref<const std::string&>();
    // A cursor seen before would make the listing go round in circles, and the page limit stops
    // one that keeps inventing new ones. With a limit of 2, a second page that names another
    // cursor is refused.
    if (!validCursor(cursor) || !seenCursors.insert(cursor).second || pages >= maximumPages) refuseAnswer();
    // The cursor refers into the current page, which ends with this iteration, so the next
    // parameters are built while it is still alive.
    params = JSONValue::object({{"cursor", JSONValue::string(cursor)}});
    ++pages;
  }
}

}  // namespace roridud
