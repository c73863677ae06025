#include "gateway/GatewayClient.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Promise.hpp"
#include "gateway/GatewayToken.hpp"
#include "gateway/GatewayURLPolicy.hpp"
#include "gateway/GatewayURLSessionPolicy.hpp"

namespace roridud {

namespace {

using namespace std::chrono_literals;

constexpr auto warmupTimeout = 5s;
constexpr auto dictateTimeout = 60s;
constexpr auto thoughtEnrichTimeout = 75s;
constexpr auto enrichTimeout = 18s;
constexpr auto analyzeTimeout = 60s;

constexpr std::size_t thoughtPromptUtf16Units = 16'000;
constexpr std::size_t promptUtf16Units = 4'000;
constexpr std::size_t contextCharacters = 400;
constexpr std::size_t analyzeTextUtf16Units = 24'000;
constexpr std::size_t titleCharacters = 120;

struct BoundedResponse {
  HttpResponseHead head;
  Bytes body;
};

// Collects one answer under the client's bounds: origin and header checks on the head, the announced length
// and then every arriving piece against the limit. The first verdict settles the promise.
// Threading: called by the transport on its I/O thread, one call at a time; the promise carries the verdict to
// the awaiting task's executor.
class BoundedReader final : public HttpResponseReceiver {
 public:
  // Keeps what the answer is checked against, never the body: a copy of an upload's body (up to 28.8 MB for a
  // checkpoint) was made on the caller's thread, the main one.
  BoundedReader(const HttpRequest& request, std::size_t maximumBytes, Promise<BoundedResponse> promise)
      : maximumBytes_(maximumBytes), promise_(std::move(promise)) {
    request_.method = request.method;
    request_.url = request.url;
  }

  bool didReceiveHead(const HttpResponseHead& head) override {
    if (!GatewayURLSessionPolicy::responseMatchesRequest(head, request_) ||
        !GatewayURLSessionPolicy::responseHeadersWithinBounds(head, GatewayClient::maximumHeaderFields,
                                                              GatewayClient::maximumHeaderBytes)) {
      return refuse(GatewayErrorCode::invalidResponse);
    }
    if (head.expectedContentLength && *head.expectedContentLength > maximumBytes_) {
      return refuse(GatewayErrorCode::responseTooLarge);
    }
    response_.head = head;
    if (head.expectedContentLength && *head.expectedContentLength > 0) {
      response_.body.reserve(static_cast<std::size_t>(*head.expectedContentLength));
    }
    return true;
  }

  bool didReceiveBody(ByteView bytes) override {
    // A body of exactly the limit is accepted; the first byte beyond it is refused.
    if (bytes.size() > maximumBytes_ - response_.body.size()) return refuse(GatewayErrorCode::responseTooLarge);
    response_.body.insert(response_.body.end(), bytes.begin(), bytes.end());
    return true;
  }

  void didComplete() override { (void)promise_.trySettle(Outcome<BoundedResponse>::success(std::move(response_))); }

  void didFail(const Error<HttpTransportError>& error) override {
    // A head beyond the transport's bound is out of bounds as much as one beyond ours.
    if (error.code() == HttpTransportError::headersTooLarge) {
      (void)refuse(GatewayErrorCode::invalidResponse);
      return;
    }
    (void)promise_.trySettle(Outcome<BoundedResponse>::failure(std::make_exception_ptr(error)));
  }

 private:
  bool refuse(GatewayErrorCode code) {
    (void)promise_.trySettle(Outcome<BoundedResponse>::failure(std::make_exception_ptr(GatewayError(code))));
    return false;
  }

  HttpRequest request_;
  std::size_t maximumBytes_;
  Promise<BoundedResponse> promise_;
  BoundedResponse response_;
};

// Cancelling ends the exchange at once: the connection is dropped and the task fails with AsyncError::cancelled.
Task<BoundedResponse> boundedData(std::shared_ptr<HttpClient> session, HttpRequest request, std::size_t maximumBytes,
                                  CancellationToken cancellation) {
  Promise<BoundedResponse> promise;
  auto future = promise.future();
  auto reader = std::make_shared<BoundedReader>(request, maximumBytes, promise);
  const auto registration = cancellation.onCancel([promise]() mutable {
    (void)promise.trySettle(
        Outcome<BoundedResponse>::failure(std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled))));
  });
  session->send(std::move(request), std::move(reader), cancellation);
  co_return co_await std::move(future);
}

// The body of a 200 answer; any other status fails with http(status).
Task<Bytes> okBody(std::shared_ptr<HttpClient> session, HttpRequest request, std::size_t maximumBytes,
                   CancellationToken cancellation) {
  BoundedResponse response =
      co_await boundedData(std::move(session), std::move(request), maximumBytes, std::move(cancellation));
  if (response.head.statusCode != 200) throw GatewayError::http(response.head.statusCode);
  co_return std::move(response.body);
}

std::optional<std::vector<std::string>> optionalStrings(const json::Value& object, std::string_view key) {
  const json::Value* value = json::optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : json::asArray(*value)) out.push_back(json::as<std::string>(element));
  return out;
}

json::Value parseBody(const Bytes& body) { return json::parse(ByteView(body), {json::ParseMode::lenient}); }

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

void validate(const GatewayClient::DictateResponse& response, const TurnReference& turn) {
  const auto invalid = [] { return GatewayError(GatewayErrorCode::invalidResponse); };
  if (!response.turnID) throw invalid();
  const auto turnID = Uuid::parse(*response.turnID);
  if (!turnID || *turnID != turn.id) throw invalid();
  if (response.generation != turn.generation) throw invalid();
  if (!response.resultID || response.resultID->empty() || response.resultID->size() > TurnFinalResult::maximumResultIDBytes) {
    throw invalid();
  }
  if (response.authoritative != true || response.complete != true) throw invalid();
  if (!response.degraded || !response.requiresConfirmation) throw invalid();
  if (!response.riskFlags || response.riskFlags->size() > TurnFinalResult::maximumRiskFlags) throw invalid();
  for (const auto& flag : *response.riskFlags) {
    if (flag.size() > TurnFinalResult::maximumRiskFlagBytes) throw invalid();
  }
  if (response.transcriptSource != AgentLoopTranscriptSource::challenger) throw invalid();
}

TurnFinalResult finalResult(GatewayClient::DictateResponse response, const TurnReference& turn) {
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.resultID = std::move(*response.resultID);
  result.rawText = response.rawText ? std::move(*response.rawText) : response.raw ? std::move(*response.raw) : "";
  result.finalText = response.finalText ? std::move(*response.finalText) : std::move(response.text);
  result.authoritative = true;
  result.complete = true;
  result.degraded = *response.degraded;
  result.requiresConfirmation = *response.requiresConfirmation;
  result.retryable = response.retryable.value_or(false);
  result.reason = response.reason.value_or("");
  result.riskFlags = std::move(*response.riskFlags);
  result.transcriptSource = AgentLoopTranscriptSource::challenger;
  if (response.transcriptConfidence && std::isfinite(*response.transcriptConfidence) &&
      *response.transcriptConfidence >= 0.0 && *response.transcriptConfidence <= 1.0) {
    result.transcriptConfidence = response.transcriptConfidence;
  }
  return result;
}

Task<TurnFinalResult> runDictate(std::shared_ptr<HttpClient> session, GatewayClient::PreparedRequest request,
                                 TurnReference turn, CancellationToken cancellation) {
  if (!request.request) throw GatewayError(request.refusal);
  const Bytes body = co_await okBody(std::move(session), std::move(*request.request),
                                     GatewayClient::maximumResponseBytes, std::move(cancellation));
  auto response = GatewayClient::DictateResponse::decode(parseBody(body));
  validate(response, turn);
  co_return finalResult(std::move(response), turn);
}

// The request is built inside the task, so that a prompt the JSON writer refuses fails the task like every
// other error instead of the call that made it.
Task<std::string> runForString(std::shared_ptr<HttpClient> session,
                               std::function<GatewayClient::PreparedRequest()> buildRequest, std::string key,
                               CancellationToken cancellation) {
  auto request = buildRequest();
  if (!request.request) throw GatewayError(request.refusal);
  const Bytes body = co_await okBody(std::move(session), std::move(*request.request),
                                     GatewayClient::maximumResponseBytes, std::move(cancellation));
  co_return json::get<std::string>(parseBody(body), key);
}

// Answers of the warm-up are of no interest; only the bound on what is read matters.
// Threading: called by the transport on its I/O thread, one call at a time.
class DiscardingReceiver final : public HttpResponseReceiver {
 public:
  explicit DiscardingReceiver(std::string url) : url_(std::move(url)) {}

  bool didReceiveHead(const HttpResponseHead& head) override {
    HttpRequest request;
    request.url = url_;
    return GatewayURLSessionPolicy::responseMatchesRequest(head, request) &&
           GatewayURLSessionPolicy::responseHeadersWithinBounds(head, GatewayClient::maximumHeaderFields,
                                                                GatewayClient::maximumHeaderBytes) &&
           head.expectedContentLength.value_or(0) <= GatewayClient::maximumWarmupResponseBytes;
  }
  bool didReceiveBody(ByteView bytes) override {
    if (bytes.size() > GatewayClient::maximumWarmupResponseBytes - received_) return false;
    received_ += bytes.size();
    return true;
  }
  void didComplete() override {}
  void didFail(const Error<HttpTransportError>&) override {}

 private:
  std::string url_;
  std::size_t received_ = 0;
};

}  // namespace

std::optional<GatewayClientConfig> GatewayClientConfig::load(std::string gatewayURL, SecretString token,
                                                             std::optional<std::vector<std::string>> dictionary) {
  if (!isUsableBearerToken(token.view())) return std::nullopt;
  return GatewayClientConfig{std::move(gatewayURL), std::move(token), std::move(dictionary)};
}

std::optional<std::string> GatewayClientConfig::gatewayBaseURL() const {
  auto parsed = boost::urls::parse_uri(gatewayURL);
  if (!parsed) return std::nullopt;
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  if (!GatewayURLPolicy::permitsHTTP(gatewayURL)) return std::nullopt;
  return gatewayURL;
}

GatewayClient::DictateResponse GatewayClient::DictateResponse::decode(const json::Value& body) {
  json::asObject(body);
  DictateResponse response;
  response.text = json::get<std::string>(body, "text");
  response.raw = json::getOptional<std::string>(body, "raw");
  response.finalText = json::getOptional<std::string>(body, "final_text");
  response.rawText = json::getOptional<std::string>(body, "raw_text");
  response.turnID = json::getOptional<std::string>(body, "turn_id");
  response.generation = json::getOptional<std::uint32_t>(body, "generation");
  response.resultID = json::getOptional<std::string>(body, "result_id");
  response.authoritative = json::getOptional<bool>(body, "authoritative");
  response.complete = json::getOptional<bool>(body, "complete");
  response.degraded = json::getOptional<bool>(body, "degraded");
  response.requiresConfirmation = json::getOptional<bool>(body, "requires_confirmation");
  response.retryable = json::getOptional<bool>(body, "retryable");
  response.reason = json::getOptional<std::string>(body, "reason");
  response.riskFlags = optionalStrings(body, "risk_flags");
  if (auto source = json::getOptional<std::string>(body, "transcript_source")) {
    response.transcriptSource = transcriptSourceFromRaw(*source);
    if (!response.transcriptSource) {
      throw json::JsonException(json::JsonError::wrongType, "transcript_source: not \"streaming\" or \"challenger\"");
    }
  }
  response.transcriptConfidence = json::getOptional<double>(body, "transcript_confidence");
  return response;
}

GatewayClient::GatewayClient(GatewayClientConfig config, std::shared_ptr<HttpClient> session)
    : config_(std::move(config)), session_(std::move(session)) {}

GatewayClient::PreparedRequest GatewayClient::makeRequest(std::string_view path, std::string method,
                                                          std::chrono::milliseconds timeout) const {
  const auto base = config_.gatewayBaseURL();
  if (!base) return {std::nullopt, GatewayErrorCode::badURL};
  // Checked where the configuration was loaded, and again here, the last point before it becomes a header.
  if (!isUsableBearerToken(config_.token.view())) return {std::nullopt, GatewayErrorCode::invalidToken};
  HttpRequest request;
  request.method = std::move(method);
  request.url = *GatewayURLPolicy::endpointURL(*base, path);
  request.timeout = timeout;
  request.authorization = std::make_shared<const SecretString>(config_.token.prefixedWith("Bearer "));
  return {std::move(request), GatewayErrorCode::badURL};
}

void GatewayClient::warmup() const {
  auto prepared = makeRequest("v1/warmup", "GET", warmupTimeout);
  if (!prepared.request) return;
  auto receiver = std::make_shared<DiscardingReceiver>(prepared.request->url);
  session_->send(std::move(*prepared.request), std::move(receiver), {});
}

Bytes GatewayClient::multipartBody(std::string_view boundary, const std::vector<FormField>& fields,
                                   std::string_view filename, std::string_view mimeType, ByteView audio) {
  std::string head;
  for (const auto& field : fields) {
    head.append("--").append(boundary).append("\r\n");
    head.append("Content-Disposition: form-data; name=\"").append(field.name).append("\"\r\n\r\n");
    head.append(field.value).append("\r\n");
  }
  head.append("--").append(boundary).append("\r\n");
  head.append("Content-Disposition: form-data; name=\"audio\"; filename=\"").append(filename).append("\"\r\n");
  head.append("Content-Type: ").append(mimeType).append("\r\n\r\n");
  std::string tail = "\r\n--";
  tail.append(boundary).append("--\r\n");

  Bytes body;
  body.reserve(head.size() + audio.size() + tail.size());
  const ByteView headBytes = asBytes(head);
  const ByteView tailBytes = asBytes(tail);
  body.insert(body.end(), headBytes.begin(), headBytes.end());
  body.insert(body.end(), audio.begin(), audio.end());
  body.insert(body.end(), tailBytes.begin(), tailBytes.end());
  return body;
}

Task<TurnFinalResult> GatewayClient::dictate(Bytes audioData, std::string filename, std::string mimeType,
                                             std::string appName, TurnReference turn,
                                             std::optional<std::string> dictionary, std::string contextTail,
                                             CancellationToken cancellation) const {
  auto prepared = makeRequest("v1/dictate", "POST", dictateTimeout);
  if (auto& request = prepared.request) {
    const std::string boundary = "roridud-" + Uuid::random().uuidString();
    request->headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    std::vector<FormField> fields = {
        {"app_name", std::move(appName)},
        {"language", "auto"},
        {"dictionary", dictionary                ? std::move(*dictionary)
                        : config_.dictionary ? joined(*config_.dictionary, "、")
                                             : std::string()},
        {"turn_id", turn.idString()},
        {"generation", std::to_string(turn.generation)},
    };
    if (!contextTail.empty()) fields.push_back({"context_tail", std::move(contextTail)});
    request->body = multipartBody(boundary, fields, filename, mimeType, audioData);
  }
  return runDictate(session_, std::move(prepared), std::move(turn), std::move(cancellation));
}

Task<std::string> GatewayClient::enrich(std::string prompt, std::vector<std::string> context, bool structured,
                                        std::string mode, CancellationToken cancellation) const {
  const bool thought = mode == "thought";
  auto request = makeRequest("v1/enrich", "POST", thought ? thoughtEnrichTimeout : enrichTimeout);
  auto build = [request = std::move(request), prompt = std::move(prompt), context = std::move(context), structured,
                mode = std::move(mode), thought]() mutable -> PreparedRequest {
    if (!request.request) return std::move(request);
    json::Value contextArray = json::Value::array();
    for (std::size_t i = 0; i < context.size() && i < GatewayClient::maximumContextStrings; ++i) {
      contextArray.push_back(std::string(text::graphemePrefix(context[i], contextCharacters)));
    }
    json::Value body = json::Value::object();
    body["prompt"] = std::string(text::utf16Prefix(prompt, thought ? thoughtPromptUtf16Units : promptUtf16Units));
    body["context"] = std::move(contextArray);
    body["structured"] = structured;
    body["mode"] = std::move(mode);
    request.request->headers.emplace_back("Content-Type", "application/json");
    request.request->body = toBytes(json::write(body));
    return std::move(request);
  };
  return runForString(session_, std::move(build), "enriched", std::move(cancellation));
}

Task<std::string> GatewayClient::analyze(std::string kind, std::string text, std::string title,
                                         CancellationToken cancellation) const {
  auto request = makeRequest("v1/analyze", "POST", analyzeTimeout);
  auto build = [request = std::move(request), kind = std::move(kind), text = std::move(text),
                title = std::move(title)]() mutable -> PreparedRequest {
    if (!request.request) return std::move(request);
    json::Value body = json::Value::object();
    body["kind"] = std::move(kind);
    body["text"] = std::string(text::utf16Prefix(text, analyzeTextUtf16Units));
    body["title"] = std::string(text::graphemePrefix(title, titleCharacters));
    request.request->headers.emplace_back("Content-Type", "application/json");
    request.request->body = toBytes(json::write(body));
    return std::move(request);
  };
  return runForString(session_, std::move(build), "markdown", std::move(cancellation));
}

}  // namespace roridud
