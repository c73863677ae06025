// A held question's context search through the context hub to our own MCP server on the official SDK
// (tools/mcp-test-server, installed with scripts/install-agents) over stdio, named in a context sources file and
// granted its search as a user reviews it: per search, the hub's shortlist and disclosure, the live registry's
// one-shot authority, the MCP source's checks, one context.search.v1 tools/call through the stdio transport,
// the strict reading of its answer and the hub's checks and fusion, under the hub's own 150 ms deadline. Each
// search's latency is reported as a distribution (median and 95th percentile in milliseconds), with "missed" the
// searches whose evidence did not come back in time. Against it, the same tools/call sent straight through the
// transport under a fresh authority: the difference is the hub's and the source's own time. The same search
// through the hub to the same server in its Streamable HTTP mode on loopback (one POST per call, JSON answers).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GrantedNotes.hpp"
#include "LatencyDistribution.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/source/MCPContextSearchRoute.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
using roridud::bench::GrantedNotes;
using roridud::bench::kNode;
using roridud::bench::kSDKFolder;
using roridud::bench::kServer;
using roridud::bench::wait;

void BM_HeldQuestionContextSearchThroughTheHub(benchmark::State& state) {
  GrantedNotes notes;
  ThreadPool pool("bench-context-hub", 2);
  ContextHub hub(OwnerID("owner"), notes.sources, ContextHub::kMaximumSoftDeadlineMilliseconds, nullptr, pool,
                 SystemClock::shared(), std::make_shared<MCPContextSearchRoute>(notes.registry));
  std::vector<double> samples;
  int missed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const ContextBundle bundle =
        wait(notes.executor, hub.retrieve(ContextQuery{"When does the release train leave?", 5, {"notes"}, {}}, {}));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (bundle.hits.size() != 1) ++missed;
  }
  bench::reportDistribution(state, std::move(samples));
  state.counters["missed"] = missed;
}
BENCHMARK(BM_HeldQuestionContextSearchThroughTheHub)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

void BM_SameToolCallStraightThroughTheTransport(benchmark::State& state) {
  GrantedNotes notes;
  auto* search = dynamic_cast<MCPContextSearchTransport*>(notes.source->transport().get());
  const JSONValue params = JSONValue::parse(
      R"({"name":"context.search.v1","arguments":{"query":"release train leave","top_k":5,"data_classes":["notes"]}})");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(wait(notes.executor, search->requestContextSearch(
                                                      "tools/call", params, 150,
                                                      notes.registry->contextSearchAuthorization("mcp.notes"))));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  bench::reportDistribution(state, std::move(samples));
}
BENCHMARK(BM_SameToolCallStraightThroughTheTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

// Our server in its Streamable HTTP mode on 127.0.0.1, at the port it prints; its process group ends with it.
struct HTTPNotes {
  testing::TemporaryDirectory folder;
  pid_t pid = -1;
  std::string endpoint;

  HTTPNotes() {
    const std::string output = (folder.path() / "output").string();
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(kSDKFolder.c_str()) != 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl("/usr/bin/node", "/usr/bin/node", kServer.c_str(), "--http=json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out);
    for (int i = 0; i < 3000 && endpoint.empty(); ++i) {
      std::ifstream file(output);
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const auto at = text.find("listening ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        endpoint = "http://127.0.0.1:" + text.substr(at + 10, text.find('\n', at) - at - 10) + "/mcp";
      } else {
        ::usleep(10'000);
      }
    }
    if (endpoint.empty()) throw std::runtime_error("the HTTP server did not start");
  }
  ~HTTPNotes() {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

class NoToken final : public MCPAuthorizationProviding {
 public:
  std::optional<SecretBytes> bearerToken(std::string_view) const override { return std::nullopt; }
};

void BM_HeldQuestionContextSearchThroughTheHubOverHTTP(benchmark::State& state) {
  HTTPNotes server;
  testing::TemporaryDirectory home;
  SerialQueue executor("bench-mcp-source-http");
  const auto file = PersonalContextSourceLoader::defaultPath(home.path());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << nlohmann::json{
      {"version", 1},
      {"sources",
       {{{"source_id", "mcp.notes"}, {"display_name", "Notes"}, {"transport", "streamable_http"},
         {"read_capabilities", {"keyword_search"}}, {"trust_zone", "external_personal"},
         {"data_classes", {"notes"}}, {"retention_policy", "kept"}, {"search_tool", "context.search.v1"},
         {"timeout_ms", 5000}, {"endpoint", server.endpoint}}}}}.dump();
  ::chmod(file.c_str(), 0600);
  const auto sources = PersonalContextSourceLoader::load(
      OwnerID("owner"), file, SystemClock::shared(),
      PersonalContextSourceLoader::streamableHTTP(
          std::make_shared<NoToken>(),
          std::make_shared<BeastHttpClient>(
              BeastHttpClient::Options{TlsTrust::system(), MCPStreamableHTTPTransport::sessionResourceTimeout})));
  const auto source = std::dynamic_pointer_cast<MCPContextSource>(sources.front());
  const MCPConnectionObservation observation = wait(executor, source->liveConnectionObservation("notes"));
  const MCPObservedCapability& search = observation.capabilities.at("context.search.v1");
  std::string printed, error;
  if (MCPReviewDigestCommand::run({"--server-identity", observation.serverIdentity, "--endpoint", server.endpoint},
                                  printed, error) != 0) {
    throw std::runtime_error(error);
  }
  auto record = nlohmann::json::parse(printed);
  record.update({{"connection_id", "notes"}, {"source_id", "mcp.notes"}, {"adapter", "2025-11-25"},
                 {"trust_basis", "user_installed"}, {"enabled", true}, {"revocation_generation", 1},
                 {"grants", {{{"grant_id", "notes-search"}, {"role", "context.search.v1"}, {"primitive", "tool"},
                              {"capability_name", "context.search.v1"},
                              {"input_schema_digest", search.inputSchemaDigest},
                              {"output_schema_digest", search.outputSchemaDigest}, {"effect_class", "read"},
                              {"namespaces", {"notes"}}, {"scopes", {"personal"}}, {"permits_remote_egress", false},
                              {"revocation_generation", 1}, {"server_generation", observation.serverGeneration}}}}});
  const auto registry = MCPLiveCapabilityGrantRegistry::make(std::make_shared<const MCPConnectionManager>(
      MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}}));
  if (registry->record(observation).disposition != MCPConnectionDisposition::ready) {
    throw std::runtime_error("the observed connection is not ready");
  }
  ThreadPool pool("bench-context-hub-http", 2);
  ContextHub hub(OwnerID("owner"), sources, ContextHub::kMaximumSoftDeadlineMilliseconds, nullptr, pool,
                 SystemClock::shared(), std::make_shared<MCPContextSearchRoute>(registry));
  std::vector<double> samples;
  int missed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const ContextBundle bundle =
        wait(executor, hub.retrieve(ContextQuery{"When does the release train leave?", 5, {"notes"}, {}}, {}));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (bundle.hits.size() != 1) ++missed;
  }
  bench::reportDistribution(state, std::move(samples));
  state.counters["missed"] = missed;
}
BENCHMARK(BM_HeldQuestionContextSearchThroughTheHubOverHTTP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
