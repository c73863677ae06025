#include "agentloop/transport/AgentLoopHTTPTransport.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/CancellationToken.hpp"
#include "gateway/GatewayURLPolicy.hpp"
#include "gateway/GatewayURLSessionPolicy.hpp"
#include "shell/AppConfig.hpp"

namespace roridud {

namespace {

constexpr std::string_view agentLoopPath = "v1/agent/loop";

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a header field (names compared without case); missing counts as empty.
std::string_view fieldValue(const HttpResponseHead& head, std::string_view name) {
  const std::string wanted = lowercased(name);
  for (const auto& [fieldName, value] : head.headerFields) {
    if (lowercased(fieldName) == wanted) return value;
  }
  return {};
}

// The media type without parameters, trimmed and lower-cased.
std::string mediaType(std::string_view contentType) {
  std::string_view first = contentType.substr(0, contentType.find(';'));
  if (first.empty() && !contentType.empty()) first = contentType.substr(1);
  return lowercased(trimmed(first));
}

bool cacheControlForbidsStoring(std::string_view cacheControl) {
  const std::string lower = lowercased(cacheControl);
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (trimmed(rest.substr(0, comma)) == "no-store") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The head checks in their order; the refusal's code, or nothing.
std::optional<std::string_view> refusalOf(const HttpResponseHead& head, const HttpRequest& request) {
  if (!GatewayURLSessionPolicy::responseMatchesRequest(head, request)) return agent_transport_error::httpRejected;
  if (!GatewayURLSessionPolicy::responseHeadersWithinBounds(head, AgentLoopHTTPTransport::maximumHeaderFields,
                                                            AgentLoopHTTPTransport::maximumHeaderBytes) ||
      head.statusCode != 200) {
    return agent_transport_error::httpRejected;
  }
  if (mediaType(fieldValue(head, "Content-Type")) != "application/x-ndjson") {
    return agent_transport_error::contentTypeInvalid;
  }
  if (!cacheControlForbidsStoring(fieldValue(head, "Cache-Control"))) return agent_transport_error::cachePolicyInvalid;
  if (head.expectedContentLength && *head.expectedContentLength > AgentLoopHTTPTransport::maximumResponseBytes) {
    return agent_transport_error::responseTooLarge;
  }
  return std::nullopt;
}

// Reads one round's answer on the HTTP client's thread and yields each complete line's event.
// Threading: the HTTP client's thread, one call at a time; `cancelled` is set by the consumer's thread.
class AgentLoopNDJSONReceiver final : public HttpResponseReceiver {
 public:
  AgentLoopNDJSONReceiver(HttpRequest request, AgentLoopEventStream::Continuation continuation,
                          std::shared_ptr<std::atomic<bool>> cancelled)
      : request_(std::move(request)), continuation_(std::move(continuation)), cancelled_(std::move(cancelled)) {}

  bool didReceiveHead(const HttpResponseHead& head) override {
    if (const auto refusal = refusalOf(head, request_)) return fail(AgentLoopTransportError(*refusal));
    return true;
  }

  bool didReceiveBody(ByteView bytes) override {
    for (const std::uint8_t byte : bytes) {
      if (cancelled_->load(std::memory_order_relaxed)) {
        return fail(AgentLoopTransportError(agent_transport_error::cancelled));
      }
      if (total_ >= AgentLoopHTTPTransport::maximumResponseBytes) {
        return fail(AgentLoopTransportError(agent_transport_error::responseTooLarge));
      }
      if (byte != '\n') {
        line_.push_back(static_cast<char>(byte));
        if (line_.size() > AgentLoopHTTPTransport::maximumLineBytes) {
          return fail(AgentLoopTransportError(agent_transport_error::eventTooLarge));
        }
      } else if (!endLine()) {
        return false;
      }
      ++total_;
    }
    return true;
  }

  void didComplete() override {
    if (!endLine()) return;
    if (events_ == 0) {
      (void)fail(AgentLoopTransportError(agent_transport_error::emptyResponse));
    } else {
      continuation_.finish();
    }
  }

  void didFail(const Error<HttpTransportError>& error) override {
    if (cancelled_->load()) return (void)fail(AgentLoopTransportError(agent_transport_error::cancelled));
    // A head too large for the client to read at all is beyond this transport's own, smaller bound.
    (void)fail(AgentLoopTransportError(error.code() == HttpTransportError::headersTooLarge
                                           ? agent_transport_error::httpRejected
                                           : agent_transport_error::failed));
  }

 private:
  // False, so that the exchange stops.
  bool fail(const std::exception_ptr& error) {
    continuation_.finish(error);
    return false;
  }
  bool fail(const AgentLoopTransportError& error) { return fail(std::make_exception_ptr(error)); }

  // The line so far as one event, unless it is empty; false when the round failed.
  bool endLine() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) return true;
    if (++events_ > AgentLoopHTTPTransport::maximumEvents) {
      return fail(AgentLoopTransportError(agent_transport_error::eventLimit));
    }
    try {
      continuation_.yield(AgentLoopWireDecoder::decode(line_));
    } catch (const AgentLoopProtocolError&) {
      return fail(std::current_exception());
    } catch (...) {
      return fail(AgentLoopTransportError(agent_transport_error::failed));
    }
    line_.clear();
    return true;
  }

  HttpRequest request_;
  AgentLoopEventStream::Continuation continuation_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::size_t total_ = 0;
  std::size_t events_ = 0;
  std::string line_;
};

}  // namespace

AgentLoopHTTPTransport::AgentLoopHTTPTransport(const AppConfig& config,
                                               const AgentLoopNegotiatedFeatures& negotiatedFeatures,
                                               std::shared_ptr<HttpClient> session)
    : session_(std::move(session)) {
  const auto base = config.gatewayBaseURL();
  if (!base || !AppConfig::validBearerToken(config.token.view()) ||
      !negotiatedFeatures.contains(AgentLoopNegotiatedFeature::agentLoopV2) || !session_) {
    throw AgentLoopTransportError(agent_transport_error::configurationInvalid);
  }
  auto endpoint = GatewayURLPolicy::endpointURL(*base, agentLoopPath);
  if (!endpoint) throw AgentLoopTransportError(agent_transport_error::configurationInvalid);
  endpoint_ = std::move(*endpoint);
  authorization_ = std::make_shared<const SecretString>(config.token.prefixedWith("Bearer "));
}

AgentLoopEventStream AgentLoopHTTPTransport::events(const AgentLoopRequest& request) {
  auto [stream, continuation] = AgentLoopEventStream::make();
  std::string body;
  try {
    body = request.encoded();
  } catch (...) {
    continuation.finish(AgentLoopTransportError(agent_transport_error::failed));
    return std::move(stream);
  }
  if (body.size() > maximumRequestBytes) {
    continuation.finish(AgentLoopTransportError(agent_transport_error::requestTooLarge));
    return std::move(stream);
  }
  HttpRequest http;
  http.method = "POST";
  http.url = endpoint_;
  // The round's deadline and the transport's own request timeout both bound each wait for the gateway's next
  // bytes; the client's 90-second budget bounds the whole exchange.
  http.timeout = std::min(std::chrono::milliseconds(request.deadlineMilliseconds()), requestTimeout);
  http.authorization = authorization_;
  http.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/x-ndjson"},
                  {"Cache-Control", "no-store"}};
  http.body = Bytes(body.begin(), body.end());

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  CancellationSource exchange;
  // Only the consumer's going away stops the exchange: a finished round has already stopped it from inside its
  // receiver, where a cancellation would wait for the very call it is made from.
  continuation.onTermination([cancelled, exchange](AsyncStreamTermination termination) mutable {
    if (termination != AsyncStreamTermination::cancelled) return;
    cancelled->store(true);
    exchange.cancel();
  });
  HttpRequest answered;  // what the response head must answer: the URL, not a copy of the body
  answered.url = http.url;
  auto receiver = std::make_shared<AgentLoopNDJSONReceiver>(std::move(answered), continuation, cancelled);
  session_->send(std::move(http), std::move(receiver), exchange.token());
  return std::move(stream);
}

}  // namespace roridud
