/*
 * Runs the MCP source stack against real Node servers over Streamable HTTP. The first test drives
 * the transport and the initialization gate directly. The second takes the longer path: a sources
 * file is loaded into a source, the source observes its server, the observation is turned into a
 * reviewed connection record with one grant, and a hub query is then answered through that grant.
 * Its steps cannot be reordered, because the record is built from the schema digests and the
 * server generation that the observation returns.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/ManualClock.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/source/MCPContextSearchRoute.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "MCPHTTPTestSupport.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"

namespace roridud {
namespace {

using testing::await;
using testing::failureText;

// The reference server's handshake and tool listing through the gate over Streamable HTTP.
TEST(MCPContextSourceHTTP, TheReferenceServerIsInitializedAndListedOverHTTP) {
  ASSERT_NO_FATAL_FAILURE(testing::requireEverythingServer());
  // Declared before the transport and the gate, so it is destroyed after them and the server
  // outlives its client.
  testing::NodeHTTPServer server(testing::testServerScript("everything-http.cjs"),
                                 testing::mcpEverythingFolder());
  std::shared_ptr<MCPJSONRPCTransport> transport = MCPStreamableHTTPTransport::make(
      server.endpoint(), std::nullopt, std::make_shared<testing::FixedTokenProvider>(std::nullopt),
      testing::mcpHttpClient());
  MCPInitializationGate gate(SystemClock::shared());
  auto negotiated = await(gate.capabilities(transport, "2025-11-25", 5000));
  // The server's own output is added to the message, since a failed handshake often has its cause
  // on that side.
  ASSERT_TRUE(negotiated.hasValue()) << failureText(negotiated) << server.output();
  const MCPNegotiatedCapabilities capabilities = std::move(negotiated).value();
  ASSERT_TRUE(capabilities.serverIdentity);
  // The identity is the server's name, a colon and what follows it. Only the part up to the colon
  // is compared, so another release of the reference server still passes.
  EXPECT_TRUE(capabilities.serverIdentity->starts_with("mcp-servers/everything:")) << *capabilities.serverIdentity;
  EXPECT_TRUE(capabilities.tools.contains("echo"));
  EXPECT_NE(transport->connectionGeneration(), 0U) << "the session the server gave";
  // The gate must hold the generation the transport reports now. If the two differed, the
  // handshake would belong to another connection than the one in use.
  EXPECT_EQ(gate.initializedGeneration(), transport->connectionGeneration());
  // Asks again through the same gate and transport. The live listing must agree with the tools
  // found during negotiation.
  auto live = await(gate.liveCapabilities(transport, "2025-11-25", 5000));
  ASSERT_TRUE(live.hasValue()) << failureText(live);
  EXPECT_EQ(std::move(live).value().tools, capabilities.tools);
}

// Our SDK server in its Streamable HTTP mode on loopback, named in the owner's context sources file, reviewed by
// its endpoint, observed, granted its search and searched through the context hub.
TEST(MCPContextSourceHTTP, AContextSearchThroughTheHubReachesTheServerOverStreamableHTTP) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::NodeHTTPServer server(testing::testServerScript("server.cjs"), testing::mcpSDKFolder(),
                                 {"--http=json"});
  testing::TemporaryDirectory home;
  // The path comes from the loader's own rule applied to a temporary home, so the test writes
  // where the default lookup points and touches no real configuration.
  const auto file = PersonalContextSourceLoader::defaultPath(home.path());
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its mode is set and the loader reads it. nlohmann turns a brace list of pairs that
  // start with a string into an object, so the extra braces around the source are what make
  // "sources" an array holding one object.
  std::ofstream(file) << nlohmann::json{{"version", 1},
                                        {"sources",
                                         {{{"source_id", "mcp.notes"},
                                           {"display_name", "Notes"},
                                           {"transport", "streamable_http"},
                                           {"read_capabilities", {"keyword_search"}},
                                           {"trust_zone", "external_personal"},
                                           {"data_classes", {"notes"}},
                                           {"retention_policy", "kept until deleted"},
                                           {"search_tool", "context.search.v1"},
                                           {"timeout_ms", 5000},
                                           {"endpoint", server.endpoint()}}}}}
                             .dump();
  ::chmod(file.c_str(), 0600);
  const OwnerID owner("owner");
  const auto loaded = PersonalContextSourceLoader::load(
      owner, file, SystemClock::shared(),
      PersonalContextSourceLoader::streamableHTTP(std::make_shared<testing::FixedTokenProvider>(std::nullopt),
                                                  testing::mcpHttpClient()));
  // Checked with ASSERT because front() on an empty container is undefined.
  ASSERT_EQ(loaded.size(), 1U);
  // The cast shares ownership with the entry in the list, so the source observed here is the same
  // object the hub later searches.
  const auto source = std::dynamic_pointer_cast<MCPContextSource>(loaded.front());
  ASSERT_TRUE(source);

  auto health = await(source->probeHealth());
  ASSERT_TRUE(health.hasValue());
  const ContextSourceHealth probed = std::move(health).value();
  ASSERT_EQ(probed.state, ContextSourceHealthState::healthy) << probed.detail;
  // "notes" is the connection id that the reviewed record below carries too.
  auto observed = await(source->liveConnectionObservation("notes"));
  ASSERT_TRUE(observed.hasValue()) << failureText(observed);
  const MCPConnectionObservation observation = std::move(observed).value();
  EXPECT_EQ(observation.transport, PersonalContextTransport::streamableHTTP);
  EXPECT_EQ(observation.endpoint, server.endpoint());
  ASSERT_TRUE(observation.capabilities.contains("context.search.v1"));
  // Kept for its two schema digests, which the grant has to repeat.
  const MCPObservedCapability search = observation.capabilities.at("context.search.v1");

  // Reviewed by its endpoint as a user reviews it (the digest command), with the search granted.
  std::string printed, error;
  ASSERT_EQ(MCPReviewDigestCommand::run({"--server-identity", observation.serverIdentity, "--endpoint",
                                         server.endpoint()},
                                        printed, error),
            0)
      << error;
  // The command prints JSON, which serves as the base of the record. update() then adds the
  // remaining keys and would replace any that are already there.
  nlohmann::json record = nlohmann::json::parse(printed);
  // The digests and the server generation are copied from the observation instead of being written
  // as constants, because they depend on the server that is running.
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
  // The route given to the hub shares this registry, so the observation is recorded before the
  // query is made.
  ASSERT_EQ(registry->record(observation).disposition, MCPConnectionDisposition::ready);

  ManualClock clock(SystemClock::shared().wallNow());
  // Clock and pool are declared before the hub that is given them, so they are destroyed after it.
  ThreadPool pool("mcp-source-http-hub", 2);
  ContextHub hub(owner, loaded, 150, nullptr, pool, clock, std::make_shared<MCPContextSearchRoute>(registry));
  // The "notes" in the query is the value the sources file lists under data_classes and the grant
  // under namespaces.
  auto bundle = await(hub.retrieve(ContextQuery{"When does the release train leave?", 5, {"notes"}, {}}, {}));
  ASSERT_TRUE(bundle.hasValue()) << failureText(bundle);
  const ContextBundle evidence = std::move(bundle).value();
  ASSERT_EQ(evidence.sources.size(), 1U);
  // The source's state is checked ahead of the hits, with its detail as the message, so a source
  // that failed is told apart from a search that found nothing.
  EXPECT_EQ(evidence.sources[0].state, ContextSourceAvailabilityState::available) << evidence.sources[0].detail;
  ASSERT_EQ(evidence.hits.size(), 1U);
  EXPECT_EQ(evidence.hits[0].recordID, "note-1");
  EXPECT_EQ(evidence.hits[0].untrustedText, "The release train leaves on Thursday.");
}

}  // namespace
}  // namespace roridud
