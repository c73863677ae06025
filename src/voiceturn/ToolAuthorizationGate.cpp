/*
 * Turns a batch of proposed tool calls into authorizations, reviews or denials. authorize() checks
 * the batch as a whole, waits for its turn and passes the proposals one by one to decideOne(),
 * which checks shape, earlier use and authority before it asks the policy. The replay table
 * outlives a batch and ties a request identifier to the digest and key it was first authorized
 * with. The turn is held across the policy's awaits, while `mutex_` is held just for short steps
 * between them. A simple policy and an executor that refuses to run close the code.
 */
#include "voiceturn/ToolAuthorizationGate.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "voiceturn/VoiceTurnDigest.hpp"

namespace roridud {

namespace {

constexpr double kSufficientAuthority = 0.75;

// A missing transcript confidence counts as no authority, and exactly 0.75 is enough. The finite
// check matters for infinity, which would pass the comparison; a NaN plan confidence already fails
// its own.
bool hasAuthority(const ToolAuthorizationContext& context) {
  return context.transcriptIsAuthoritative && context.planConfidence >= kSufficientAuthority &&
         !context.planningTimedOut && context.transcriptConfidence && std::isfinite(*context.transcriptConfidence) &&
         *context.transcriptConfidence >= kSufficientAuthority;
}

// One bad element makes the whole batch invalid. Request identifiers must differ because they key
// the replay table, and capability identifiers because authorize() puts them in a map that would
// keep just the first of two.
bool batchIsValid(const std::vector<AgentLoopToolCallProposal>& proposals,
                  const std::vector<AgentLoopCapability>& offered, const ToolAuthorizationContext& context) {
  if (proposals.size() > ToolAuthorizationGate::maximumBatch) return false;
  std::set<std::string_view> requestIDs;
  for (const auto& proposal : proposals) {
    if (!requestIDs.insert(proposal.requestID).second) return false;
  }
  if (!AgentLoopValidation::isSHA256(context.capabilityDigest)) return false;
  // Recomputing the digest ties the list handed in to the one the round's request carried: a
  // capability list that yields another digest fails the batch.
  const std::optional<std::string> digest = AgentLoopValidation::capabilityDigest(offered);
  if (!digest || *digest != context.capabilityDigest) return false;
  std::set<std::string_view> capabilityIDs;
  for (const auto& capability : offered) {
    if (!capabilityIDs.insert(capability.capabilityID).second) return false;
  }
  return true;
}

}  // namespace

bool isAgentToolRequestID(std::string_view text) {
  // 69 is the 5 characters of the prefix plus 64 digits.
  return text.size() == 69 && text.starts_with("tool_") && AgentLoopValidation::isSHA256(text.substr(5));
}

// `policy` must not be null, since decideOne() calls it without a check.
ToolAuthorizationGate::ToolAuthorizationGate(std::shared_ptr<ToolAuthorizationPolicy> policy, std::string hostSecret)
    : policy_(std::move(policy)), hostSecret_(std::move(hostSecret)) {}

// The round is part of the digest, so reusing an authorized request identifier in a later round of
// the same turn is a replay mismatch. Position is not, so the same call may reappear elsewhere in
// a batch.
std::string ToolAuthorizationGate::proposalDigest(const AgentLoopToolCallProposal& proposal,
                                                  const ToolAuthorizationContext& context) {
  const AgentLoopIdentity& identity = context.identity;
  return voiceTurnFieldDigest({identity.conversationID(), identity.turnID(), std::to_string(identity.generation()),
                               std::to_string(identity.round()), proposal.requestID, proposal.capabilityID,
                               proposal.name, std::string(rawValue(proposal.actionClass)),
                               canonicalJSONDigest(proposal.arguments), std::to_string(context.privacyEpoch),
                               context.capabilityDigest});
}

std::string ToolAuthorizationGate::makeIdempotencyKey(const AgentLoopToolCallProposal& proposal,
                                                      const ToolAuthorizationContext& context,
                                                      std::string_view digest) const {
  const AgentLoopIdentity& identity = context.identity;
  return "host_" + voiceTurnFieldDigest({"roridud.tool.idempotency.v1", hostSecret_, identity.conversationID(),
                                         identity.turnID(), std::to_string(identity.generation()), proposal.requestID,
                                         std::string(digest)});
}

std::size_t ToolAuthorizationGate::replayRecordCount() const {
  std::lock_guard lock(mutex_);
  return replayRecords_.size();
}

// An asynchronous lock, needed because a std::mutex must be unlocked by the thread that locked it
// and a coroutine may resume on another. The future is queued under `mutex_` but awaited after it
// is dropped, as release() needs the mutex to hand over the turn.
Task<void> ToolAuthorizationGate::acquire() {
  std::optional<Future<void>> turn;
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
    } else {
      turn = waiting_.emplace_back().future();
    }
  }
  if (turn) co_await std::move(*turn);
}

void ToolAuthorizationGate::release() {
  // The promise is moved out and resolved after `mutex_` is unlocked; if resolving ran the next
  // caller at once, that caller would lock the mutex again and deadlock. With A running and B and
  // C waiting, A's release wakes B, and a newcomer D queues behind C.
  std::optional<Promise<void>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
    } else {
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }
  // The lock passes straight to the next caller: `busy_` stays set.
  if (next) next->resolve();
}

Task<std::vector<AgentToolAuthorizationDisposition>> ToolAuthorizationGate::authorize(
    std::vector<AgentLoopToolCallProposal> proposals, std::vector<AgentLoopCapability> offeredCapabilities,
    ToolAuthorizationContext context) {
  std::vector<AgentToolAuthorizationDisposition> dispositions;
  // An empty batch returns before the digest check and without waiting for a turn.
  if (proposals.empty()) co_return dispositions;
  if (!batchIsValid(proposals, offeredCapabilities, context)) {
    for (const auto& proposal : proposals) {
      dispositions.push_back(AgentToolAuthorizationDisposition::denied(proposal.requestID, "tool_batch_invalid"));
    }
    co_return dispositions;
  }
  std::map<std::string, AgentLoopCapability, std::less<>> offered;
  for (auto& capability : offeredCapabilities) offered.emplace(capability.capabilityID, capability);

  co_await acquire();
  // The exception is kept until the turn has been released. If it left directly, `busy_` would
  // stay set and later calls would wait forever.
  std::exception_ptr failure;
  try {
    for (std::size_t i = 0; i < proposals.size(); ++i) {
      // decideOne() takes references, which stay valid across its awaits because the parameters
      // and the map live in this coroutine's frame.
      dispositions.push_back(co_await decideOne(proposals[i], i, proposals.size(), offered, context));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  release();
  if (failure) std::rethrow_exception(failure);
  co_return dispositions;
}

Task<AgentToolAuthorizationDisposition> ToolAuthorizationGate::decideOne(
    const AgentLoopToolCallProposal& proposal, std::size_t position, std::size_t count,
    const std::map<std::string, AgentLoopCapability, std::less<>>& offered, const ToolAuthorizationContext& context) {
  const auto denied = [&](std::string reason) {
    return AgentToolAuthorizationDisposition::denied(proposal.requestID, std::move(reason));
  };
  const auto capability = offered.find(proposal.capabilityID);
  // Index and count must describe the batch as received: in a batch of two, the first proposal
  // carries index 0 and count 2, the second index 1 and count 2.
  if (!isAgentToolRequestID(proposal.requestID) || proposal.count != static_cast<std::int64_t>(count) ||
      proposal.index != static_cast<std::int64_t>(position) || capability == offered.end() ||
      capability->second.name != proposal.name || capability->second.actionClass != proposal.actionClass ||
      AgentLoopValidation::containsForbiddenAuthorityKey(proposal.arguments)) {
    co_return denied("tool_proposal_invalid");
  }
  const std::string digest = proposalDigest(proposal, context);
  {
    std::lock_guard lock(mutex_);
    // Only authorized calls leave a record, so an identifier that was denied or sent to review can
    // return with other arguments. This check precedes the authority check, so a mismatch is
    // reported even when confidence is low.
    const auto record = replayRecords_.find(proposal.requestID);
    if (record != replayRecords_.end() && record->second.proposalDigest != digest) {
      co_return denied("tool_replay_mismatch");
    }
  }
  if (!hasAuthority(context)) co_return denied("tool_authority_insufficient");

  const ToolAuthorizationDecision decision = co_await policy_->decide(proposal, capability->second, context);
  const auto review = [&](std::string reason) {
    return AgentToolAuthorizationDisposition{
        AgentToolReviewProposal{proposal, context.identity, context.privacyEpoch, std::move(reason)}};
  };
  // A denial comes first, so it also holds for proposal-class calls, which would otherwise go to
  // review.
  if (decision.kind == ToolAuthorizationDecision::Kind::deny) co_return denied(decision.reason);
  // A proposal never runs here, whatever the policy says: the user sees it first.
  if (capability->second.actionClass == AgentLoopActionClass::proposal) co_return review("visible_review_required");
  if (decision.kind == ToolAuthorizationDecision::Kind::requireVisibleReview) co_return review(decision.reason);

  std::string key;
  {
    std::lock_guard lock(mutex_);
    // Looked up again because the mutex was dropped while the policy decided. A record found here
    // has the same digest, as authorizations run one at a time, so a repeated call gets its first
    // key back.
    if (const auto record = replayRecords_.find(proposal.requestID); record != replayRecords_.end()) {
      key = record->second.idempotencyKey;
    } else {
      key = makeIdempotencyKey(proposal, context, digest);
      replayRecords_.emplace(proposal.requestID, ReplayRecord{digest, key});
      // The 1,025th record empties the table and leaves just the newest. A repeat of a dropped
      // call still receives the same key, because the key is derived from the call, its identity
      // and the secret.
      if (replayRecords_.size() > maximumReplayRecords) {
        replayRecords_.clear();
        replayRecords_.emplace(proposal.requestID, ReplayRecord{digest, key});
      }
    }
  }
  const AgentLoopCapability& offeredCapability = capability->second;
  co_return AgentToolAuthorizationDisposition{AuthorizedAgentToolCall{
      proposal.requestID, offeredCapability.capabilityID, offeredCapability.name, proposal.arguments,
      offeredCapability.actionClass, std::move(key), context.identity, context.privacyEpoch}};
}

Task<ToolAuthorizationDecision> ReviewEffectsToolAuthorizationPolicy::decide(const AgentLoopToolCallProposal&,
                                                                             const AgentLoopCapability& capability,
                                                                             const ToolAuthorizationContext&) {
  if (capability.actionClass == AgentLoopActionClass::read) co_return ToolAuthorizationDecision::allow();
  // The same reason the gate sets for proposal-class calls, so a review reads alike on both paths.
  co_return ToolAuthorizationDecision::requireVisibleReview("visible_review_required");
}

Task<AgentToolExecutionResult> RejectingAgentToolExecutor::execute(AuthorizedAgentToolCall, CancellationToken) {
  throw AgentLoopProtocolError("agent_tool_executor_unavailable");
  // Not reached, but it makes the function a coroutine, so the failure is delivered through the
  // returned task instead of being thrown by the call itself.
  co_return AgentToolExecutionResult{};
}

}  // namespace roridud
