/*
 * Drives a coordinator and a real MCP source over a transport whose answers are plain functions.
 * The fixture answers the handshake and the tool listing itself and hands every other request to
 * `toolAnswer`, which the tests set. That function runs while a save or reconciliation is waiting
 * for its answer, so a test can cancel, revoke or throw at exactly that moment. The coordinator
 * shares the store and tombstone index of the base fixture, where the tests look for what was made
 * durable. Most outcomes turn on whether the effect had already been admitted: before that a
 * failure leaves the proposal in review, afterwards it leaves a reconciliation ticket.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "MCPClientTestSupport.hpp"
#include "MemoryTestSupport.hpp"
#include "ScriptedTransport.hpp"

// The edges of a typed save and reconciliation that a real server cannot be made to show on cue, over a scripted
// MCP server: the caller's task or the grant authority ending after the destination answered, a forget whose call
// fails after its tombstone was stored or whose tombstone cannot be stored, and a connection that fails before the
// effect was admitted.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;
using testing::ScriptedTransport;

// Digest of the one schema that the scripted listing gives as input and output of all three tools,
// so it can fill every schema field of the authorizations. Change it together with the listing in
// the constructor.
const std::string kSchemaDigest = *MCPConnectionSchemaDigest::sha256(JSONValue::parse(R"({"type":"object"})"));

class MemoryTypedEdgesTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  MemoryTypedEdgesTest() {
    PersonalContextSourceManifest manifest = manifestOf("mcp.test-local", PersonalContextTransport::stdio);
    manifest.timeoutMilliseconds = 5000;
    MCPContextConfiguration configuration;
    configuration.writeToolName = "memory.write.v1";
    configuration.deleteToolName = "memory.forget.v1";
    configuration.reconcileToolName = "memory.reconcile.v1";
    typed = std::make_shared<MCPContextSource>(kOwner, manifest, configuration, transport, SystemClock::shared());
    // `toolAnswer` is looked up at each request, so a test may replace it between calls. It starts
    // empty, and calling an empty std::function throws, so set it before a save that should reach
    // a tool.
    transport->answer = [this](const ScriptedTransport::Sent& sent) {
      if (sent.method == "initialize") {
        // Read at each handshake, so clearing the flag lets a later save connect through the same
        // source.
        if (failHandshake) throw std::runtime_error("connection refused");
        return testing::initializeAnswer();
      }
      if (sent.method == "tools/list") {
        std::string tools;
        for (const char* name : {"memory.write.v1", "memory.forget.v1", "memory.reconcile.v1"}) {
          // The comma goes in front of each entry but the first, which keeps the joined list valid
          // JSON.
          tools += (tools.empty() ? "" : ",") + std::string(R"({"name":")") + name +
                   R"(","inputSchema":{"type":"object"},"outputSchema":{"type":"object"}})";
        }
        return JSONValue::parse(R"({"tools":[)" + tools + "]}");
      }
      return toolAnswer(sent);
    };
    MemoryWriteGrant grant = grantFor("mcp.test-local", true);
    // The lambda keeps its own copy of the grant, made before the issuer is assigned. Later edits
    // to `typedGrants` therefore do not change the grant id or the revocation generation it issues
    // with.
    grant.effectAuthorizationIssuer = [this, grant](const ContextSourceMutation& mutation) {
      const bool forget = mutation.kind == ContextMutationKind::forget;
      // The authorization is bound to this single mutation: the tool is chosen by its kind, and
      // the digest covers the very arguments built for the wire. The connection generation is read
      // when the authorization is issued, not when the fixture is set up.
      return MemoryWriteEffectAuthorization::issue(
          {"mcp.test-local", forget ? "memory.forget.v1" : "memory.write.v1", grant.grantID, kSchemaDigest,
           kSchemaDigest, grant.revocationGeneration, transport->connectionGeneration(), 1, mutation.kind,
           mutation.idempotencyKey, mutation.exactDigest, mutation.recordID,
           *MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation))},
          authority.issuer());
    };
    grant.reconcileAuthorizationIssuer = [this, grant](const ContextSourceMutation& mutation) {
      const bool forget = mutation.kind == ContextMutationKind::forget;
      // Names two tools, the one that made the original call and the one that now asks about it.
      // For a forget these are memory.forget.v1 and memory.reconcile.v1. It carries no digest of
      // the wire arguments.
      return MemoryReconcileAuthorization::issue(
          {"mcp.test-local", grant.grantID, grant.revocationGeneration, transport->connectionGeneration(), 1,
           mutation.kind, forget ? "memory.forget.v1" : "memory.write.v1", kSchemaDigest, kSchemaDigest,
           "memory.reconcile.v1", kSchemaDigest, kSchemaDigest, mutation.idempotencyKey, mutation.exactDigest,
           mutation.recordID},
          authority.issuer());
    };
    typedGrants = {{"local-personal", grantFor("local-personal", false)}, {"mcp.test-local", grant}};
    // Proposal times come from the fixture's clock, while the MCP source above runs on the system
    // clock.
    typedCoordinator = std::make_unique<MemoryWriteCoordinator>(
        kOwner, store, std::vector<std::shared_ptr<PersonalContextSource>>{local, typed}, tombstones,
        [this] { return typedGrants; }, [this] { return clock.wallNow(); });
  }

  // The receipt that echoes a memory.write.v1 call, as the tool's structured content.
  static JSONValue echo(const ScriptedTransport::Sent& sent, const std::string& recordID) {
    // Key, digest and operation are copied from the call itself, so the receipt matches whichever
    // proposal was sent; the caller chooses only the record id.
    const auto& arguments = sent.params.value().at("arguments");
    return JSONValue::parse(R"({"structuredContent":{"idempotency_key":")" +
                            arguments.at("idempotency_key").get<std::string>() + R"(","exact_digest":")" +
                            arguments.at("exact_digest").get<std::string>() + R"(","operation":")" +
                            arguments.at("operation").get<std::string>() + R"(","record_id":")" + recordID +
                            R"(","citation":"notes://x","revision":"1"}})");
  }
  // The reconcile tool's answer that the earlier call took effect.
  static JSONValue provenCommitted(const ScriptedTransport::Sent& sent, const std::string& recordID) {
    // A reconcile call carries the original operation as `target_operation`, and the answer
    // returns it as `operation`.
    const auto& arguments = sent.params.value().at("arguments");
    return JSONValue::parse(R"({"structuredContent":{"effect_status":"committed","idempotency_key":")" +
                            arguments.at("idempotency_key").get<std::string>() + R"(","exact_digest":")" +
                            arguments.at("exact_digest").get<std::string>() + R"(","operation":")" +
                            arguments.at("target_operation").get<std::string>() + R"(","record_id":")" + recordID +
                            R"("}})");
  }
  MemoryProposalID rememberTyped() {
    MemoryWriteRequest request = writeRequest();
    request.destinationSourceID = "mcp.test-local";
    return typedCoordinator->proposeWrite(request, 600).proposalID;
  }
  MemoryCardState typedStateOf(const MemoryProposalID& id) { return typedCoordinator->card(id).state; }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<MCPContextSource> typed;
  testing::TestAuthority authority;
  // Gets each request other than `initialize` and `tools/list`. Throwing from it stands for a
  // connection lost after the request was sent.
  std::function<JSONValue(const ScriptedTransport::Sent&)> toolAnswer;
  bool failHandshake = false;
  std::map<std::string, MemoryWriteGrant> typedGrants;
  std::unique_ptr<MemoryWriteCoordinator> typedCoordinator;
};

TEST_F(MemoryTypedEdgesTest, AnAnswerThatArrivesAfterTheTaskOrTheAuthorityEndedIsNotRecorded) {
  CancellationSource task;
  toolAnswer = [&](const ScriptedTransport::Sent& sent) {
    // Cancelled from inside the answer, when the request has already been sent. The write may have
    // happened, so the proposal may not go back to review although its task is over.
    task.cancel();
    return echo(sent, "note-1");
  };
  // This local hides the enumerator `cancelled` for the rest of the test.
  const MemoryProposalID cancelled = rememberTyped();
  EXPECT_EQ(saveResult(typedCoordinator->save(cancelled, task.token())), "ticket reconciliation_required");
  EXPECT_EQ(typedStateOf(cancelled), reconciliationRequired);

  toolAnswer = [&](const ScriptedTransport::Sent& sent) {
    // The same moment with the other cause: no task is cancelled here, only the authority ends.
    authority.current->store(false);
    return echo(sent, "note-2");
  };
  const MemoryProposalID revoked = rememberTyped();
  EXPECT_EQ(saveResult(typedCoordinator->save(revoked)), "ticket reconciliation_required");
  EXPECT_EQ(typedStateOf(revoked), reconciliationRequired);

  // The reconcile tool proves the write, but the authority moves before the proof is recorded.
  authority.current->store(true);
  toolAnswer = [&](const ScriptedTransport::Sent& sent) {
    // Revoked after the reconciliation was allowed to ask but before its answer is used, so even a
    // valid proof is not recorded.
    authority.current->store(false);
    return provenCommitted(sent, "note-2");
  };
  EXPECT_EQ(saveResult(typedCoordinator->reconcile(revoked)), "ticket reconciliation_required");
  EXPECT_EQ(typedStateOf(revoked), reconciliationRequired);
  authority.current->store(true);
  // The same proof commits once the authority holds, which shows that its loss alone kept the
  // ticket open.
  toolAnswer = [&](const ScriptedTransport::Sent& sent) { return provenCommitted(sent, "note-2"); };
  EXPECT_EQ(saveResult(typedCoordinator->reconcile(revoked)), "committed note-2");
}

TEST_F(MemoryTypedEdgesTest, ARemoteForgetStoresItsTombstoneBeforeTheCallLeaves) {
  toolAnswer = [&](const ScriptedTransport::Sent&) -> JSONValue {
    // The call left: its tombstone is already durable.
    EXPECT_EQ(store.list<TombstoneRecord>(kOwner, 10, 0).size(), 1u);
    // The request was sent and its answer lost, so the save ends in a ticket and not in an error.
    throw std::runtime_error("connection reset");
  };
  const MemoryProposalID forget =
      typedCoordinator->proposeForget(forgetRequest("mcp.test-local", "note-5"), 600).proposalID;
  EXPECT_EQ(saveResult(typedCoordinator->save(forget)), "ticket reconciliation_required");
  // The tombstone stays although the outcome is unknown.
  EXPECT_TRUE(tombstones->contains("mcp.test-local", "note-5"));
  const auto stored = store.list<TombstoneRecord>(kOwner, 10, 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().deletedRecordKind, "memory:mcp.test-local");
}

// The tombstone is written once the effect counts as entered: a forget whose tombstone cannot be stored is never
// sent, yet its effect is not proven absent either, so it waits for reconciliation instead of review.
TEST_F(MemoryTypedEdgesTest, ARemoteForgetWhoseTombstoneCannotBeStoredIsNotSentAndLeftUnknown) {
  int calls = 0;
  toolAnswer = [&](const ScriptedTransport::Sent& sent) {
    ++calls;
    return echo(sent, "note-6");
  };
  const MemoryProposalID forget =
      typedCoordinator->proposeForget(forgetRequest("mcp.test-local", "note-6"), 600).proposalID;
  // Installed after the proposal is stored. It aborts inserts into the Tombstone table only, so
  // the proposal's own state can still be written.
  testing::RawDatabase(location.url)
      .execute("CREATE TRIGGER TombstoneRefused BEFORE INSERT ON Tombstone BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_EQ(saveResult(typedCoordinator->save(forget)), "ticket reconciliation_required");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(typedStateOf(forget), reconciliationRequired);
  // The index must not list a record whose tombstone the store refused.
  EXPECT_FALSE(tombstones->contains("mcp.test-local", "note-6"));
}

TEST_F(MemoryTypedEdgesTest, AConnectionThatFailsBeforeTheEffectLeavesTheProposalToBeSavedAgain) {
  failHandshake = true;
  // Proposing succeeds although the handshake would fail; the connection matters only at the save.
  const MemoryProposalID proposal = rememberTyped();
  // The transport's own exception comes through instead of a ticket, because no effect was
  // admitted that would need reconciling.
  EXPECT_EQ(saveResult(typedCoordinator->save(proposal)), "other:connection refused");
  EXPECT_EQ(typedStateOf(proposal), pendingReview);
  failHandshake = false;
  toolAnswer = [&](const ScriptedTransport::Sent& sent) { return echo(sent, "note-3"); };
  // The proposal left in review is saved again under its old id, without a new proposal.
  EXPECT_EQ(saveResult(typedCoordinator->save(proposal)), "committed note-3");
  EXPECT_EQ(typedCoordinator->committedReceiptReadback(proposal)->grounding, MemoryReceiptGrounding::grounded);
}

}  // namespace
}  // namespace roridud::memory_test
