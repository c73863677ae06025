/*
 * Carries JSON-RPC messages to one endpoint, one HTTP POST each, and turns the bounded answer into
 * a result or a failure. A request takes an id, goes through post, and has its body searched by
 * decodeResponse for the answer with that id; a notification takes the same post but its body is
 * dropped. Inside post the exchange is admitted and registered under the lock, handed to the HTTP
 * client, and settled by the receiver, the timer or a cancellation. Then post takes the lock again
 * to unregister it and to update the session id and generation that later exchanges read.
 */
#include "mcp/client/MCPStreamableHTTPTransport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/JSONRPCIdentifier.hpp"
#include "base/Json.hpp"
#include "base/SecretString.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SerialQueue.hpp"
#include "gateway/GatewayURLSessionPolicy.hpp"
#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "platform/HttpClient.hpp"

namespace roridud {

namespace {

constexpr const char* kTypedOnlyCall = "MCP tools/call requires typed role authorization.";

MCPTransportFailure httpUnavailable(const char* sentence) {
  return MCPTransportFailure(MCPTransportError::unavailable, sentence);
}

// The race timers of every HTTP transport: they only settle an exchange, never touch a transport.
SerialQueue& httpRequestTimers() {
  // A local static is built once, on first use, even when several threads arrive here together.
  static SerialQueue queue("mcp-http-timers");
  return queue;
}

// std::tolower is undefined for a negative char, so each byte passes through unsigned char first.
std::string lowercasedASCII(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Only the field's own name is lowered here, so `name` must be given in lower case. The first
// match wins when a field is repeated.
std::optional<std::string> fieldValue(const HttpHeaderFields& fields, std::string_view name) {
  for (const auto& [fieldName, value] : fields) {
    if (lowercasedASCII(fieldName) == name) return value;
  }
  return std::nullopt;
}

// The JSON-RPC object answering `expectedID`, if `value` is one. A message with a "method" is the server's own
// request or notification: both sides number their requests from 1, so a server request in the stream of our
// request 1 may carry id 1 too, and is never taken for the answer.
bool answers(const json::Value& value, const std::string& expectedID) {
  if (!value.is_object() || value.contains("method")) return false;
  const auto version = value.find("jsonrpc");
  // The version must be the string "2.0"; the JSON number 2.0 does not count.
  if (version == value.end() || !version->is_string() || version->get<std::string>() != "2.0") return false;
  const auto id = value.find("id");
  if (id == value.end()) return false;
  // Both ids are compared as keys made by the same function, so they have the same form. An id
  // that yields no key answers nothing.
  const std::optional<std::string> key = JSONRPCIdentifier::key(JSONValue::from(*id));
  return key && *key == expectedID;
}

// Returns a view into `text`, so it lives no longer than that text. For a space, a tab, "{}" and a
// space, first is 2 and the last kept position is 3, so 3 - 2 + 1 = 2 characters remain. Blank
// text must leave early, because npos is no usable offset.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of an event stream. Only CR, LF and CRLF end a line, as the event-stream format says: JSON strings
// may hold U+2028, U+2029 and U+0085 raw, and splitting there would cut a valid answer in two.
std::vector<std::string_view> eventStreamLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\r' && text[at] != '\n') continue;
    // Empty lines are dropped. In "a\r\n\r\nb" the first CR yields "a" and moves start to 3; the
    // second CR stands at 3 itself, so nothing is added and start becomes 5, where "b" begins.
    if (at > start) lines.push_back(text.substr(start, at - start));
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    start = at + 1;
  }
  // A last line without a line ending still counts, so an answer at the very end of the body is
  // found.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The view points into the characters of `endpoint`, which must outlive it. The absolute-URI
// grammar has no fragment part, so a relative reference or a text with a fragment already yields
// nothing here.
std::optional<boost::urls::url_view> parsedEndpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The host as written, without the brackets of an IPv6 literal, in lower case.
std::string endpointHost(const boost::urls::url_view& url) { return lowercasedASCII(std::string(url.host_address())); }

}  // namespace

// One exchange: the request as it will be sent, its outcome (settled once by the answer, the timer or the
// caller's cancellation), and the cancellation that drops its connection.
struct MCPStreamableHTTPTransport::Exchange {
  HttpRequest request;
  // The receiver holds a copy of this promise and the timer reaches it through the exchange; all
  // of them use trySettle, so a late attempt changes nothing.
  Promise<BoundedHTTPResponse> outcome;
  // Cancelled by post once the outcome is known, whoever settled it.
  CancellationSource connection;
};

namespace {

// Reads one answer on the HTTP client's thread under the transport's bounds; only this thread touches it until
// it settles the exchange.
class BoundedResponseReceiver final : public HttpResponseReceiver {
 public:
  BoundedResponseReceiver(HttpRequest request, Promise<MCPStreamableHTTPTransport::BoundedHTTPResponse> outcome)
      : request_(std::move(request)), outcome_(std::move(outcome)) {}

  // Every refusal is thrown inside the try and turned into a settled failure, with false returned.
  // The status code is only recorded: post judges it after the body has been read.
  bool didReceiveHead(const HttpResponseHead& head) override {
    try {
      if (!GatewayURLSessionPolicy::responseMatchesRequest(head, request_)) {
        throw MCPTransportFailure(MCPTransportError::invalidEndpoint);
      }
      if (!GatewayURLSessionPolicy::responseHeadersWithinBounds(head, MCPStreamableHTTPTransport::maximumHeaderFields,
                                                                MCPStreamableHTTPTransport::maximumHeaderBytes)) {
        throw MCPTransportFailure(MCPTransportError::malformedResponse);
      }
      // The announced length is optional, so this only ends an oversized answer early;
      // didReceiveBody counts the bytes that really arrive.
      if (head.expectedContentLength && *head.expectedContentLength > MCPStreamableHTTPTransport::maximumResponseBytes) {
        throw MCPTransportFailure(MCPTransportError::responseTooLarge);
      }
      // A missing field leaves the session id empty, while a malformed one throws and so fails the
      // whole exchange.
      response_.sessionID = MCPHTTPResponsePolicy::validatedSessionID(fieldValue(head.headerFields, "mcp-session-id"));
      response_.statusCode = head.statusCode;
      return true;
    } catch (...) {
      (void)outcome_.trySettle(Outcome<MCPStreamableHTTPTransport::BoundedHTTPResponse>::failure(std::current_exception()));
      return false;
    }
  }

  bool didReceiveBody(ByteView bytes) override {
    // The sum is checked before appending, so the buffer never passes the limit. With 524,000
    // bytes held, a piece of 288 still fits and one of 289 fails the exchange.
    if (response_.data.size() + bytes.size() > MCPStreamableHTTPTransport::maximumResponseBytes) {
      response_.data.clear();
      (void)outcome_.trySettle(Outcome<MCPStreamableHTTPTransport::BoundedHTTPResponse>::failure(
          std::make_exception_ptr(MCPTransportFailure(MCPTransportError::responseTooLarge))));
      return false;
    }
    response_.data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  // Success here means only that the answer was read to its end, so a 404 arrives this way too.
  void didComplete() override {
    (void)outcome_.trySettle(Outcome<MCPStreamableHTTPTransport::BoundedHTTPResponse>::success(std::move(response_)));
  }

  void didFail(const Error<HttpTransportError>& error) override {
    // A client timeout becomes the same failure as the racing timer's, so callers see one kind of
    // timeout whichever fires first. Other errors keep their own type.
    std::exception_ptr failure = error.code() == HttpTransportError::timedOut
                                     ? std::make_exception_ptr(MCPTransportFailure(MCPTransportError::timedOut))
                                     : std::make_exception_ptr(error);
    (void)outcome_.trySettle(Outcome<MCPStreamableHTTPTransport::BoundedHTTPResponse>::failure(std::move(failure)));
  }

 private:
  const HttpRequest request_;
  Promise<MCPStreamableHTTPTransport::BoundedHTTPResponse> outcome_;
  MCPStreamableHTTPTransport::BoundedHTTPResponse response_;
};

}  // namespace

std::optional<std::string> MCPHTTPResponsePolicy::validatedSessionID(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  // Without spaces and control characters the id can be sent back as a header value.
  const bool printable = std::all_of(value->begin(), value->end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  // The emptiness test is needed on its own, because all_of is true for an empty string.
  if (value->empty() || value->size() > maximumSessionIDBytes || !printable) {
    throw MCPTransportFailure(MCPTransportError::malformedResponse);
  }
  return value;
}

bool MCPStreamableHTTPTransport::isAllowed(std::string_view endpoint) {
  const auto url = parsedEndpoint(endpoint);
  // An absolute URI may lack an authority, as "mailto:" ones do; such a text names no host to
  // connect to.
  if (!url || !url->has_authority() || url->host_address().empty()) return false;
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return false;
  const std::string scheme = lowercasedASCII(url->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host = endpointHost(*url);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::optional<std::string> MCPStreamableHTTPTransport::serverIdentity(std::string_view endpoint) {
  const auto url = parsedEndpoint(endpoint);
  if (!url || !url->has_authority() || url->host_address().empty()) return std::nullopt;
  const std::string scheme = lowercasedASCII(url->scheme());
  // Any scheme other than https falls back to port 80. Scheme http with host "LocalHost" and no
  // port gives "http:localhost:80".
  const std::string port = !url->port().empty() ? std::string(url->port()) : scheme == "https" ? "443" : "80";
  // The path is not part of the identity, so two endpoints on one host and port share it. An IPv6
  // host keeps its colons without brackets: "::1" on port 8080 gives "http:::1:8080".
  std::string identity = scheme + ":" + endpointHost(*url) + ":" + port;
  const bool allowed = std::all_of(identity.begin(), identity.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-';
  });
  if (identity.size() > 128 || !allowed) return std::nullopt;
  return identity;
}

std::optional<JSONValue> MCPStreamableHTTPTransport::decodeResponse(std::string_view data, const std::string& expectedID) {
  try {
    // Only a parse failure leads on to the event-stream reading below. A body that parses but is
    // an array, or answers another id, ends the search at once.
    const JSONValue whole = JSONValue::parse(data);
    // A plain JSON answer is the answer or nothing: it is never read as an event stream.
    if (answers(whole.value(), expectedID)) return whole;
    return std::nullopt;
  } catch (const json::JsonException&) {
  }
  if (!text::isValidUtf8(data)) return std::nullopt;
  const std::vector<std::string_view> lines = eventStreamLines(data);
  // Each "data:" line is a payload of its own; the last one answering the id wins, and server requests,
  // notifications and answers to other ids are passed over.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // Lines are walked from the last to the first, so the first match met here is the latest one
    // in the stream.
    const std::string_view trimmed = trimmedSpacesAndTabs(*line);
    // Other event fields, such as "event:" or "id:", and comment lines are skipped. The prefix is
    // five characters long, which is what substr(5) below removes.
    if (trimmed.substr(0, 5) != "data:") continue;
    try {
      // A payload that is not JSON is caught inside the loop, so one bad line does not hide an
      // answer on an earlier line.
      const JSONValue payload = JSONValue::parse(trimmedSpacesAndTabs(trimmed.substr(5)));
      if (answers(payload.value(), expectedID)) return payload;
    } catch (const json::JsonException&) {
    }
  }
  return std::nullopt;
}

std::shared_ptr<MCPStreamableHTTPTransport> MCPStreamableHTTPTransport::make(
    std::string endpoint, std::optional<std::string> authReference,
    std::shared_ptr<const MCPAuthorizationProviding> authorization, std::shared_ptr<HttpClient> session) {
  if (!isAllowed(endpoint)) throw MCPTransportFailure(MCPTransportError::invalidEndpoint);
  if (!session) throw std::invalid_argument("an MCP Streamable HTTP transport needs an HTTP client");
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because its coroutines call shared_from_this.
  return std::shared_ptr<MCPStreamableHTTPTransport>(new MCPStreamableHTTPTransport(
      std::move(endpoint), std::move(authReference), std::move(authorization), std::move(session)));
}

MCPStreamableHTTPTransport::MCPStreamableHTTPTransport(std::string endpoint, std::optional<std::string> authReference,
                                                       std::shared_ptr<const MCPAuthorizationProviding> authorization,
                                                       std::shared_ptr<HttpClient> session)
    : endpoint_(std::move(endpoint)),
      authReference_(std::move(authReference)),
      authorization_(std::move(authorization)),
      session_(std::move(session)) {}

// A snapshot: another exchange may raise the generation as soon as the lock is released, which is
// why post compares it again.
std::uint64_t MCPStreamableHTTPTransport::connectionGeneration() const {
  const std::lock_guard guard(lock_);
  return generation_;
}

std::size_t MCPStreamableHTTPTransport::activeRequestCount() const {
  const std::lock_guard guard(lock_);
  return activeRequests_.size();
}

Task<JSONValue> MCPStreamableHTTPTransport::send(std::string method, JSONValue params,
                                                 std::int64_t timeoutMilliseconds, Admission admission,
                                                 CancellationToken cancellation) {
  // Held in the coroutine frame, so the transport outlives the suspension in post even if the
  // caller drops its last pointer.
  const std::shared_ptr<MCPStreamableHTTPTransport> self = shared_from_this();
  // An empty admission is the monostate alternative. Any other method may go without one, but a
  // tool call may not.
  if (std::holds_alternative<std::monostate>(admission) && method == "tools/call") {
    throw httpUnavailable(kTypedOnlyCall);
  }
  std::int64_t id = 0;
  {
    // Ids are handed out under the lock, so concurrent calls never share one. An id is used up
    // even if its call fails later.
    const std::lock_guard guard(lock_);
    id = nextID_++;
  }
  // A double holds whole numbers exactly up to 2^53, so ids stay distinct up to there.
  const JSONValue identifier = JSONValue::number(static_cast<double>(id));
  const std::optional<std::string> expectedID = JSONRPCIdentifier::key(identifier);
  if (!expectedID) throw MCPTransportFailure(MCPTransportError::malformedResponse);
  JSONValue payload = JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                                         {"id", identifier},
                                         {"method", JSONValue::string(std::move(method))},
                                         {"params", std::move(params)}});
  const std::string body =
      co_await post(std::move(payload), timeoutMilliseconds, std::move(admission), std::move(cancellation));
  const std::optional<JSONValue> answer = decodeResponse(body, *expectedID);
  if (!answer) throw MCPTransportFailure(MCPTransportError::malformedResponse);
  const json::Value& message = answer->value();
  // An error object wins over a "result" in the same message. An "error" that is null or not an
  // object is passed over and the result decides.
  if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
    const auto text = error->find("message");
    throw MCPTransportFailure(MCPTransportError::serverError,
                              text != error->end() && text->is_string()
                                  ? std::string(text::utf8PrefixWithin(text->get_ref<const std::string&>(),
                                                                       maximumErrorMessageBytes))
                                  : std::string("MCP HTTP JSON-RPC request failed."));
  }
  // Presence is what counts: a result of null is a valid answer and is returned as null.
  const auto result = message.find("result");
  if (result == message.end()) throw MCPTransportFailure(MCPTransportError::malformedResponse);
  co_return JSONValue::from(*result);
}

// The payload carries no id and the answer's body is not parsed, so an empty body with a 2xx
// status is a success. Status, size and session checks in post still apply.
Task<void> MCPStreamableHTTPTransport::notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                              CancellationToken cancellation) {
  const std::shared_ptr<MCPStreamableHTTPTransport> self = shared_from_this();
  if (method == "tools/call") throw httpUnavailable(kTypedOnlyCall);
  JSONValue payload = JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                                         {"method", JSONValue::string(std::move(method))},
                                         {"params", std::move(params)}});
  (void)co_await post(std::move(payload), timeoutMilliseconds, Admission{}, std::move(cancellation));
}

Task<std::string> MCPStreamableHTTPTransport::post(JSONValue payload, std::int64_t timeoutMilliseconds,
                                                   Admission admission, CancellationToken cancellation) {
  const std::shared_ptr<MCPStreamableHTTPTransport> self = shared_from_this();
  const std::string encoded = payload.encoded();
  // The limit applies to the encoded bytes, which are also the bytes sent; exactly 65,536 still
  // passes.
  if (encoded.size() > maximumRequestBytes) throw MCPTransportFailure(MCPTransportError::requestTooLarge);
  // A timeout of 0 or below becomes 1 ms, and 60,000 becomes 30,000.
  const std::int64_t timeout = std::clamp<std::int64_t>(timeoutMilliseconds, 1, maximumTimeoutMilliseconds);

  std::uint64_t generation = 0;
  std::optional<std::string> sessionID;
  {
    // Both values are read in one locked step, so the session id sent belongs to the generation
    // checked later.
    const std::lock_guard guard(lock_);
    generation = generation_;
    sessionID = sessionID_;
  }
  auto exchange = std::make_shared<Exchange>();
  HttpRequest& request = exchange->request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = Bytes(encoded.begin(), encoded.end());
  request.timeout = std::chrono::milliseconds(timeout);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  // Until an answer has brought a session id, POSTs go out without this header.
  if (sessionID) request.headers.emplace_back("Mcp-Session-Id", *sessionID);
  if (authReference_) {
    // A configured reference without a provider stops the call instead of sending it without
    // credentials.
    if (!authorization_) throw httpUnavailable("MCP credential reference is unavailable.");
    std::optional<SecretBytes> token = authorization_->bearerToken(*authReference_);
    if (token) {
      const ByteView bytes = token->view();
      request.authorization = std::make_shared<const SecretString>(
          SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
              .prefixedWith("Bearer "));
      // The token is cleared only after the header value has been built, because `bytes` is a view
      // into it.
      token->clear();
    }
  }
  Future<BoundedHTTPResponse> outcome = exchange->outcome.future();
  const Uuid exchangeID = Uuid::random();

  // The generation check, the admission and the registration are one step under the lock: an exchange that is
  // handed to the network was admitted under the generation it is registered for, and a refused one never is.
  {
    const std::lock_guard guard(lock_);
    // Two calls may both read generation 1. If the first finishes with a new session id while the
    // second is still being prepared, the generation is 2 and the second is refused here, before
    // it is sent.
    if (generation_ != generation) throw httpUnavailable("MCP HTTP transport was shut down.");
    // It captures local variables by reference, so it must run before this scope ends. Typed
    // admissions receive it as their body; an empty admission runs it directly.
    const std::function<void()> registration = [&] { activeRequests_.emplace(exchangeID, exchange); };
    if (const auto* search = std::get_if<MCPContextSearchAdmission>(&admission)) {
      search->withAdmission(payload, generation, registration, cancellation);
    } else if (const auto* mutation = std::get_if<MCPMemoryMutationAdmission>(&admission)) {
      mutation->withAdmission(payload, generation, registration, cancellation);
    } else if (const auto* reconciliation = std::get_if<MCPMemoryReconciliationAdmission>(&admission)) {
      reconciliation->withAdmission(payload, generation, registration, cancellation);
    } else {
      registration();
    }
  }

  // The answer, the timer and the caller's cancellation race to settle the exchange; the first one wins.
  const auto timedOut = [exchange] {
    (void)exchange->outcome.trySettle(
        Outcome<BoundedHTTPResponse>::failure(std::make_exception_ptr(MCPTransportFailure(MCPTransportError::timedOut))));
  };
  // Registered before the isCancelled test below, so a cancellation arriving between the two is
  // not lost.
  CancellationRegistration onCancel = cancellation.onCancel(timedOut);
  const TimerHandle timer = httpRequestTimers().postAfter(std::chrono::milliseconds(timeout), timedOut);
  // A call that is already cancelled never reaches the network; its outcome is settled, and the
  // code below still unregisters it.
  if (cancellation.isCancelled()) {
    timedOut();
  } else {
    session_->send(exchange->request, std::make_shared<BoundedResponseReceiver>(exchange->request, exchange->outcome),
                   exchange->connection.token());
  }

  std::optional<BoundedHTTPResponse> response;
  std::exception_ptr failure;
  // Failures are kept rather than thrown on, so the cleanup below runs for every outcome before
  // the rethrow.
  try {
    response = co_await std::move(outcome);
  } catch (const Error<AsyncError>&) {
    failure = std::make_exception_ptr(MCPTransportFailure(MCPTransportError::timedOut));
  } catch (...) {
    failure = std::current_exception();
  }
  // The callback and the timer each hold the exchange through their captured pointer, so both are
  // dropped once they are no longer needed.
  onCancel.reset();
  timer.cancel();
  // Whatever settled the exchange, its connection ends here: a stream that stays open after carrying its answer
  // is not read further.
  exchange->connection.cancel();
  {
    const std::lock_guard guard(lock_);
    activeRequests_.erase(exchangeID);
    // The order matters: an error status or an outdated generation is refused before the answer's
    // session id is looked at, so neither can replace the one held.
    if (!failure) {
      if (response->statusCode < 200 || response->statusCode > 299) {
        failure = std::make_exception_ptr(httpUnavailable("MCP HTTP source returned an error status."));
      } else if (generation_ != generation) {
        failure = std::make_exception_ptr(httpUnavailable("MCP HTTP response belongs to a retired session."));
      } else if (response->sessionID && response->sessionID != sessionID_) {
        sessionID_ = response->sessionID;
        ++generation_;
      }
    }
  }
  // Rethrown after the lock is released and the exchange is unregistered.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(response->data);
}

}  // namespace roridud
