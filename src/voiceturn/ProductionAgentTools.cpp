/*
 * Defines the capabilities offered to the agent, decides what may happen to a proposed call, runs
 * the one that is executable and prepares task proposals for review. A call is first matched to a
 * capability and its arguments are checked; a context search may then run, while task and memory
 * proposals can at best be sent to visible review. The executor repeats the identity and argument
 * checks on the call it receives instead of relying on the earlier decision. Search results and
 * task reviews each carry a digest that ties them to their conversation, turn, round and request.
 */
#include "voiceturn/ProductionAgentTools.hpp"

#include <exception>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Error.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "voiceturn/VoiceTurnDigest.hpp"

namespace roridud {

namespace {

// The limits count bytes, not characters, apply after trimming and are inclusive: a query of
// exactly 8192 bytes still passes.
constexpr std::size_t kMaximumQueryBytes = 8'192;
constexpr std::size_t kMaximumDraftBytes = 65'536;
constexpr std::size_t kMaximumTargetBytes = 1'024;

constexpr std::string_view kContextSearchID = "context.search.v1";
constexpr std::string_view kContextSearchName = "search_allowed_context";
constexpr std::string_view kTaskProposalID = "agent.task.proposal.v1";
constexpr std::string_view kTaskProposalName = "propose_agent_task";
constexpr std::string_view kMemoryWriteID = "memory.write.v1";
constexpr std::string_view kMemoryWriteName = "propose_memory_mutation";

// The lines are joined with single spaces when the capability is built, so they carry none at
// their ends. The joined text must stay within the description limit, or the process ends on first
// use.
constexpr std::string_view kMemoryDescription[] = {
    "Propose an explicit remember/forget Memory Card only when the",
    "authoritative user transcript directly asks for it. Use exactly",
    "{intent,content,destination_source_id,namespace,scope,sensitivity,",
    "retention,record_id}. This proposal never writes or deletes data;",
    "for remember, set destination_source_id to null because only the",
    "host may enumerate or select live destinations. For forget, an",
    "exact source and record ID are required from the user's explicit",
    "request. The host asks when multiple destinations are eligible,",
    "revalidates the selected grant, and requires visible Save/Forget",
    "review.",
};

// All three parts must agree. A capability with a known ID but a different action class matches no
// branch of the policy and ends in its final denial.
bool names(const AgentLoopCapability& capability, std::string_view id, std::string_view name,
           AgentLoopActionClass actionClass) {
  return capability.capabilityID == id && capability.name == name && capability.actionClass == actionClass;
}

// A trimmed, non-empty string of at most `maximumBytes`.
std::optional<std::string> boundedText(const json::Value& value, std::size_t maximumBytes) {
  // The type is tested first because the string reference below is valid only for a string value.
  // Numbers, null and objects are refused, not converted.
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trimmed(value.get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > maximumBytes) return std::nullopt;
  return std::string(trimmed);
}

// Equal size plus the presence of each listed key means there are no extra keys, provided the
// listed keys are distinct. With the single key "query", an object holding "query" and "limit" has
// size 2 and fails.
bool hasExactKeys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// A constant checked as it is built: a violation is a programming error.
AgentLoopCapability checkedCapability(std::string_view id, std::string_view name, std::string description,
                                      AgentLoopActionClass actionClass) {
  // Runs when a capability is first requested, not at compile time, so a bad constant shows up
  // only once its accessor is called.
  if (!AgentLoopValidation::isSafeName(id) || !AgentLoopValidation::isSafeName(name) ||
      description.size() > AgentLoopCapability::maximumDescriptionBytes) {
    std::terminate();
  }
  return AgentLoopCapability{std::string(id), std::string(name), std::move(description), actionClass};
}

// Denied and failed searches return the same output shape as a successful one, with no evidence
// and no receipt; only the status tells them apart.
AgentToolExecutionResult emptyResult(AgentLoopToolResultStatus status) {
  return {status, voiceTurnEmptyContextSearchOutput(), std::nullopt};
}

}  // namespace

// Built once on first use and shared; the reference stays valid until static objects are destroyed
// at exit.
const JSONValue& voiceTurnEmptyContextSearchOutput() {
  static const JSONValue value = JSONValue::from(json::Value{{"snapshot_id", nullptr},
                                                             {"evidence", json::Value::array()},
                                                             {"source_availability", json::Value::array()}});
  return value;
}

namespace ProductionVoiceTurnCapabilityContract {

const AgentLoopCapability& contextSearch() {
  static const AgentLoopCapability capability =
      checkedCapability(kContextSearchID, kContextSearchName,
                        "Search only currently allowed context using exact {query:string} arguments.",
                        AgentLoopActionClass::read);
  return capability;
}

const AgentLoopCapability& taskProposal() {
  static const AgentLoopCapability capability = checkedCapability(
      kTaskProposalID, kTaskProposalName,
      "Propose an editable Agent task using {draft,requested_target}; never dispatch it.",
      AgentLoopActionClass::proposal);
  return capability;
}

const AgentLoopCapability& memoryWrite() {
  static const AgentLoopCapability capability = [] {
    std::string description;
    for (std::string_view line : kMemoryDescription) {
      // The separator goes in before each line except the first, so the text has no leading or
      // trailing space.
      if (!description.empty()) description.push_back(' ');
      description.append(line);
    }
    return checkedCapability(kMemoryWriteID, kMemoryWriteName, std::move(description),
                             AgentLoopActionClass::proposal);
  }();
  return capability;
}

// The task proposal does not depend on either flag, so the list is never empty. The order is
// fixed: search, task, memory.
std::vector<AgentLoopCapability> availableCapabilities(bool contextSearchAvailable, bool memoryReviewAvailable) {
  std::vector<AgentLoopCapability> capabilities;
  if (contextSearchAvailable) capabilities.push_back(contextSearch());
  capabilities.push_back(taskProposal());
  if (memoryReviewAvailable) capabilities.push_back(memoryWrite());
  return capabilities;
}

}  // namespace ProductionVoiceTurnCapabilityContract

// Shared by the policy and the executor, so both accept the same arguments and see the same
// trimmed query. The key check comes first and guarantees that the lookup of "query" finds an
// entry.
std::optional<std::string> ProductionAgentToolAuthorizationPolicy::contextQuery(const JSONValue& arguments) {
  const json::Value& object = arguments.value();
  if (!hasExactKeys(object, {"query"})) return std::nullopt;
  return boundedText(object.at("query"), kMaximumQueryBytes);
}

// Chooses the branch by the capability, not by the names inside the proposal, and takes only the
// arguments from the proposal. Only the context search can be allowed outright; the two proposal
// capabilities give either a visible review or a denial.
Task<ToolAuthorizationDecision> ProductionAgentToolAuthorizationPolicy::decide(const AgentLoopToolCallProposal& proposal,
                                                                               const AgentLoopCapability& capability,
                                                                               const ToolAuthorizationContext&) {
  if (names(capability, kContextSearchID, kContextSearchName, AgentLoopActionClass::read)) {
    co_return contextQuery(proposal.arguments) ? ToolAuthorizationDecision::allow()
                                               : ToolAuthorizationDecision::deny("context_search_arguments_invalid");
  }
  if (names(capability, kTaskProposalID, kTaskProposalName, AgentLoopActionClass::proposal)) {
    co_return AgentTaskVisibleReviewReceipt::taskArguments(proposal.arguments)
        ? ToolAuthorizationDecision::requireVisibleReview("agent_task_visible_review_required")
        : ToolAuthorizationDecision::deny("task_proposal_arguments_invalid");
  }
  if (names(capability, kMemoryWriteID, kMemoryWriteName, AgentLoopActionClass::proposal)) {
    // Without a memory review object the proposal is denied with the same reason as bad arguments;
    // the null test must stay in front of the call.
    co_return memoryReview_ && memoryReview_->acceptsArguments(proposal.arguments)
        ? ToolAuthorizationDecision::requireVisibleReview("memory_card_review_required")
        : ToolAuthorizationDecision::deny("memory_proposal_arguments_invalid");
  }
  // Anything not matched above is denied, so a newly added capability stays blocked until it gets
  // its own branch here.
  co_return ToolAuthorizationDecision::deny("production_capability_not_executable");
}

// The projection is written as canonical JSON and parsed back, so the value that is validated is
// exactly the one returned and later digested. A failed canonicalization, parse or validation all
// give nullopt.
std::optional<JSONValue> ProductionAgentToolExecutor::validatedContextSearchOutput(
    const ContextEvidenceGatewayProjection& projection) {
  const json::Value object = projection.toJson();
  const std::optional<std::string> canonical = AgentLoopValidation::canonicalJSON(object);
  if (!canonical) return std::nullopt;
  try {
    JSONValue output = JSONValue::parse(*canonical);
    if (!AgentLoopValidation::isValidContextSearchOutput(output, AgentLoopToolResultStatus::ok)) return std::nullopt;
    return output;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Covers the call's identity, round, request ID and privacy epoch along with the query and the
// output, so a receipt belongs to one call and not just to a result. The query enters as its hash
// and the output as a digest of its canonical form.
std::string ProductionAgentToolExecutor::contextSearchReceipt(const AuthorizedAgentToolCall& call,
                                                              std::string_view query, const JSONValue& output) {
  const AgentLoopIdentity& identity = call.identity;
  return voiceTurnFieldDigest({"roridud.context.search.receipt.v1", identity.conversationID(), identity.turnID(),
                               std::to_string(identity.generation()), std::to_string(identity.round()),
                               call.requestID, std::to_string(call.privacyEpoch), crypto::sha256Hex(query),
                               canonicalJSONDigest(output)});
}

// The call and the token are taken by value because the coroutine still needs them after the
// search suspends; a reference could outlive the caller's object.
Task<AgentToolExecutionResult> ProductionAgentToolExecutor::execute(AuthorizedAgentToolCall call,
                                                                    CancellationToken cancellation) {
  // A call for another capability is a protocol violation and throws, whereas bad arguments for
  // the right one below give a denied result. Proposal capabilities therefore cannot be executed
  // here.
  if (call.capabilityID != kContextSearchID || call.name != kContextSearchName ||
      call.actionClass != AgentLoopActionClass::read) {
    throw AgentLoopProtocolError("production_tool_execution_forbidden");
  }
  const std::optional<std::string> query = ProductionAgentToolAuthorizationPolicy::contextQuery(call.arguments);
  if (!query) co_return emptyResult(AgentLoopToolResultStatus::denied);
  cancellation.throwIfCancelled();

  std::optional<ContextEvidenceGatewayProjection> projection;
  std::exception_ptr failure;
  try {
    projection = co_await searchContext_(*query, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is passed on as an exception, so that the caller does not mistake a stopped
    // turn for a failed search. Any other failure becomes an error result without its details.
    if (isAsyncCancellation(failure)) std::rethrow_exception(failure);
    co_return emptyResult(AgentLoopToolResultStatus::error);
  }
  // The search may finish normally although cancellation arrived meanwhile; checking again keeps
  // its result from being used. From here on the projection is set, since the failure path has
  // already returned.
  cancellation.throwIfCancelled();

  const std::optional<JSONValue> output = validatedContextSearchOutput(*projection);
  if (!output) co_return emptyResult(AgentLoopToolResultStatus::error);
  std::string receipt = contextSearchReceipt(call, *query, *output);
  // Last check before the result leaves: a forbidden key in the output or a malformed receipt
  // aborts the call with an exception, not an error result.
  if (AgentLoopValidation::containsForbiddenAuthorityKey(*output) || !AgentLoopValidation::isSHA256(receipt)) {
    throw AgentLoopProtocolError("agent_tool_result_invalid");
  }
  co_return AgentToolExecutionResult{AgentLoopToolResultStatus::ok, *output, std::move(receipt)};
}

// The outer nullopt means invalid arguments; an empty second member means that no target was
// requested. The "requested_target" key must be present even then: {"draft":" fix tests
// ","requested_target":null} gives "fix tests" without a target, while a blank string as target is
// refused.
std::optional<std::pair<std::string, std::optional<std::string>>> AgentTaskVisibleReviewReceipt::taskArguments(
    const JSONValue& arguments) {
  const json::Value& object = arguments.value();
  if (!hasExactKeys(object, {"draft", "requested_target"})) return std::nullopt;
  std::optional<std::string> draft = boundedText(object.at("draft"), kMaximumDraftBytes);
  if (!draft) return std::nullopt;
  const json::Value& target = object.at("requested_target");
  if (target.is_null()) return std::pair{std::move(*draft), std::optional<std::string>()};
  std::optional<std::string> trimmedTarget = boundedText(target, kMaximumTargetBytes);
  if (!trimmedTarget) return std::nullopt;
  return std::pair{std::move(*draft), std::move(trimmedTarget)};
}

// Gives nullopt for any proposal that is not a well-formed task proposal. It reads the arguments
// with the same function as the policy, so the two agree on which proposals can be reviewed.
std::optional<AgentTaskVisibleReviewReceipt> AgentTaskVisibleReviewReceipt::make(const AgentToolReviewProposal& review) {
  const AgentLoopToolCallProposal& proposal = review.proposal;
  if (proposal.capabilityID != kTaskProposalID || proposal.name != kTaskProposalName ||
      proposal.actionClass != AgentLoopActionClass::proposal) {
    return std::nullopt;
  }
  auto arguments = taskArguments(proposal.arguments);
  if (!arguments) return std::nullopt;
  // The digest is based on the arguments as proposed, not on the trimmed draft and target. Two
  // proposals that differ only in spaces around the draft show the same draft but hash
  // differently.
  const std::optional<std::string> canonical = AgentLoopValidation::canonicalJSON(proposal.arguments.value());
  if (!canonical) return std::nullopt;
  const AgentLoopIdentity& identity = review.identity;
  std::string digest = voiceTurnFieldDigest(
      {"roridud.agent.task.review.v1", identity.conversationID(), identity.turnID(),
       std::to_string(identity.generation()), std::to_string(identity.round()), proposal.requestID,
       std::to_string(review.privacyEpoch), crypto::sha256Hex(std::string_view(*canonical))});
  return AgentTaskVisibleReviewReceipt{review, std::move(arguments->first), std::move(arguments->second),
                                       std::move(digest)};
}

}  // namespace roridud
