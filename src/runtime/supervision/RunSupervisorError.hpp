#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"

namespace roridud {

// Why the run supervisor refused or settled an operation. The two lane cases carry the binding of the lane
// concerned; the description is the case's fixed sentence and never names it.
class RunSupervisorError : public std::exception {
 public:
  enum class Case {
    bindingQueueFull,
    bindingLaneFrozen,
    runNotFound,
    runNotActive,
    steerUnsupported,
    interactionUnsupported,
    interactionIdentityMismatch,
    acknowledgementMismatch,
    acknowledgementTimeout,
    globalRunCapacityExceeded,
  };

  explicit RunSupervisorError(Case kind) : kind_(kind) {}
  [[nodiscard]] static RunSupervisorError bindingQueueFull(SessionBindingID binding) {
    return RunSupervisorError(Case::bindingQueueFull, std::move(binding));
  }
  [[nodiscard]] static RunSupervisorError bindingLaneFrozen(SessionBindingID binding) {
    return RunSupervisorError(Case::bindingLaneFrozen, std::move(binding));
  }

  [[nodiscard]] Case kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<SessionBindingID>& bindingID() const noexcept { return bindingID_; }
  [[nodiscard]] std::string_view description() const noexcept;
  [[nodiscard]] const char* what() const noexcept override { return description().data(); }

  friend bool operator==(const RunSupervisorError& a, const RunSupervisorError& b) {
    return a.kind_ == b.kind_ && a.bindingID_ == b.bindingID_;
  }

 private:
  RunSupervisorError(Case kind, SessionBindingID binding) : kind_(kind), bindingID_(std::move(binding)) {}

  Case kind_;
  std::optional<SessionBindingID> bindingID_;
};

}  // namespace roridud
