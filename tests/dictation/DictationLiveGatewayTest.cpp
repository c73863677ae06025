// The final wait's roads to a transcript against the loopback gateway of tools/fake-gateway over real sockets: the
// stream's WebSocket for reconnection, retries, server errors and a late final, and the gateway's HTTP endpoint
// for the whole-utterance upload. The controller runs on its own queue; its timers run on a manual clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "durability/DictationWavContainer.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "platform/linux/net/BeastWebSocketConnector.hpp"
#include "support/DictationHarness.hpp"
#include "support/LiveGatewayStream.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using LiveRecords = std::vector<json::Value>;

// The transport with every wait shortened, so that a slow answer passes its timeout within the test.
class ShortWaitHttpClient final : public HttpClient {
 public:
  explicit ShortWaitHttpClient(std::chrono::milliseconds wait) : wait_(wait) {}
  void send(HttpRequest request, std::shared_ptr<HttpResponseReceiver> receiver,
            CancellationToken cancellation) override {
    request.timeout = std::min(request.timeout, wait_);
    inner_->send(std::move(request), std::move(receiver), std::move(cancellation));
  }

 private:
  std::chrono::milliseconds wait_;
  std::shared_ptr<BeastHttpClient> inner_ = std::make_shared<BeastHttpClient>();
};

Bytes liveUtterance(std::size_t size) {
  Bytes out(size);
  std::uint32_t state = 0x2468ace;
  for (auto& byte : out) {
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

json::Value liveDictateAnswer(bool authoritative, bool complete, std::string reason = "") {
  return json::Value{{"json",
                      {{"text", "你好"},
                       {"turn_id", "$turn_id"},
                       {"generation", "$generation"},
                       {"result_id", "upload-1"},
                       {"authoritative", authoritative},
                       {"complete", complete},
                       {"degraded", false},
                       {"requires_confirmation", false},
                       {"retryable", false},
                       {"reason", std::move(reason)},
                       {"risk_flags", json::Value::array()},
                       {"transcript_source", "challenger"}}}};
}

json::Value liveRule(const char* on, std::vector<json::Value> actions) {
  return json::Value{{"on", on}, {"do", json::Value(std::move(actions))}};
}

json::Value liveSend(json::Value message) { return json::Value{{"send", std::move(message)}}; }

// The stream connection of a scenario: welcome, acknowledge the turn, return credit, and `extra` rules first.
json::Value liveStreamConnection(std::vector<json::Value> extra) {
  const json::Value ack{{"type", "turn.ack"},       {"protocol", 2},      {"turn_id", "$turn_id"},
                        {"generation", "$generation"}, {"audio_window_bytes", 1'000'000},
                        {"max_audio_frame_bytes", 48'000}, {"credit_bytes", 1'000'000}};
  const json::Value credit{{"type", "audio.ack"}, {"protocol", 2}, {"turn_id", "$turn_id"},
                           {"generation", "$generation"}, {"credit_bytes", "$audio_bytes"}};
  std::vector<json::Value> rules = std::move(extra);
  rules.push_back(liveRule("protocol.hello", {liveSend({{"type", "protocol.welcome"}, {"selected", 2}})}));
  rules.push_back(liveRule("turn.start", {liveSend(ack)}));
  rules.push_back(liveRule("audio", {liveSend(credit)}));
  return json::Value{{"rules", json::Value(std::move(rules))}};
}

class DictationLiveGatewayTest : public ::testing::Test {
 protected:
  ~DictationLiveGatewayTest() override {
    main.sync([&] {
      world.reset();
      if (stream) {
        stream->disconnect();
        stream.reset();
      }
    });
  }

  // Starts the gateway with `connections`; with `withStream`, the application's stream to it, connected.
  void start(std::vector<json::Value> connections, bool withStream,
             std::shared_ptr<HttpClient> http = std::make_shared<BeastHttpClient>()) {
    gateway = std::make_unique<fixtures::FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, directory.path(), json::Value{{"connections", json::Value(std::move(connections))}});
    main.sync([&] {
      world = std::make_unique<fixtures::DictationWorld>(main, clock,
                                                         fixtures::DictationWorld::Overrides{.recovery = &recovery,
                                                                                              .http = std::move(http)});
      recovery.controller = world->controller.get();
      world->config = fixtures::testConfig(gateway->httpURL());
      if (!withStream) return;
      stream = fixtures::makeLiveGatewayStream(main, clock, connector, trace, gateway->httpURL());
      stream->onEvent = [this](const GatewayStreamEvent& event) { world->controller->handleStreamEvent(event); };
      world->stream = stream.get();
      (void)stream->openConnection();
    });
    if (withStream) {
      ASSERT_TRUE(waitOnMain([&] { return stream->isConnected(); }));
    }
  }

  bool waitOnMain(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!main.sync(condition)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 2ms);
    }
    return true;
  }
  void advance(std::chrono::nanoseconds d) {
    main.sync([&] { clock.advance(d); });
    main.sync([] {});  // the timers that fell due ran
  }
  [[nodiscard]] double uptimeSeconds() { return static_cast<double>(clock.uptime().count()) / 1e9; }
  void press() {
    main.sync([&] { world->controller->handlePhysicalFnPress(uptimeSeconds(), world->permit()); });
    main.sync([] {});
  }
  void release() {
    main.sync([&] {
      world->controller->handlePhysicalFnRelease(uptimeSeconds(), ModifierFlagsInterpreter::ReleaseOrigin::physical,
                                                 world->permit());
    });
  }
  // Captured in chunks the ingress budget admits.
  void speak(const Bytes& audio) {
    for (std::size_t at = 0; at < audio.size(); at += 24'000) {
      const auto end = std::min(audio.size(), at + 24'000);
      main.sync([&] {
        world->capture(
            Bytes(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(end)));
      });
    }
    main.sync([] {});
  }
  // A hold of one second with `audio` captured after "turn.start" could leave.
  TurnReference holdAndRelease(const Bytes& audio) {
    press();
    advance(200ms);
    const TurnReference turn = main.sync([&] { return *world->controller->activeSessionTurn(); });
    speak(audio);
    advance(800ms);
    release();
    return turn;
  }
  std::vector<std::string> recoveryCalls() {
    return main.sync([&] { return recovery.calls; });
  }
  bool logged(const std::string& line) {
    return main.sync([&] { return world->logged(line); });
  }
  std::vector<json::Value> records(const std::string& kind, int connection) const {
    std::vector<json::Value> out;
    for (const auto& record : gateway->records()) {
      if (record.value("kind", "") == kind && record.value("connection", -1) == connection) out.push_back(record);
    }
    return out;
  }

  testing::TemporaryDirectory directory;
  SerialQueue main{"dictation-live-main"};
  ManualClock clock;
  BeastWebSocketConnector connector;
  RuntimeTrace trace{clock};
  std::mutex mutex;
  std::condition_variable changed;
  fixtures::ScriptedRecovery recovery;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway;
  std::shared_ptr<GatewayStream> stream;
  std::unique_ptr<fixtures::DictationWorld> world;
};

// Three seconds uploaded whole as one WAV file through the gateway's HTTP endpoint; the answer decides what reaches
// durability: the transcript for the turn the upload was started for, or the failure text.
TEST_F(DictationLiveGatewayTest, WholeUtteranceUploadAndItsAnswers) {
  struct Row {
    const char* name;
    json::Value http;
    std::string expected;  // "<turn>" stands for the turn's identifier
    bool prefixOnly;
    std::chrono::milliseconds wait;
  };
  json::Value slow = liveDictateAnswer(true, true);
  slow["pieces"] = 3;
  slow["pause_ms"] = 600;
  const Row rows[] = {
      {"authoritative complete", liveDictateAnswer(true, true), "deliver 你好 uploaded-for <turn> after-fallback",
       false, 60'000ms},
      // The client hands on only authoritative, complete results; any other answer is a failed upload.
      {"silent audio", liveDictateAnswer(true, false, "silent_audio"),
       "fail <turn> 转写失败：网关返回了无效或不匹配的响应", false, 60'000ms},
      {"not authoritative", liveDictateAnswer(false, false, "low_confidence"),
       "fail <turn> 转写失败：网关返回了无效或不匹配的响应", false, 60'000ms},
      {"server error", json::Value{{"status", 500}, {"reason", "Internal Server Error"}, {"body", "{}"}},
       "fail <turn> 转写失败：", true, 60'000ms},
      {"slow answer past its timeout", slow, "fail <turn> 转写失败：", true, 200ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start({json::Value{{"http", row.http}}}, /*withStream=*/false, std::make_shared<ShortWaitHttpClient>(row.wait));
    const Bytes audio = liveUtterance(144'000);
    const TurnReference turn = holdAndRelease(audio);
    ASSERT_TRUE(waitOnMain([&] { return !recovery.calls.empty(); }));
    std::string expected = row.expected;
    expected.replace(expected.find("<turn>"), 6, turn.idString());
    const auto calls = recoveryCalls();
    ASSERT_EQ(calls.size(), 1u);
    if (row.prefixOnly) {
      EXPECT_EQ(calls[0].rfind(expected, 0), 0u) << calls[0];
      EXPECT_GT(calls[0].size(), expected.size()) << "the error's description follows";
    } else {
      EXPECT_EQ(calls[0], expected);
    }
    EXPECT_TRUE(logged("整段上传转写（HTTP 兜底）"));

    // The upload: once, a 44-byte WAV header before the PCM, under the name and type of a whole utterance.
    const auto uploads = records("http", 0);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["target"], "/v1/dictate");
    const Bytes body = *base64::decode(uploads[0]["body_base64"].get<std::string>());
    const std::string text(body.begin(), body.end());
    EXPECT_NE(text.find("filename=\"audio.wav\""), std::string::npos);
    EXPECT_NE(text.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(text.find(turn.idString()), std::string::npos);
    const Bytes wav = dictationWav(audio);
    const auto at = std::search(body.begin(), body.end(), wav.begin(), wav.end());
    EXPECT_NE(at, body.end()) << "the WAV file travels byte for byte";

    main.sync([&] { world.reset(); });
    gateway.reset();
    recovery.calls.clear();
  }
}

TEST(DictationWavFixtureTest, ThreeSecondsCarryTheirSizesAtOffsetsFourAndForty) {
  const Bytes wav = dictationWav(Bytes(144'000, 0));
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{wav[at]} | std::uint32_t{wav[at + 1]} << 8 | std::uint32_t{wav[at + 2]} << 16 |
           std::uint32_t{wav[at + 3]} << 24;
  };
  ASSERT_EQ(wav.size(), 144'044u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), 144'036u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(le32(40), 144'000u);
  EXPECT_EQ(le32(24), 24'000u);
  EXPECT_EQ(le32(28), 48'000u);
}

// The gateway asks for the committed turn again, or reports an error of the dictation's scope, and closes: the
// utterance is uploaded once over HTTP and its transcript delivered.
TEST_F(DictationLiveGatewayTest, RetryAndServerErrorHandTheCommitToTheUpload) {
  struct Row {
    const char* name;
    json::Value message;
    const char* log;
  };
  const Row rows[] = {
      {"turn.retry",
       {{"type", "turn.retry"}, {"turn_id", "$turn_id"}, {"generation", "$generation"}, {"reason", "asr_restart"}},
       "Turn 需要整段重跑（asr_restart）"},
      {"error of the dictate scope", {{"type", "error"}, {"scope", "dictate"}, {"message", "asr down"}},
       "网关报错 [dictate] asr down"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start({liveStreamConnection({liveRule("turn.commit", {liveSend(row.message), json::Value{{"close", 1000}}})}),
           json::Value{{"http", liveDictateAnswer(true, true)}}},
          /*withStream=*/true);
    const TurnReference turn = holdAndRelease(liveUtterance(48'000));
    ASSERT_TRUE(waitOnMain([&] { return !recovery.calls.empty(); }));
    EXPECT_EQ(recoveryCalls(), (std::vector<std::string>{"deliver 你好 uploaded-for " + turn.idString() +
                                                         " after-fallback"}));
    EXPECT_TRUE(logged(row.log));
    EXPECT_EQ(records("http", 1).size(), 1u);
    EXPECT_TRUE(main.sync([&] { return world->controller->gatewayReconnectTimerArmed(); }))
        << "the closed stream is reopened every 5 seconds";
    main.sync([&] {
      world.reset();
      stream->disconnect();
      stream.reset();
    });
    gateway.reset();
    recovery.calls.clear();
  }
}

// The final-result timer fired and the upload waits for the gateway, when the stream's final arrives: it is
// delivered as the pending turn's final.
TEST_F(DictationLiveGatewayTest, FinalThatArrivesAfterTheTimerFired) {
  const json::Value final{{"type", "transcript.final"},
                          {"turn_id", "$turn_id"},
                          {"generation", "$generation"},
                          {"result_id", "stream-1"},
                          {"raw_text", "late"},
                          {"final_text", "Late."},
                          {"authoritative", true},
                          {"complete", true},
                          {"degraded", false},
                          {"requires_confirmation", false},
                          {"retryable", false},
                          {"risk_flags", json::Value::array()},
                          {"transcript_source", "streaming"}};
  // The test's own probe frame stands in for the gateway's delay: the final leaves when it arrives.
  start({liveStreamConnection({liveRule("test.probe", {liveSend(final)})}),
         json::Value{{"http", liveDictateAnswer(true, true)}}},
        /*withStream=*/true);
  holdAndRelease(liveUtterance(48'000));
  ASSERT_TRUE(waitOnMain([&] { return world->controller->finalResultTimerArmed(); }));
  ASSERT_TRUE(gateway->waitForRecords([](const LiveRecords& all) {
    return std::any_of(all.begin(), all.end(), [](const json::Value& r) {
      return r.value("kind", "") == "text" && r["text"].get<std::string>().find("turn.commit") != std::string::npos;
    });
  }));
  advance(32s);
  EXPECT_FALSE(main.sync([&] { return world->controller->pendingDictation->fallbackStarted; }));
  advance(100ms + 1ms);  // 12 + 0.1 + 20 seconds for one second of audio
  ASSERT_TRUE(main.sync([&] { return world->controller->pendingDictation->fallbackStarted; }));
  EXPECT_TRUE(logged("WS 转写超时，转 HTTP 兜底"));
  main.sync([&] { stream->sendJSON(json::Value{{"type", "test.probe"}}); });
  ASSERT_TRUE(waitOnMain([&] { return !recovery.calls.empty(); }));
  EXPECT_EQ(recoveryCalls(), (std::vector<std::string>{"deliver Late. after-fallback"}));
}

// The gateway drops the connection right after the turn started: the 5-second timer reconnects, and the same turn
// starts again on the new connection with everything captured so far.
TEST_F(DictationLiveGatewayTest, ReconnectDuringCapture) {
  start({liveStreamConnection({liveRule("turn.start", {json::Value{{"drop", true}}})}), liveStreamConnection({})},
        /*withStream=*/true);
  press();
  advance(200ms);
  const TurnReference turn = main.sync([&] { return *world->controller->activeSessionTurn(); });
  ASSERT_TRUE(waitOnMain([&] { return world->controller->gatewayReconnectTimerArmed(); }));
  EXPECT_FALSE(main.sync([&] { return world->controller->wsStartSent(); }));
  const Bytes audio = liveUtterance(48'000);
  speak(audio);
  advance(5s);
  ASSERT_TRUE(waitOnMain([&] { return stream->isConnected() && world->controller->wsStartSent(); }));
  EXPECT_FALSE(main.sync([&] { return world->controller->gatewayReconnectTimerArmed(); }));
  ASSERT_TRUE(gateway->waitForRecords([](const LiveRecords& all) {
    std::int64_t bytes = 0;
    for (const auto& r : all) {
      if (r.value("connection", -1) == 1 && r.value("kind", "") == "binary") bytes += r["size"].get<std::int64_t>() - 40;
    }
    return bytes == 48'000;
  }));
  const auto starts = records("text", 1);
  ASSERT_GE(starts.size(), 2u);
  const auto start = json::parse(starts[1]["text"].get<std::string>());
  EXPECT_EQ(start["type"], "turn.start");
  EXPECT_EQ(start["turn_id"], turn.idString());
  EXPECT_GE(main.sync([&] { return recovery.streamConnections; }), 2);
}

}  // namespace
}  // namespace roridud
