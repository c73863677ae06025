// The MCP client's stdio transport against our own MCP server on the official SDK (tools/mcp-test-server,
// installed with scripts/install-agents), each against the same server spoken to over bare pipes:
//  - one context search tools/call round trip through the transport (a fresh one-shot authorization issued and
//    admitted for each call, the line encoded, written by the bounded writer, the answer read, framed, parsed
//    and matched), against writing the same line and reading the answer line on the child's pipes: the
//    difference is the client's own time beyond the server's;
//  - 32 searches in flight at once through the transport, against 32 lines written at once and their 32
//    answers read.
// The server is started once per benchmark, under a reviewed launch admission like any stdio server.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/WhenAll.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;

const std::string kSDKFolder = std::string(RORIDUD_AGENTS_DIR) + "/mcp-sdk-1.32.2";
const std::string kServer = std::string(RORIDUD_MCP_TEST_SERVERS) + "/server.cjs";
const std::string kNode = std::filesystem::canonical("/usr/bin/node").string();
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

// The server reviewed in a folder of its own (see tests/mcp_client: node keeps the snapshot's path only when
// told to), run in the SDK's folder.
struct ReviewedServer {
  testing::TemporaryDirectory folder;
  std::string program = std::filesystem::canonical(folder.path()).string() + "/server";
  std::shared_ptr<const MCPConnectionManager> manager;

  ReviewedServer() {
    std::ifstream source(kServer);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::ofstream(program) << "#!" << kNode << " --preserve-symlinks-main" << text.substr(text.find('\n'));
    ::chmod(program.c_str(), 0755);
    std::string printed, error;
    if (MCPReviewDigestCommand::run({"--server-identity", "Bench", "--cwd", kSDKFolder, program}, printed, error) != 0) {
      throw std::runtime_error(error);
    }
    auto record = nlohmann::json::parse(printed);
    record.update({{"connection_id", "bench"}, {"source_id", "mcp.bench"}, {"adapter", "2025-11-25"},
                   {"trust_basis", "user_installed"}, {"enabled", true}, {"revocation_generation", 1},
                   {"grants", nlohmann::json::array()}});
    manager = std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
  }
  std::shared_ptr<MCPStdioJSONRPCTransport> started(SerialQueue& executor) const {
    auto transport = MCPStdioJSONRPCTransport::make(*MCPStdioConfiguration::make(program, {}, kSDKFolder));
    transport->armLaunchAdmission(manager->issueStdioLaunchAdmission("mcp.bench", {program, {}, kSDKFolder}).admission);
    wait(executor, transport->request("initialize", JSONValue::parse(nlohmann::json::parse(kInitialize)["params"].dump()),
                                      30'000));
    return transport;
  }
  template <class T>
  static T wait(SerialQueue& executor, Task<T> task) {
    std::promise<Outcome<T>> done;
    spawn<T>(executor, std::move(task), [&](Outcome<T> outcome) { done.set_value(std::move(outcome)); });
    return done.get_future().get().value();
  }
};

// The registry's stand-in: one lock under which every authorization is current.
MCPEffectAuthorityIssuer alwaysCurrent() {
  static std::mutex mutex;
  return {[](const std::function<void(bool)>& body) {
    const std::lock_guard lock(mutex);
    body(true);
    return true;
  }};
}

Task<JSONValue> search(std::shared_ptr<MCPStdioJSONRPCTransport> transport) {
  auto authorization = ContextSearchEffectAuthorization::issue(
      {"mcp.bench", "context.search.v1", "grant", false, transport->connectionGeneration()}, alwaysCurrent());
  co_return co_await transport->requestContextSearch(
      "tools/call", JSONValue::parse(R"({"name":"context.search.v1","arguments":{"query":"lunch"}})"), 30'000,
      std::move(authorization));
}

Task<std::vector<JSONValue>> searches(std::shared_ptr<MCPStdioJSONRPCTransport> transport, int count) {
  std::vector<Task<JSONValue>> calls;
  for (int i = 0; i < count; ++i) calls.push_back(search(transport));
  co_return co_await whenAll(std::move(calls));
}

void BM_SearchRoundTrip(benchmark::State& state) {
  ReviewedServer server;
  SerialQueue executor("bench-mcp");
  auto transport = server.started(executor);
  for (auto _ : state) benchmark::DoNotOptimize(ReviewedServer::wait(executor, search(transport)));
}
BENCHMARK(BM_SearchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchesInFlight32(benchmark::State& state) {
  ReviewedServer server;
  SerialQueue executor("bench-mcp");
  auto transport = server.started(executor);
  for (auto _ : state) benchmark::DoNotOptimize(ReviewedServer::wait(executor, searches(transport, 32)));
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_SearchesInFlight32)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same server on bare pipes: lines written and answer lines read, nothing else.
struct BarePipes {
  ChildPipe input = ChildPipe::make(), output = ChildPipe::make();
  std::shared_ptr<ChildProcess> child;
  std::string pending;
  int next = 1;

  BarePipes() {
    child = ChildProcess::launch({kNode, {kServer}, kSDKFolder, input.read.get(), output.write.get(), -1});
    ChildPipeLifecycle::closeUnusedParentEnds(input, output);
    send(std::string(kInitialize) + "\n");
    (void)lines(1);
  }
  ~BarePipes() { (void)child->signalWhileUnreaped(SIGKILL, true); }
  void send(const std::string& bytes) const {
    for (std::size_t written = 0; written < bytes.size();) {
      const ssize_t count = ::write(input.write.get(), bytes.data() + written, bytes.size() - written);
      if (count <= 0) throw std::runtime_error("write");
      written += static_cast<std::size_t>(count);
    }
  }
  std::string searchLine() {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
           R"(,"method":"tools/call","params":{"name":"context.search.v1","arguments":{"query":"lunch"}}})" + "\n";
  }
  int lines(int count) {
    char chunk[16384];
    int seen = 0;
    while (seen < count) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        pending.erase(0, end + 1);
        ++seen;
        continue;
      }
      const ssize_t read = ::read(output.read.get(), chunk, sizeof chunk);
      if (read <= 0) throw std::runtime_error("read");
      pending.append(chunk, static_cast<std::size_t>(read));
    }
    return seen;
  }
};

void BM_SearchRoundTripBarePipes(benchmark::State& state) {
  BarePipes pipes;
  for (auto _ : state) {
    pipes.send(pipes.searchLine());
    benchmark::DoNotOptimize(pipes.lines(1));
  }
}
BENCHMARK(BM_SearchRoundTripBarePipes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchesInFlight32BarePipes(benchmark::State& state) {
  BarePipes pipes;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < 32; ++i) batch += pipes.searchLine();
    pipes.send(batch);
    benchmark::DoNotOptimize(pipes.lines(32));
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_SearchesInFlight32BarePipes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
