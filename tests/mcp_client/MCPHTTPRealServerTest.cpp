/*
 * Runs the streamable HTTP transport against real Node servers and compares what comes back from
 * untyped requests, searches and memory effects. The handshake has to come first: it yields the
 * session and moves the connection generation to 2, and the authorizations used afterwards are
 * issued for the generation read at that point. Requests are awaited one after another on the test
 * thread, and their outcomes are reduced to an answer's first text or a failure's text for
 * comparison.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "MCPHTTPTestSupport.hpp"

namespace roridud {
namespace {

using testing::await;
using testing::failureText;
using testing::firstText;
using testing::json;

// Text that JSON strings may hold raw and that are line ends to Unicode, though not to an event stream.
const std::string unicodeLineEnds = "a\u2028b\u2029c\u0085d";

TEST(MCPHTTPRealServers, TheReferenceServerAnswersInEventStreamsUnderTheSessionItGave) {
  // A fatal assertion inside a helper returns from the helper only; the macro makes it end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(testing::requireEverythingServer());
  // Declared before the transport, so it is destroyed after it and the endpoint outlives the
  // test's last use of the connection.
  testing::NodeHTTPServer server(testing::testServerScript("everything-http.cjs"), testing::mcpEverythingFolder());
  const auto transport = MCPStreamableHTTPTransport::make(server.endpoint(), std::nullopt, nullptr, testing::mcpHttpClient());
  auto initialized = await(testing::initialize(transport));
  ASSERT_TRUE(initialized.hasValue()) << failureText(initialized) << server.output();
  const JSONValue serverAnswer = std::move(initialized).value();
  EXPECT_EQ(serverAnswer.value().at("serverInfo").at("name"), "mcp-servers/everything");
  // The session it gave moved the generation once; the handshake's notification (202, no body) did not.
  const std::uint64_t generation = transport->connectionGeneration();
  EXPECT_EQ(generation, 2u);

  auto tools = await(transport->request("tools/list", json("{}"), 30'000));
  ASSERT_TRUE(tools.hasValue()) << failureText(tools);
  std::vector<std::string> names;
  // Kept in a named local because the loop walks JSON that lives inside it.
  const JSONValue listed = std::move(tools).value();
  for (const auto& tool : listed.value().at("tools")) names.push_back(tool.at("name"));
  // Looks for one known tool and leaves the rest of the list open, so a server with more tools
  // still passes.
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());

  testing::TestAuthority authority;
  // The characters travel raw inside a JSON string. A reader that ended event-stream lines at
  // them, and not just at CR and LF, would cut the data line in the middle of the string and the
  // echo would not come back whole.
  EXPECT_EQ(firstText(await(transport->requestContextSearch(
                "tools/call", testing::toolCall("echo", JSONValue::object({{"message", JSONValue::string(unicodeLineEnds)}})),
                30'000, authority.search("echo", generation)))),
            "Echo: " + unicodeLineEnds);
  // Progress notifications come first in the stream, then the answer.
  EXPECT_EQ(firstText(await(transport->requestContextSearch(
                "tools/call",
                json(R"({"name":"trigger-long-running-operation","arguments":{"duration":0.2,"steps":3},"_meta":{"progressToken":"p"}})"),
                30'000, authority.search("trigger-long-running-operation", generation)))),
            "Long running operation completed. Duration: 0.2 seconds, Steps: 3.");
  EXPECT_EQ(failureText(await(transport->request("no/such/method", json("{}"), 30'000))), "Method not found");
  // Authorized for the old generation: refused, nothing sent.
  EXPECT_EQ(failureText(await(transport->requestContextSearch(
                "tools/call", testing::toolCall("echo", json(R"({"message":"stale"})")), 30'000, authority.search("echo", 1)))),
            "Typed context.search.v1 authority is inactive.");
  // Neither the server's JSON-RPC error nor the refused search disturbs the session.
  EXPECT_EQ(transport->connectionGeneration(), generation);
  // Answered, failed and refused requests must all have given up their place; one left behind
  // would show as a count above zero.
  EXPECT_EQ(transport->activeRequestCount(), 0u);
}

// The same sequence runs once per answer format, and the expectations don't depend on the format.
// Each pass starts its own server and transport, so sessions and written records don't carry over,
// and the write yields memory-1 both times.
TEST(MCPHTTPRealServers, OurSDKServerServesTheTypedToolsInJSONAndInEventStreams) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  for (const char* mode : {"--http=json", "--http=sse"}) {
    SCOPED_TRACE(mode);
    testing::NodeHTTPServer server(testing::testServerScript("server.cjs"), testing::mcpSDKFolder(), {mode});
    const auto transport =
        MCPStreamableHTTPTransport::make(server.endpoint(), std::nullopt, nullptr, testing::mcpHttpClient());
    // Before a session exists the server refuses anything but the handshake.
    EXPECT_EQ(failureText(await(transport->request("tools/list", json("{}"), 30'000))),
              "MCP HTTP source returned an error status.");
    auto initialized = await(testing::initialize(transport));
    ASSERT_TRUE(initialized.hasValue()) << failureText(initialized) << server.output();
    const std::uint64_t generation = transport->connectionGeneration();
    // Still 2 although a request failed before the handshake: an error status alone doesn't move
    // the generation.
    EXPECT_EQ(generation, 2u);
    testing::TestAuthority authority;
    // Issues a new authorization for each query, since one is used up by the call it admits.
    const auto search = [&](const std::string& query) {
      return firstText(await(transport->requestContextSearch(
          "tools/call", testing::toolCall("context.search.v1", JSONValue::object({{"query", JSONValue::string(query)}})),
          30'000, authority.search("context.search.v1", generation))));
    };
    EXPECT_EQ(search("lunch"), R"({"hits":[{"id":"note-2","text":"Lunch with Mei on Friday at noon."}],"detail":""})");
    // The server returns whatever follows "fault:echo:" as detail. The answer is parsed before
    // comparing, so it doesn't matter whether the server escaped the characters or sent them raw.
    EXPECT_EQ(nlohmann::json::parse(search("fault:echo:" + unicodeLineEnds))["detail"], unicodeLineEnds);

    const ContextSourceMutation mutation = testing::rememberLunch();
    int entered = 0;
    // The write authorization is issued from the same mutation that produces the params; if the
    // two differed, the call would be refused before the callback ran.
    auto written = await(transport->requestMemoryMutation("tools/call", testing::writeParams(mutation), 30'000,
                                                          testing::writeAuthorization(authority, mutation, generation),
                                                          [&] { ++entered; }));
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(nlohmann::json::parse(firstText(std::move(written)))["record_id"], "memory-1");
    // The target effect and record id are left at their defaults, which have to agree with the
    // "upsert" and the null record_id sent below.
    MemoryReconcileAuthorization::Fields target;
    target.sourceID = "mcp.test-local";
    target.serverGeneration = generation;
    target.reconcileCapabilityName = "memory.reconcile.v1";
    // Key and digest are those of the write just made, which is why the server can report it as
    // committed.
    target.idempotencyKey = mutation.idempotencyKey;
    target.exactDigest = mutation.exactDigest;
    auto reconciled = await(transport->requestMemoryReconciliation(
        "tools/call",
        testing::toolCall("memory.reconcile.v1",
                          JSONValue::object({{"operation", JSONValue::string("reconcile")},
                                             {"target_operation", JSONValue::string("upsert")},
                                             {"idempotency_key", JSONValue::string(mutation.idempotencyKey)},
                                             {"exact_digest", JSONValue::string(mutation.exactDigest)},
                                             {"record_id", JSONValue()}})),
        30'000, MemoryReconcileAuthorization::issue(target, authority.issuer())));
    EXPECT_EQ(nlohmann::json::parse(firstText(std::move(reconciled)))["committed"], true);
    EXPECT_EQ(transport->connectionGeneration(), generation);
  }
}

}  // namespace
}  // namespace roridud
