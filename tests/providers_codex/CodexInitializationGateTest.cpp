/*
 * Runs the initialization gate against a scripted child process and checks how a handshake ends:
 * by timeout, by a late answer, or by a refusal followed by a retry. Each test writes a fixture
 * script, builds a transport over it and drives the gate to completion with runTask. The outcome
 * is then read from the transport's generation and process id, or from the lines the fixture
 * logged. The fixture is declared before the transport so that its folder, which holds the script
 * and the log, is removed last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexInitializationGate.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::Collected;
using testing::CodexFixtureProgram;
using testing::eventually;
using testing::failureOf;
using testing::runTask;

std::shared_ptr<CodexAppServerProcessTransport> fixtureTransport(const CodexFixtureProgram& program) {
  return CodexAppServerProcessTransport::make(program.executable(), CodexAppServerProgram::arguments(), 60);
}

TEST(CodexInitialization, AServerThatNeverAnswersTimesOutAndLeavesNoChild) {
  CodexFixtureProgram program("#wait\n");
  auto transport = fixtureTransport(program);
  Collected<std::uint64_t> retired;
  (void)transport->observeRetirement([&](std::uint64_t generation) { retired.add(generation); });
  CodexInitializationGate gate(0.5);
  const auto error = failureOf<SessionProviderError>(runTask(gate.initialize(transport)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Codex app-server initialization timed out.");
  // Checked without polling: the child has to be gone by the time the timeout reaches the caller.
  EXPECT_EQ(transport->currentProcessID(), 0);
  // The observer may run after initialize has returned, so the list is polled; it must hold
  // generation 1 alone.
  ASSERT_TRUE(eventually([&] { return retired.values() == std::vector<std::uint64_t>{1}; }));
}

// The program starting slowly (node on a busy machine) is not an unhealthy provider: a handshake answered after
// the gate's timeout, within its start bound, succeeds on that very child.
TEST(CodexInitialization, AServerThatStartsAfterTheTimeoutIsWaitedForWithinTheStartBound) {
  // The answer comes after 3 seconds, past the gate's timeout of 2 but well inside the start bound
  // of 16.
  CodexFixtureProgram program("#sleep 3\n#read\n{\"id\":$ID,\"result\":{}}\n#read\n#wait\n");
  auto transport = fixtureTransport(program);
  CodexInitializationGate gate(2);
  EXPECT_EQ(CodexInitializationGate::startBound(2), 16);
  EXPECT_EQ(CodexInitializationGate::startBound(60), 60);
  const Outcome<std::uint64_t> initialized = runTask(gate.initialize(transport));
  ASSERT_FALSE(initialized.hasError()) << failureOf<SessionProviderError>(initialized)->message();
  // Still the first generation, so no second child was launched to get the answer.
  EXPECT_EQ(transport->currentGeneration(), 1U);
  transport->shutdown();
}

TEST(CodexInitialization, CallersShareOneHandshakeAndAnErrorLeavesTheGateIdle) {
  // Three reads: the refused initialize, the accepted one, then the initialized notification. A
  // duplicate handshake from the two concurrent callers would take the third read and fail the
  // last check.
  CodexFixtureProgram program(
      "#read\n{\"id\":$ID,\"error\":{\"message\":\"not now\"}}\n"
      "#read\n{\"id\":$ID,\"result\":{}}\n#read\n#wait\n");
  auto transport = fixtureTransport(program);
  CodexInitializationGate gate(60);
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(gate.initialize(transport)))->message(), "not now");
  // The closure is a named local because the coroutine reaches its captures through it until the
  // task ends.
  auto together = [&]() -> Task<std::vector<std::uint64_t>> {
    Executor& executor = co_await detail::currentExecutor();
    Promise<std::uint64_t> other;
    auto otherFuture = other.future();
    // Spawned before this coroutine awaits its own call, so that two callers can be waiting on the
    // same gate.
    spawn<std::uint64_t>(executor, gate.initialize(transport), other);
    std::vector<std::uint64_t> generations;
    generations.push_back(co_await gate.initialize(transport));
    generations.push_back(co_await std::move(otherFuture));
    co_return generations;
  };
  // Generation 1 for both also shows that the refusal did not cost the child.
  EXPECT_EQ(std::move(runTask(together())).value(), (std::vector<std::uint64_t>{1, 1}));
  // Initialized already: no further traffic.
  EXPECT_EQ(std::move(runTask(gate.initialize(transport))).value(), 1U);
  // The fixture logs from its own process and can lag behind the gate's result.
  ASSERT_TRUE(eventually([&] { return program.received().size() == 3; }));
  const std::vector<std::string> received = program.received();
  EXPECT_NE(received[0].find(R"("method":"initialize")"), std::string::npos);
  EXPECT_NE(received[1].find(R"("method":"initialize")"), std::string::npos);
  EXPECT_EQ(received[2], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  transport->shutdown();
}

}  // namespace
}  // namespace roridud
