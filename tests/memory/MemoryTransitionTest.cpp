#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "memory/MemoryProposalDigests.hpp"
#include "MemoryTestSupport.hpp"

// How a stored proposal changes state: the allowed pairs as one table, what a transition writes, races between two
// writers, and the scrubbing and deletion of finished proposals.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;

class MemoryTransitionTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // A proposal of `sourceID` brought into `state` through the transitions themselves.
  MemoryProposalSnapshot proposalIn(MemoryCardState state, const std::string& sourceID) {
    MemoryProposalSnapshot proposal = propose(sourceID);
    if (state == pendingReview) return proposal;
    if (state == cancelled) return coordinator.transition(proposal, cancelled, std::nullopt, true, false);
    proposal = coordinator.transition(proposal, committing, std::nullopt, false, false);
    if (state == reconciliationRequired) {
      return coordinator.transition(proposal, reconciliationRequired, std::nullopt, false, false);
    }
    if (state == committed) return commit(proposal);
    return proposal;
  }
  MemoryProposalSnapshot commit(const MemoryProposalSnapshot& proposal) {
    return coordinator.transition(proposal, committed, receiptOf(proposal), true, false);
  }
  static MemoryCommitReceipt receiptOf(const MemoryProposalSnapshot& proposal) {
    return MemoryCommitReceipt{proposal.record.id, receiptFor(proposal, "record-1"), MemoryReceiptGrounding::grounded};
  }
  // The call's outcome, and whether the stored proposal kept its revision.
  std::string attempt(const MemoryProposalSnapshot& proposal, MemoryCardState target, bool withReceipt, bool scrub) {
    const std::string result = outcomeOf([&] {
      (void)coordinator.transition(proposal, target, withReceipt ? std::optional(receiptOf(proposal)) : std::nullopt,
                                   scrub, false);
    });
    if (result != "accepted" && reload(proposal).revision != proposal.revision) return result + " (and wrote)";
    return result;
  }
  // A stored proposal in the first metadata form, finished in `state` with its content kept and the record
  // expiring at `recordExpiry`; its review window ended long before.
  MemoryProposalSnapshot legacy(MemoryCardState state, Date recordExpiry) {
    MemoryProposalSnapshot proposal = propose("local-personal");
    MemoryProposalMetadata& metadata = proposal.metadata;
    metadata.schemaVersion = 1;
    metadata.contentDisposition.reset();
    metadata.originTurn.conversationID.reset();
    // Only a commit may have moved its record's expiry past the review window.
    metadata.expiresAt = state == committed ? kNow.adding(-400 * 86400.0) : recordExpiry;
    metadata.state = state;
    if (state == committed) metadata.receipt = receiptOf(proposal);
    metadata.exactDigest = memory_digest::legacyProposalBindingDigest(kOwner.rawValue(), proposal.record.id.rawValue(),
                                                                      metadata, proposal.record.content);
    proposal.record.provenance = metadata.encode();
    proposal.record.expiresAt = recordExpiry;
    store.save(proposal.record);
    return reload(proposal);
  }
};

TEST_F(MemoryTransitionTest, OnlyTheAllowedPairsChangeAProposal) {
  // Targets each state may move to (P pending review, g committing, R reconciliation required, C committed,
  // X cancelled), for the local store and for a remote destination: only the local store can prove that an effect
  // never happened, and so send a reconciliation-required proposal back to review.
  struct Row {
    MemoryCardState from;
    std::string local;
    std::string remote;
  };
  const std::vector<Row> table = {{pendingReview, "gX", "gX"},
                                  {committing, "PRCX", "PRCX"},
                                  {reconciliationRequired, "PRCX", "RCX"},
                                  {committed, "", ""},
                                  {cancelled, "", ""}};
  const std::map<char, MemoryCardState> letters = {{'P', pendingReview}, {'g', committing},
                                                   {'R', reconciliationRequired}, {'C', committed},
                                                   {'X', cancelled}};
  const std::string notSavable = refusalOf(ContextSourceErrorCode::memoryCardNotSavable);
  for (const Row& row : table) {
    for (const auto& [sourceID, allowed] : {std::pair{"local-personal", row.local}, std::pair{"mcp.notes", row.remote}}) {
      for (const auto& [letter, target] : letters) {
        SCOPED_TRACE(std::string(rawValue(row.from)) + " -> " + std::string(rawValue(target)) + " at " + sourceID);
        const MemoryProposalSnapshot proposal = proposalIn(row.from, sourceID);
        const bool terminal = target == committed || target == cancelled;
        const std::string result = attempt(proposal, target, target == committed, terminal);
        if (allowed.find(letter) == std::string::npos) {
          EXPECT_EQ(result, notSavable);
          continue;
        }
        EXPECT_EQ(result, "accepted");
        const MemoryProposalSnapshot stored = reload(proposal);
        EXPECT_EQ(stored.metadata.state, target);
        EXPECT_EQ(stored.revision, proposal.revision + 1);
      }
    }
  }
  // The receipt goes exactly with `committed`, and only a finished proposal is scrubbed (always).
  const MemoryProposalSnapshot underWay = proposalIn(committing, "mcp.notes");
  EXPECT_EQ(attempt(underWay, committed, false, true), notSavable);
  EXPECT_EQ(attempt(underWay, reconciliationRequired, true, false), notSavable);
  EXPECT_EQ(attempt(underWay, pendingReview, false, true), notSavable);
  EXPECT_EQ(attempt(underWay, committed, true, false), notSavable);
  EXPECT_EQ(attempt(proposalIn(pendingReview, "mcp.notes"), cancelled, false, false), notSavable);
}

TEST_F(MemoryTransitionTest, AFinishedProposalLosesItsContentAndKeepsATerminalDigest) {
  const MemoryProposalSnapshot pending = propose("mcp.notes");
  const MemoryProposalSnapshot underWay = coordinator.transition(pending, committing, std::nullopt, false, false);
  EXPECT_EQ(underWay.record.content, pending.record.content);
  EXPECT_FALSE(underWay.metadata.terminalBindingDigest);
  EXPECT_EQ(underWay.record.expiresAt, pending.metadata.expiresAt);
  EXPECT_EQ(underWay.revision, pending.revision + 1);

  advance(5);
  const MemoryProposalSnapshot done = commit(underWay);
  EXPECT_EQ(done.revision, underWay.revision + 1);
  EXPECT_EQ(done.record.content, "");
  EXPECT_EQ(done.metadata.contentDisposition, MemoryProposalContentDisposition::scrubbedTerminal);
  ASSERT_TRUE(done.metadata.terminalBindingDigest);
  EXPECT_TRUE(memory_digest::isSHA256Hex(*done.metadata.terminalBindingDigest));
  EXPECT_EQ(done.record.expiresAt, kNow.adding(5 + 2'592'000.0));
  // What is stored is what was returned, and it verifies.
  const MemoryProposalSnapshot stored = reload(done);
  EXPECT_EQ(stored.record, done.record);
  EXPECT_EQ(stored.metadata, done.metadata);
  EXPECT_NO_THROW(coordinator.validateDigest(stored.record, stored.metadata));
}

TEST_F(MemoryTransitionTest, OfTwoWritersWithOneSnapshotTheSecondLoses) {
  const MemoryProposalSnapshot pending = propose("local-personal");
  (void)coordinator.transition(pending, committing, std::nullopt, false, false);
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.transition(pending, cancelled, std::nullopt, true, false); }),
            refusalOf(ContextSourceErrorCode::memoryCardNotSavable));
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.transition(pending, cancelled, std::nullopt, true, true); }),
            "store:record_revision_conflict");
  // A row altered without a new revision is not overwritten.
  MemoryProposalSnapshot altered = reload(pending);
  altered.record.dataClass = "tampered";
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.transition(altered, reconciliationRequired, std::nullopt, false, false); }),
            refusalOf(ContextSourceErrorCode::confirmationMismatch));
  EXPECT_EQ(stateOf(pending), committing);
}

TEST_F(MemoryTransitionTest, AFinishedProposalIsDeletedOnlyOnceItsRetentionEnded) {
  const std::string notSavable = refusalOf(ContextSourceErrorCode::memoryCardNotSavable);
  const MemoryProposalSnapshot done = proposalIn(committed, "local-personal");
  advance(2'592'000 - 0.001);
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(done); }), notSavable);
  advance(0.001);
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(done); }), "accepted");
  EXPECT_EQ(outcomeOf([&] { (void)reload(done); }), refusalOf(ContextSourceErrorCode::proposalNotFound));

  // A cancelled proposal is kept until the end of its review window (the metadata's expiry).
  clock.setWall(kNow);
  const MemoryProposalSnapshot withdrawn = proposalIn(cancelled, "local-personal");
  advance(599);
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(withdrawn); }), notSavable);
  advance(1);
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(withdrawn); }), "accepted");

  // Never a proposal that is not finished, nor a stale snapshot.
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(proposalIn(reconciliationRequired, "mcp.notes")); }),
            notSavable);
  const MemoryProposalSnapshot stale = proposalIn(cancelled, "local-personal");
  store.save(stale.record);
  advance(600);
  EXPECT_EQ(outcomeOf([&] { coordinator.retireTerminalProposal(stale); }), "store:record_revision_conflict");
}

TEST_F(MemoryTransitionTest, LegacyFinishedProposalsAreScrubbedKeepingEverythingElse) {
  struct Case {
    const char* name;
    MemoryCardState state;
    Date recordExpiry;
    Date expectedExpiry;
  };
  const Date nextWeek = kNow.adding(7 * 86400.0);
  const Date lastYear = kNow.adding(-365 * 86400.0);
  for (const Case& c : {Case{"committed, expired a year ago", committed, lastYear, kNow.adding(2'592'000.0)},
                        Case{"committed, expires next week", committed, nextWeek, nextWeek},
                        Case{"cancelled", cancelled, lastYear, lastYear}}) {
    SCOPED_TRACE(c.name);
    const MemoryProposalSnapshot old = legacy(c.state, c.recordExpiry);
    const MemoryProposalSnapshot scrubbed = coordinator.scrubLegacyTerminalProposal(old, false);
    EXPECT_EQ(scrubbed.record.content, "");
    EXPECT_EQ(scrubbed.record.expiresAt, c.expectedExpiry);
    MemoryProposalMetadata expected = old.metadata;
    expected.contentDisposition = MemoryProposalContentDisposition::scrubbedTerminal;
    expected.terminalBindingDigest = scrubbed.metadata.terminalBindingDigest;
    EXPECT_EQ(scrubbed.metadata, expected);
    EXPECT_EQ(outcomeOf([&] { (void)coordinator.scrubLegacyTerminalProposal(scrubbed, false); }),
              refusalOf(ContextSourceErrorCode::memoryCardNotSavable));
  }
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.scrubLegacyTerminalProposal(propose("mcp.notes"), false); }),
            refusalOf(ContextSourceErrorCode::memoryCardNotSavable));
}

}  // namespace
}  // namespace roridud::memory_test
