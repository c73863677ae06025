#include "gateway/GatewayClient.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/Json.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::failureOf;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::runTask;

const Uuid kTurnID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const TurnReference kClientTurn{kTurnID, 7, TurnMode::dictate};

json::Value validAnswer() {
  return json::Value{{"text", "final from text"},
                     {"raw", "raw from raw"},
                     {"turn_id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                     {"generation", 7},
                     {"result_id", "result-1"},
                     {"authoritative", true},
                     {"complete", true},
                     {"degraded", false},
                     {"requires_confirmation", true},
                     {"risk_flags", json::Value::array({"numbers"})},
                     {"transcript_source", "challenger"},
                     {"transcript_confidence", 0.75},
                     {"unknown_key", "ignored"}};
}

// Records requests and answers each with a fixed head and body, or fails it, without a network.
class ScriptedHttpClient final : public HttpClient {
 public:
  std::optional<HttpResponseHead> head;
  std::string body;
  std::optional<HttpTransportError> failure = HttpTransportError::timedOut;

  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver, CancellationToken) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (head) {
      HttpResponseHead answer = *head;
      if (answer.url.empty()) answer.url = request.url;
      if (!receiver->didReceiveHead(answer)) return;
      if (!body.empty() && !receiver->didReceiveBody(asBytes(body))) return;
      receiver->didComplete();
    } else if (failure) {
      receiver->didFail(Error<HttpTransportError>(*failure));
    }
  }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

class GatewayClientTest : public ::testing::Test {
 protected:
  GatewayClient clientFor(const std::string& baseURL, std::optional<std::vector<std::string>> dictionary = {}) {
    return GatewayClient(GatewayClientConfig{baseURL, SecretString("secret-token-0123456789"), std::move(dictionary)}, http_);
  }
  GatewayClient scripted() { return GatewayClient(GatewayClientConfig{"https://gw.example/base", SecretString("tok"), {}}, script_); }

  static json::Value sentJson(const HttpRequest& request) { return json::parse(ByteView(request.body)); }

  std::shared_ptr<BeastHttpClient> http_ = std::make_shared<BeastHttpClient>();
  std::shared_ptr<ScriptedHttpClient> script_ = std::make_shared<ScriptedHttpClient>();
};

TEST_F(GatewayClientTest, DictationUploadIsByteExactAndItsAnswerBecomesTheFinalResult) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, json::write(validAnswer())); });
  const Bytes audio = {0x52, 0x49, 0x46, 0x46, 0x00, 0x0d, 0x0a, 0xff};
  auto outcome = runTask(clientFor(server.url("/base"), std::vector<std::string>{"Roridud", "Beast"})
                             .dictate(audio, "audio.wav", "audio/wav", "Notes", kClientTurn, std::nullopt, ""));
  const TurnFinalResult result = std::move(outcome).value();

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/base/v1/dictate");
  EXPECT_EQ(request.field("Authorization"), "Bearer secret-token-0123456789");
  const std::string contentType = request.field("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=roridud-";
  ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
  const std::string uuidText = contentType.substr(prefix.size());
  ASSERT_TRUE(Uuid::parse(uuidText));
  EXPECT_EQ(uuidText, Uuid::parse(uuidText)->uuidString()) << "the boundary's UUID is upper-case";
  const std::string b = "roridud-" + uuidText;
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"app_name\"\r\n\r\nNotes\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nauto\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"dictionary\"\r\n\r\nRoridud\xe3\x80\x81" "Beast\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"turn_id\"\r\n\r\n6f9619ff-8b86-d011-b42d-00c04fc964ff\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"generation\"\r\n\r\n7\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + std::string("RIFF\x00\r\n\xff", 8) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(request.body, expected);

  EXPECT_EQ(result.turnID, kTurnID);
  EXPECT_EQ(result.generation, 7u);
  EXPECT_EQ(result.resultID, "result-1");
  EXPECT_EQ(result.rawText, "raw from raw");
  EXPECT_EQ(result.finalText, "final from text");
  EXPECT_TRUE(result.authoritative && result.complete);
  EXPECT_FALSE(result.degraded);
  EXPECT_TRUE(result.requiresConfirmation);
  EXPECT_FALSE(result.retryable);
  EXPECT_EQ(result.reason, "");
  EXPECT_EQ(result.riskFlags, std::vector<std::string>{"numbers"});
  EXPECT_EQ(result.transcriptSource, AgentLoopTranscriptSource::challenger);
  EXPECT_EQ(result.transcriptConfidence, 0.75);
  EXPECT_FALSE(result.transcriptReview);
}

TEST_F(GatewayClientTest, DictationSendsAGivenDictionaryAndAContextTail) {
  auto client = scripted();
  (void)runTask(client.dictate({}, "dictation-recovery-3.wav", "audio/wav", "App", kClientTurn, "given words", "tail"));
  const std::string body = toString(script_->requests().at(0).body);
  EXPECT_NE(body.find("name=\"dictionary\"\r\n\r\ngiven words\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"context_tail\"\r\n\r\ntail\r\n--"), std::string::npos);
  EXPECT_NE(body.find("filename=\"dictation-recovery-3.wav\""), std::string::npos);
  EXPECT_LT(body.find("context_tail"), body.find("name=\"audio\""));
  (void)runTask(client.dictate({}, "audio.wav", "audio/wav", "App", kClientTurn, std::nullopt, ""));
  const std::string withoutList = toString(script_->requests().at(1).body);
  EXPECT_NE(withoutList.find("name=\"dictionary\"\r\n\r\n\r\n"), std::string::npos);
  EXPECT_EQ(withoutList.find("context_tail"), std::string::npos);
}

TEST_F(GatewayClientTest, DictationAnswersAreValidated) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    enum { accepted, invalid, decodingFails } verdict;
  };
  const Case cases[] = {
      {"another generation", [](json::Value& v) { v["generation"] = 8; }, Case::invalid},
      {"another turn", [](json::Value& v) { v["turn_id"] = "00000000-0000-4000-8000-000000000000"; }, Case::invalid},
      {"turn id not a UUID", [](json::Value& v) { v["turn_id"] = "turn"; }, Case::invalid},
      {"no turn id", [](json::Value& v) { v.erase("turn_id"); }, Case::invalid},
      {"no generation", [](json::Value& v) { v.erase("generation"); }, Case::invalid},
      {"streaming source", [](json::Value& v) { v["transcript_source"] = "streaming"; }, Case::invalid},
      {"no source", [](json::Value& v) { v.erase("transcript_source"); }, Case::invalid},
      {"33 risk flags", [](json::Value& v) { v["risk_flags"] = std::vector<std::string>(33, "f"); }, Case::invalid},
      {"32 risk flags", [](json::Value& v) { v["risk_flags"] = std::vector<std::string>(32, "f"); }, Case::accepted},
      {"risk flag of 129 bytes", [](json::Value& v) { v["risk_flags"] = {std::string(129, 'f')}; }, Case::invalid},
      {"null risk flags", [](json::Value& v) { v["risk_flags"] = nullptr; }, Case::invalid},
      {"no degraded", [](json::Value& v) { v.erase("degraded"); }, Case::invalid},
      {"no requires_confirmation", [](json::Value& v) { v.erase("requires_confirmation"); }, Case::invalid},
      {"not authoritative", [](json::Value& v) { v["authoritative"] = false; }, Case::invalid},
      {"not complete", [](json::Value& v) { v["complete"] = false; }, Case::invalid},
      {"empty result id", [](json::Value& v) { v["result_id"] = ""; }, Case::invalid},
      {"result id of 257 bytes", [](json::Value& v) { v["result_id"] = std::string(257, 'r'); }, Case::invalid},
      {"result id of 256 bytes", [](json::Value& v) { v["result_id"] = std::string(256, 'r'); }, Case::accepted},
      {"generation beyond 32 bits", [](json::Value& v) { v["generation"] = 4294967296LL; }, Case::decodingFails},
      {"unknown source", [](json::Value& v) { v["transcript_source"] = "oracle"; }, Case::decodingFails},
      {"no text", [](json::Value& v) { v.erase("text"); }, Case::decodingFails},
      {"degraded as text", [](json::Value& v) { v["degraded"] = "no"; }, Case::decodingFails},
      {"null reason", [](json::Value& v) { v["reason"] = nullptr; }, Case::accepted},
  };
  script_->head = HttpResponseHead{"", 200, {}, std::nullopt};
  for (const auto& c : cases) {
    json::Value answer = validAnswer();
    c.change(answer);
    script_->body = json::write(answer);
    auto outcome = runTask(scripted().dictate({}, "audio.wav", "audio/wav", "App", kClientTurn, std::nullopt, ""));
    switch (c.verdict) {
      case Case::accepted:
        EXPECT_TRUE(outcome.hasValue()) << c.name;
        break;
      case Case::invalid:
        EXPECT_EQ(failureOf<GatewayError>(std::move(outcome)).value_or(GatewayError(GatewayErrorCode::badURL)).code(),
                  GatewayErrorCode::invalidResponse)
            << c.name;
        break;
      case Case::decodingFails:
        EXPECT_TRUE(failureOf<json::JsonException>(std::move(outcome))) << c.name;
        break;
    }
  }
}

TEST_F(GatewayClientTest, DictationResultPrefersTheExplicitTextsAndKeepsOnlyASaneConfidence) {
  json::Value answer = validAnswer();
  answer["final_text"] = "final";
  answer["raw_text"] = "raw";
  answer["retryable"] = true;
  answer["reason"] = "degraded_audio";
  answer["transcript_confidence"] = 1.5;
  script_->head = HttpResponseHead{"", 200, {}, std::nullopt};
  script_->body = json::write(answer);
  const TurnFinalResult result =
      runTask(scripted().dictate({}, "audio.wav", "audio/wav", "App", kClientTurn, std::nullopt, "")).value();
  EXPECT_EQ(result.finalText, "final");
  EXPECT_EQ(result.rawText, "raw");
  EXPECT_TRUE(result.retryable);
  EXPECT_EQ(result.reason, "degraded_audio");
  EXPECT_FALSE(result.transcriptConfidence);
}

TEST_F(GatewayClientTest, RefusesAnswersByStatusHeadAndSize) {
  std::string exactBody = "{\"markdown\":\"";
  exactBody += std::string(GatewayClient::maximumResponseBytes - exactBody.size() - 2, 'm') + "\"}";
  ASSERT_EQ(exactBody.size(), GatewayClient::maximumResponseBytes);
  std::vector<std::pair<std::string, std::string>> manyFields;
  for (int i = 0; i < 65; ++i) manyFields.emplace_back("X-F" + std::to_string(i), "v");
  const std::string overBody(GatewayClient::maximumResponseBytes + 1, 'x');

  struct Case {
    const char* name;
    CannedReply reply;
    std::optional<GatewayErrorCode> expected;  // nothing: success
    int status = 0;
  };
  const Case cases[] = {
      {"body of exactly the limit", CannedReply::http(200, exactBody), std::nullopt},
      {"moved permanently", CannedReply::http(301, "", {{"Location", "https://elsewhere.example/"}}, "Moved"),
       GatewayErrorCode::http, 301},
      {"found", CannedReply::http(302, "", {{"Location", "http://127.0.0.1:1/"}}, "Found"), GatewayErrorCode::http,
       302},
      {"server error", CannedReply::http(500, "{}"), GatewayErrorCode::http, 500},
      {"65 header fields", CannedReply::http(200, "{\"markdown\":\"x\"}", manyFields),
       GatewayErrorCode::invalidResponse},
      {"tab in a header value", CannedReply::http(200, "{\"markdown\":\"x\"}", {{"X-Tab", "a\tb"}}),
       GatewayErrorCode::invalidResponse},
      {"announced one byte over", CannedReply::http(200, overBody), GatewayErrorCode::responseTooLarge},
      {"one byte over, unannounced", CannedReply{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + overBody}},
       GatewayErrorCode::responseTooLarge},
      {"too large beats a bad status", CannedReply::http(500, overBody), GatewayErrorCode::responseTooLarge},
      {"head over the transport's 128 KiB", CannedReply::http(200, "{}", {{"X-Big", std::string(140'000, 'a')}}),
       GatewayErrorCode::invalidResponse},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto outcome = runTask(clientFor(server.url()).analyze("style_profile", "sample", ""));
    if (!c.expected) {
      ASSERT_TRUE(outcome.hasValue()) << c.name;
      EXPECT_EQ(std::move(outcome).value().size(), exactBody.size() - 15) << c.name;
      continue;
    }
    const auto error = failureOf<GatewayError>(std::move(outcome));
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), *c.expected) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(error->statusCode(), c.status) << c.name;
      EXPECT_EQ(error->message(), "网关返回 HTTP " + std::to_string(c.status)) << c.name;
    }
  }
}

TEST_F(GatewayClientTest, WithoutAUsableBaseURLEveryOperationFailsAndTheWarmupSendsNothing) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "{}"); });
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : {"http://user@" + hostPort, "http://user:pw@" + hostPort, "http://" + hostPort + "/?q=1",
                                 "http://" + hostPort + "/#frag", "ftp://" + hostPort, std::string("http://gateway.example"),
                                 std::string("not a url")}) {
    auto client = clientFor(url);
    client.warmup();
    EXPECT_EQ(failureOf<GatewayError>(runTask(client.analyze("k", "t", ""))).value_or(GatewayError(GatewayErrorCode::http)).code(),
              GatewayErrorCode::badURL)
        << url;
    EXPECT_EQ(failureOf<GatewayError>(runTask(client.enrich("p", {}, false, "m"))).value_or(GatewayError(GatewayErrorCode::http)).code(),
              GatewayErrorCode::badURL)
        << url;
    EXPECT_EQ(failureOf<GatewayError>(runTask(client.dictate({}, "a.wav", "audio/wav", "A", kClientTurn, std::nullopt, "")))
                  .value_or(GatewayError(GatewayErrorCode::http))
                  .code(),
              GatewayErrorCode::badURL)
        << url;
  }
  http_.reset();  // joins the I/O thread: any warm-up would have connected by now
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(GatewayClientTest, WarmupPingsWithTheTokenAndDoesNotWait) {
  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "ok"); });
  clientFor(server.url()).warmup();
  ASSERT_TRUE(server.waitForRequests(1));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/warmup");
  EXPECT_EQ(request.field("Authorization"), "Bearer secret-token-0123456789");
  EXPECT_EQ(request.body, "");
}

TEST_F(GatewayClientTest, EachEndpointHasItsTimeout) {
  auto client = scripted();
  client.warmup();
  (void)runTask(client.dictate({}, "a.wav", "audio/wav", "A", kClientTurn, std::nullopt, ""));
  (void)runTask(client.enrich("p", {}, true, "thought"));
  (void)runTask(client.enrich("p", {}, true, "agent_prompt"));
  (void)runTask(client.analyze("k", "t", ""));
  const auto requests = script_->requests();
  ASSERT_EQ(requests.size(), 5u);
  using std::chrono::seconds;
  const std::pair<std::string, seconds> expected[] = {{"https://gw.example/base/v1/warmup", seconds(5)},
                                                      {"https://gw.example/base/v1/dictate", seconds(60)},
                                                      {"https://gw.example/base/v1/enrich", seconds(75)},
                                                      {"https://gw.example/base/v1/enrich", seconds(18)},
                                                      {"https://gw.example/base/v1/analyze", seconds(60)}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].url, expected[i].first);
    EXPECT_EQ(requests[i].timeout, expected[i].second) << requests[i].url;
  }
}

TEST_F(GatewayClientTest, TransportErrorsReachTheCallerUnchanged) {
  script_->failure = HttpTransportError::timedOut;
  const auto error = failureOf<Error<HttpTransportError>>(runTask(scripted().analyze("k", "t", "")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), HttpTransportError::timedOut);
}

TEST_F(GatewayClientTest, AnUnwritablePromptFailsTheTaskNotTheCall) {
  auto task = scripted().enrich("\xff\xfe not UTF-8", {}, false, "m");
  EXPECT_TRUE(failureOf<json::JsonException>(runTask(std::move(task))));
  EXPECT_TRUE(script_->requests().empty());
}

TEST_F(GatewayClientTest, AnAnswerForAnotherURLIsInvalid) {
  script_->head = HttpResponseHead{"https://gw.example/base/v1/analyze/", 200, {}, std::nullopt};
  script_->body = "{\"markdown\":\"x\"}";
  const auto error = failureOf<GatewayError>(runTask(scripted().analyze("k", "t", "")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), GatewayErrorCode::invalidResponse);
}

TEST_F(GatewayClientTest, EnrichmentCutsThePromptAndTheContext) {
  script_->head = HttpResponseHead{"", 200, {}, std::nullopt};
  script_->body = "{\"enriched\":\"better\",\"extra\":1}";
  auto client = scripted();
  std::vector<std::string> context(15, "c");
  context[0] = std::string(500, 'x');
  EXPECT_EQ(runTask(client.enrich(std::string(20'000, 'a'), context, true, "thought")).value(), "better");
  EXPECT_EQ(runTask(client.enrich(std::string(20'000, 'a'), {}, false, "agent_prompt")).value(), "better");
  // "😀" is two UTF-16 units; placed so that its first half would be the 4,000th unit.
  EXPECT_EQ(runTask(client.enrich(std::string(3'999, 'a') + "\xf0\x9f\x98\x80" + "b", {}, false, "x")).value(), "better");

  const auto requests = script_->requests();
  const json::Value thought = sentJson(requests[0]);
  EXPECT_EQ(thought.size(), 4u);
  EXPECT_EQ(thought["prompt"].get<std::string>().size(), 16'000u);
  EXPECT_EQ(thought["context"].size(), 12u);
  EXPECT_EQ(thought["context"][0].get<std::string>(), std::string(400, 'x'));
  EXPECT_EQ(thought["structured"], true);
  EXPECT_EQ(thought["mode"], "thought");
  EXPECT_EQ(requests[0].headers.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  const json::Value other = sentJson(requests[1]);
  EXPECT_EQ(other["prompt"].get<std::string>().size(), 4'000u);
  EXPECT_EQ(other["context"], json::Value::array());
  EXPECT_EQ(other["structured"], false);
  EXPECT_EQ(sentJson(requests[2])["prompt"].get<std::string>(), std::string(3'999, 'a'));
}

TEST_F(GatewayClientTest, AnalysisCutsTextAndTitle) {
  script_->head = HttpResponseHead{"", 200, {}, std::nullopt};
  script_->body = "{\"markdown\":\"- terse\"}";
  EXPECT_EQ(runTask(scripted().analyze("style_profile", std::string(30'000, 't'), std::string(200, 'T'))).value(),
            "- terse");
  const json::Value sent = sentJson(script_->requests().at(0));
  EXPECT_EQ(sent, (json::Value{{"kind", "style_profile"}, {"text", std::string(24'000, 't')}, {"title", std::string(120, 'T')}}));
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST_F(GatewayClientTest, ATokenWithALineBreakIsRefusedWhereLoadedAndWhereSent) {
  for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\nX"), std::string("tok\x01")}) {
    EXPECT_FALSE(GatewayClientConfig::load("https://gw.example", SecretString(token), std::nullopt)) << token;
  }
  EXPECT_TRUE(GatewayClientConfig::load("https://gw.example", SecretString("tok-123"), std::nullopt));

  LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(200, "{}"); });
  GatewayClient client(GatewayClientConfig{server.url(), SecretString("tok\r\nX-Injected: 1"), {}}, http_);
  client.warmup();
  const auto error = failureOf<GatewayError>(runTask(client.analyze("k", "t", "")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), GatewayErrorCode::invalidToken);
  http_.reset();  // joins the I/O thread: any warm-up would have connected by now
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(GatewayClientTest, CancellingEndsTheTaskAndDropsTheConnection) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return CannedReply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"}, std::chrono::milliseconds(0), true};
  });
  CancellationSource cancellation;
  auto client = clientFor(server.url());
  auto task = client.analyze("k", "t", "", cancellation.token());
  std::thread canceller([&] {
    (void)server.waitForRequests(1);
    cancellation.cancel();
  });
  auto outcome = runTask(std::move(task));
  canceller.join();
  const auto error = failureOf<Error<AsyncError>>(std::move(outcome));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AsyncError::cancelled);
}

}  // namespace
}  // namespace roridud
