#pragma once

#include <exception>
#include <string>

namespace roridud {

// Why the conversation runtime refused an operation. `what()` is the user-facing sentence.
class ConversationRuntimeError : public std::exception {
 public:
  enum class Case {
    invalidProviderRegistration,
    persistenceUnavailable,
    emptyPrompt,
    multipleActiveConversations,
    durableIdentityMismatch,
    runIdentityMismatch,
    interactionNotActionable,
    interactionKindMismatch,
    approvalDigestMismatch,
    shuttingDown,
  };

  // `payload`: the provider for invalidProviderRegistration, the safe detail for persistenceUnavailable.
  explicit ConversationRuntimeError(Case kind, std::string payload = {});

  [[nodiscard]] Case kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const ConversationRuntimeError& a, const ConversationRuntimeError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  Case kind_;
  std::string payload_;
  std::string message_;
};

}  // namespace roridud
