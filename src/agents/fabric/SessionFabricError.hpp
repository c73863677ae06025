#pragma once

#include <exception>
#include <string>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"

namespace roridud {

// Why the session fabric refused to resolve, validate or create a binding. Each case carries what names the
// refused party: a provider id (with the capability's name when one is missing), the binding ids that matched
// (sorted ascending, for `ambiguous`) or the one binding refused. Equal when the case and every payload are equal.
class SessionFabricError : public std::exception {
 public:
  enum class Case {
    providerNotRegistered,
    providerCapabilityMissing,
    ambiguous,
    staleBinding,
    unhealthyBinding,
    invalidWorkingDirectory,
    bindingNotFound,
    invalidProjectDirectory,
    providerIdentityMismatch,
  };

  [[nodiscard]] static SessionFabricError providerNotRegistered(std::string providerID);
  [[nodiscard]] static SessionFabricError providerCapabilityMissing(std::string providerID, std::string capability);
  [[nodiscard]] static SessionFabricError ambiguous(std::vector<SessionBindingID> sortedBindingIDs);
  [[nodiscard]] static SessionFabricError staleBinding(SessionBindingID bindingID);
  [[nodiscard]] static SessionFabricError unhealthyBinding(SessionBindingID bindingID);
  [[nodiscard]] static SessionFabricError invalidWorkingDirectory(SessionBindingID bindingID);
  [[nodiscard]] static SessionFabricError bindingNotFound();
  [[nodiscard]] static SessionFabricError invalidProjectDirectory();
  [[nodiscard]] static SessionFabricError providerIdentityMismatch();

  [[nodiscard]] Case kind() const noexcept { return kind_; }
  // Set for providerNotRegistered and providerCapabilityMissing.
  [[nodiscard]] const std::string& providerID() const noexcept { return providerID_; }
  // The capability's name ("create", "dispatch") for providerCapabilityMissing.
  [[nodiscard]] const std::string& capability() const noexcept { return capability_; }
  // Every matching binding for ambiguous; the one binding for staleBinding, unhealthyBinding and
  // invalidWorkingDirectory; empty otherwise.
  [[nodiscard]] const std::vector<SessionBindingID>& bindingIDs() const noexcept { return bindingIDs_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const SessionFabricError& a, const SessionFabricError& b) {
    return a.kind_ == b.kind_ && a.providerID_ == b.providerID_ && a.capability_ == b.capability_ &&
           a.bindingIDs_ == b.bindingIDs_;
  }

 private:
  SessionFabricError(Case kind, std::string providerID, std::string capability,
                     std::vector<SessionBindingID> bindingIDs);

  Case kind_;
  std::string providerID_;
  std::string capability_;
  std::vector<SessionBindingID> bindingIDs_;
  std::string description_;
};

}  // namespace roridud
