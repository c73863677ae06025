// Road D on the desktop of tests/e2e (Xvfb with openbox, the AT-SPI bus, an unlocked keyring, PulseAudio with its
// null sinks, the gateway and speech doubles over loopback TLS), with the owner's personal MCP server (our server
// on the official SDK, reviewed with the digest command) in the home:
//  - BM_HeldQuestionWithMCPContext: the application composed in process over the real adapters, synthetic
//    capture, the key held through XTest for a question whose agent searches the owner's context: the key's
//    release (stamped just before XTest sends it) to the gateway's receipt of the agent request that carries the
//    search's output ("release_to_request"); beside it the server's own answer to the same tools/call sent
//    straight through a transport of the benchmark's own ("server_answer"), and the difference ("own"), our time
//    beyond the server's answer. 20 runs after one that warms it.
//  - BM_WholeProgramStartToReady: the real executable with that home (the MCP server, screen context granted,
//    personal context allowed out), from its start to its ready line; 10 starts after one that made its store.
//  - BM_WholeProgramIdle: the same program idle for the argument's seconds once ready and the server confirmed:
//    processor time and resident memory of the program's own process.
// Medians, 95th percentiles and worst cases in milliseconds as counters. The desktop ends at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "../tests/e2e/ComposedApplication.hpp"
#include "GrantedNotes.hpp"
#include "ProcessUsage.hpp"
#include "ReviewedNotesServer.hpp"
#include "app/RoridudApp.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"

namespace {

using namespace roridud;
using namespace roridud::e2e;


std::uint64_t monotonicNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Median, 95th percentile (nearest rank) and worst case in milliseconds under `prefix`.
void report(benchmark::State& state, const std::string& prefix, std::vector<double> samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  const auto rank95 = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(samples.size()))) - 1;
  state.counters[prefix + "median_ms"] = samples[samples.size() / 2];
  state.counters[prefix + "p95_ms"] = samples[rank95];
  state.counters[prefix + "max_ms"] = samples.back();
}

// An agent request that carried a search's output: the gateway's receipt (monotonic nanoseconds), and whether the
// output held the MCP server's note.
struct SearchedRequest {
  std::uint64_t receipt = 0;
  bool carriedTheNote = false;
};

std::vector<SearchedRequest> searchedRequests(const fixtures::FakeGatewayProcess& gateway) {
  std::vector<SearchedRequest> requests;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const std::string text = record["text"].get<std::string>();
    if (text.find("\"agent.request\"") == std::string::npos || text.find("output_json") == std::string::npos) continue;
    requests.push_back({record.value("receipt_ns", std::uint64_t{0}),
                        text.find(roridud::testing::kReleaseTrainNote) != std::string::npos});
  }
  return requests;
}

// The question's gateway: its agent searches the owner's context, then answers.
json::Value searchingScenario() {
  const json::Value search{{"kind", "search"}, {"query", "when does the release train leave"}, {"text", kAnswer}};
  return gatewayScenario(transcriptFinal(roridud::testing::kReleaseTrainQuestion, 0.92),
                         json::Value{{"scripts", {{"*", search}}}});
}

// The owner's home as road D leaves it: the MCP server named and reviewed, screen context granted to an application,
// and (in the configuration the caller writes) personal context allowed out.
void prepareRoadDHome(const fs::path& home, std::unique_ptr<roridud::testing::ReviewedNotesServer>& notes) {
  notes = std::make_unique<roridud::testing::ReviewedNotesServer>(home, "fact");
  notes->writeReviewWithTheSearchGranted();
  ScreenContextAuthorizationFile::write({"CodingProbe", std::string("CodingProbe"), std::nullopt},
                                        ScreenContextAuthorizationFile::path(home));
}

class MCPQuestionRoad {
 public:
  MCPQuestionRoad() {
    EndToEndDesktop& desktop = EndToEndDesktop::shared();
    prepareRoadDHome(home_.path(), notes_);
    gateway_ = desktop.startGateway(gatewayFiles_.path(), searchingScenario());
    editor_ = std::make_unique<roridud::testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_TEST_EDITOR, "line", "", "0"},
        desktop.programEnvironment(editorHome_.path(), editorHome_.path()));
    ready_ = editor_->waitForLine("ready", roridud::testing::processBudget) && desktop.waitUntilFocused(editor_->pid());
    const auto egress = [](AppConfig& config) { config.allowRemotePersonalContextEgress = true; };
    app = std::make_unique<ComposedApplication>(desktop, *gateway_, home_.path(), runtime_.path(), std::nullopt,
                                                std::function<void(AppPorts&)>{}, egress);
    ready_ = ready_ && app->waitUntilReady() && app->waitUntilRouteKnown() &&
             eventually([&] {
               return app->logLines().find(roridud::testing::kPersonalMCPServerReady) != std::string::npos;
             });
  }
  ~MCPQuestionRoad() { app.reset(); }

  [[nodiscard]] bool ready() const { return ready_; }

  // The question held for 1.2 s; the release to the gateway's receipt of the request carrying its search, in
  // milliseconds, once the turn settled; nothing when that request came without the server's note.
  std::optional<double> ask() {
    const std::size_t before = searchedRequests(*gateway_).size();
    app->armVoice(syntheticVoice());
    (void)key_.send({{XCB_KEY_PRESS}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
    const std::uint64_t released = monotonicNow();
    (void)key_.send({{XCB_KEY_RELEASE}});
    std::vector<SearchedRequest> requests;
    const auto searched = [&](const auto&) { return (requests = searchedRequests(*gateway_)).size() > before; };
    if (!gateway_->waitForRecords(searched)) {
      return std::nullopt;
    }
    const bool settled = app->waitOnMain([&] {
      return app->interfaceState->state() == AppState::idle && !app->composition->dictation().activeSessionTurn();
    });
    const SearchedRequest& request = requests[before];
    if (!settled || !request.carriedTheNote || request.receipt < released) return std::nullopt;
    return static_cast<double>(request.receipt - released) / 1e6;
  }

  std::unique_ptr<ComposedApplication> app;

 private:
  roridud::testing::XTestKey key_{EndToEndDesktop::shared().display().c_str(), roridud::testing::kControlRKeysym};
  roridud::testing::TemporaryDirectory home_;
  roridud::testing::TemporaryDirectory runtime_;
  roridud::testing::TemporaryDirectory gatewayFiles_;
  roridud::testing::TemporaryDirectory editorHome_;
  std::unique_ptr<roridud::testing::ReviewedNotesServer> notes_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<roridud::testing::ChildProgram> editor_;
  bool ready_ = false;
};

// The server's own answer to the search's tools/call, straight through a transport of this benchmark's own.
std::vector<double> serverAnswers(std::size_t count) {
  bench::GrantedNotes notes;
  auto* search = dynamic_cast<MCPContextSearchTransport*>(notes.source->transport().get());
  const JSONValue params = JSONValue::parse(
      R"({"name":"context.search.v1","arguments":)"
      R"({"query":"when does the release train leave","top_k":5,"data_classes":["notes"]}})");
  std::vector<double> samples;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bench::wait(notes.executor, search->requestContextSearch(
                                                             "tools/call", params, 150,
                                                             notes.registry->contextSearchAuthorization("mcp.notes"))));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return samples;
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

void BM_HeldQuestionWithMCPContext(benchmark::State& state) {
  if (!EndToEndDesktop::shared().error().empty()) return state.SkipWithError(EndToEndDesktop::shared().error().c_str());
  const std::vector<double> answers = serverAnswers(50);
  const double serverMedian = median(answers);
  MCPQuestionRoad road;
  if (!road.ready()) return state.SkipWithError("the application did not get ready");
  if (!road.ask()) return state.SkipWithError("the warm-up question failed");
  std::vector<double> totals, own;
  for (auto _ : state) {
    const auto total = road.ask();
    if (!total) return state.SkipWithError("the request never carried the server's note");
    totals.push_back(*total);
    own.push_back(*total - serverMedian);
    state.SetIterationTime(*total / 1000);
  }
  report(state, "release_to_request_", std::move(totals));
  report(state, "server_answer_", answers);
  report(state, "own_", std::move(own));
}
BENCHMARK(BM_HeldQuestionWithMCPContext)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The real program on the desktop with road D's home: written once, the store made by a first start.
class WholeProgram {
 public:
  WholeProgram() {
    EndToEndDesktop& desktop = EndToEndDesktop::shared();
    prepareRoadDHome(home_.path(), notes_);
    gateway_ = desktop.startGateway(gatewayFiles_.path(), searchingScenario());
    const fs::path directory = home_.path() / ".config/roridud";
    std::ofstream(directory / "config.json")
        << R"({"gateway_url":"https://127.0.0.1:)" << gateway_->port() << R"(","token":")" << kGatewayToken
        << R"(","tts_url":"https://)" << desktop.tts().host() << R"(","allow_remote_personal_context_egress":true})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    ready_ = start().has_value();
    stop();
  }
  ~WholeProgram() { stop(); }

  [[nodiscard]] bool ready() const { return ready_; }

  // Starts the program; the milliseconds to its ready line, or nothing.
  std::optional<double> start() {
    const auto started = std::chrono::steady_clock::now();
    program_ = std::make_unique<roridud::testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_EXECUTABLE},
        EndToEndDesktop::shared().programEnvironment(home_.path(), runtime_.path()));
    if (!program_->waitForLine(RoridudApp::kReadyLine, roridud::testing::processBudget)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  bool serverConfirmed() {
    return program_->waitForLine(roridud::testing::kPersonalMCPServerReady, roridud::testing::processBudget);
  }
  [[nodiscard]] pid_t pid() const { return program_->pid(); }
  void stop() {
    if (!program_) return;
    program_->signal(SIGTERM);
    (void)program_->waitForExit(roridud::testing::processBudget);
    program_.reset();
  }

 private:
  roridud::testing::TemporaryDirectory home_;
  roridud::testing::TemporaryDirectory runtime_;
  roridud::testing::TemporaryDirectory gatewayFiles_;
  std::unique_ptr<roridud::testing::ReviewedNotesServer> notes_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<roridud::testing::ChildProgram> program_;
  bool ready_ = false;
};

void BM_WholeProgramStartToReady(benchmark::State& state) {
  if (!EndToEndDesktop::shared().error().empty()) return state.SkipWithError(EndToEndDesktop::shared().error().c_str());
  WholeProgram program;
  if (!program.ready()) return state.SkipWithError("the program did not get ready");
  std::vector<double> starts;
  for (auto _ : state) {
    const auto started = program.start();
    program.stop();
    if (!started) return state.SkipWithError("the program did not get ready");
    starts.push_back(*started);
    state.SetIterationTime(*started / 1000);
  }
  report(state, "", std::move(starts));
}
BENCHMARK(BM_WholeProgramStartToReady)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_WholeProgramIdle(benchmark::State& state) {
  if (!EndToEndDesktop::shared().error().empty()) return state.SkipWithError(EndToEndDesktop::shared().error().c_str());
  WholeProgram program;
  if (!program.ready()) return state.SkipWithError("the program did not get ready");
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    if (!program.start() || !program.serverConfirmed()) return state.SkipWithError("the program did not get ready");
    const double before = bench::processorNanoseconds(program.pid());
    std::this_thread::sleep_for(window);
    const double after = bench::processorNanoseconds(program.pid());
    const auto windowNanoseconds = static_cast<double>(std::chrono::nanoseconds(window).count());
    state.counters["idle_cpu_percent"] = 100.0 * (after - before) / windowNanoseconds;
    state.counters["rss_MB"] = static_cast<double>(bench::statusKilobytes(program.pid(), "VmRSS")) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(bench::statusKilobytes(program.pid(), "VmHWM")) / 1024.0;
    program.stop();
  }
}
BENCHMARK(BM_WholeProgramIdle)->Arg(10)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
