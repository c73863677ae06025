/*
 * Runs the coordinator against a real server process in three scenarios. ProgramRun owns
 * everything that belongs to one run, while the store location and the server's state file are
 * created by the test and passed in, so they outlast a run and a second one can pick them up.
 * Control goes from start() through a proposal to save() or reconcile(), whose outcome saveResult
 * turns into a string to compare. The write counts in the server's state file then give a view of
 * the effect that does not depend on the coordinator.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TypedMemoryServer.hpp"

// Saving to a typed MCP destination, our own server on the official SDK over stdio: remember, forget and read
// back; a grant authority that refuses before the effect; and a server that dies once the effect entered, whose
// proposal the next run finds again and reconciles.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;

// One run of the program: the store at `location`, its tombstone index, the local source, our server and the
// coordinator over them.
struct ProgramRun {
  // The store is built from `keys`, so `keys` has to stay declared before it: members are
  // initialized in declaration order.
  ProgramRun(const testing::StoreLocation& location, const std::string& statePath)
      : store(location.url, keys), typed(statePath) {}

  // The coordinator is null until this has returned true, so tests assert the result before using
  // it. The server is started before its grant is taken.
  bool start() {
    if (!typed.start()) return false;
    grants = {{"local-personal", grantFor("local-personal", false)}, {TypedMemoryServer::sourceID, typed.grant()}};
    // The lambda returns a copy of `grants` as it stands at the call, so a test can edit the map
    // after start and affect a later save. It captures `this`, so a started run must stay where it
    // was built.
    coordinator = std::make_unique<MemoryWriteCoordinator>(
        kOwner, store, std::vector<std::shared_ptr<PersonalContextSource>>{local, typed.source},
        std::make_shared<ContextTombstoneIndex>(kOwner, store), [this] { return grants; });
    return true;
  }
  MemoryProposalID remember(const std::string& content) {
    MemoryWriteRequest request = writeRequest(content);
    request.destinationSourceID = TypedMemoryServer::sourceID;
    return coordinator->proposeWrite(request, 600).proposalID;
  }
  MemoryCardState stateOf(const MemoryProposalID& id) { return coordinator->card(id).state; }

  testing::FixedKeyProvider keys;
  SecureLocalStore store;
  std::shared_ptr<ScriptedSource> local =
      std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  TypedMemoryServer typed;
  std::map<std::string, MemoryWriteGrant> grants;
  // Declared last so that it is destroyed first, while the store, the sources and the grants it
  // uses still exist.
  std::unique_ptr<MemoryWriteCoordinator> coordinator;
};

std::string statePathOf(const testing::TemporaryDirectory& folder) {
  return (folder.path() / "server-state.json").string();
}

TEST(MemoryTypedDestination, AMemoryIsRememberedForgottenAndReadBackThroughOurServer) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::StoreLocation location;
  testing::TemporaryDirectory state;
  ProgramRun run(location, (state.path() / "server-state.json").string());
  ASSERT_TRUE(run.start());

  const MemoryProposalID remembered = run.remember("Lunch with Mei is on Fridays.");
  EXPECT_EQ(saveResult(run.coordinator->save(remembered)), "committed memory-1");
  const auto receipt = run.coordinator->committedReceiptReadback(remembered);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->sourceReceipt.sourceID, TypedMemoryServer::sourceID);
  EXPECT_EQ(receipt->sourceReceipt.idempotencyKey, remembered.rawValue());
  // The commit scrubbed the stored content; the receipt read above survives it.
  EXPECT_EQ(run.coordinator->card(remembered).exactContent, "");

  const MemoryProposalID forgotten =
      run.coordinator->proposeForget(forgetRequest(TypedMemoryServer::sourceID, "memory-1"), 600).proposalID;
  // A forget reports the record it removed, so the id is again memory-1 and not a new memory-2.
  EXPECT_EQ(saveResult(run.coordinator->save(forgotten)), "committed memory-1");
  EXPECT_TRUE(run.coordinator->tombstoneIndex().contains(TypedMemoryServer::sourceID, "memory-1"));
  const auto tombstones = run.store.list<TombstoneRecord>(kOwner, 10, 0);
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones.front().deletedRecordKind, "memory:mcp.test-local");
  EXPECT_EQ(run.coordinator->committedReceiptReadback(forgotten)->sourceReceipt.recordID, "memory-1");
  // Each was sent once; saving again only reads the stored receipt.
  EXPECT_EQ(saveResult(run.coordinator->save(remembered)), "committed memory-1");
  // Counts are kept under the proposal's id, which is also the idempotency key. A count of 2 would
  // mean that one proposal was written twice.
  for (const auto& [key, writes] : TypedMemoryServer::writesIn(statePathOf(state))) {
    EXPECT_EQ(writes, 1) << key;
  }
}

TEST(MemoryTypedDestination, AnAuthorityLostBeforeTheEffectLeavesTheProposalToBeSavedAgain) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::StoreLocation location;
  testing::TemporaryDirectory state;
  ProgramRun run(location, (state.path() / "server-state.json").string());
  ASSERT_TRUE(run.start());
  const MemoryProposalID proposal = run.remember("The staging database is rebuilt nightly.");

  run.typed.authority.current->store(false);
  EXPECT_EQ(saveResult(run.coordinator->save(proposal)), refusalOf(ContextSourceErrorCode::memoryGrantRevoked));
  EXPECT_EQ(run.stateOf(proposal), pendingReview);

  // A grant that issues no authorization refuses before anything is written.
  run.typed.authority.current->store(true);
  // Unlike the revoked authority above, this grant is current but its issuer returns a null
  // pointer.
  run.grants[TypedMemoryServer::sourceID].effectAuthorizationIssuer = [](const ContextSourceMutation&) {
    return std::shared_ptr<MemoryWriteEffectAuthorization>();
  };
  // The state alone would not show a detour: moving to committing and back ends in pending review
  // too, but two revisions higher.
  const auto revision = run.coordinator->loadProposal(proposal).revision;
  EXPECT_EQ(saveResult(run.coordinator->save(proposal)), refusalOf(ContextSourceErrorCode::memoryGrantRevoked));
  EXPECT_EQ(run.coordinator->loadProposal(proposal).revision, revision);

  run.grants[TypedMemoryServer::sourceID] = run.typed.grant();
  // The same proposal is saved without being proposed again, and it gets the first record id, as
  // in a run without refusals.
  EXPECT_EQ(saveResult(run.coordinator->save(proposal)), "committed memory-1");
}

TEST(MemoryTypedDestination, AServerThatDiesAfterTheEffectIsReconciledOnTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::StoreLocation location;
  testing::TemporaryDirectory state;
  const std::string statePath = (state.path() / "server-state.json").string();
  // Kept as text outside the block because the first run, with its store and coordinator, is
  // destroyed at the block's end.
  std::string id;
  {
    ProgramRun first(location, statePath);
    ASSERT_TRUE(first.start());
    // The prefix of the content triggers the server's exit, so it has to stay at the front of the
    // text.
    const MemoryProposalID proposal = first.remember("fault:exit-after-commit Mei moved to Lisbon.");
    id = proposal.rawValue();
    EXPECT_EQ(saveResult(first.coordinator->save(proposal)), "ticket reconciliation_required");
    EXPECT_EQ(first.stateOf(proposal), reconciliationRequired);
    // While the server is gone, asking leaves the ticket.
    EXPECT_EQ(saveResult(first.coordinator->reconcile(proposal)), "ticket reconciliation_required");
  }
  ProgramRun next(location, statePath);
  ASSERT_TRUE(next.start());
  const auto page = next.coordinator->recoverableEffectUnknownCards(32, std::nullopt);
  ASSERT_EQ(page.cards.size(), 1u);
  EXPECT_EQ(page.cards.front().card.proposalID.rawValue(), id);
  // The content is still there because only a finished proposal is scrubbed; it disappears once
  // the reconciliation below commits.
  EXPECT_EQ(page.cards.front().card.exactContent, "fault:exit-after-commit Mei moved to Lisbon.");
  EXPECT_EQ(saveResult(next.coordinator->reconcile(MemoryProposalID(id))), "committed memory-1");
  EXPECT_EQ(next.coordinator->card(MemoryProposalID(id)).exactContent, "");
  EXPECT_TRUE(next.coordinator->recoverableEffectUnknownCards(32, std::nullopt).cards.empty());
  // One write over both runs: reconciling found the earlier effect and did not repeat it.
  EXPECT_EQ(TypedMemoryServer::writesIn(statePath), (std::map<std::string, int>{{id, 1}}));
}

}  // namespace
}  // namespace roridud::memory_test
