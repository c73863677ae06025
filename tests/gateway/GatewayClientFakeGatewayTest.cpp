// The gateway HTTP client over the real Beast transport against the loopback gateway of tools/fake-gateway.

#include <gtest/gtest.h>

#include "base/Base64.hpp"
#include "gateway/GatewayClient.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/FakeGatewayProcess.hpp"
#include "support/HttpReceiverProbe.hpp"
#include "support/RunTask.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using fixtures::FakeGatewayProcess;
using testing::failureOf;
using testing::runTask;

const TurnReference kTurn{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), 12, TurnMode::dictate};

// One header field for the plan's "headers" list (a braced pair would read as an object).
json::Value header(const std::string& name, const std::string& value) {
  return json::Value::array({json::Value::array({name, value})});
}

class GatewayClientFakeGatewayTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeGatewayProcess> start(const json::Value& httpPlan) {
    directory_ = std::make_unique<testing::TemporaryDirectory>();
    return std::make_unique<FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, directory_->path(),
        json::Value{{"connections", json::Value::array({json::Value{{"http", httpPlan}}})}});
  }

  GatewayClient client(const FakeGatewayProcess& gateway, std::string path = "") const {
    return GatewayClient(GatewayClientConfig{gateway.httpURL() + path, SecretString("fake-gateway-token-0001"), {{"热词"}}}, http_);
  }

  static json::Value httpRecord(const FakeGatewayProcess& gateway) {
    for (const auto& record : gateway.records()) {
      if (record.value("kind", "") == "http") return record;
    }
    return nullptr;
  }

  std::unique_ptr<testing::TemporaryDirectory> directory_;
  std::shared_ptr<BeastHttpClient> http_ = std::make_shared<BeastHttpClient>();
};

TEST_F(GatewayClientFakeGatewayTest, DictationUploadReachesTheGatewayByteForByte) {
  const auto gateway = start(json::Value{{"json",
                                          {{"text", "你好"},
                                           {"turn_id", "$turn_id"},
                                           {"generation", "$generation"},
                                           {"result_id", "challenger-1"},
                                           {"authoritative", true},
                                           {"complete", true},
                                           {"degraded", false},
                                           {"requires_confirmation", false},
                                           {"risk_flags", json::Value::array()},
                                           {"transcript_source", "challenger"}}}});
  Bytes audio(48'000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i % 251);
  const TurnFinalResult result =
      runTask(client(*gateway, "/gw/").dictate(audio, "audio.wav", "audio/wav", "Editor", kTurn, std::nullopt, "tail"))
          .value();
  EXPECT_EQ(result.finalText, "你好");
  EXPECT_EQ(result.generation, 12u);

  const json::Value record = httpRecord(*gateway);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(record["target"], "/gw/v1/dictate");
  EXPECT_EQ(record["authorization"], "Bearer fake-gateway-token-0001");
  const std::string contentType = record["content_type"];
  const std::string boundary = contentType.substr(contentType.find("boundary=") + 9);
  std::string expected;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"app_name", "Editor"},
           {"language", "auto"},
           {"dictionary", "热词"},
           {"turn_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
           {"generation", "12"},
           {"context_tail", "tail"}}) {
    expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n" +
              "Content-Type: audio/wav\r\n\r\n" + toString(audio) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(toString(*base64::decode(record["body_base64"].get<std::string>())), expected);
}

TEST_F(GatewayClientFakeGatewayTest, EndpointsAnswerOrFailAsTheGatewayBehaves) {
  json::Value manyHeaders = json::Value::array();
  for (int i = 0; i < 65; ++i) manyHeaders.push_back(json::Value::array({"X-H" + std::to_string(i), "v"}));
  std::string exact = "{\"markdown\":\"";
  exact += std::string(GatewayClient::maximumResponseBytes - exact.size() - 2, 'm') + "\"}";

  struct Case {
    const char* name;
    json::Value plan;
    std::function<void(Outcome<std::string>)> check;
  };
  const auto gatewayError = [](GatewayErrorCode code, int status = 0) {
    return [code, status](Outcome<std::string> outcome) {
      const auto error = failureOf<GatewayError>(std::move(outcome));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), code);
      if (status != 0) {
        EXPECT_EQ(error->statusCode(), status);
      }
    };
  };
  const auto transportError = [](HttpTransportError code) {
    return [code](Outcome<std::string> outcome) {
      const auto error = failureOf<Error<HttpTransportError>>(std::move(outcome));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), code);
    };
  };
  const Case cases[] = {
      {"canned answer", json::Value{{"json", {{"markdown", "- terse"}}}},
       [](Outcome<std::string> outcome) { EXPECT_EQ(std::move(outcome).value(), "- terse"); }},
      {"body of exactly the limit", json::Value{{"body", exact}},
       [&](Outcome<std::string> outcome) { EXPECT_EQ(std::move(outcome).value().size(), exact.size() - 15); }},
      {"one byte over, announced", json::Value{{"body_bytes", GatewayClient::maximumResponseBytes + 1}},
       gatewayError(GatewayErrorCode::responseTooLarge)},
      {"one byte over, unannounced",
       json::Value{{"body_bytes", GatewayClient::maximumResponseBytes + 1}, {"content_length", "none"}},
       gatewayError(GatewayErrorCode::responseTooLarge)},
      {"redirect", json::Value{{"status", 302}, {"reason", "Found"}, {"headers", header("Location", "http://127.0.0.1:9/")}},
       gatewayError(GatewayErrorCode::http, 302)},
      {"65 header fields", json::Value{{"json", {{"markdown", "x"}}}, {"headers", manyHeaders}},
       gatewayError(GatewayErrorCode::invalidResponse)},
      {"non-ASCII header value", json::Value{{"json", {{"markdown", "x"}}}, {"headers", header("X-Name", "caf\xc3\xa9")}},
       gatewayError(GatewayErrorCode::invalidResponse)},
      {"malformed header", json::Value{{"raw", "HTTP/1.1 200 OK\r\nNo Colon Here\r\n\r\n"}},
       transportError(HttpTransportError::badServerResponse)},
      {"lying content length", json::Value{{"body", "{}"}, {"content_length", 100}},
       transportError(HttpTransportError::connectionLost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gateway = start(c.plan);
    c.check(runTask(client(*gateway).analyze("style_profile", "sample", "")));
    EXPECT_EQ(httpRecord(*gateway)["target"], "/v1/analyze");
  }
}

TEST_F(GatewayClientFakeGatewayTest, WarmupAndEnrichmentReachTheirEndpoints) {
  {
    const auto gateway = start(json::Value{{"body", "warm"}});
    client(*gateway).warmup();
    ASSERT_TRUE(gateway->waitForRecords([](const auto& records) { return records.size() >= 2; }));
    EXPECT_EQ(httpRecord(*gateway)["method"], "GET");
    EXPECT_EQ(httpRecord(*gateway)["target"], "/v1/warmup");
  }
  const auto gateway = start(json::Value{{"json", {{"enriched", "better prompt"}}}});
  EXPECT_EQ(runTask(client(*gateway).enrich("prompt", {"ctx"}, true, "agent_prompt")).value(), "better prompt");
  const json::Value record = httpRecord(*gateway);
  EXPECT_EQ(record["content_type"], "application/json");
  EXPECT_EQ(json::parse(ByteView(*base64::decode(record["body_base64"].get<std::string>()))),
            (json::Value{{"prompt", "prompt"}, {"context", {"ctx"}}, {"structured", true}, {"mode", "agent_prompt"}}));
}

TEST_F(GatewayClientFakeGatewayTest, ASlowBodyRunsIntoTheRequestTimeout) {
  const auto gateway = start(json::Value{{"body", std::string(10, 'x')}, {"pieces", 5}, {"pause_ms", 1'000}});
  BeastHttpClient transport;
  auto probe = std::make_shared<testing::HttpReceiverProbe>();
  HttpRequest request{"GET", gateway->httpURL() + "/v1/warmup", {}, {}};
  request.timeout = std::chrono::milliseconds(200);
  transport.send(request, probe, {});
  const auto outcome = probe->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, HttpTransportError::timedOut);
  EXPECT_EQ(outcome->body, "xx") << "the first piece arrived";
}

}  // namespace
}  // namespace roridud
