#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"
#include "MCPClientTestSupport.hpp"
#include "support/Eventually.hpp"

namespace roridud {
namespace {

using testing::await;
using testing::failureText;
using testing::json;

// A small JSON-RPC server: answers each request by its method, in the order the requests arrive.
//   "echo" the params; "environment" the names of its environment; "hold" never; "answer" the members given in
//   params after its id; "ask-first" a request of its own under the same id, then the params; "exit" its own
//   answer, then it ends at once; "raw" writes the bytes whose hexadecimal the params are, as one line, and
//   answers nothing; "long-error" an error whose message is "é" as many times as the params say.
constexpr std::string_view kPythonServer = R"(#!/usr/bin/env python3
import json, os, sys
def send(message):
    sys.stdout.buffer.write(json.dumps(message, ensure_ascii=False).encode() + b"\n")
    sys.stdout.flush()
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method, params, answer = message["method"], message.get("params"), {"jsonrpc": "2.0", "id": message["id"]}
    if method == "hold":
        continue
    if method == "raw":
        sys.stdout.buffer.write(bytes.fromhex(params) + b"\n")
        sys.stdout.flush()
        continue
    if method == "long-error":
        answer["error"] = {"code": -32000, "message": "\u00e9" * int(params)}
    if method == "ask-first":
        send({"jsonrpc": "2.0", "id": message["id"], "method": "roots/list", "params": {}})
    if method == "answer":
        answer.update(params)
    elif method == "long-error":
        pass
    elif method == "environment":
        answer["result"] = sorted(os.environ.keys())
    else:
        answer["result"] = params
    send(answer)
    if method == "exit":
        os._exit(0)
)";

Task<JSONValue> call(std::shared_ptr<MCPStdioJSONRPCTransport> transport, std::string method, JSONValue params = {},
                     std::int64_t timeout = 30'000, CancellationToken cancellation = {}) {
  co_return co_await transport->request(std::move(method), std::move(params), timeout, std::move(cancellation));
}

// Starts `task` now on a thread of its own; its outcome later.
template <class T>
std::shared_ptr<std::promise<Outcome<T>>> started(Task<T> task) {
  static SerialQueue executor("mcp-test-started");
  auto done = std::make_shared<std::promise<Outcome<T>>>();
  spawn<T>(executor, std::move(task), [done](Outcome<T> outcome) { done->set_value(std::move(outcome)); });
  return done;
}

TEST(MCPStdioJSONRPCTransport, StartsOnlyUnderAnArmedAdmissionAndReportsWhatItStarted) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = MCPStdioJSONRPCTransport::make(server.configuration());
  EXPECT_EQ(failureText(await(call(transport, "echo"))),
            "MCP stdio cold-start requires a current reviewed launch admission.");
  EXPECT_EQ(failureText(await(call(transport, "tools/call"))), "MCP tools/call requires typed role authorization.");
  EXPECT_EQ(failureText(await(transport->notify("tools/call", {}, 100))),
            "MCP tools/call requires typed role authorization.");
  EXPECT_EQ(transport->currentProcessID(), 0);
  EXPECT_EQ(transport->connectionGeneration(), 0u);
  EXPECT_EQ(transport->observedExecutableDigest(), std::nullopt);

  // Armed twice: the first admission is spent unused, the second starts the child.
  auto first = server.admission();
  transport->armLaunchAdmission(first);
  transport->armLaunchAdmission(server.admission());
  EXPECT_FALSE(first->armed());
  auto echoed = await(call(transport, "echo", json(R"({"a":[1,"\/"]})")));
  ASSERT_TRUE(echoed.hasValue()) << failureText(echoed);
  EXPECT_EQ(std::move(echoed).value(), json(R"({"a":[1,"/"]})"));
  const pid_t pid = transport->currentProcessID();
  const std::uint64_t generation = transport->connectionGeneration();
  EXPECT_GT(generation, 0u);
  EXPECT_EQ(transport->observedExecutableDigest()->size(), 64u);
  EXPECT_EQ(transport->observedLaunchCWD(), server.configuration().cwd);

  // Armed while a verified child runs: the admission is spent and the child stays.
  auto unneeded = server.admission();
  transport->armLaunchAdmission(unneeded);
  EXPECT_FALSE(unneeded->armed());
  EXPECT_TRUE(await(transport->notify("notifications/initialized", json("{}"), 1'000)).hasValue());
  EXPECT_TRUE(await(call(transport, "echo")).hasValue());
  EXPECT_EQ(transport->currentProcessID(), pid);
  EXPECT_EQ(transport->connectionGeneration(), generation);
}

TEST(MCPStdioJSONRPCTransport, TheChildSeesOnlyTheEightAllowedVariables) {
  testing::ScopedEnvironment environment;
  environment.set("RORIDUD_TEST_TOKEN", "secret");
  environment.set("LANG", "C.UTF-8");
  environment.unset("LC_ALL");
  testing::ReviewedStdioServer server(kPythonServer);
  auto names = await(call(server.armedTransport(), "environment"));
  ASSERT_TRUE(names.hasValue()) << failureText(names);
  std::vector<JSONValue> expected;
  for (const char* name : {"HOME", "LANG", "LOGNAME", "PATH", "SHELL", "TMPDIR", "USER"}) {
    if (std::getenv(name) != nullptr) expected.push_back(JSONValue::string(name));
  }
  EXPECT_EQ(std::move(names).value(), JSONValue::array(expected));
}

TEST(MCPStdioJSONRPCTransport, AChildThatEndsFailsItsWaitingRequestsAndIsNotStartedAgainWithoutAnAdmission) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = server.armedTransport();
  ASSERT_TRUE(await(call(transport, "echo")).hasValue());
  const std::uint64_t first = transport->connectionGeneration();
  const pid_t pid = transport->currentProcessID();
  auto held = started(call(transport, "hold"));
  // Its own answer, written just before it ends, still comes through.
  // Behind the held request on the same queue, so that one is waiting when the child ends.
  const auto last = started(call(transport, "exit", json(R"("bye")")))->get_future().get();
  EXPECT_TRUE(last.hasValue()) << failureText(last);
  EXPECT_EQ(failureText(held->get_future().get()), "MCP stdio source disconnected.");
  EXPECT_FALSE(testing::processRuns(pid));
  EXPECT_EQ(transport->connectionGeneration(), 0u);
  EXPECT_EQ(failureText(await(call(transport, "echo"))),
            "MCP stdio cold-start requires a current reviewed launch admission.");
  transport->armLaunchAdmission(server.admission());
  ASSERT_TRUE(await(call(transport, "echo")).hasValue());
  EXPECT_GT(transport->connectionGeneration(), first);
}

TEST(MCPStdioJSONRPCTransport, ATimeoutOrACancellationRetiresTheWholeGeneration) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = server.armedTransport();
  ASSERT_TRUE(await(call(transport, "echo")).hasValue());
  pid_t pid = transport->currentProcessID();
  auto other = started(call(transport, "hold"));
  // The echo's answer says the held request is written and waiting; the next one's deadline then retires the
  // generation under it (without the echo, the retirement could come before the held request was written).
  ASSERT_TRUE(started(call(transport, "echo"))->get_future().get().hasValue());
  EXPECT_EQ(failureText(started(call(transport, "hold", {}, 0))->get_future().get()),
            "MCP request exceeded its configured deadline.");
  EXPECT_EQ(failureText(other->get_future().get()), "MCP stdio request generation timed out.");
  EXPECT_FALSE(testing::processRuns(pid));

  transport->armLaunchAdmission(server.admission());
  ASSERT_TRUE(await(call(transport, "echo")).hasValue());
  pid = transport->currentProcessID();
  CancellationSource source;
  auto before = started(call(transport, "hold"));
  auto cancelled = started(call(transport, "hold", {}, 30'000, source.token()));
  auto after = started(call(transport, "hold"));
  // The echo leaves the same queue behind the three, so its answer says all three are registered and waiting.
  ASSERT_TRUE(started(call(transport, "echo"))->get_future().get().hasValue());
  source.cancel();
  const auto outcome = cancelled->get_future().get();
  EXPECT_THROW(std::rethrow_exception(outcome.error()), Error<AsyncError>);
  for (const auto* other : {&before, &after}) {
    EXPECT_EQ(failureText((*other)->get_future().get()), "MCP stdio request generation was cancelled.");
  }
  EXPECT_FALSE(testing::processRuns(pid));
}

TEST(MCPStdioJSONRPCTransport, BoundsWaitingRequestsAndRequestBytes) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = server.armedTransport();
  // {"id":2,"jsonrpc":"2.0","method":"echo","params":"xx…"} is exactly 65,536 bytes with the padding below.
  const std::string frame = R"({"id":2,"jsonrpc":"2.0","method":"echo","params":""})";
  const std::string fits(MCPStdioJSONRPCTransport::maximumRequestBytes - frame.size(), 'x');
  EXPECT_EQ(failureText(await(call(transport, "echo", JSONValue::string(fits + "x")))),
            "MCP request exceeded the byte bound.");  // id 1, spent
  auto echoed = await(call(transport, "echo", JSONValue::string(fits)));
  ASSERT_TRUE(echoed.hasValue()) << failureText(echoed);
  EXPECT_EQ(std::move(echoed).value(), JSONValue::string(fits));

  std::vector<std::shared_ptr<std::promise<Outcome<JSONValue>>>> held;
  for (std::size_t i = 0; i < MCPStdioJSONRPCTransport::maximumPending; ++i) held.push_back(started(call(transport, "hold")));
  // The 33rd runs on the same serial executor after the 32 have registered (each registers before it waits).
  EXPECT_EQ(failureText(started(call(transport, "echo"))->get_future().get()),
            "MCP source has too many pending requests.");
  transport->retireProcess(transport->connectionGeneration(),
                           MCPTransportFailure(MCPTransportError::unavailable, "test over."));
  for (auto& one : held) EXPECT_EQ(failureText(one->get_future().get()), "test over.");
}

TEST(MCPStdioJSONRPCTransport, ReadsEachAnswerShapeAndNeverTakesAServerRequestForAnAnswer) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = server.armedTransport();
  struct Case {
    const char* answer;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":-32601,"message":"Method not found"},"result":1})", "Method not found"},
      {R"({"error":{"code":-32000}})", "MCP JSON-RPC request failed."},
      {R"({"error":"not an object","result":{"ok":true}})", ""},
      {R"({"result":null})", ""},
      {R"({"jsonrpc":"2.0"})", "MCP source returned malformed JSON-RPC."},
  };
  for (const Case& shape : cases) {
    EXPECT_EQ(failureText(await(call(transport, "answer", json(shape.answer)))), shape.outcome) << shape.answer;
  }
  // The server asks the client something under the very id of the request it is answering, then answers.
  auto answered = await(call(transport, "ask-first", JSONValue::string("the answer")));
  ASSERT_TRUE(answered.hasValue()) << failureText(answered);
  EXPECT_EQ(std::move(answered).value(), JSONValue::string("the answer"));
  EXPECT_GT(transport->connectionGeneration(), 0u) << "an answer's own shape never retires the child";
}

// A child whose lines are not UTF-8 answers nothing that can be read: its requests fail at once as malformed
// (not at their deadline) and it is ended. A server's error message is kept only in part, cut at a character.
TEST(MCPStdioJSONRPCTransport, AChildWritingInvalidUTF8IsMalformedAndAnErrorMessageIsBounded) {
  testing::ReviewedStdioServer server(kPythonServer);
  auto transport = server.armedTransport();
  const auto failed = await(call(transport, "long-error", JSONValue::number(450'000)));
  const std::string message = failureText(failed);
  EXPECT_LE(message.size(), MCPJSONRPCTransport::maximumErrorMessageBytes);
  EXPECT_GE(message.size(), MCPJSONRPCTransport::maximumErrorMessageBytes - 1);
  EXPECT_TRUE(message.starts_with("\u00e9\u00e9"));
  EXPECT_TRUE(text::isValidUtf8(message));

  const pid_t pid = transport->currentProcessID();
  auto waiting = started(call(transport, "hold"));
  ASSERT_TRUE(started(call(transport, "echo"))->get_future().get().hasValue());
  EXPECT_EQ(failureText(await(call(transport, "raw", JSONValue::string("ff7b22696422"), 30'000))),
            "MCP source returned malformed JSON-RPC.");
  EXPECT_EQ(failureText(waiting->get_future().get()), "MCP source returned malformed JSON-RPC.");
  // Its requests fail as it is retired; it is stopped right after.
  EXPECT_TRUE(testing::eventually([&] { return !testing::processRuns(pid); }));
}

TEST(MCPStdioJSONRPCTransport, AnUnprovenChildIsEndedAndNamesTheRefusal) {
  testing::ReviewedStdioServer server(kPythonServer);
  pid_t launched = 0;
  auto transport = server.armedTransport(
      {.afterGenerationDetached = {},
       .childLaunchVerifier = [](pid_t, std::uint64_t, const MCPPreparedStdioLaunch&) {
         throw MCPStdioLaunchIdentityFailure(MCPStdioLaunchIdentityError::childRuntimeCodeUnproven);
       },
       .processLaunchObserver = [&](pid_t pid, const std::string&) { launched = pid; }});
  EXPECT_EQ(failureText(await(call(transport, "echo"))),
            "MCP stdio child launch identity was not proven (childRuntimeCodeUnproven).");
  EXPECT_EQ(launched, 0) << "an unproven child is never reported as launched";
  EXPECT_EQ(transport->currentProcessID(), 0);
  EXPECT_EQ(failureText(await(call(transport, "echo"))),
            "MCP stdio cold-start requires a current reviewed launch admission.");
}

}  // namespace
}  // namespace roridud
