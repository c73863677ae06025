// Agent loop transports over TLS loopback to tools/fake-gateway: the time from asking for a round to its first
// event, over the open gateway WebSocket (goal: under 2 ms), over HTTP on a new TLS connection (under 20 ms), and
// from a WebSocket failure to the first event of the HTTP rerun (under 25 ms; the stream's welcome did not grant
// "agent_loop_v2", so the WebSocket leg refuses the round and the rerun starts at once). Baseline in the same run: a
// plain HTTPS GET on a new TLS connection to the same gateway, until its response head.
//
// The gateway's answers are computed by the python3 oracle once per attempt id and then replayed (the gateway runs
// a round once per attempt id), so the measured time is the transports' and the loopback's, not the oracle's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "gateway/support/LiveStream.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"

namespace {

using namespace roridud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t attemptPool = 32;

AgentLoopRequest requestFor(std::size_t n) {
  char attempt[40];
  std::snprintf(attempt, sizeof attempt, "%08zx-0000-4000-8000-%012zx", n + 1, n + 1);
  const AgentLoopIdentity identity("6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", 7,
                                   0, attempt);
  std::vector<AgentLoopCapability> capabilities{AgentLoopCapability::make(
      "context.search.v1", "search_allowed_context", "Search allowed context", AgentLoopActionClass::read)};
  const std::string capabilityDigest = *AgentLoopValidation::capabilityDigest(capabilities);
  return AgentLoopRequest(identity, 10'000,
                          AgentLoopAuthoritativeTranscript("what is on today", "en",
                                                           AgentLoopTranscriptSource::streaming),
                          AgentLoopContext(9, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                                           capabilityDigest, capabilities),
                          {});
}

// Waits for a stream's first element and its end.
// Threading: pushed on the producers' threads, waited on by the benchmark's.
template <class T>
struct Arrival {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> first;
  bool ended = false;

  static std::shared_ptr<Arrival> of(AsyncStream<T>& stream) {
    auto arrival = std::make_shared<Arrival>();
    stream.forward(
        [arrival](T) {
          std::lock_guard lock(arrival->mutex);
          if (!arrival->first) arrival->first = Clock::now();
          arrival->changed.notify_all();
        },
        [arrival](std::exception_ptr) {
          std::lock_guard lock(arrival->mutex);
          arrival->ended = true;
          arrival->changed.notify_all();
        });
    return arrival;
  }
  // The first element's time, once the round ended; none when it ended without one.
  std::optional<Clock::time_point> awaitEnd() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    return first;
  }
};

// The fake gateway and the application's transports over two streams: one granted "agent_loop_v2", one not.
struct Loopback {
  testing::TemporaryDirectory directory;
  testing::TestCertificates certificates = testing::TestCertificates::make("IP:127.0.0.1");
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway;
  std::shared_ptr<AgentLoopWebSocketTransport> granted;
  std::shared_ptr<AgentLoopWebSocketTransport> refused;
  std::unique_ptr<fixtures::LiveStream> grantedStream;
  std::unique_ptr<fixtures::LiveStream> refusedStream;
  std::shared_ptr<BeastHttpClient> client;
  std::shared_ptr<AgentLoopHTTPTransport> http;
  std::unique_ptr<AgentLoopPrimaryTransport> overWebSocket;
  std::unique_ptr<AgentLoopPrimaryTransport> withFallback;
  std::string base;

  Loopback() {
    const auto dir = directory.path().string();
    std::ofstream(dir + "/chain.pem") << certificates.serverChainPem;
    std::ofstream(dir + "/key.pem") << certificates.serverKeyPem;
    std::ofstream(dir + "/ca.pem") << certificates.authorityPem;
    const auto connection = [](std::vector<std::string> features) {
      const json::Value welcome{{"type", "protocol.welcome"}, {"selected", 2}, {"features", features}};
      return json::Value{{"rules", json::Value::array({json::Value{
                                       {"on", "protocol.hello"},
                                       {"do", json::Value::array({json::Value{{"send", welcome}}})}}})}};
    };
    const json::Value scenario{
        {"concurrent", true},
        {"agent", {{"scripts", {{"*", {{"text", "Nothing on today."}}}}}}},
        {"connections", json::Value::array({connection({"agent_loop_v2"}), connection({})})},
        {"http_routes", {{"/v1/warmup", {{"status", 200}, {"body", "ok"}}}}}};
    gateway = std::make_unique<fixtures::FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, directory.path(), scenario,
        fixtures::FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
        std::vector<std::string>{"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
    base = "https://127.0.0.1:" + std::to_string(gateway->port());
    const auto trust = [&] { return testing::TlsTrustForTests::anchors(dir + "/ca.pem"); };
    grantedStream = connect(granted, trust());
    refusedStream = connect(refused, trust());
    client = std::make_shared<BeastHttpClient>(BeastHttpClient::Options{trust()});
    AppConfig config;
    config.gatewayURL = base;
    config.token = SecretString("rT7kPq2ZxW9mLb4NvC8sYd");
    http = std::make_shared<AgentLoopHTTPTransport>(
        config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, client);
    overWebSocket = std::make_unique<AgentLoopPrimaryTransport>(granted, http);
    withFallback = std::make_unique<AgentLoopPrimaryTransport>(refused, http);
    // Every attempt of the pool once, so that the gateway replays its answers from here on.
    for (std::size_t n = 0; n < attemptPool; ++n) {
      auto stream = http->events(requestFor(n));
      (void)Arrival<AgentLoopEvent>::of(stream)->awaitEnd();
    }
  }

  std::unique_ptr<fixtures::LiveStream> connect(std::shared_ptr<AgentLoopWebSocketTransport>& slot, TlsTrust trust) {
    auto live = std::make_unique<fixtures::LiveStream>(
        base, SystemClock::shared(), BeastWebSocketConnector::Options{std::move(trust)},
        [&slot](AgentLoopFrameSender sender) {
          slot = AgentLoopWebSocketTransport::make(std::move(sender));
          return slot;
        });
    live->onMain([](GatewayStream& stream) { return &stream.agentLoopWebSocketTransport(); });
    live->onMain([](GatewayStream& stream) { return stream.openConnection(); });
    if (!live->waitFor<GatewayStreamEvent::Connected>()) throw std::runtime_error("the stream did not connect");
    return live;
  }

  static Loopback& shared() {
    static Loopback loopback;
    return loopback;
  }
};

template <class T, class Open>
void timeFirstEvents(benchmark::State& state, Open open) {
  std::size_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    AsyncStream<T> stream = open(requestFor(n++ % attemptPool));
    const auto first = Arrival<T>::of(stream)->awaitEnd();
    if (!first) {
      state.SkipWithError("a round ended without an event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - start).count());
  }
}

void BM_WebSocketRequestToFirstEvent(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  timeFirstEvents<SourcedAgentLoopEvent>(
      state, [&](const AgentLoopRequest& request) { return loopback.overWebSocket->sourcedEvents(request); });
}
BENCHMARK(BM_WebSocketRequestToFirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HTTPOnANewTLSConnectionRequestToFirstEvent(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  timeFirstEvents<AgentLoopEvent>(state,
                                  [&](const AgentLoopRequest& request) { return loopback.http->events(request); });
}
BENCHMARK(BM_HTTPOnANewTLSConnectionRequestToFirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WebSocketFailureToFirstFallbackEvent(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  timeFirstEvents<SourcedAgentLoopEvent>(
      state, [&](const AgentLoopRequest& request) { return loopback.withFallback->sourcedEvents(request); });
}
BENCHMARK(BM_WebSocketFailureToFirstFallbackEvent)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: the HTTP client alone, a GET on a new TLS connection until the response head.
class HeadArrival final : public HttpResponseReceiver {
 public:
  bool didReceiveHead(const HttpResponseHead&) override {
    promise.set_value(Clock::now());
    return false;
  }
  bool didReceiveBody(ByteView) override { return false; }
  void didComplete() override {}
  void didFail(const Error<HttpTransportError>&) override { promise.set_value(Clock::time_point{}); }
  std::promise<Clock::time_point> promise;
};

void BM_BaselineHTTPSGetOnANewConnection(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  for (auto _ : state) {
    auto receiver = std::make_shared<HeadArrival>();
    auto arrived = receiver->promise.get_future();
    HttpRequest request;
    request.url = loopback.base + "/v1/warmup";
    const auto start = Clock::now();
    loopback.client->send(std::move(request), receiver, {});
    const auto head = arrived.get();
    state.SetIterationTime(std::chrono::duration<double>(head - start).count());
  }
}
BENCHMARK(BM_BaselineHTTPSGetOnANewConnection)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
