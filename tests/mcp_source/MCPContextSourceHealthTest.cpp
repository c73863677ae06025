/*
 * Checks how a source judges its server's health and how it describes the connection for review,
 * using a scripted transport that answers in the server's place. HealthRig wires manifest,
 * configuration and scripted answers into one source. The transport logs what was sent, so the
 * tests check the result and also how far the source went to get it. Some tests change the
 * transport after the rig is built, which must happen before the probe or observation that is
 * meant to see it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/SystemClock.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "MCPClientTestSupport.hpp"
#include "ScriptedTransport.hpp"

namespace roridud {
namespace {

using testing::ScriptedTransport;

// A source over a scripted server listing `tools` (a JSON array), configured with `configuration`.
struct HealthRig {
  // Shared with the source, so a field the test changes here later is seen by the source as well.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<MCPContextSource> source;

  HealthRig(MCPContextConfiguration configuration, std::string tools,
            PersonalContextTransport kind = PersonalContextTransport::stdio, std::string initialize = "") {
    // The transport and the manifest get the same kind, so the two never disagree about how the
    // server is reached.
    transport->transportKind = kind;
    PersonalContextSourceManifest manifest;
    manifest.sourceID = "mcp.notes";
    manifest.displayName = "Notes";
    manifest.transport = kind;
    manifest.timeoutMilliseconds = 150;
    source = std::make_shared<MCPContextSource>(OwnerID("owner"), manifest, std::move(configuration), transport,
                                                SystemClock::shared());
    const JSONValue listed = JSONValue::parse(R"({"tools":)" + tools + "}");
    // An empty `initialize` selects the usual handshake answer. Any other text is parsed and sent
    // in its place.
    const JSONValue initialized = initialize.empty() ? testing::initializeAnswer() : JSONValue::parse(initialize);
    // Both answers are captured by value, because the lambda runs after the constructor's locals
    // are gone. Whatever is not "initialize" gets the tool listing, which is enough as long as no
    // tool is called.
    transport->answer = [listed, initialized](const ScriptedTransport::Sent& sent) {
      return sent.method == "initialize" ? initialized : listed;
    };
  }
  // The outcome is unwrapped without a check: a server in bad health is still a successful
  // outcome, with the trouble told in its state and detail.
  ContextSourceHealth probe() { return testing::await(source->probeHealth()).value(); }
  Outcome<MCPConnectionObservation> observe(std::string connectionID = "notes") {
    return testing::await(source->liveConnectionObservation(std::move(connectionID)));
  }
};

MCPContextConfiguration searching(std::string tool = "context.search.v1") {
  MCPContextConfiguration configuration;
  configuration.searchToolName = std::move(tool);
  return configuration;
}

constexpr const char* kBothSchemas = R"({"type":"object"})";
// For example, tool("other", false) gives {"name":"other","inputSchema":{"type":"object"}}, and
// with `output` left true the same schema is repeated as "outputSchema".
std::string tool(const std::string& name, bool output = true) {
  return R"({"name":")" + name + R"(","inputSchema":)" + kBothSchemas +
         (output ? std::string(R"(,"outputSchema":)") + kBothSchemas : "") + "}";
}

TEST(MCPContextSourceHealth, ProbesOnlyTheHandshakeAndTheProbeTool) {
  // With no tool configured there is nothing to look for in the listing, so an empty one is still
  // healthy.
  EXPECT_EQ(HealthRig({}, "[]").probe().state, ContextSourceHealthState::healthy) << "no tool configured";
  EXPECT_EQ(HealthRig(searching(), "[" + tool("context.search.v1") + "]").probe().state,
            ContextSourceHealthState::healthy);

  // The handshake works but the configured tool is not listed. The detail differs from the one for
  // a dead transport, so an owner can tell the two apart.
  const ContextSourceHealth missing = HealthRig(searching(), "[" + tool("other") + "]").probe();
  EXPECT_EQ(missing.state, ContextSourceHealthState::unavailable);
  EXPECT_EQ(missing.detail, "MCP capability health probe failed.");

  HealthRig silent(searching(), "[]");
  // The return type has to be written out: the body only throws, so it would be deduced as void
  // and could not be stored as a function returning JSONValue.
  silent.transport->answer = [](const ScriptedTransport::Sent&) -> JSONValue {
    throw MCPTransportFailure(MCPTransportError::timedOut);
  };
  const ContextSourceHealth dead = silent.probe();
  EXPECT_EQ(dead.detail, "MCP transport health probe failed.");
  // The handshake is tried three times in all. No listing is requested, since no attempt got
  // through.
  EXPECT_EQ(silent.transport->methods(), (std::vector<std::string>(3, "initialize")));

  // Nothing but the handshake and the listing: never a tool call.
  HealthRig twice(searching(), "[" + tool("context.search.v1") + "]");
  (void)twice.probe();
  (void)twice.probe();
  // The second probe adds only a listing: the handshake is reused, while the tools are asked for
  // afresh.
  EXPECT_EQ(twice.transport->methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/list"}));
}

TEST(MCPContextSourceHealth, ArmsAStdioServerOnlyUnderAReviewedAdmission) {
  // A document without connections, so no launch can find a reviewed record in it.
  const MCPConnectionManager unreviewed(MCPConnectionsDocument{1, {}});
  HealthRig noDirectory(searching(), "[]");
  // Executable and arguments are known but the working directory is not, so the launch identity is
  // incomplete and the probe ends before review is considered.
  noDirectory.transport->executablePath = "/usr/bin/node";
  noDirectory.transport->launchArguments = std::vector<std::string>{};
  const ContextSourceHealth unknown = testing::await(noDirectory.source->probeHealth(unreviewed)).value();
  EXPECT_EQ(unknown.detail, "MCP reviewed launch identity is unavailable.");

  // With the directory set the identity is complete, and the answer moves on to the missing
  // review.
  noDirectory.transport->launchCWD = "/tmp";
  const ContextSourceHealth review = testing::await(noDirectory.source->probeHealth(unreviewed)).value();
  EXPECT_EQ(review.detail, "MCP reviewed launch identity requires review.");
  // The log covers both probes, so neither of them sent even a handshake.
  EXPECT_TRUE(noDirectory.transport->sent().empty()) << "nothing is started without a reviewed launch";
}

TEST(MCPContextSourceHealth, ObservesWhatTheServerAndTransportAre) {
  MCPContextConfiguration all;
  all.searchToolName = "context.search.v1";
  all.writeToolName = "memory.write.v1";
  all.deleteToolName = "memory.forget.v1";
  all.reconcileToolName = "memory.reconcile.v1";
  // Only the write tool is named in the map. Search and forget are not, yet search is expected
  // without remote egress and forget with it.
  all.capabilityEgress = {{"memory.write.v1", false}};
  HealthRig http(all,
                 "[" + tool("context.search.v1") + "," + tool("memory.write.v1") + "," + tool("memory.forget.v1") +
                     "," + tool("memory.reconcile.v1", false) + "]",
                 PersonalContextTransport::streamableHTTP);
  auto outcome = http.observe();
  ASSERT_TRUE(outcome.hasValue()) << testing::failureText(outcome);
  const MCPConnectionObservation observed = std::move(outcome).value();
  EXPECT_EQ(observed.transport, PersonalContextTransport::streamableHTTP);
  EXPECT_EQ(observed.serverIdentity, "notes:1.0");
  EXPECT_EQ(observed.serverGeneration, 1U);
  ASSERT_TRUE(observed.endpoint);
  EXPECT_TRUE(observed.endpoint->ends_with("/notes")) << *observed.endpoint;
  // The top-level domain .invalid is reserved and never resolves, so this endpoint cannot reach a
  // real host.
  EXPECT_TRUE(observed.endpoint->find(".invalid/") != std::string::npos) << *observed.endpoint;
  EXPECT_FALSE(observed.executablePath);
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(observed.sinkIdentityDigest.size(), 64U);
  // Four tools are listed and three remain, because memory.reconcile.v1 was listed with its output
  // schema left out.
  ASSERT_EQ(observed.capabilities.size(), 3U) << "a tool without an output schema has no entry";
  EXPECT_FALSE(observed.capabilities.contains("memory.reconcile.v1"));
  EXPECT_EQ(observed.capabilities.at("context.search.v1").effectClass, MCPEffectClass::read);
  EXPECT_FALSE(observed.capabilities.at("context.search.v1").permitsRemoteEgress);
  EXPECT_FALSE(observed.capabilities.at("memory.write.v1").permitsRemoteEgress) << "the file's egress map wins";
  EXPECT_EQ(observed.capabilities.at("memory.forget.v1").effectClass, MCPEffectClass::remove);
  EXPECT_TRUE(observed.capabilities.at("memory.forget.v1").permitsRemoteEgress);

  // A stdio transport that never launched: its identity falls back to what can be read from disk.
  HealthRig stdio(searching(), "[" + tool("context.search.v1") + "]");
  auto local = stdio.observe();
  ASSERT_TRUE(local.hasValue()) << testing::failureText(local);
  const MCPConnectionObservation fallback = std::move(local).value();
  // The rig sets neither path nor directory, so both come from the scripted transport itself.
  EXPECT_EQ(fallback.executablePath, "/usr/bin/true");
  EXPECT_EQ(fallback.launchCWD, "/");
  EXPECT_EQ(fallback.launchArguments, std::vector<std::string>{});
  EXPECT_TRUE(fallback.executableIdentityDigest);
  EXPECT_TRUE(fallback.launchCWDIdentityDigest);
  // The mirror of the HTTP case: a stdio observation has an executable and no endpoint, an HTTP
  // one an endpoint and no executable.
  EXPECT_FALSE(fallback.endpoint);
}

// All four refusals carry the same message, so only the input of each case tells which rule is
// meant.
TEST(MCPContextSourceHealth, RefusesAnObservationThatCannotBeJudged) {
  const std::string listed = "[" + tool("context.search.v1") + "]";
  // An id of 129 characters is refused here, while "notes" is accepted in the tests above.
  EXPECT_EQ(testing::failureText(HealthRig(searching(), listed).observe(std::string(129, 'c'))),
            "MCP source returned malformed JSON-RPC.");
  EXPECT_EQ(testing::failureText(HealthRig(searching(), listed, PersonalContextTransport::stdio,
                                           R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}}})")
                                     .observe()),
            "MCP source returned malformed JSON-RPC.")
      << "no server identity";
  // One tool name is configured for both writing and deleting, but an observed capability is keyed
  // by its tool name and holds a single effect class.
  MCPContextConfiguration shared;
  shared.writeToolName = "memory.write.v1";
  shared.deleteToolName = "memory.write.v1";
  EXPECT_EQ(testing::failureText(HealthRig(shared, listed).observe()), "MCP source returned malformed JSON-RPC.");
  HealthRig uneven(searching(), listed);
  // Two arguments against one digest: the lists have different lengths, so they cannot be paired
  // one to one.
  uneven.transport->launchArguments = std::vector<std::string>{"a", "b"};
  uneven.transport->launchArgumentDigests = std::vector<std::string>{"d"};
  EXPECT_EQ(testing::failureText(uneven.observe()), "MCP source returned malformed JSON-RPC.");
}

}  // namespace
}  // namespace roridud
