/*
 * Checks the value types that describe one run: a snapshot survives its JSON form, a transition
 * says whether a start may be announced, and supervisor errors compare and describe themselves.
 * The snapshot and transition tests start from one bare snapshot and change only the fields under
 * test. No supervisor is built here, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Json.hpp"
#include "runtime/supervision/AgentRunSnapshot.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"

namespace roridud {
namespace {

// The smallest snapshot the tests use: its three optional fields are empty and both dates are
// equal. It returns a fresh value, so a test may change its copy freely.
AgentRunSnapshot bareSnapshot() {
  return {.runID = AgentRunID("run_1"),
          .taskID = AgentTaskID("task_1"),
          .bindingID = SessionBindingID("binding_1"),
          .providerID = "codex",
          .providerSessionID = "thread-1",
          .operationID = AgentOperationID("op_1"),
          .providerCapabilities = {0x6A},
          .state = AgentRunLifecycleState::queued,
          .providerRunID = std::nullopt,
          .sourceCursor = std::nullopt,
          .revision = 0,
          .createdAt = Date{100.25},
          .updatedAt = Date{100.25},
          .safeFailure = std::nullopt};
}

TEST(AgentRunSnapshotTest, OptionalKeysAreLeftOutAndTheSnapshotRoundTrips) {
  const AgentRunSnapshot bare = bareSnapshot();
  const json::Value encoded = bare.toJson();
  for (const char* key : {"providerRunID", "sourceCursor", "safeFailure"}) EXPECT_FALSE(encoded.contains(key)) << key;
  EXPECT_EQ(encoded["providerCapabilities"], json::Value(0x6A));
  // The trip goes through written text, so the fractional date 100.25 has to survive printing and
  // parsing, not just the value tree.
  EXPECT_EQ(AgentRunSnapshot::fromJson(json::parse(json::write(encoded))), bare);

  AgentRunSnapshot full = bare;
  full.state = AgentRunLifecycleState::failed;
  full.providerRunID = "turn-9";
  full.sourceCursor = "c-3";
  full.safeFailure = "The provider failed.";
  full.revision = 7;
  EXPECT_EQ(AgentRunSnapshot::fromJson(full.toJson()), full);

  AgentRunSnapshot later = bare;
  // Only a hundredth of a second differs, so an equality that skipped the update time or rounded
  // it to seconds would fail here.
  later.updatedAt = Date{100.26};
  EXPECT_NE(later, bare);
}

TEST(AgentRunSnapshotTest, StateDecodesOnlyFromItsExactRawValue) {
  struct Case {
    const char* raw;
    bool decodes;
  };
  for (const Case& c : {Case{"reconciling", true}, Case{"waitingApproval", true}, Case{"Queued", false},
                        Case{"waitingapproval", false}, Case{" running", false}, Case{"paused", false}}) {
    json::Value encoded = bareSnapshot().toJson();
    encoded["state"] = c.raw;
    bool decoded = true;
    try {
      (void)AgentRunSnapshot::fromJson(encoded);
    } catch (const json::JsonException&) {
      decoded = false;
    }
    EXPECT_EQ(decoded, c.decodes) << c.raw;
  }
  EXPECT_FALSE(isTerminal(AgentRunLifecycleState::reconciling));
  json::Value missing = bareSnapshot().toJson();
  // Unlike the three optional keys, the revision must be present: leaving it out is an error and
  // is not read as zero.
  missing.erase("revision");
  EXPECT_THROW((void)AgentRunSnapshot::fromJson(missing), json::JsonException);
}

TEST(AgentRunTransitionTest, OnlyAnAcceptedRunWithAProviderRunMayBeAnnounced) {
  struct Case {
    AgentRunLifecycleState state;
    std::optional<std::string> providerRunID;
    bool announce;
  };
  // Acceptance alone is not enough: an empty provider run ID counts like a missing one. A run
  // already in the running state is not announced either, even with an ID.
  for (const Case& c : {Case{AgentRunLifecycleState::providerAccepted, "turn-1", true},
                        Case{AgentRunLifecycleState::providerAccepted, "", false},
                        Case{AgentRunLifecycleState::providerAccepted, std::nullopt, false},
                        Case{AgentRunLifecycleState::running, "turn-1", false}}) {
    AgentRunTransition transition{
        .previous = AgentRunLifecycleState::starting, .current = bareSnapshot(), .providerEvent = {}, .deliverySequence = 0};
    transition.current.state = c.state;
    transition.current.providerRunID = c.providerRunID;
    EXPECT_EQ(transition.mayAnnounceStarted(), c.announce) << rawValue(c.state);
  }
}

TEST(RunSupervisorErrorTest, LaneErrorsCompareTheirBindingButDescribeOnlyTheCase) {
  const auto one = RunSupervisorError::bindingQueueFull(SessionBindingID("binding_a"));
  const auto other = RunSupervisorError::bindingQueueFull(SessionBindingID("binding_b"));
  // Equality sees the binding, while the text is the same for both lanes, so the message does not
  // tell which session was full.
  EXPECT_NE(one, other);
  EXPECT_STREQ(one.what(), other.what());
  EXPECT_EQ(one.description(), "The exact session queue reached its safe high-water mark.");
  EXPECT_NE(one, RunSupervisorError::bindingLaneFrozen(SessionBindingID("binding_a")));
  EXPECT_EQ(RunSupervisorError(RunSupervisorError::Case::acknowledgementTimeout).description(),
            "The provider did not acknowledge the exact operation before the safety deadline.");
  EXPECT_EQ(RunSupervisorError(RunSupervisorError::Case::globalRunCapacityExceeded).description(),
            "The runtime reached its safe global run high-water mark.");
}

}  // namespace
}  // namespace roridud
