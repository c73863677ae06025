// The Codex provider against the real app server (offline, answered by the loopback model double), each beside
// the same exchange written by hand on a bare pipe to the same program:
//  - the handshake: a fresh child through the transport and the initialization gate, against launching the
//    program and reading its answer to "initialize" (the app server's own start time);
//  - a dispatch on a warm child: the provider's call (thread/resume, turn/start, the route bound, the
//    acknowledgement returned) against writing the same two requests and reading their answers.
// The differences are our own time. Needs scripts/install-agents (RORIDUD_AGENTS_DIR, or the folder the build was
// configured with); each benchmark says so and ends cleanly when the program is not there.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers/codex/CodexInitializationGate.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "support/RunTask.hpp"

namespace {

using namespace roridud;
using testing::CodexAppServerSurroundings;

constexpr const char* quickTurn = R"([{"text": "Done.\nRORIDUD_VOICE_SUMMARY: did the small thing and checked it"}])";

// Read once, at start: the surroundings point HOME at a folder of their own, so nothing is derived from it later.
const std::string& executable() {
  static const std::string program = [] {
    const char* folder = std::getenv("RORIDUD_AGENTS_DIR");
    const std::filesystem::path agents = folder != nullptr && *folder != '\0' ? folder : RORIDUD_AGENTS_DIR;
    return (agents / "codex-0.169.0" / "node_modules" / ".bin" / "codex").string();
  }();
  return program;
}
[[maybe_unused]] const std::string& programAtStart = executable();

// True, with the benchmark marked failed, when the pinned program is missing: nothing is started then.
bool programMissing(benchmark::State& state) {
  if (::access(executable().c_str(), X_OK) == 0) return false;
  state.SkipWithError(("the pinned Codex program is not installed at " + executable() +
                       " (scripts/install-agents)").c_str());
  return true;
}

// The program on a bare pipe: lines written and read by hand.
class RawAppServer {
 public:
  RawAppServer() {
    ChildPipe input = ChildPipe::make();
    ChildPipe output = ChildPipe::make();
    process_ = ChildProcess::launch({.executable = executable(),
                                     .arguments = CodexAppServerProgram::arguments(),
                                     .workingDirectory = {},
                                     .standardInput = input.read.get(),
                                     .standardOutput = output.write.get(),
                                     .standardError = -1});
    ChildPipeLifecycle::closeUnusedParentEnds(input, output);
    input_ = std::move(input);
    output_ = std::move(output);
  }
  ~RawAppServer() {
    const std::array<ProviderProcessContainment::StopRung, 1> kill{{{SIGKILL, 5}}};
    (void)ProviderProcessContainment::hasIsolatedProcessGroup(process_);
    (void)ProviderProcessContainment::climbStopLadder(process_, kill);
    (void)process_->waitForExitStatus();
  }
  void send(const std::string& line) {
    const std::string frame = line + "\n";
    (void)!::write(input_.write.get(), frame.data(), frame.size());
  }
  // Reads lines until one contains `needle`; returns it.
  std::string waitFor(const std::string& needle) { return waitFor(needle, needle); }
  // The answer to request `id`, a result or an error (whose id comes last).
  std::string answerTo(int id) {
    return waitFor(R"("id":)" + std::to_string(id) + ",", R"("id":)" + std::to_string(id) + "}");
  }
  std::string waitFor(const std::string& needle, const std::string& otherNeedle) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.find(needle) != std::string::npos || line.find(otherNeedle) != std::string::npos) return line;
        continue;
      }
      char chunk[65536];
      const ssize_t count = ::read(output_.read.get(), chunk, sizeof chunk);
      if (count <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  std::shared_ptr<ChildProcess> process_;
  ChildPipe input_;
  ChildPipe output_;
  std::string buffer_;
};

constexpr const char* initializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":false},"clientInfo":{"name":"roridud","title":"Roridud Voice Agent","version":"3.5.0"}}})";

void BM_AppServerOwnAnswerToInitialize(benchmark::State& state) {
  if (programMissing(state)) return;
  CodexAppServerSurroundings surroundings(quickTurn);
  std::optional<RawAppServer> server;
  for (auto _ : state) {
    server.emplace();
    server->send(initializeLine);
    benchmark::DoNotOptimize(server->answerTo(1));
    state.PauseTiming();  // the stop of the child is not measured
    server.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppServerOwnAnswerToInitialize)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ProviderHandshake(benchmark::State& state) {
  if (programMissing(state)) return;
  CodexAppServerSurroundings surroundings(quickTurn);
  for (auto _ : state) {
    auto transport = CodexAppServerProcessTransport::make(executable(), CodexAppServerProgram::arguments(), 60);
    CodexInitializationGate gate(60);
    benchmark::DoNotOptimize(std::move(testing::runTask(gate.initialize(transport))).value());
    state.PauseTiming();
    transport->shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProviderHandshake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Waits for the turn's completion outside the measurement, so that every dispatch meets an idle thread.
class TurnCompletions {
 public:
  void add(const CodexRPCInboundMessage& message) {
    if (message.method != "turn/completed") return;
    const std::lock_guard guard(lock_);
    ++completed_;
    changed_.notify_all();
  }
  void waitFor(int count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(60), [&] { return completed_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int completed_ = 0;
};

void BM_ProviderDispatch(benchmark::State& state) {
  if (programMissing(state)) return;
  CodexAppServerSurroundings surroundings(quickTurn);
  auto transport = CodexAppServerProcessTransport::make(executable(), CodexAppServerProgram::arguments(), 60);
  TurnCompletions completions;
  (void)transport->observe([&](const CodexRPCInboundMessage& message) { completions.add(message); });
  auto provider = CodexAppServerProvider::make("device-1", transport, 60, 4);
  const ProviderSessionDescriptor created = std::move(testing::runTask(provider->create(
      testing::projectAt(surroundings.project()), testing::codexProfile(),
      testing::authorizationFor(ProviderEffectScope::createThenDispatch)))).value();
  const SessionBinding binding = testing::bindingOf(created);
  int run = 0;
  for (auto _ : state) {
    ++run;
    benchmark::DoNotOptimize(std::move(testing::runTask(provider->dispatch(
        testing::dispatchOf(binding, "run-" + std::to_string(run), "Do the small thing"),
        [](const ProviderEventEnvelope&) {}))).value());
    state.PauseTiming();
    completions.waitFor(run);
    state.ResumeTiming();
  }
  provider->close();
}
BENCHMARK(BM_ProviderDispatch)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_HandWrittenDispatchRoundTrips(benchmark::State& state) {
  if (programMissing(state)) return;
  CodexAppServerSurroundings surroundings(quickTurn);
  RawAppServer server;
  server.send(initializeLine);
  (void)server.answerTo(1);
  server.send(R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  server.send(R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"cwd":")" + surroundings.project() +
              R"(","ephemeral":false}})");
  const std::string started = server.answerTo(2);
  const std::string marker = R"("thread":{"id":")";
  const std::size_t at = started.find(marker) + marker.size();
  const std::string thread = started.substr(at, started.find('"', at) - at);
  int id = 2;
  for (auto _ : state) {
    server.send(R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":"thread/resume","params":{"cwd":")" +
                surroundings.project() + R"(","threadId":")" + thread + R"("}})");
    // A thread with no turn yet has nothing to resume: the app server answers with an error, in one round trip.
    (void)server.answerTo(id);
    const std::string turnID = std::to_string(++id);
    server.send(R"({"id":)" + turnID + R"(,"jsonrpc":"2.0","method":"turn/start","params":{"clientUserMessageId":"op-)" +
                turnID + R"(","input":[{"text":"Do the small thing","type":"text"}],"threadId":")" + thread + R"("}})");
    benchmark::DoNotOptimize(server.answerTo(id));
    state.PauseTiming();
    (void)server.waitFor(R"("method":"turn/completed")");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandWrittenDispatchRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
