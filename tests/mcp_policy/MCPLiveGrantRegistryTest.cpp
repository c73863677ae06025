/*
 * Drives the live grant registry through records, revocations and expiry, and checks which
 * authorizations it hands out and when they stop working. Recording an observation or revoking a
 * connection moves that connection's authority epoch, and an authorization works only under the
 * epoch it was issued in. The tests therefore follow one path: record a ready observation, obtain
 * a search, write or reconcile authorization, admit its operation, finalize it, then move the
 * epoch or release the registry and expect refusal. Counters inside the callbacks show whether a
 * refused operation ran. The last test repeats the path with competing threads.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "base/async/CancellationToken.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "MCPEvaluationFixtures.hpp"

namespace roridud {

// Stands outside the unnamed namespace so that the registry's own header can name it; a type
// inside that namespace would be a different one in each translation unit.
struct MCPLiveCapabilityGrantRegistryTestAccess {
  // Writes the epoch directly, creating the entry if the connection has none. Reaching UINT64_MAX
  // through record or revoke, one step a call, would not be feasible.
  static void setEpoch(MCPLiveCapabilityGrantRegistry& registry, const std::string& connectionID, std::uint64_t epoch) {
    std::lock_guard lock(registry.mutex_);
    registry.authorityEpochs_[connectionID] = epoch;
  }
};

namespace {

using testing::digestOf;
using testing::searchRefused;

using testing::observationOf;
using testing::oracleRecord;
using WriteError = MemoryWriteEffectAuthorizationError;

// Count first, then character: 64 lower-case hex digits, the shape the issuers accept. The refusal
// table below breaks it by one upper-case digit and by one digit too few.
const std::string kExact(64, 'a');

// Sets no recordID: an upsert is issued without one, while a forget without one is refused.
ContextSourceMutation upsertMutation() {
  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-1:commit";
  mutation.kind = ContextMutationKind::upsert;
  mutation.exactDigest = kExact;
  mutation.content = "Prefers tea";
  mutation.namespaceName = "self";
  mutation.memoryScope = "personal";
  mutation.remoteEgress = "remote_write";
  return mutation;
}

// Differs from the upsert only in kind and record, so a different answer for the two comes from
// those fields alone.
ContextSourceMutation forgetMutation() {
  ContextSourceMutation mutation = upsertMutation();
  mutation.kind = ContextMutationKind::forget;
  mutation.recordID = "rec-7";
  return mutation;
}

// A registry over the oracle's two records with both observed ready.
struct ReadyRegistry {
  // The two records must stay declared above the registry, because its initializer reads them and
  // members are initialized in declaration order. Tests also reuse them to build further
  // observations.
  MCPConnectionRecord http = oracleRecord("http");
  MCPConnectionRecord stdio = oracleRecord("stdio");
  std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry =
      MCPLiveCapabilityGrantRegistry::make(testing::managerOf({http, stdio}));

  // Leaves both connections ready at epoch 1, the number later expectations count from. EXPECT is
  // used because ASSERT returns from the function, which a constructor does not allow.
  ReadyRegistry() {
    EXPECT_EQ(registry->record(observationOf(http)).disposition, MCPConnectionDisposition::ready);
    EXPECT_EQ(registry->record(observationOf(stdio)).disposition, MCPConnectionDisposition::ready);
  }
};

// The type of the code is taken from Failure, so a caller names only the exception. No throw and a
// wrong code both give false; an exception of another type passes through and fails the test by
// itself.
template <class Failure>
bool refusedWith(const std::function<void()>& operation, decltype(std::declval<Failure>().code()) code) {
  try {
    operation();
    return false;
  } catch (const Failure& failure) {
    return failure.code() == code;
  }
}

// The wire arguments and their digest are the oracle's, byte for byte, for every mutation shape.
TEST(MCPMemoryMutationWireBinding, TenKeysAndTheirDigestAreTheOracles) {
  const auto fixtures = testing::mcpOracle()["memory_write_arguments"];
  // Without a minimum count, an empty fixture list would skip the loop and still pass the last
  // check, as 0 equals 0.
  ASSERT_GE(fixtures.size(), 6u);
  std::set<std::string> digests;
  for (const auto& fixture : fixtures) {
    const auto mutation = ContextSourceMutation::fromJson(fixture["mutation"]);
    const json::Value arguments = MCPMemoryMutationWireBinding::arguments(mutation);
    EXPECT_EQ(arguments.size(), 10u);
    // Parsed back, so this compares structure whatever the key order; the canonical text below is
    // what pins the bytes.
    EXPECT_EQ(nlohmann::json::parse(json::write(arguments)), fixture["arguments"]);
    EXPECT_EQ(MCPConnectionSchemaDigest::canonicalText(arguments), fixture["canonical"].get<std::string>());
    const auto digest = MCPMemoryMutationWireBinding::argumentsDigest(arguments);
    EXPECT_EQ(digest, fixture["sha256"].get<std::string>());
    digests.insert(digest.value_or(""));
  }
  // Retention alone, or an empty content against none, already makes another call.
  EXPECT_EQ(digests.size(), fixtures.size());
}

TEST(MCPLiveCapabilityGrantRegistry, EveryRecordAndRevocationMovesTheEpochAndKeepsOnlyReadyObservations) {
  ReadyRegistry ready;
  auto& registry = *ready.registry;
  // One record in the fixture's constructor, one step from zero.
  EXPECT_EQ(registry.authorityEpoch("memory-http"), 1u);
  // One grant from two ready connections: the stdio server has only a search grant.
  EXPECT_EQ(registry.readyMemoryWriteGrants().size(), 1u);

  // The same observation again: nothing about the server changed, but what was issued before is dead.
  const auto before = registry.contextSearchAuthorization("mcp.notes");
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(before->validateCurrent());
  registry.record(observationOf(ready.stdio));
  EXPECT_EQ(registry.authorityEpoch("notes-stdio"), 2u);
  EXPECT_FALSE(before->validateCurrent());
  // FAIL in the callback would report an operation that ran in spite of the refusal.
  EXPECT_TRUE(searchRefused([&] { before->admitWhileCurrent([] { FAIL(); }, {}); }));

  // A drifting observation withdraws the connection.
  auto drifted = observationOf(ready.http);
  // The reviewed generation of this connection is 1, so 9 does not match. The refused record still
  // moves the epoch from 1 to 2, which also ends whatever was issued while the connection was
  // ready.
  drifted.serverGeneration = 9;
  EXPECT_EQ(registry.record(drifted).reason, "server_generation_drift");
  EXPECT_EQ(registry.authorityEpoch("memory-http"), 2u);
  EXPECT_TRUE(registry.readyMemoryWriteGrants().empty());
  EXPECT_EQ(registry.memoryWriteAuthorization("mcp.memory", upsertMutation()), nullptr);

  // A connection never seen: epoch 1, nothing else touched.
  registry.revoke("never-configured");
  EXPECT_EQ(registry.authorityEpoch("never-configured"), 1u);
  EXPECT_NE(registry.contextSearchAuthorization("mcp.notes"), nullptr);
  EXPECT_EQ(MCPLiveCapabilityGrantRegistry::make(testing::managerOf({}))->readyMemoryWriteGrants().size(), 0u);
}

TEST(MCPLiveCapabilityGrantRegistry, ASearchAuthorizationIsCheckedAdmittedOnceAndDiesWithItsConnection) {
  ReadyRegistry ready;
  auto& registry = *ready.registry;
  EXPECT_EQ(registry.contextSearchAuthorization("mcp.memory"), nullptr);  // no search grant there
  EXPECT_EQ(registry.contextSearchAuthorization("mcp.unknown"), nullptr);

  const auto search = registry.contextSearchAuthorization("mcp.notes");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->capabilityName(), "search_notes");
  EXPECT_EQ(search->grantID(), "search-1");
  EXPECT_EQ(search->serverGeneration(), 3u);
  EXPECT_TRUE(search->permitsRemoteEgress());
  search->check("mcp.notes", "search_notes", 3, {});
  int sent = 0;
  search->admitWhileCurrent([&] { ++sent; }, {});
  search->check("mcp.notes", "search_notes", 3, {});  // admitted and current: still passes
  // Still current, yet refused: the single admission is used up, and the count stays at 1.
  EXPECT_TRUE(searchRefused([&] { search->admitWhileCurrent([&] { ++sent; }, {}); }));
  EXPECT_EQ(sent, 1);

  // Revoked between issue and use: nothing is sent; recorded ready again, the old one stays dead.
  const auto revoked = registry.contextSearchAuthorization("mcp.notes");
  // The authorization was issued at epoch 1. The revocation moves the connection to 2 and the next
  // record to 3, so becoming ready again never brings back the epoch it holds.
  registry.revoke("notes-stdio");
  EXPECT_TRUE(searchRefused([&] { revoked->check("mcp.notes", "search_notes", 3, {}); }));
  registry.record(observationOf(ready.stdio));
  EXPECT_TRUE(searchRefused([&] { revoked->admitWhileCurrent([&] { ++sent; }, {}); }));
  // A refused admission must not mark the authorization as admitted.
  EXPECT_FALSE(revoked->admissionState().admitted());

  // A health pass: revoked before the probe, the identical observation recorded after it.
  const auto beforePass = registry.contextSearchAuthorization("mcp.notes");
  registry.revoke("notes-stdio");
  registry.record(observationOf(ready.stdio));
  EXPECT_FALSE(beforePass->validateCurrent());

  // A released registry answers nothing.
  const auto orphan = registry.contextSearchAuthorization("mcp.notes");
  // Drops the registry while an authorization from it is still held, which shows that the
  // authorization does not keep it alive. The local reference dangles from here on, so only the
  // orphan may be used.
  ready.registry.reset();
  EXPECT_FALSE(orphan->validateCurrent());
  EXPECT_TRUE(searchRefused([&] { orphan->admitWhileCurrent([&] { ++sent; }, {}); }));
  EXPECT_EQ(sent, 1);
}

// The epoch wraps instead of stopping the process, and wrapping is a move like any other.
TEST(MCPLiveCapabilityGrantRegistry, AWrappedAuthorityEpochStillEndsWhatWasIssuedBeforeIt) {
  ReadyRegistry ready;
  // Must come before the issue, so that the authorization carries the largest epoch.
  MCPLiveCapabilityGrantRegistryTestAccess::setEpoch(*ready.registry, "memory-http", UINT64_MAX);
  const auto write = ready.registry->memoryWriteAuthorization("mcp.memory", upsertMutation());
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->fields().authorityEpoch, UINT64_MAX);
  // UINT64_MAX plus one is 0 in unsigned arithmetic. The old authorization must end although the
  // new epoch is the smaller number, so a test for a greater epoch would not do.
  ready.registry->record(observationOf(ready.http));
  EXPECT_EQ(ready.registry->authorityEpoch("memory-http"), 0u);
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->admitWhileCurrent([] { FAIL(); }, {}); }, WriteError::revokedBeforeEffect));
  const auto afterWrap = ready.registry->memoryWriteAuthorization("mcp.memory", upsertMutation());
  // Zero is an epoch like any other here, not a sign that the connection is unknown.
  EXPECT_EQ(afterWrap->fields().authorityEpoch, 0u);
  EXPECT_TRUE(afterWrap->validateCurrent());
}

TEST(MCPLiveCapabilityGrantRegistry, MemoryIssuersBindTheExactMutationAndRefuseWhatTheGrantCannotCarry) {
  ReadyRegistry ready;
  auto& registry = *ready.registry;
  const auto write = registry.memoryWriteAuthorization("mcp.memory", upsertMutation());
  ASSERT_NE(write, nullptr);
  const auto& fields = write->fields();
  EXPECT_EQ(fields.capabilityName, "upsert_memory");
  EXPECT_EQ(fields.grantID, "write-1");
  // Needs all 64 unsigned bits on its way from the record: a signed integer or a double could not
  // hold this value exactly.
  EXPECT_EQ(fields.revocationGeneration, UINT64_MAX);
  EXPECT_EQ(fields.serverGeneration, 1u);
  EXPECT_EQ(fields.authorityEpoch, 1u);
  // Computed from a second, equal mutation, so the binding depends on the contents and not on the
  // object passed in.
  EXPECT_EQ(fields.wireArgumentsDigest,
            MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(upsertMutation())));
  EXPECT_EQ(registry.memoryWriteAuthorization("mcp.memory", forgetMutation())->fields().capabilityName, "forget_memory");
  const auto reconcile = registry.memoryReconcileAuthorization("mcp.memory", forgetMutation());
  ASSERT_NE(reconcile, nullptr);
  // A reconcile authorization names two tools: the one whose outcome is in question and the one
  // used to ask about it.
  EXPECT_EQ(reconcile->fields().targetCapabilityName, "forget_memory");
  EXPECT_EQ(reconcile->fields().reconcileCapabilityName, "reconcile_memory");
  EXPECT_EQ(reconcile->fields().recordID, "rec-7");

  // Each row spoils one field of a forget mutation that was accepted above, so a null answer is
  // due to that field. A forget is the base because the last two rows need a mutation that
  // requires a record.
  struct Refused {
    const char* name;
    std::function<void(ContextSourceMutation&)> change;
  };
  const Refused refusals[] = {
      {"empty idempotency key", [](auto& m) { m.idempotencyKey.clear(); }},
      {"257-byte idempotency key", [](auto& m) { m.idempotencyKey.assign(257, 'k'); }},
      {"upper-case exact digest", [](auto& m) { m.exactDigest[10] = 'A'; }},
      {"63-digit exact digest", [](auto& m) { m.exactDigest.pop_back(); }},
      {"forget without a record", [](auto& m) { m.recordID.reset(); }},
      {"forget of an empty record", [](auto& m) { m.recordID = ""; }},
  };
  for (const auto& refused : refusals) {
    auto mutation = forgetMutation();
    refused.change(mutation);
    EXPECT_EQ(registry.memoryWriteAuthorization("mcp.memory", mutation), nullptr) << refused.name;
    EXPECT_EQ(registry.memoryReconcileAuthorization("mcp.memory", mutation), nullptr) << refused.name;
  }
  // With the 257-byte row above, this pins the limit: 256 bytes pass, one more is refused.
  auto longest = upsertMutation();
  longest.idempotencyKey.assign(256, 'k');
  EXPECT_NE(registry.memoryWriteAuthorization("mcp.memory", longest), nullptr);
  EXPECT_EQ(registry.memoryWriteAuthorization("mcp.notes", upsertMutation()), nullptr);  // a search-only server

  // A delete tool that may receive nothing personal, and no reconcile tool at all.
  auto narrowed = ready.http;
  // Relies on the oracle's order of companions: the delete tool first, the reconcile tool last.
  // The record is a copy, so the fixture's own stays as it was.
  auto& companions = *narrowed.grants[0].companionCapabilities;
  companions[0].permitsRemoteEgress = false;
  companions.pop_back();
  // A new registry knows no observation yet; without the record below, the upsert would be refused
  // as well and prove nothing about the grant.
  const auto other = MCPLiveCapabilityGrantRegistry::make(testing::managerOf({narrowed}));
  other->record(observationOf(narrowed));
  EXPECT_EQ(other->memoryWriteAuthorization("mcp.memory", forgetMutation()), nullptr);
  EXPECT_NE(other->memoryWriteAuthorization("mcp.memory", upsertMutation()), nullptr);
  EXPECT_EQ(other->memoryReconcileAuthorization("mcp.memory", upsertMutation()), nullptr);
}

TEST(MCPLiveCapabilityGrantRegistry, AWriteIsEnteredOnceAndFinalizedOnlyWhileStillCurrent) {
  ReadyRegistry ready;
  auto& registry = *ready.registry;
  const auto write = registry.memoryWriteAuthorization("mcp.memory", upsertMutation());
  int sends = 0;
  int receipts = 0;
  // Nothing has been admitted, so there is no effect to finalize, and the receipt callback must
  // not run.
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->finalizeWhileCurrent([&] { ++receipts; }, {}); }, WriteError::revokedAfterEffect));

  // A cancelled admission is refused before it is entered, so the authorization remains usable,
  // unlike after the failing send below.
  CancellationSource cancelled;
  cancelled.cancel();
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->admitWhileCurrent([&] { ++sends; }, cancelled.token()); }, WriteError::revokedBeforeEffect));
  EXPECT_TRUE(write->validateCurrent());
  EXPECT_FALSE(write->entered());

  // A failing send still spends it.
  EXPECT_THROW(write->admitWhileCurrent([&] { ++sends; throw std::runtime_error("pipe closed"); }, {}), std::runtime_error);
  EXPECT_TRUE(write->entered());
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->admitWhileCurrent([&] { ++sends; }, {}); }, WriteError::revokedBeforeEffect));
  // The failed send does not prevent finalizing: the write was entered and its connection is still
  // current. This is the one receipt counted at the end.
  write->finalizeWhileCurrent([&] { ++receipts; }, {});
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->finalizeWhileCurrent([&] { ++receipts; }, cancelled.token()); }, WriteError::revokedAfterEffect));
  // Revoked after the effect: the outcome is unproven.
  registry.revoke("memory-http");
  EXPECT_TRUE(refusedWith<MemoryWriteEffectAuthorizationFailure>(
      [&] { write->finalizeWhileCurrent([&] { ++receipts; }, {}); }, WriteError::revokedAfterEffect));
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(receipts, 1);

  // A reconcile hands back what the server answered, only once admitted and while current.
  registry.record(observationOf(ready.http));
  const auto reconcile = registry.memoryReconcileAuthorization("mcp.memory", upsertMutation());
  const std::function<bool()> tookEffect = [] { return true; };
  const auto inactive = MemoryReconcileAuthorizationError::inactive;
  EXPECT_TRUE(refusedWith<MemoryReconcileAuthorizationFailure>([&] { (void)reconcile->finalizeIfCurrent(tookEffect, {}); },
                                                               inactive));
  reconcile->admitWhileCurrent([] {}, {});
  EXPECT_TRUE(reconcile->finalizeIfCurrent(tookEffect, {}));
  EXPECT_TRUE(refusedWith<MemoryReconcileAuthorizationFailure>([&] { reconcile->admitWhileCurrent([] {}, {}); }, inactive));
  // A server that now lists another reconcile schema ends it.
  auto changed = observationOf(ready.http);
  // Well formed but different from the reviewed digest, so the record reports drift. The same
  // finalization succeeded a moment ago, so its refusal now comes from this record.
  changed.capabilities["reconcile_memory"].inputSchemaDigest = std::string(64, 'e');
  EXPECT_EQ(registry.record(changed).reason, "schema_digest_drift");
  EXPECT_TRUE(refusedWith<MemoryReconcileAuthorizationFailure>([&] { (void)reconcile->finalizeIfCurrent(tookEffect, {}); },
                                                               inactive));
}

TEST(MCPLiveCapabilityGrantRegistry, ReadyGrantsCarryIssuersThatDieWithTheRegistry) {
  ReadyRegistry ready;
  const auto grants = ready.registry->readyMemoryWriteGrants();
  ASSERT_EQ(grants.size(), 1u);
  const MemoryWriteGrant& grant = grants.at("mcp.memory");
  EXPECT_EQ(grant.grantID, "write-1");
  ASSERT_NE(grant.effectAuthorizationIssuer(upsertMutation()), nullptr);
  ASSERT_NE(grant.reconcileAuthorizationIssuer(upsertMutation()), nullptr);
  // The issuers answer null instead of failing, and they do not own the registry: if they did, it
  // would survive this reset and they would go on issuing.
  ready.registry.reset();
  EXPECT_EQ(grant.effectAuthorizationIssuer(upsertMutation()), nullptr);
  EXPECT_EQ(grant.reconcileAuthorizationIssuer(upsertMutation()), nullptr);
}

// Many threads race to admit and finalize one write while another revokes and records its connection: the send
// runs exactly once, never after a revocation has returned, and every receipt follows the send.
TEST(MCPLiveCapabilityGrantRegistry, OfManyRacingAdmissionsAndFinalizationsOneSendRunsWhileCurrent) {
  // Even rounds race the write against a revocation; odd rounds leave its connection alone.
  for (int round = 0; round < 20; ++round) {
    ReadyRegistry ready;
    const auto write = ready.registry->memoryWriteAuthorization("mcp.memory", upsertMutation());
    const auto search = ready.registry->contextSearchAuthorization("mcp.notes");
    // Has to stand before the threads start: ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    ASSERT_TRUE(write && search);
    std::atomic<int> sends{0}, searches{0}, receiptsBeforeSend{0};
    std::atomic<bool> revoked{false}, sentAfterRevocation{false};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The threads spin until the flag is set, so that they contend together instead of running one
    // after another as they are created.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        try {
          write->admitWhileCurrent([&] {
            // The flag is set only after revoke has returned. Seeing it here means the send ran
            // too late, while a send that overlaps the revoke call is allowed.
            if (revoked) sentAfterRevocation = true;
            ++sends;
          }, {});
        } catch (const MemoryWriteEffectAuthorizationFailure&) {
        }
        // Every thread tries all three steps, whatever was refused before. An exception of any
        // other type would leave the thread function and end the process.
        try {
          search->admitWhileCurrent([&] { ++searches; }, {});
        } catch (const ContextSourceError&) {
        }
        try {
          write->finalizeWhileCurrent([&] {
            if (sends == 0) ++receiptsBeforeSend;
          }, {});
        } catch (const MemoryWriteEffectAuthorizationFailure&) {
        }
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (round % 2 == 0) {
        ready.registry->revoke("memory-http");
        revoked = true;
      }
      // Moves the search connection's epoch in every round, so the search may be admitted once or
      // not at all.
      ready.registry->record(observationOf(ready.stdio));
    });
    go = true;
    for (auto& thread : threads) thread.join();
    // Zero is a valid result too, when the revocation comes before the first admission.
    EXPECT_LE(sends.load(), 1);
    EXPECT_LE(searches.load(), 1);
    EXPECT_FALSE(sentAfterRevocation.load());
    EXPECT_EQ(receiptsBeforeSend.load(), 0);
    // Whether or not the revocation won, the entered state must agree with the callback: one send
    // means entered, none means not.
    EXPECT_EQ(write->entered(), sends.load() == 1);
  }
}

}  // namespace
}  // namespace roridud
