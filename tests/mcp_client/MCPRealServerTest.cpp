/*
 * Runs the stdio JSON-RPC transport against real child processes: ordinary lists and calls, typed
 * memory effects, and a table of server faults. Each test takes an armed transport, initializes it
 * and reads the connection generation, because authorizations are issued for that number; it reads
 * 0 once the child is retired. The child's pid serves as its process group id too, so a look at
 * the group also finds descendants that outlive the child. Calls that must be killed or cancelled
 * midway are awaited on a second thread while the test thread interferes.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/AsyncError.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "MCPClientTestSupport.hpp"
#include "support/Eventually.hpp"

namespace roridud {
namespace {

using testing::await;
using testing::failureText;
using testing::json;

using testing::initialize;

// The parameters are taken by value on purpose. They are copied into the coroutine's frame,
// whereas references to the temporaries callers pass here could dangle once the task is suspended.
Task<JSONValue> search(std::shared_ptr<MCPStdioJSONRPCTransport> transport,
                       std::shared_ptr<const ContextSearchEffectAuthorization> authorization, std::string tool,
                       JSONValue arguments, std::int64_t timeout = 30'000, CancellationToken cancellation = {}) {
  co_return co_await transport->requestContextSearch("tools/call", testing::toolCall(tool, arguments), timeout,
                                                     std::move(authorization), std::move(cancellation));
}

using testing::firstText;

// Waits, within the process budget, until the process group has no running member.
bool groupEnds(pid_t group) {
  // Polls because processes end some time after they are signalled; a single look right after a
  // kill could still find them.
  return testing::eventually([&] { return testing::runningMembersOf(group).empty(); });
}

TEST(MCPStdioRealServers, TheReferenceServerAnswersListsCallsAndEndsWithItsGroup) {
  ASSERT_NO_FATAL_FAILURE(testing::requireEverythingServer());
  testing::ReviewedStdioServer server(testing::nodeServerScript("everything.cjs"),
                                      testing::mcpEverythingFolder());
  auto transport = server.armedTransport();
  // It announces a changed tool list before its initialize answer: a notification, never taken for an answer.
  auto initialized = await(initialize(transport));
  ASSERT_TRUE(initialized.hasValue()) << failureText(initialized);
  const JSONValue serverAnswer = std::move(initialized).value();
  EXPECT_EQ(serverAnswer.value().at("serverInfo").at("name"), "mcp-servers/everything");
  // Remembered to show further down that one and the same child served all the calls, including
  // the failing ones.
  const pid_t pid = transport->currentProcessID();

  auto tools = await(transport->request("tools/list", json("{}"), 30'000));
  ASSERT_TRUE(tools.hasValue()) << failureText(tools);
  const JSONValue listed = std::move(tools).value();
  std::vector<std::string> names;
  for (const auto& tool : listed.value().at("tools")) names.push_back(tool.at("name"));
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());

  testing::TestAuthority authority;
  const std::uint64_t generation = transport->connectionGeneration();
  EXPECT_EQ(firstText(await(search(transport, authority.search("echo", generation), "echo", json(R"({"message":"hi"})")))),
            "Echo: hi");
  // Progress notifications come first, then the answer.
  auto progressed = await(transport->requestContextSearch(
      "tools/call",
      json(R"({"name":"trigger-long-running-operation","arguments":{"duration":0.2,"steps":3},"_meta":{"progressToken":"p"}})"),
      30'000, authority.search("trigger-long-running-operation", generation)));
  EXPECT_EQ(firstText(std::move(progressed)), "Long running operation completed. Duration: 0.2 seconds, Steps: 3.");
  // A tool that fails answers with an error result; a method the server lacks is a JSON-RPC error.
  auto failedTool = await(search(transport, authority.search("get-sum", generation), "get-sum", json(R"({"a":"x"})")));
  // A tool's failure is a successful exchange for the transport, so the outcome holds a value and
  // the caller has to read isError to learn of it.
  ASSERT_TRUE(failedTool.hasValue()) << failureText(failedTool);
  const JSONValue failure = std::move(failedTool).value();
  EXPECT_EQ(failure.value().at("isError"), true);
  EXPECT_EQ(failureText(await(transport->request("no/such/method", json("{}"), 30'000))), "Method not found");
  // The authorization was for this tool once: a second call under it is refused before anything is sent.
  auto echo = authority.search("echo", generation);
  ASSERT_TRUE(await(search(transport, echo, "echo", json(R"({"message":"once"})"))).hasValue());
  EXPECT_EQ(failureText(await(search(transport, echo, "echo", json(R"({"message":"twice"})")))),
            "Typed context.search.v1 authority is inactive.");
  // An error result, an unknown method and a refused call are no reason to replace the child.
  EXPECT_EQ(transport->currentProcessID(), pid);

  // Killed in the middle of a call: the call fails as a disconnection and nothing of the server remains.
  auto longCall = std::async(std::launch::async, [&] {
    return await(transport->requestContextSearch(
        "tools/call", json(R"({"name":"trigger-long-running-operation","arguments":{"duration":60,"steps":2}})"), 30'000,
        authority.search("trigger-long-running-operation", generation)));
  });
  // The first wait gives the call 50 ms to get under way before the child is killed. The loop then
  // repeats until the call has ended, so the get below doesn't wait on a child that is still
  // running.
  while (longCall.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(failureText(longCall.get()), "MCP stdio source disconnected.");
  EXPECT_TRUE(groupEnds(pid));
  // Zero means that no child is connected, so authorizations issued for the old generation no
  // longer match.
  EXPECT_EQ(transport->connectionGeneration(), 0u);
}

TEST(MCPStdioRealServers, OurSDKServerServesTheTypedToolsUnderTheirAuthorizations) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::ReviewedStdioServer server(testing::nodeServerScript("server.cjs"),
                                      testing::mcpSDKFolder());
  auto transport = server.armedTransport();
  ASSERT_TRUE(await(initialize(transport)).hasValue());
  const std::uint64_t generation = transport->connectionGeneration();
  testing::TestAuthority authority;
  EXPECT_EQ(firstText(await(search(transport, authority.search("context.search.v1", generation), "context.search.v1",
                                   json(R"({"query":"lunch"})")))),
            R"({"hits":[{"id":"note-2","text":"Lunch with Mei on Friday at noon."}],"detail":""})");

  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-7";
  mutation.content = "Mei prefers the window table.";
  mutation.exactDigest = std::string(64, 'c');
  mutation.memoryScope = "personal";
  // Made once and used twice, for the digest in the authorization and for the request itself. The
  // write is admitted only if the two agree.
  const json::Value arguments = MCPMemoryMutationWireBinding::arguments(mutation);
  MemoryWriteEffectAuthorization::Fields fields;
  fields.sourceID = "mcp.test-local";
  fields.capabilityName = "memory.write.v1";
  fields.serverGeneration = generation;
  fields.idempotencyKey = mutation.idempotencyKey;
  fields.exactDigest = mutation.exactDigest;
  // Two digests with different tasks: exactDigest, here 64 c's, is sent as one of the arguments,
  // while this one is computed over the arguments and ties the authorization to them as a whole.
  fields.wireArgumentsDigest = *MCPMemoryMutationWireBinding::argumentsDigest(arguments);
  auto write = MemoryWriteEffectAuthorization::issue(fields, authority.issuer());
  int entered = 0;
  auto written = await(transport->requestMemoryMutation(
      "tools/call", testing::toolCall("memory.write.v1", JSONValue::from(arguments)), 30'000, write, [&] { ++entered; }));
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(nlohmann::json::parse(firstText(std::move(written)))["record_id"], "memory-1");
  // The very same request under the same authorization. It is refused locally, and the count
  // staying at 1 shows that the callback isn't run for a refused write.
  auto again = await(transport->requestMemoryMutation(
      "tools/call", testing::toolCall("memory.write.v1", JSONValue::from(arguments)), 30'000, write, [&] { ++entered; }));
  EXPECT_EQ(failureText(again), "revokedBeforeEffect");
  EXPECT_EQ(entered, 1);

  // The target effect and record id keep their defaults, which must correspond to the "upsert" and
  // null record_id in the call. The key and digest name the write made above, so the answer
  // reports it as committed.
  MemoryReconcileAuthorization::Fields target;
  target.sourceID = "mcp.test-local";
  target.serverGeneration = generation;
  target.reconcileCapabilityName = "memory.reconcile.v1";
  target.idempotencyKey = mutation.idempotencyKey;
  target.exactDigest = mutation.exactDigest;
  auto reconciled = await(transport->requestMemoryReconciliation(
      "tools/call",
      testing::toolCall("memory.reconcile.v1",
                        JSONValue::object({{"operation", JSONValue::string("reconcile")},
                                           {"target_operation", JSONValue::string("upsert")},
                                           {"idempotency_key", JSONValue::string("proposal-7")},
                                           {"exact_digest", JSONValue::string(mutation.exactDigest)},
                                           {"record_id", JSONValue()}})),
      30'000, MemoryReconcileAuthorization::issue(target, authority.issuer())));
  EXPECT_EQ(nlohmann::json::parse(firstText(std::move(reconciled)))["committed"], true);
}

// Each way our server can be told to misbehave, against a fresh child: what the call gets, and whether the
// child is kept or retired (with nothing of its process group left).
TEST(MCPStdioRealServers, FaultTable) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::ReviewedStdioServer server(testing::nodeServerScript("server.cjs"),
                                      testing::mcpSDKFolder());
  struct Case {
    const char* query;
    std::int64_t timeout;
    bool cancel;
    const char* outcome;  // the text of the failure, or of the answer's "detail" prefix when it succeeds
    bool childKept;
  };
  // What decides childKept is whether the stream can still be relied on. A deadline or a
  // cancellation ends one request and the child stays. An unknown id, a second answer, a broken
  // frame or an oversized one leaves the stream in doubt, and the child is retired. The first row
  // gives up at 150 while the server holds its answer for 600.
  const std::vector<Case> table = {
      {"fault:delay:600", 150, false, "MCP request exceeded its configured deadline.", true},
      {"fault:delay:600", 30'000, true, "cancelled", true},
      {"fault:wrong-id", 30'000, false, "MCP source returned malformed JSON-RPC.", false},
      {"fault:duplicate", 30'000, false, "", false},
      {"fault:broken-frame", 30'000, false, "MCP source returned malformed JSON-RPC.", false},
      {"fault:oversized", 30'000, false, "MCP response exceeded the byte bound.", false},
      {"fault:exit", 30'000, false, "MCP stdio source disconnected.", false},
      {"fault:ignore-sigterm", 30'000, false, "", true},
      {"fault:grandchild", 30'000, false, "grandchild", true},
  };
  for (const Case& row : table) {
    SCOPED_TRACE(row.query);
    // A new transport per row, so a child retired by one fault can't affect the next row.
    auto transport = server.armedTransport();
    ASSERT_TRUE(await(initialize(transport)).hasValue());
    const pid_t pid = transport->currentProcessID();
    const std::uint64_t generation = transport->connectionGeneration();
    testing::TestAuthority authority;
    CancellationSource source;
    // Awaited on a second thread so that this one can cancel while the call is pending.
    auto call = std::async(std::launch::async, [&] {
      return await(search(transport, authority.search("context.search.v1", generation), "context.search.v1",
                          JSONValue::object({{"query", JSONValue::string(row.query)}}), row.timeout, source.token()));
    });
    if (row.cancel) {
      // Gives the request time to reach the server, yet stays well below the 600 the server waits,
      // so the cancellation meets a call that is sent but not answered.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      source.cancel();
    }
    auto outcome = call.get();
    if (outcome.hasValue()) {
      const auto answer = nlohmann::json::parse(firstText(std::move(outcome)));
      // Compared as a prefix because the server may add details of its own after the expected
      // word.
      EXPECT_TRUE(answer["detail"].get<std::string>().starts_with(row.outcome)) << answer.dump();
    } else {
      EXPECT_NE(failureText(outcome).find(row.outcome), std::string::npos) << failureText(outcome);
    }
    if (row.childKept) {
      // Kept: the same child answers the next search; an abandoned search's late answer is dropped on arrival
      // (the next one is answered after it).
      const bool abandoned = std::string_view(row.query).starts_with("fault:delay");
      // The next delay is longer so that the late answer arrives while this search is pending. In
      // the cancelled row the old answer is due at about 600 and the cancellation comes at about
      // 100, so a 900 delay ends at about 1000 at the earliest. Taking the old answer for the new
      // one would be possible only if ids were ignored.
      auto next = await(search(transport, authority.search("context.search.v1", generation), "context.search.v1",
                               json(abandoned ? R"({"query":"fault:delay:900"})" : R"({"query":"lunch"})")));
      EXPECT_TRUE(next.hasValue()) << failureText(next);
      // The same pid and generation together rule out a silent restart between the two searches.
      EXPECT_EQ(transport->currentProcessID(), pid);
      EXPECT_EQ(transport->connectionGeneration(), generation);
      // A kept child would go on running, so it is retired by hand. For the ignore-sigterm and
      // grandchild rows this is the real trial: ending the group must work although the child
      // ignores the signal or has started a process of its own.
      transport->retireProcess(generation, MCPTransportFailure(MCPTransportError::unavailable, "row over."));
    } else {
      // Polled because the call's outcome can arrive before the retirement. In the duplicate row
      // the first answer may complete the search, and the second one is what condemns the child.
      EXPECT_TRUE(testing::eventually([&] { return transport->connectionGeneration() == 0; }))
          << "not retired: generation " << transport->connectionGeneration();
    }
    // Retired (past an ignored SIGTERM, with any grandchild): nothing of the group runs.
    EXPECT_TRUE(groupEnds(pid)) << testing::runningMembersOf(pid).size() << " left";
  }
}

}  // namespace
}  // namespace roridud
