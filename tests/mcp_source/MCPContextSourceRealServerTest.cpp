#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/ManualClock.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/source/MCPContextSearchRoute.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "MCPClientTestSupport.hpp"
#include "ReviewedNotesServer.hpp"
#include "base/RawValueEnum.hpp"
#include "support/Eventually.hpp"

namespace roridud {
namespace {

using testing::await;
using testing::failureText;

// Starts the server and waits, with a bound only against a hang, until it answers a ping (which MCP allows before
// the handshake): node's own start on a loaded machine can outlast one handshake attempt (at most 750 ms), and a
// stdio request that times out retires its child, whose next start needs a fresh reviewed admission.
void startAndWait(MCPJSONRPCTransport& transport) {
  auto pong = await(transport.request("ping", JSONValue::object({}), 30'000));
  ASSERT_TRUE(pong.hasValue()) << failureText(pong);
}

// The reference server's handshake and paged tool listing through the gate, once per generation.
TEST(MCPContextSourceRealServers, TheReferenceServerIsInitializedAndListedOncePerGeneration) {
  ASSERT_NO_FATAL_FAILURE(testing::requireEverythingServer());
  testing::ReviewedStdioServer server(testing::nodeServerScript("everything.cjs"), testing::mcpEverythingFolder());
  std::shared_ptr<MCPJSONRPCTransport> transport = server.armedTransport();
  ASSERT_NO_FATAL_FAILURE(startAndWait(*transport));
  MCPInitializationGate gate(SystemClock::shared());
  auto negotiated = await(gate.capabilities(transport, "2025-11-25", 5000));
  ASSERT_TRUE(negotiated.hasValue()) << failureText(negotiated);
  const MCPNegotiatedCapabilities capabilities = std::move(negotiated).value();
  EXPECT_EQ(capabilities.protocolVersion, "2025-11-25");
  ASSERT_TRUE(capabilities.serverIdentity);
  EXPECT_TRUE(capabilities.serverIdentity->starts_with("mcp-servers/everything:")) << *capabilities.serverIdentity;
  EXPECT_TRUE(capabilities.resources);
  ASSERT_TRUE(capabilities.tools.contains("echo"));
  EXPECT_EQ(capabilities.tools.at("echo").inputSchemaDigest->size(), 64U);
  const std::uint64_t generation = transport->connectionGeneration();
  EXPECT_EQ(gate.initializedGeneration(), generation);

  auto again = await(gate.capabilities(transport, "2025-11-25", 5000));
  ASSERT_TRUE(again.hasValue());
  EXPECT_EQ(std::move(again).value(), capabilities);
  auto live = await(gate.liveCapabilities(transport, "2025-11-25", 5000));
  ASSERT_TRUE(live.hasValue()) << failureText(live);
  EXPECT_EQ(std::move(live).value().tools, capabilities.tools);
}

TEST(MCPContextSourceRealServers, AContextSearchThroughTheHubReachesTheNamedServerAndComesBackAsEvidence) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  // Reviewed and named in the owner's context sources file under a home of the test's own.
  testing::TemporaryDirectory home;
  testing::ReviewedNotesServer notes(home.path());
  const OwnerID owner("owner");
  const auto loaded = PersonalContextSourceLoader::load(owner, notes.file(), SystemClock::shared());
  ASSERT_EQ(loaded.size(), 1U);
  const auto source = std::dynamic_pointer_cast<MCPContextSource>(loaded.front());
  ASSERT_TRUE(source);

  // Reviewed without grants first: its launch is admitted, its health and live tools are observed. The server is
  // started ahead of the probe, whose own admission then finds it running.
  const auto reviewed = notes.manager(nlohmann::json::array());
  auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get());
  ASSERT_NE(stdio, nullptr);
  const auto& configuration = stdio->configuration();
  stdio->armLaunchAdmission(
      reviewed->issueStdioLaunchAdmission("mcp.notes", {configuration.executable, configuration.arguments, configuration.cwd})
          .admission);
  ASSERT_NO_FATAL_FAILURE(startAndWait(*stdio));
  auto health = await(source->probeHealth(*reviewed));
  ASSERT_TRUE(health.hasValue());
  const ContextSourceHealth probed = std::move(health).value();
  EXPECT_EQ(probed.state, ContextSourceHealthState::healthy) << probed.detail;
  auto observed = await(source->liveConnectionObservation("notes"));
  ASSERT_TRUE(observed.hasValue()) << failureText(observed);
  const MCPConnectionObservation observation = std::move(observed).value();
  EXPECT_EQ(observation.serverIdentity, "roridud-test-server:1.0.0");
  ASSERT_TRUE(observation.capabilities.contains("context.search.v1"));
  const MCPObservedCapability search = observation.capabilities.at("context.search.v1");
  EXPECT_EQ(search.effectClass, MCPEffectClass::read);
  EXPECT_FALSE(search.permitsRemoteEgress);
  EXPECT_EQ(reviewed->evaluate("notes", &observation).disposition,
            MCPConnectionDisposition::ready);

  // The user grants the search as observed; the live registry then issues its one-shot authority.
  const auto granted = notes.manager(
      nlohmann::json::array({testing::ReviewedNotesServer::searchGrant(search, observation.serverGeneration)}));
  const auto registry = MCPLiveCapabilityGrantRegistry::make(granted);
  EXPECT_EQ(registry->record(observation).disposition, MCPConnectionDisposition::ready);

  // The hub's deadline is on a clock of the test's own, so a slow machine cannot turn the answer into a miss.
  ManualClock clock(SystemClock::shared().wallNow());
  ThreadPool pool("mcp-source-hub", 2);
  ContextHub hub(owner, loaded, 150, nullptr, pool, clock, std::make_shared<MCPContextSearchRoute>(registry));
  auto bundle = await(hub.retrieve(ContextQuery{"When does the release train leave?", 5, {"notes"}, {}}, {}));
  ASSERT_TRUE(bundle.hasValue()) << failureText(bundle);
  const ContextBundle evidence = std::move(bundle).value();
  ASSERT_EQ(evidence.sources.size(), 1U);
  EXPECT_EQ(evidence.sources[0].state, ContextSourceAvailabilityState::available) << evidence.sources[0].detail;
  ASSERT_EQ(evidence.hits.size(), 1U);
  EXPECT_EQ(evidence.hits[0].sourceID, "mcp.notes");
  EXPECT_EQ(evidence.hits[0].recordID, "note-1");
  EXPECT_EQ(evidence.hits[0].untrustedText, "The release train leaves on Thursday.");
  EXPECT_EQ(evidence.hits[0].citation.locator, "notes://note-1");
  EXPECT_EQ(evidence.hits[0].policy, UntrustedContextPolicy::canonical());

  // Once the connection is revoked the hub gets no authority, and the source is only reported unavailable.
  registry->revoke("notes");
  auto refused = await(hub.retrieve(ContextQuery{"When does the release train leave?", 5, {"notes"}, {}}, {}));
  ASSERT_TRUE(refused.hasValue());
  const ContextBundle none = std::move(refused).value();
  EXPECT_TRUE(none.hits.empty());
  ASSERT_EQ(none.sources.size(), 1U);
  EXPECT_EQ(none.sources[0].state, ContextSourceAvailabilityState::unavailable);
  EXPECT_EQ(none.sources[0].detail, "Typed context.search.v1 authority is inactive.");
  // The authority is asked before anything else: a question that would disclose no search term is refused for it.
  auto wordless = await(hub.retrieve(ContextQuery{"?", 5, {"notes"}, {}}, {}));
  ASSERT_TRUE(wordless.hasValue());
  const ContextBundle unasked = std::move(wordless).value();
  ASSERT_EQ(unasked.sources.size(), 1U);
  EXPECT_EQ(unasked.sources[0].state, ContextSourceAvailabilityState::unavailable);
  EXPECT_EQ(unasked.sources[0].detail, "Typed context.search.v1 authority is inactive.");
}

// A server busy for a moment at a check fails that check only: at the default per-call budget its slow listing is
// given up and the same child is checked again, the reviewed connection on the generation its search was granted
// on. A server that ended is not started again: it would run on a generation no grant names.
TEST(MCPContextSourceRealServers, ASlowListingFailsOneCheckAndAnEndedServerIsNotStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::TemporaryDirectory home;
  const std::string busy = (home.path() / "busy").string();
  testing::ReviewedNotesServer notes(home.path(), "notes", {"--slow-listing-while=" + busy}, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  const auto manager = MCPConnectionManager::load(home.path() / ".config/roridud/mcp-connections.json");
  const auto registry = MCPLiveCapabilityGrantRegistry::make(manager);
  const auto loaded = PersonalContextSourceLoader::load(OwnerID("owner"), notes.file(), SystemClock::shared());
  ASSERT_EQ(loaded.size(), 1U);
  const auto source = std::dynamic_pointer_cast<MCPContextSource>(loaded.front());
  ASSERT_EQ(source->manifest().timeoutMilliseconds, PersonalContextSourceLoader::defaultTimeoutMilliseconds);
  auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get());
  ASSERT_NE(stdio, nullptr);
  const auto& launch = stdio->configuration();
  stdio->armLaunchAdmission(
      manager->issueStdioLaunchAdmission("mcp.notes", {launch.executable, launch.arguments, launch.cwd}).admission);
  ASSERT_NO_FATAL_FAILURE(startAndWait(*stdio));
  // One check as the program runs it: the probe, then the live observation judged against the review.
  const auto check = [&]() -> std::string {
    auto health = await(source->probeHealth(*manager));
    if (!health.hasValue()) return failureText(health);
    const ContextSourceHealth probed = std::move(health).value();
    if (probed.state != ContextSourceHealthState::healthy) return probed.detail;
    auto observed = await(source->liveConnectionObservation("notes"));
    if (!observed.hasValue()) return failureText(observed);
    const MCPConnectionEvaluation evaluation = registry->record(std::move(observed).value());
    return std::string(rawValue(evaluation.disposition)) + " " + evaluation.reason;
  };
  ASSERT_EQ(check().substr(0, 5), "ready");
  const pid_t pid = stdio->currentProcessID();

  std::ofstream(busy) << "busy";
  EXPECT_EQ(check(), "MCP transport health probe failed.");
  EXPECT_EQ(stdio->currentProcessID(), pid) << "a slow answer does not end the server";
  std::filesystem::remove(busy);
  EXPECT_EQ(check().substr(0, 5), "ready");
  EXPECT_EQ(stdio->currentProcessID(), pid);

  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return stdio->currentProcessID() == 0; }));
  EXPECT_EQ(check(), "MCP stdio server ended; it is not started again before the next launch.");
  EXPECT_EQ(stdio->currentProcessID(), 0) << "nothing was started";
}

// A memory written to our server under its one-shot authority, and the server asked afterwards whether it was.
TEST(MCPContextSourceRealServers, AMemoryIsWrittenOnceAndReconciledWithOurServer) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::ReviewedStdioServer server(testing::nodeServerScript("server.cjs"), testing::mcpSDKFolder());
  std::shared_ptr<MCPJSONRPCTransport> transport = server.armedTransport();
  ASSERT_NO_FATAL_FAILURE(startAndWait(*transport));
  PersonalContextSourceManifest manifest;
  manifest.sourceID = "mcp.test-local";
  manifest.displayName = "Memory";
  manifest.transport = PersonalContextTransport::stdio;
  manifest.writeCapabilities = {ContextWriteCapability::upsertFacts};
  manifest.timeoutMilliseconds = 5000;
  MCPContextConfiguration configuration;
  configuration.writeToolName = "memory.write.v1";
  configuration.reconcileToolName = "memory.reconcile.v1";
  MCPContextSource source(OwnerID("owner"), manifest, configuration, transport, SystemClock::shared());
  auto negotiated = await(source.gate().capabilities(transport, "2025-11-25", 5000));
  ASSERT_TRUE(negotiated.hasValue()) << failureText(negotiated);
  const auto tools = std::move(negotiated).value().tools;
  const MCPNegotiatedTool write = tools.at("memory.write.v1"), reconcile = tools.at("memory.reconcile.v1");
  ASSERT_TRUE(write.outputSchemaDigest && reconcile.outputSchemaDigest);

  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-remember-lunch";
  mutation.exactDigest = std::string(64, 'c');
  mutation.content = "Lunch with Mei is on Fridays.";
  mutation.memoryScope = "personal";
  testing::TestAuthority authority;
  const std::uint64_t generation = transport->connectionGeneration();
  const auto writeAuthority = MemoryWriteEffectAuthorization::issue(
      {"mcp.test-local", "memory.write.v1", "grant-write", *write.inputSchemaDigest, *write.outputSchemaDigest, 1,
       generation, 1, ContextMutationKind::upsert, mutation.idempotencyKey, mutation.exactDigest, std::nullopt,
       *MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation))},
      authority.issuer());
  bool entered = false;
  auto committed = await(source.commit(mutation, writeAuthority, [&] { entered = true; }));
  ASSERT_TRUE(committed.hasValue()) << failureText(committed);
  EXPECT_TRUE(entered);
  const ContextMutationReceipt receipt = std::move(committed).value();
  EXPECT_EQ(receipt.sourceID, "mcp.test-local");
  EXPECT_EQ(receipt.idempotencyKey, mutation.idempotencyKey);
  EXPECT_EQ(receipt.recordID, "memory-1");

  const auto reconcileAuthority = MemoryReconcileAuthorization::issue(
      {"mcp.test-local", "grant-write", 1, generation, 1, ContextMutationKind::upsert, "memory.write.v1",
       *write.inputSchemaDigest, *write.outputSchemaDigest, "memory.reconcile.v1", *reconcile.inputSchemaDigest,
       *reconcile.outputSchemaDigest, mutation.idempotencyKey, mutation.exactDigest, std::nullopt},
      authority.issuer());
  auto proven = await(source.reconcile(mutation, reconcileAuthority));
  ASSERT_TRUE(proven.hasValue()) << failureText(proven);
  const auto reconciled = std::move(proven).value();
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->recordID, "memory-1");
}

}  // namespace
}  // namespace roridud
