#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// What the orchestrator knows about one round when it asks for its tool calls to be authorized.
// Threading: plain values, all of this header's value types.
struct ToolAuthorizationContext {
  AgentLoopIdentity identity;
  std::uint64_t privacyEpoch = 0;
  // The digest the round's request carried.
  std::string capabilityDigest;
  bool transcriptIsAuthoritative = false;
  std::optional<double> transcriptConfidence;
  double planConfidence = 0;
  bool planningTimedOut = false;

  friend bool operator==(const ToolAuthorizationContext&, const ToolAuthorizationContext&) = default;
};

// A call the gate let through, with the capability's own identifier, name and class and a host-made key.
struct AuthorizedAgentToolCall {
  std::string requestID;
  std::string capabilityID;
  std::string name;
  JSONValue arguments;
  AgentLoopActionClass actionClass = AgentLoopActionClass::read;
  // "host_" and 64 lower-case hexadecimal digits.
  std::string idempotencyKey;
  AgentLoopIdentity identity;
  std::uint64_t privacyEpoch = 0;

  friend bool operator==(const AuthorizedAgentToolCall&, const AuthorizedAgentToolCall&) = default;
};

// A call the user must see before anything happens.
class AgentToolReviewProposal {
 public:
  AgentLoopToolCallProposal proposal;
  AgentLoopIdentity identity;
  std::uint64_t privacyEpoch = 0;
  std::string reason;

  friend bool operator==(const AgentToolReviewProposal&, const AgentToolReviewProposal&) = default;
};

// The gate's answer for one proposal.
struct AgentToolAuthorizationDisposition {
  struct Denied {
    std::string requestID;
    std::string reason;
    friend bool operator==(const Denied&, const Denied&) = default;
  };

  std::variant<AuthorizedAgentToolCall, AgentToolReviewProposal, Denied> value;

  [[nodiscard]] static AgentToolAuthorizationDisposition denied(std::string requestID, std::string reason) {
    return {Denied{std::move(requestID), std::move(reason)}};
  }
  [[nodiscard]] const AuthorizedAgentToolCall* authorized() const { return std::get_if<AuthorizedAgentToolCall>(&value); }
  [[nodiscard]] const AgentToolReviewProposal* review() const { return std::get_if<AgentToolReviewProposal>(&value); }
  [[nodiscard]] const Denied* denial() const { return std::get_if<Denied>(&value); }

  friend bool operator==(const AgentToolAuthorizationDisposition&, const AgentToolAuthorizationDisposition&) = default;
};

// What a policy decides for one well-formed, authoritative proposal.
struct ToolAuthorizationDecision {
  enum class Kind : std::uint8_t { allow, requireVisibleReview, deny };
  Kind kind = Kind::deny;
  // Empty for `allow`.
  std::string reason;

  [[nodiscard]] static ToolAuthorizationDecision allow() { return {Kind::allow, {}}; }
  [[nodiscard]] static ToolAuthorizationDecision requireVisibleReview(std::string reason) {
    return {Kind::requireVisibleReview, std::move(reason)};
  }
  [[nodiscard]] static ToolAuthorizationDecision deny(std::string reason) { return {Kind::deny, std::move(reason)}; }

  friend bool operator==(const ToolAuthorizationDecision&, const ToolAuthorizationDecision&) = default;
};

// Decides a proposal that passed the gate's own checks. Never fails.
// Threading: implementations say; the gate awaits one decision at a time.
class ToolAuthorizationPolicy {
 public:
  virtual ~ToolAuthorizationPolicy() = default;
  // The arguments stay alive until the returned task has finished.
  [[nodiscard]] virtual Task<ToolAuthorizationDecision> decide(const AgentLoopToolCallProposal& proposal,
                                                               const AgentLoopCapability& capability,
                                                               const ToolAuthorizationContext& context) = 0;
};

struct AgentToolExecutionResult {
  AgentLoopToolResultStatus status = AgentLoopToolResultStatus::ok;
  JSONValue output;
  std::optional<std::string> receiptDigest;

  friend bool operator==(const AgentToolExecutionResult&, const AgentToolExecutionResult&) = default;
};

// Runs an authorized call. May fail; `cancellation` stands for the calling task.
// Threading: implementations may be called from several tasks at once.
class AgentToolExecuting {
 public:
  virtual ~AgentToolExecuting() = default;
  [[nodiscard]] virtual Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call,
                                                               CancellationToken cancellation) = 0;
};

// Decides every tool call of one voice turn (or one speculative preparation) before anything runs: the batch
// against the capabilities offered, each proposal's shape, its digest against earlier authorizations of the same
// request identifier, the transcript's and the plan's authority, then the policy. Authorized calls carry an
// idempotency key derived from a host secret that never leaves the gate.
// Threading: a serialized asynchronous object: `authorize` calls run one after another in call order (a FIFO
// lock held across the policy's awaited decisions); `mutex_` guards the lock's queue and the replay table.
class ToolAuthorizationGate {
 public:
  static constexpr std::size_t maximumBatch = 4;
  static constexpr std::size_t maximumReplayRecords = 1'024;

  struct ReplayRecord {
    std::string proposalDigest;
    std::string idempotencyKey;
    friend bool operator==(const ReplayRecord&, const ReplayRecord&) = default;
  };

  ToolAuthorizationGate(std::shared_ptr<ToolAuthorizationPolicy> policy, std::string hostSecret);

  // One disposition per proposal, in order; every refusal is a `denied` element.
  [[nodiscard]] Task<std::vector<AgentToolAuthorizationDisposition>> authorize(
      std::vector<AgentLoopToolCallProposal> proposals, std::vector<AgentLoopCapability> offeredCapabilities,
      ToolAuthorizationContext context);

  // SHA-256 over the round, the call and its canonical arguments, the privacy epoch and the capability digest
  // (not the attempt, index or count), joined by U+001F.
  [[nodiscard]] static std::string proposalDigest(const AgentLoopToolCallProposal& proposal,
                                                  const ToolAuthorizationContext& context);
  [[nodiscard]] std::string makeIdempotencyKey(const AgentLoopToolCallProposal& proposal,
                                               const ToolAuthorizationContext& context,
                                               std::string_view digest) const;

  [[nodiscard]] std::size_t replayRecordCount() const;

 private:
  Task<void> acquire();
  void release();
  Task<AgentToolAuthorizationDisposition> decideOne(const AgentLoopToolCallProposal& proposal, std::size_t position,
                                                    std::size_t count,
                                                    const std::map<std::string, AgentLoopCapability, std::less<>>& offered,
                                                    const ToolAuthorizationContext& context);

  std::shared_ptr<ToolAuthorizationPolicy> policy_;
  std::string hostSecret_;
  mutable std::mutex mutex_;
  bool busy_ = false;
  std::deque<Promise<void>> waiting_;
  std::map<std::string, ReplayRecord, std::less<>> replayRecords_;
};

// Lets read calls through and holds every other call for review: the speculative first round's policy.
// Threading: stateless.
class ReviewEffectsToolAuthorizationPolicy final : public ToolAuthorizationPolicy {
 public:
  [[nodiscard]] Task<ToolAuthorizationDecision> decide(const AgentLoopToolCallProposal& proposal,
                                                       const AgentLoopCapability& capability,
                                                       const ToolAuthorizationContext& context) override;
};

// Runs nothing: every call fails with "agent_tool_executor_unavailable".
// Threading: stateless.
class RejectingAgentToolExecutor final : public AgentToolExecuting {
 public:
  [[nodiscard]] Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call,
                                                       CancellationToken cancellation) override;
};

// "tool_" followed by exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool isAgentToolRequestID(std::string_view text);

}  // namespace roridud
