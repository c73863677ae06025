#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace roridud {

// How a provider operation failed: the case names the kind of failure, the message carries the detail shown or
// logged. `unsupported` carries what is not supported and is described "Provider does not support answer.";
// every other case is described by its message alone.
class SessionProviderError : public std::exception {
 public:
  enum class Case { unsupported, disabled, unavailable, dispatchRejected, malformedResponse, processFailed };

  SessionProviderError(Case kind, std::string message);

  [[nodiscard]] Case kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const SessionProviderError& a, const SessionProviderError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  Case kind_;
  std::string message_;
  std::string description_;
};

}  // namespace roridud
