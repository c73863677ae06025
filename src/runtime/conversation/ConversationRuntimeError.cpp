/*
 * Turns an error case and its payload into one sentence at construction, so that what() only hands
 * out a pointer into a string the exception already owns.
 */
#include "runtime/conversation/ConversationRuntimeError.hpp"

#include <utility>

namespace roridud {

namespace {

// Only the provider and persistence cases put the payload into their sentence. Under any other
// case a payload stays out of the text but still counts in operator==.
std::string messageOf(ConversationRuntimeError::Case kind, const std::string& payload) {
  using Case = ConversationRuntimeError::Case;
  switch (kind) {
    case Case::invalidProviderRegistration:
      return "Conversation runtime requires one exact " + payload + " provider.";
    case Case::persistenceUnavailable:
      return "Durable runtime persistence is unavailable. " + payload;
    case Case::emptyPrompt:
      return "An empty Agent Prompt cannot be dispatched.";
    case Case::multipleActiveConversations:
      return "More than one active voice conversation exists; explicit recovery is required.";
    case Case::durableIdentityMismatch:
      return "Durable task, binding, or conversation identity did not match the exact session.";
    case Case::runIdentityMismatch:
      return "The supervisor did not consume the exact precommitted run identity.";
    case Case::interactionNotActionable:
      return "The exact pending interaction is not actionable in this live runtime.";
    case Case::interactionKindMismatch:
      return "The pending interaction kind did not match the requested operation.";
    case Case::approvalDigestMismatch:
      return "Approval requires the exact action digest; a bare confirmation is insufficient.";
    case Case::shuttingDown:
      return "The application is quitting; no new agent work is accepted.";
  }
  // Reached only by a value outside the enumerators, which yields an empty sentence.
  return {};
}

}  // namespace

// Members initialise in declaration order, so `message_` must stay declared last: it reads
// `payload_` after the move, when the parameter no longer holds the text.
ConversationRuntimeError::ConversationRuntimeError(Case kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), message_(messageOf(kind_, payload_)) {}

}  // namespace roridud
