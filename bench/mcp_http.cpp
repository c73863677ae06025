// The MCP client's Streamable HTTP transport against our own MCP server on the official SDK (tools/mcp-test-server
// with "--http=json" or "--http=sse", installed with scripts/install-agents), on loopback, with a processor hog on
// every core (the machine the hub's 150 ms search deadline must hold on; measured with the tests' sanitizer
// build too, where it is slower):
//  - one context search tools/call through the transport (a fresh one-shot authorization issued and admitted for
//    each call, the POST, the answer read under its bounds, decoded from JSON or from an event stream, matched);
//  - against the same POST sent by the same HTTP client with nothing of the transport around it: the difference
//    is the transport's own time beyond the server's and the network's.
// Each reports the median, 90th and 95th percentiles and maximum of its round trips in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LatencyDistribution.hpp"
#include "base/async/SerialQueue.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/NodeHTTPServer.hpp"

namespace {

using namespace roridud;

const std::string kSDKFolder = std::string(RORIDUD_AGENTS_DIR) + "/mcp-sdk-1.32.2";
const std::string kServer = std::string(RORIDUD_MCP_TEST_SERVERS) + "/server.cjs";
constexpr const char* kSearch = R"({"name":"context.search.v1","arguments":{"query":"lunch"}})";

template <class T>
T wait(SerialQueue& executor, Task<T> task) {
  std::promise<Outcome<T>> done;
  spawn<T>(executor, std::move(task), [&](Outcome<T> outcome) { done.set_value(std::move(outcome)); });
  return done.get_future().get().value();
}

MCPEffectAuthorityIssuer alwaysCurrent() {
  static std::mutex mutex;
  return {[](const std::function<void(bool)>& body) {
    const std::lock_guard lock(mutex);
    body(true);
    return true;
  }};
}

Task<JSONValue> initialize(std::shared_ptr<MCPStreamableHTTPTransport> transport) {
  JSONValue result = co_await transport->request(
      "initialize",
      JSONValue::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})"),
      30'000);
  co_await transport->notify("notifications/initialized", JSONValue::parse("{}"), 30'000);
  co_return result;
}

Task<JSONValue> search(std::shared_ptr<MCPStreamableHTTPTransport> transport) {
  auto authorization = ContextSearchEffectAuthorization::issue(
      {"mcp.bench", "context.search.v1", "grant", false, transport->connectionGeneration()}, alwaysCurrent());
  co_return co_await transport->requestContextSearch("tools/call", JSONValue::parse(kSearch), 30'000,
                                                     std::move(authorization));
}

// The distribution, and the share of round trips beyond the hub's 150 ms search deadline (measured without a
// deadline, so that a slow one is counted rather than cut short).
void reportWithDeadline(benchmark::State& state, std::vector<double> samples) {
  const auto late = std::count_if(samples.begin(), samples.end(), [](double ms) { return ms > 150.0; });
  state.counters["over_150ms"] = static_cast<double>(late) / static_cast<double>(std::max<std::size_t>(samples.size(), 1));
  bench::reportDistribution(state, std::move(samples));
  state.SetLabel(state.range(0) == 0 ? "json" : "event-stream");
}

std::shared_ptr<HttpClient> client() {
  return std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{TlsTrust::system(), MCPStreamableHTTPTransport::sessionResourceTimeout});
}

void BM_HTTPSearchUnderLoad(benchmark::State& state) {
  testing::NodeHTTPServer server(kServer, kSDKFolder, {state.range(0) == 0 ? "--http=json" : "--http=sse"});
  SerialQueue executor("bench-mcp-http");
  auto transport = MCPStreamableHTTPTransport::make(server.endpoint(), std::nullopt, nullptr, client());
  (void)wait(executor, initialize(transport));
  testing::CpuHog hog;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(wait(executor, search(transport)));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  reportWithDeadline(state, std::move(samples));
}
BENCHMARK(BM_HTTPSearchUnderLoad)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same POST through the bare HTTP client: every byte of the answer read, nothing checked or decoded.
class Drain final : public HttpResponseReceiver {
 public:
  std::promise<std::string> done;  // the answer's session id, if any
  bool didReceiveHead(const HttpResponseHead& head) override {
    for (const auto& [name, value] : head.headerFields) {
      if (name == "mcp-session-id" || name == "Mcp-Session-Id") session_ = value;
    }
    return true;
  }
  bool didReceiveBody(ByteView) override { return true; }
  void didComplete() override { done.set_value(session_); }
  void didFail(const Error<HttpTransportError>&) override { done.set_value(session_); }

 private:
  std::string session_;
};

void BM_BareHTTPPostUnderLoad(benchmark::State& state) {
  testing::NodeHTTPServer server(kServer, kSDKFolder, {state.range(0) == 0 ? "--http=json" : "--http=sse"});
  auto http = client();
  std::string session;
  const auto post = [&](const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.endpoint();
    request.body = Bytes(body.begin(), body.end());
    request.timeout = std::chrono::milliseconds(30'000);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) request.headers.emplace_back("Mcp-Session-Id", session);
    auto drain = std::make_shared<Drain>();
    auto done = drain->done.get_future();
    http->send(std::move(request), drain, {});
    return done.get();
  };
  session = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  (void)post(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  testing::CpuHog hog;
  std::vector<double> samples;
  int id = 0;
  for (auto _ : state) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                             R"(,"method":"tools/call","params":)" + kSearch + "}";
    const auto start = std::chrono::steady_clock::now();
    (void)post(body);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  reportWithDeadline(state, std::move(samples));
}
BENCHMARK(BM_BareHTTPPostUnderLoad)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
